/*
 * Keeps the client's shared state in observables chained by watches: a poll result fills the
 * instance and zone lists, the instances are merged with the launching placeholders, and the
 * merged list feeds the per-name maps, statuses, names and tray data. A timed loop asks the daemon
 * for instances and zones and restarts itself after a new error. Poll, version and network replies
 * are tied to a generation number and dropped when it no longer matches. The constructor wires the
 * watches, polling begins with start_polling, and the destructor stops the loop before it drops
 * the watches.
 */
#include <kestrovia/client/gui/gui_logger.h>
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/settings_notifiers.h>
#include <kestrovia/client/gui/sidebar.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/update_notice.h>

#include <QDesktopServices>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace kestrovia::gui
{
namespace
{
// A cycle with quick replies lasts 1900 + 100 = 2000 ms. Replies that take 3000 ms outlast the
// period, so the next cycle then begins after 3000 + 100 = 3100 ms.
constexpr std::chrono::milliseconds poll_period{1900};
constexpr std::chrono::milliseconds poll_pause{100};
// The delay doubles from the first value to the longest: 200, 400, 800, 1600, 3200, 6400 ms, then
// 6400 ms for the remaining four of the ten restarts.
constexpr std::chrono::milliseconds first_restart_delay{200};
constexpr std::chrono::milliseconds longest_restart_delay{6400};
constexpr int most_restarts = 10;
// Searched for inside an RPC error's message by daemon_available_from, so the wording has to match
// the text that arrives with the error.
constexpr auto exit_status_error = "failed to obtain exit status for remote process";

// A member of a family that follows a source value for as long as someone holds it.
template <typename T, typename S>
std::shared_ptr<Observable<T>> derived_member(Observable<S>& source,
                                              std::function<T(const S&)> compute)
{
    // Value and subscription share one object. The watch is declared after the value and is
    // therefore destroyed before it, so the subscription does not outlast what its callback writes
    // to.
    struct Member
    {
        explicit Member(T initial) : value{std::move(initial)} {}
        Observable<T> value;
        Watch watch;
    };
    auto member = std::make_shared<Member>(compute(source.get()));
    // The callback holds a plain pointer to the value. A shared_ptr to the member would form a
    // cycle, since the member owns the watch, and the member would then never be freed.
    member->watch = source.watch([value = &member->value, compute](const S& next)
                                 { value->set(compute(next)); });
    // The aliasing constructor points at the value but owns the whole member, so the watch lives
    // as long as the returned pointer or a copy of it.
    return std::shared_ptr<Observable<T>>{member, &member->value};
}

// One line: the stack of the loop's callback says nothing about why the daemon did not answer.
void log_poll_error(const Error& error)
{
    try
    {
        auto text = error.describe();
        std::replace(text.begin(), text.end(), '\n', ' ');
        logger().error("Error on polling info: " + text);
    }
    catch (const std::logic_error&)
    {
        // No logger in this process (some tests): the error still shows in the poll state.
    }
}
} // namespace

InstanceStatusCode status_of(const DetailedInfoItem& item)
{
    return item.instance_status().status();
}

DetailedInfoItem launch_placeholder(const LaunchRequest& request, bool zones_supported)
{
    DetailedInfoItem item;
    item.set_name(request.instance_name());
    item.set_cpu_count(std::to_string(request.num_cores()));
    item.set_disk_total(request.disk_space());
    item.set_memory_total(request.mem_size());
    // The zone name is blank when zones are not supported. The instance status is left unset, so
    // status_of reads the enum's default from a placeholder.
    item.mutable_zone()->set_name(zones_supported ? request.zone() : std::string{});
    item.mutable_instance_info()->set_current_release(request.image());
    return item;
}

// A failed poll does not have to mean that the daemon is away: an RPC error whose message contains
// exit_status_error still counts as available. Another RPC error does not, nor does a non-RPC one,
// such as a client that could not be made. Without an error the answer depends on the FFI alone.
bool daemon_available_from(bool ffi_available, const AsyncValue<PollResult>& poll)
{
    if (!ffi_available)
        return false;
    if (!poll.has_error())
        return true;
    if (!poll.error->is_rpc())
        return false;
    return poll.error->message().find(exit_status_error) != std::string::npos;
}

// The loop of polls. A running loop is identified by its generation: a restart begins a new
// one, and whatever the old one still had in flight is dropped when it settles.
struct ProviderContainer::Polling
{
    explicit Polling(ProviderContainer& container) : container{container} {}

    void start()
    {
        // Raising the generation first makes replies to the old loop return early in settled.
        // Clearing previous lets a repeat of the last error count as new, so it is published again
        // and can schedule the next restart.
        ++*generation;
        previous.reset();
        // The old loop's timers go too; otherwise one of them could start a cycle beside the new
        // loop's own.
        period_timer.reset();
        pause_timer.reset();
        cycle();
    }

    void cycle()
    {
        const auto loop = *generation;
        // Both flags are cleared before the timer and the requests are set up, because
        // next_when_ready must see them set by this cycle and not by the one before.
        period_over = false;
        requests_over = false;
        // The period runs from before the requests, so slow replies shorten the pause.
        period_timer = container.scheduler().single_shot(poll_period,
                                                         [this]
                                                         {
                                                             period_over = true;
                                                             next_when_ready();
                                                         });
        GrpcClient* client = nullptr;
        try
        {
            client = &container.grpc_client();
        }
        catch (const std::exception& e)
        {
            // Without a client the cycle still ends through finish, so the period timer, which is
            // already running, leads to another try.
            finish(Error::other(e.what()));
            return;
        }
        auto info = client->info();
        auto zones = client->zones();
        // Registered on both futures. When both succeed, the run that finds the other reply still
        // pending does nothing and the later one calls finish. An error in either reply finishes
        // the requests without waiting for the other; requests_over guards against finishing
        // twice.
        auto settled = [this, loop, info, zones](auto&&...)
        {
            if (loop != *generation || requests_over)
                return;
            if (info.has_error())
                return finish(info.error());
            if (zones.has_error())
                return finish(zones.error());
            if (info.has_value() && zones.has_value())
                finish(PollResult{info.value(), zones.value()});
        };
        info.on_settled(settled);
        zones.on_settled(settled);
    }

    void finish(std::variant<PollResult, Error> outcome)
    {
        requests_over = true;
        if (auto* result = std::get_if<PollResult>(&outcome))
        {
            previous.reset();
            container.poll.set(AsyncValue<PollResult>::data(std::move(*result)));
        }
        else
        {
            const auto& error = std::get<Error>(outcome);
            // An error equal to the previous one is neither logged nor published again, so a
            // daemon that stays down does not add a log line with each poll. An empty previous
            // differs from any error.
            if (previous != error)
            {
                log_poll_error(error);
                // The value held so far goes along with the error, so the last good result stays
                // readable in the failed state.
                container.poll.set(
                    AsyncValue<PollResult>::failed(error, container.poll.get().value));
                schedule_restart();
            }
            previous = error;
        }
        next_when_ready();
    }

    // Called by the period timer and by finish; whichever comes last passes the test. Clearing
    // period_over keeps a further call from arming a second pause for the same cycle.
    void next_when_ready()
    {
        if (!period_over || !requests_over)
            return;
        period_over = false;
        pause_timer = container.scheduler().single_shot(poll_pause, [this] { cycle(); });
    }

    // A failed value restarts the loop afresh after a back-off, a bounded number of times; the
    // running loop goes on meanwhile, so polling never stops for good.
    void schedule_restart()
    {
        // A set restart_timer means that a restart is already on its way, so a different error in
        // the meantime does not use up another try.
        if (restarts >= most_restarts || restart_timer)
            return;
        // With restarts at 3 the delay is 200 * 8 = 1600 ms; at 6 it would be 200 * 64 = 12800 ms
        // and is cut to 6400 ms.
        const auto delay = std::min(first_restart_delay * (1 << restarts), longest_restart_delay);
        ++restarts;
        restart_timer = container.scheduler().single_shot(delay,
                                                          [this]
                                                          {
                                                              // Moving the timer out empties restart_timer, so a
                                                              // failure inside start can schedule the next
                                                              // restart. Meanwhile keep holds the timer alive
                                                              // until its own callback returns.
                                                              auto keep = std::move(restart_timer);
                                                              start();
                                                          });
    }

    ProviderContainer& container;
    std::shared_ptr<int> generation = std::make_shared<int>(0);
    // Empty after a success or a restart, otherwise the error that the last poll ended with.
    std::optional<Error> previous;
    bool period_over = false;
    bool requests_over = false;
    int restarts = 0;
    std::unique_ptr<ScheduledTimer> period_timer;
    std::unique_ptr<ScheduledTimer> pause_timer;
    std::unique_ptr<ScheduledTimer> restart_timer;
};

ProviderContainer::ProviderContainer(Dependencies dependencies)
    : deps{std::move(dependencies)},
      vm_info_family{
          [this](const QString& name)
          {
              return derived_member<DetailedInfoItem, std::map<QString, DetailedInfoItem>>(
                  infos_map,
                  [name](const std::map<QString, DetailedInfoItem>& map)
                  {
                      // A name missing from infos_map gives a default item, so whoever still holds
                      // the value of a vanished instance sees empty fields and not an error.
                      const auto found = map.find(name);
                      return found == map.end() ? DetailedInfoItem{} : found->second;
                  });
          },
          Family<QString, Observable<DetailedInfoItem>>::Lifetime::transient},
      is_launching_family{[this](const QString& name)
                          {
                              // Follows the launching list itself, so the value stays true until
                              // remove_launching is called, even if the daemon already reports the
                              // instance.
                              const auto wanted = name.toStdString();
                              return derived_member<bool, std::vector<DetailedInfoItem>>(
                                  launching,
                                  [wanted](const std::vector<DetailedInfoItem>& items)
                                  {
                                      return std::any_of(items.begin(), items.end(),
                                                         [&](const DetailedInfoItem& item)
                                                         { return item.name() == wanted; });
                                  });
                          },
                          Family<QString, Observable<bool>>::Lifetime::transient},
      visited_family{[](const QString&) { return std::make_shared<Observable<bool>>(false); },
                     Family<QString, Observable<bool>>::Lifetime::kept},
      running_shells_family{[](const QString&) { return std::make_shared<Observable<int>>(0); },
                            Family<QString, Observable<int>>::Lifetime::transient},
      gui_settings{[this](const QString& key)
                   { return std::make_shared<GuiSettingNotifier>(*this, key); },
                   Family<QString, GuiSettingNotifier>::Lifetime::transient},
      client_settings{[this](const QString& key)
                      { return std::make_shared<ClientSettingNotifier>(*this, key); },
                      Family<QString, ClientSettingNotifier>::Lifetime::transient},
      daemon_settings{[this](const QString& key)
                      { return std::make_shared<DaemonSettingNotifier>(*this, key); },
                      Family<QString, DaemonSettingNotifier>::Lifetime::transient},
      notification_list{std::make_unique<NotificationsNotifier>()}
{
    // Both are checked before the constructor uses them. Missing client factory, URL opener and
    // desktop notifier get defaults below, while missing preferences show up as an exception when
    // they are first asked for.
    if (!deps.bridge || !deps.scheduler)
        throw std::invalid_argument{"the shared state needs the client bridge and a scheduler"};
    if (!deps.make_client)
        deps.make_client = [](ProviderContainer& container)
        {
            // The update callback keeps a plain reference to the container, so it must not be
            // called once the container is gone.
            return GrpcClient::create(container.bridge(), [&container](const UpdateInfo& info)
                                      { container.announce_update(info); });
        };
    if (!deps.open_url)
        deps.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

    if (!deps.desktop_notifier)
        deps.desktop_notifier = DesktopNotifier::make_session_bus();
    // Set before the watches exist, so none of them reacts to it; the two statements at the end of
    // the constructor work out the first availability and tray data.
    ffi.set(deps.bridge->is_ffi_available());

    // The chain runs from poll through all_infos to the merged lists. Placeholders enter at the
    // merge, so a launch shows up without waiting for the next poll.
    watches += poll.watch([this](const auto&) { apply_poll(); });
    watches += all_infos.watch([this](const auto&) { recompute_instances(); });
    watches += launching.watch([this](const auto&) { recompute_instances(); });
    watches += ffi.watch([this](bool) { recompute_availability(); });
    watches += available.watch(
        [this](bool)
        {
            // No value means that the daemon is unavailable; an empty map means that it is
            // available but has no instances to show.
            tray_data.set(available.get() ? std::optional<StatusMap>{statuses.get()}
                                          : std::nullopt);
            // A change of availability before start_polling asks for no version, as start_polling
            // requests it itself.
            if (polling)
                refresh_daemon_version();
        });
    watches += statuses.watch(
        [this](const StatusMap& map)
        {
            if (available.get())
                tray_data.set(map);
        });
    watches += names.watch(
        [this](const std::vector<QString>& now)
        {
            // When the selected instance leaves the list, for example because a failed poll
            // cleared it, the selection falls back to the catalogue. Keys that name no instance
            // are left alone.
            const auto name = sidebar_vm_name(selected_key.get());
            if (name && std::find(now.begin(), now.end(), *name) == now.end())
                selected_key.set(QStringLiteral("catalogue"));
        });
    watches += selected_key.watch([this](const QString&) { hovered.set(std::nullopt); });

    recompute_availability();
    tray_data.set(available.get() ? std::optional<StatusMap>{statuses.get()} : std::nullopt);
}

ProviderContainer::~ProviderContainer()
{
    // The loop's timers and pending replies go first: they reach into the values below.
    polling.reset();
    // With the watches gone, a change of value no longer calls into this object. Raising the
    // version generation then makes a late version reply fail its comparison.
    watches.clear();
    *version_generation += 1;
}

ClientBridge& ProviderContainer::bridge() const
{
    return *deps.bridge;
}

Scheduler& ProviderContainer::scheduler() const
{
    return *deps.scheduler;
}

QSettings& ProviderContainer::preferences() const
{
    if (!deps.preferences)
        throw std::runtime_error{"SharedPreferences must be overridden"};
    return *deps.preferences;
}

GrpcClient& ProviderContainer::grpc_client()
{
    if (client)
        return *client;
    // A client that could not be made is tried again on the next call: the daemon's
    // certificates may appear once it has started.
    try
    {
        // A std::exception from here reaches the caller as a std::runtime_error with the same
        // text, and client stays empty. The methods that return futures turn it into a failed
        // future.
        client = deps.make_client(*this);
        if (!client)
            throw std::runtime_error{"no daemon client"};
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error{e.what()};
    }
    return *client;
}

bool ProviderContainer::open_url(const QUrl& url) const
{
    return deps.open_url(url);
}

DesktopNotifier& ProviderContainer::desktop_notifier() const
{
    return *deps.desktop_notifier;
}

void ProviderContainer::start_polling()
{
    if (polling)
        return;
    // The loop is stored before the version request and the first poll, because the availability
    // watch tests polling to decide whether to refresh the version.
    polling = std::make_unique<Polling>(*this);
    refresh_daemon_version();
    polling->start();
}

void ProviderContainer::apply_poll()
{
    const auto& state = poll.get();
    if (state.has_data())
    {
        // The lists are set before availability is recomputed: when available turns true, its
        // watch copies statuses to the tray, and these must already come from this poll.
        all_infos.set(state.value->info);
        zone_list.set(state.value->zones);
        zones_supported.set(!state.value->zones.empty());
    }
    else
    {
        // Without data the lists are cleared, while zones_supported goes back to true until a poll
        // brings an empty zone list.
        all_infos.set({});
        zone_list.set({});
        zones_supported.set(true);
    }
    recompute_availability();
}

void ProviderContainer::recompute_availability()
{
    available.set(daemon_available_from(ffi.get(), poll.get()));
}

// Merges what the daemon reports with the placeholders, the daemon's item winning. If it reports b
// as running and A as DELETED while b and A are both launching, the result is A from its
// placeholder, then b from the daemon, and deleted_names holds A.
void ProviderContainer::recompute_instances()
{
    std::vector<DetailedInfoItem> shown;
    std::set<std::string> reported;
    std::vector<QString> deleted_names;
    for (const auto& item : all_infos.get())
    {
        // Skipped before its name enters reported, so a new launch under the name of a deleted
        // instance still shows its placeholder.
        if (status_of(item) == InstanceStatus::DELETED)
        {
            deleted_names.push_back(QString::fromStdString(item.name()));
            continue;
        }
        reported.insert(item.name());
        shown.push_back(item);
    }
    for (const auto& placeholder : launching.get())
        if (!reported.count(placeholder.name()))
            shown.push_back(placeholder);
    // Byte order of UTF-8 is the order of the characters' codes: upper case before lower case.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const DetailedInfoItem& a, const DetailedInfoItem& b)
                     { return a.name() < b.name(); });

    std::map<QString, DetailedInfoItem> by_name;
    StatusMap status_by_name;
    std::vector<QString> name_list;
    for (const auto& item : shown)
    {
        const auto name = QString::fromStdString(item.name());
        // The first item of a name wins, so the maps and names get one entry per name, while infos
        // can hold repeats, such as two placeholders with the same name.
        if (by_name.emplace(name, item).second)
        {
            status_by_name.emplace(name, status_of(item));
            name_list.push_back(name);
        }
    }

    // The order matters: the watch on names may change the selected key, and by then the lists,
    // maps and statuses already describe the same instances.
    deleted.set(std::move(deleted_names));
    infos.set(std::move(shown));
    infos_map.set(std::move(by_name));
    statuses.set(std::move(status_by_name));
    names.set(std::move(name_list));
}

// Writes to all_infos directly and leaves poll alone, so the merged lists are renewed while zones
// and availability keep their values. A client that cannot be made gives a failed future, so
// callers have one way to handle errors.
Future<Done> ProviderContainer::update_all_vm_infos()
{
    try
    {
        return grpc_client().info().then(
            [this](const std::vector<DetailedInfoItem>& items)
            {
                all_infos.set(items);
                return Done{};
            });
    }
    catch (const std::exception& e)
    {
        return Future<Done>::failed(Error::other(e.what()));
    }
}

std::shared_ptr<Observable<DetailedInfoItem>> ProviderContainer::vm_info(const QString& name)
{
    return vm_info_family.get(name);
}

void ProviderContainer::add_launching(const LaunchRequest& request)
{
    // Works on a copy and sets it back, because the merged lists are recomputed by a watch on
    // launching; changing the stored list in place would leave them stale.
    auto items = launching.get();
    items.push_back(launch_placeholder(request, zones_supported.get()));
    launching.set(std::move(items));
}

void ProviderContainer::remove_launching(const QString& name)
{
    auto items = launching.get();
    const auto wanted = name.toStdString();
    // Removes all placeholders with this name; if there is none, the list keeps its contents.
    std::erase_if(items, [&](const DetailedInfoItem& item) { return item.name() == wanted; });
    launching.set(std::move(items));
}

std::shared_ptr<Observable<bool>> ProviderContainer::is_launching(const QString& name)
{
    return is_launching_family.get(name);
}

void ProviderContainer::refresh_daemon_version()
{
    // Raised before the availability test, so a request still in flight is outdated even if no new
    // one follows. If request 3 is answered after request 4 was made, 3 differs from 4 and the
    // answer is dropped.
    const auto generation = ++*version_generation;
    version.set(QStringLiteral("loading..."));
    if (!available.get())
        return;
    Future<QString> reply;
    try
    {
        reply = grpc_client().version();
    }
    catch (const std::exception&)
    {
        version.set(QStringLiteral("failed to get version"));
        return;
    }
    reply.on_settled(
        [this, generation,
         alive = std::weak_ptr<int>{version_generation}](const Future<QString>& done)
        {
            // The weak pointer is tested before this is used, since the reply may settle after the
            // container has been destroyed.
            const auto still = alive.lock();
            if (!still || *still != generation)
                return;
            version.set(done.has_value() ? done.value() : QStringLiteral("failed to get version"));
        });
}

Future<DaemonInfoReply> ProviderContainer::daemon_info()
{
    // The daemon is asked once and the future is shared: later calls get the stored one, whether
    // it is pending, done or failed.
    if (!daemon_info_reply)
    {
        try
        {
            daemon_info_reply = grpc_client().daemon_info();
        }
        catch (const std::exception& e)
        {
            daemon_info_reply = Future<DaemonInfoReply>::failed(Error::other(e.what()));
        }
    }
    return *daemon_info_reply;
}

std::shared_ptr<Observable<AsyncValue<std::vector<QString>>>> ProviderContainer::networks()
{
    // Callers share one member while somebody holds it. The container keeps a weak pointer, so
    // after the last holder lets go the next call builds a new member and asks the daemon again.
    if (auto existing = networks_value.lock())
        return existing;

    struct Member
    {
        Observable<AsyncValue<std::vector<QString>>> value{
            AsyncValue<std::vector<QString>>::loading()};
        std::shared_ptr<DaemonSettingNotifier> driver;
        // Declared after driver and value, so the subscriptions end before the notifier they
        // follow and the value they update are destroyed.
        Watches watches;
        std::shared_ptr<int> generation = std::make_shared<int>(0);
    };
    auto member = std::make_shared<Member>();
    member->driver = daemon_setting(QStringLiteral("local.driver"));
    // Holds the member by plain pointer, because the member's own watches store this callback and
    // a shared_ptr would keep the member alive for good.
    auto refresh = [this, raw = member.get()]
    {
        const auto generation = ++*raw->generation;
        // Without a driver setting or a daemon the result is an empty list, not an error. The
        // generation is already raised, so an earlier reply cannot overwrite that list.
        if (!raw->driver->value().get().has_data() || !available.get())
        {
            raw->value.set(AsyncValue<std::vector<QString>>::data({}));
            return;
        }
        // The previous list goes into the loading state, so it can still be shown while the new
        // one is fetched.
        raw->value.set(AsyncValue<std::vector<QString>>::loading(raw->value.get().value));
        Future<std::vector<NetInterface>> reply;
        try
        {
            reply = grpc_client().networks();
        }
        catch (const std::exception& e)
        {
            reply = Future<std::vector<NetInterface>>::failed(Error::other(e.what()));
        }
        reply.on_settled(
            [raw, generation, alive = std::weak_ptr<int>{raw->generation}](const auto& done)
            {
                // The generation belongs to the member, so a failed lock means that raw points to
                // a destroyed member and must not be touched.
                const auto still = alive.lock();
                if (!still || *still != generation)
                    return;
                if (done.has_error())
                {
                    raw->value.set(AsyncValue<std::vector<QString>>::failed(done.error()));
                    return;
                }
                std::vector<QString> names;
                for (const auto& interface : done.value())
                    names.push_back(QString::fromStdString(interface.name()));
                raw->value.set(AsyncValue<std::vector<QString>>::data(std::move(names)));
            });
    };
    member->watches += member->driver->value().watch([refresh](const auto&) { refresh(); });
    member->watches += available.watch([refresh](bool) { refresh(); });
    // Fills in the first value; without this call the list would stay loading until the driver or
    // the availability changed.
    refresh();
    std::shared_ptr<Observable<AsyncValue<std::vector<QString>>>> handle{member, &member->value};
    networks_value = handle;
    return handle;
}

std::shared_ptr<GuiSettingNotifier> ProviderContainer::gui_setting(const QString& key)
{
    return gui_settings.get(key);
}

std::shared_ptr<ClientSettingNotifier> ProviderContainer::client_setting(const QString& key)
{
    return client_settings.get(key);
}

std::shared_ptr<DaemonSettingNotifier> ProviderContainer::daemon_setting(const QString& key)
{
    return daemon_settings.get(key);
}

void ProviderContainer::set_sidebar_key(const QString& key)
{
    // The visited mark is set before the selection changes, so watches on selected_key already
    // find it. The handle is dropped at once, which is why this family has the kept lifetime.
    if (sidebar_vm_name(key))
        vm_visited(key)->set(true);
    selected_key.set(key);
}

std::shared_ptr<Observable<bool>> ProviderContainer::vm_visited(const QString& key)
{
    return visited_family.get(key);
}

std::shared_ptr<Observable<int>> ProviderContainer::running_shells(const QString& name)
{
    return running_shells_family.get(name);
}

Watch ProviderContainer::add_open_shells_handler(std::function<void(const QString&)> handler)
{
    const auto id = next_open_shells_handler++;
    open_shells_handlers->emplace(id, std::move(handler));
    // The handlers are held weakly, so the Watch may outlive the container; the erase is then
    // skipped.
    return Watch{[weak = std::weak_ptr{open_shells_handlers}, id]
                 {
                     if (auto handlers = weak.lock())
                         handlers->erase(id);
                 }};
}

void ProviderContainer::open_shells(const QString& name)
{
    // Iterates over a copy, so a handler may add or remove handlers while it runs. One that is
    // removed during the loop is still called in this round, and one that is added waits for the
    // next.
    const auto handlers = *open_shells_handlers;
    for (const auto& [id, handler] : handlers)
        handler(name);
}

NotificationsNotifier& ProviderContainer::notifications()
{
    return *notification_list;
}

void ProviderContainer::announce_update(const UpdateInfo& info)
{
    announce_update_info(*this, info);
}
} // namespace kestrovia::gui
