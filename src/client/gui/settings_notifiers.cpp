/*
 * Keeps settings from three places as observable values: the GUI's own preferences, the client's
 * settings file and the daemon. Each notifier publishes through its member current, and the three
 * differ in how a change gets there. The GUI one stores and publishes directly. The client one
 * writes through the bridge and learns of changes by watching the file's folder, then reading
 * again after a short delay. The daemon one asks over gRPC, shows most new values before they are
 * confirmed and goes back to the daemon's value when a change fails.
 */
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/settings_notifiers.h>
#include <kestrovia/client/gui/state/provider_container.h>

#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <array>
#include <sys/inotify.h>
#include <unistd.h>

namespace kestrovia::gui
{
namespace
{
// The wait between the first event on the file and the read. A save often raises several events,
// such as create, write and rename; those within the 250 ms lead to one read.
constexpr std::chrono::milliseconds client_reread_delay{250};
constexpr std::chrono::milliseconds daemon_revert_delay{100};
const auto driver_key = QStringLiteral("local.driver");

// The value for a key that was never stored. Only onAppClose has one; other keys stay without a
// value.
std::optional<QString> default_of(const QString& key)
{
    if (key == QLatin1String("onAppClose"))
        return QStringLiteral("ask");
    return std::nullopt;
}
} // namespace

// Uses this->key in the body, as the parameter has been moved into it.
GuiSettingNotifier::GuiSettingNotifier(ProviderContainer& container, QString key)
    : container{container}, key{std::move(key)}
{
    auto& store = container.preferences();
    const auto stored = store.value(this->key);
    current.set(stored.isValid() ? std::optional<QString>{stored.toString()}
                                 : default_of(this->key));
}

void GuiSettingNotifier::set(const QString& value)
{
    container.preferences().setValue(key, value);
    current.set(value);
}

// One watch of the settings file's folder for the first event that names the file. The folder
// is watched, not the file, because the file is usually replaced by a rename.
struct ClientSettingNotifier::FolderWatch
{
    // Sets up the watch; every failure on the way calls ended at once, before the constructor has
    // returned.
    FolderWatch(const QString& file, std::function<void()> ended) : ended{std::move(ended)}
    {
        const QFileInfo info{file};
        // inotify reports names as raw bytes, so the name is kept in the file system's encoding
        // for the comparison in read_events.
        name = QFile::encodeName(info.fileName());
        const auto folder = info.absolutePath();
        // inotify can only watch a folder that exists, so it is created first, for instance before
        // the settings were ever saved.
        if (!QDir{}.mkpath(folder))
        {
            fail();
            return;
        }
        // Non-blocking, because read_events reads until nothing is left and would otherwise hang
        // the GUI on the last read. Close-on-exec keeps the descriptor out of child processes.
        descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (descriptor < 0 || ::inotify_add_watch(descriptor, QFile::encodeName(folder).constData(),
                                                  IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE |
                                                      IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0)
        {
            fail();
            return;
        }
        notifier = std::make_unique<QSocketNotifier>(descriptor, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { read_events(); });
    }
    ~FolderWatch()
    {
        // The notifier goes before the descriptor is closed, so that Qt does not poll a closed or
        // reused descriptor.
        notifier.reset();
        if (descriptor >= 0)
            ::close(descriptor);
    }

    // Drains the queued events and ends the wait at the first that concerns the file; whatever
    // follows in the buffer no longer matters.
    void read_events()
    {
        // The bytes are read as inotify_event records, hence the alignment. The buffer must hold
        // at least one record with the longest file name, or read would fail.
        alignas(inotify_event) std::array<char, 4096> buffer;
        for (;;)
        {
            const auto length = ::read(descriptor, buffer.data(), buffer.size());
            if (length <= 0)
                return;
            for (auto offset = 0; offset < length;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                // Records vary in length: a 16-byte header plus len bytes of name, padded with
                // zeros. With a len of 16 the next record starts 32 bytes further on.
                offset += static_cast<int>(sizeof(inotify_event) + event->len);
                // An overflow means events were lost, perhaps one for this file, so it counts as a
                // hit. Events without a name concern the folder itself and are passed over.
                if ((event->mask & IN_Q_OVERFLOW) ||
                    (event->len && QByteArray{event->name} == name))
                    return finish();
            }
        }
    }

    void fail() { finish(); }
    // The wait ends once; what follows is the caller's re-read.
    void finish()
    {
        if (done)
            return;
        done = true;
        // There is no notifier yet when the constructor fails. Otherwise it is switched off, as
        // unread events would keep it firing.
        if (notifier)
            notifier->setEnabled(false);
        ended();
    }

    std::function<void()> ended;
    QByteArray name;
    int descriptor = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    bool done = false;
};

ClientSettingNotifier::ClientSettingNotifier(ProviderContainer& container, QString key)
    : container{container}, key{std::move(key)}, settings_file{container.bridge().settings_file()}
{
    build();
}

ClientSettingNotifier::~ClientSettingNotifier() = default;

// Starts a new watch and then reads the value. In this order a change made during the read is
// still noticed; the other way round it could fall between the two. A failed read keeps the last
// value beside the error.
void ClientSettingNotifier::build()
{
    watch_file();
    try
    {
        current.set(AsyncValue<QString>::data(container.bridge().get_setting(key)));
    }
    catch (const std::exception& e)
    {
        current.set(AsyncValue<QString>::failed(Error::other(e.what()), current.get().value));
    }
}

void ClientSettingNotifier::watch_file()
{
    reread_timer.reset();
    // A failure of the watch ends it at once, which also ends up in a re-read: queue that, so
    // the notifier is complete before it runs.
    folder_watch =
        std::make_unique<FolderWatch>(settings_file,
                                      [this] {
                                          reread_timer = container.scheduler().single_shot(
                                              client_reread_delay, [this] { build(); });
                                      });
}

// Does not touch current: the new value shows up when the watch notices the file and build reads
// it again. An exception from the bridge goes to the caller.
void ClientSettingNotifier::set(const QString& value)
{
    container.bridge().set_setting(key, value);
}

// The watch on the daemon's availability reads the value again at each change; the first read is
// started here.
DaemonSettingNotifier::DaemonSettingNotifier(ProviderContainer& container, QString key)
    : container{container}, key{std::move(key)}
{
    availability = container.daemon_available().watch([this](bool) { build(); });
    build();
}

DaemonSettingNotifier::~DaemonSettingNotifier()
{
    *alive = false;
}

void DaemonSettingNotifier::invalidate()
{
    build();
}

// Asks the daemon for the value. The number taken here marks the newest request: if a second build
// raises it from 1 to 2, a late reply to the first finds 2 and is dropped. It is raised before the
// availability check, so a daemon that goes away also cancels replies on their way.
void DaemonSettingNotifier::build()
{
    const auto build_number = ++*generation;
    if (!container.daemon_available().get())
    {
        // A value that is already known stays on show while the daemon is away; the error is
        // published only when there is none.
        if (!current.get().has_data())
            current.set(AsyncValue<QString>::failed(Error::other("Daemon not available"),
                                                    current.get().value));
        return;
    }
    Future<QString> reply;
    try
    {
        reply = container.grpc_client().get(key);
    }
    catch (const std::exception& e)
    {
        reply = Future<QString>::failed(Error::other(e.what()));
    }
    // The loading state keeps the last value with it. A reply that is already settled skips this
    // state and goes straight to its result.
    if (reply.pending())
        current.set(AsyncValue<QString>::loading(current.get().value));
    reply.on_settled(
        [this, build_number, alive = std::weak_ptr<int>{generation}](const Future<QString>& done)
        {
            const auto still = alive.lock();
            // The shared counter also tells whether the notifier still exists: the weak pointer
            // cannot be locked once it is gone.
            if (!still || *still != build_number)
                return;
            if (done.has_value())
                current.set(AsyncValue<QString>::data(done.value()));
            else
                current.set(AsyncValue<QString>::failed(done.error(), current.get().value));
        });
}

// Publishes the value before the daemon has confirmed it, except for the driver, which is read
// again after a successful reply instead. The returned future carries the daemon's outcome.
Future<Done> DaemonSettingNotifier::set(const QString& value)
{
    if (key != driver_key)
        current.set(AsyncValue<QString>::data(value));
    Future<std::optional<SetReply>> reply;
    try
    {
        reply = container.grpc_client().set(key, value);
    }
    catch (const std::exception& e)
    {
        reply = Future<std::optional<SetReply>>::failed(Error::other(e.what()));
    }
    Promise<Done> outcome;
    reply.on_settled(
        [this, outcome, alive = std::weak_ptr<bool>{this->alive}](const auto& done) mutable
        {
            // The caller's future is settled in each case; only the work on this notifier depends
            // on its still being alive.
            const auto still = alive.lock();
            if (done.has_error())
            {
                // The daemon's own value comes back shortly, in place of the optimistic one.
                if (still && *still)
                    revert_timer = container.scheduler().single_shot(daemon_revert_delay,
                                                                     [this] { invalidate(); });
                return outcome.reject(done.error());
            }
            if (still && *still && key == driver_key)
                invalidate();
            outcome.resolve(Done{});
        });
    return outcome.future();
}

// Passes on the daemon's replies for this key while it is being set. The value is read again when
// the stream completes, when the call throws and when the listener cancels, as the daemon may hold
// a new value after each of these.
Stream<SetReply> DaemonSettingNotifier::set_streaming()
{
    return Stream<SetReply>{
        [this, alive = std::weak_ptr<bool>{this->alive}](Stream<SetReply>::Sink sink)
        {
            auto reread = [this, alive]
            {
                if (const auto still = alive.lock(); still && *still)
                    invalidate();
            };
            // Shared, because the cancel function returned below needs the subscription after this
            // lambda has ended.
            auto subscription = std::make_shared<Subscription>();
            try
            {
                *subscription = container.grpc_client().set_streaming(key).listen(
                    {[sink](const SetReply& reply) { sink->event(reply); },
                     [sink](const Error& error) { sink->error(error); },
                     [sink, reread]
                     {
                         reread();
                         sink->done();
                     }});
            }
            catch (const std::exception& e)
            {
                sink->error(Error::other(e.what()));
                reread();
                sink->done();
            }
            return std::function<void()>{[subscription, reread]
                                         {
                                             subscription->cancel();
                                             reread();
                                         }};
        }};
}
} // namespace kestrovia::gui
