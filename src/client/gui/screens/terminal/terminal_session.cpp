#include <kestrovia/client/gui/gui_logger.h>
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/screens/terminal/terminal_session.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/utils/standard_paths.h>

#include <QVariantList>

#include <system_error>

namespace kestrovia::gui
{
namespace
{
// Logging is optional: before the GUI's logger exists nothing is written.
void log_line(LogLevel level, const std::string& message, std::optional<std::string> error = {},
              std::optional<std::string> stack = {})
{
    try
    {
        logger().log({level, message, std::move(error), std::move(stack)});
    }
    catch (const std::logic_error&)
    {
    }
}

bool is_running(const DetailedInfoItem& item)
{
    return item.instance_status().status() == InstanceStatus::RUNNING;
}

// A file name that keeps letters, digits, dots and hyphens and spells every other byte out.
std::string file_name_part(const std::string& text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string result;
    for (const unsigned char c : text)
    {
        if (std::isalnum(c) || c == '-' || c == '.')
            result += static_cast<char>(c);
        else
        {
            result += '%';
            result += digits[c >> 4];
            result += digits[c & 0xf];
        }
    }
    return result;
}
} // namespace

TerminalNotifier::TerminalNotifier(ProviderContainer& container, ShellIdPtr shell, QString vm_name,
                                   std::filesystem::path host_key_folder)
    : container{container}, shell_id{std::move(shell)}, name{std::move(vm_name)},
      host_key_folder{std::move(host_key_folder)}, info{container.vm_info(name)},
      running_shells{container.running_shells(name)}, vm_running{is_running(info->get())}
{
    if (shell_id->autostart)
        start();
    // A session does not outlive its instance's RUNNING state.
    info_watch = info->watch(
        [this](const DetailedInfoItem& item)
        {
            const bool now = is_running(item);
            const bool was = std::exchange(vm_running, now);
            if (was && !now)
                stop();
        });
}

TerminalNotifier::~TerminalNotifier()
{
    *alive = false;
    info_watch.reset();
    dispose();
}

Future<Done> TerminalNotifier::start()
{
    // One start at a time: a start while another is under way is answered with that one, so a
    // tab never opens two sessions.
    if (starting && starting->pending())
        return *starting;
    starting = init_shell();
    return *starting;
}

void TerminalNotifier::stop()
{
    dispose();
    state.set(nullptr);
}

Future<Done> TerminalNotifier::init_shell()
{
    if (state.get())
        return Future<Done>::ready({});
    if (!vm_running)
        return Future<Done>::ready({});

    Future<std::optional<SSHInfo>> reply;
    try
    {
        reply = container.grpc_client().ssh_info(name);
    }
    catch (const std::exception& e)
    {
        reply = Future<std::optional<SSHInfo>>::failed(Error::other(e.what()));
    }

    Promise<Done> done;
    reply.on_settled(
        [this, alive = std::weak_ptr<bool>{alive}, done](const auto& settled) mutable
        {
            if (alive.expired())
                return done.resolve({});
            if (settled.has_error())
                container.notifications().add_error(
                    settled.error(), [](const QString& message)
                    { return QStringLiteral("Failed to get SSH information: ") + message; });
            else if (settled.value() && !state.get())
                begin_session(*settled.value());
            done.resolve({});
        });
    return done.future();
}

void TerminalNotifier::begin_session(const SSHInfo& ssh)
{
    // A session that ended by itself leaves its handle until now.
    dispose();

    auto terminal = std::make_shared<TerminalEmulator>();
    SshShellInfo start{terminal->columns(), terminal->rows(), ssh, host_key_file(ssh)};
    worker = std::make_unique<SshShellWorker>(std::move(start));
    auto* handle = worker.get();
    std::weak_ptr<TerminalEmulator> weak_terminal = terminal;

    QObject::connect(handle, &SshShellWorker::output, terminal.get(),
                     [weak_terminal](const QString& text)
                     {
                         if (auto shown = weak_terminal.lock())
                             shown->write(text);
                     });
    QObject::connect(handle, &SshShellWorker::ended, handle, [this] { session_over(); });
    QObject::connect(handle, &SshShellWorker::failed, handle,
                     [this](const QString& error, const QString& stack)
                     {
                         log_line(LogLevel::error,
                                  "Error from " + name.toStdString() + " ssh isolate",
                                  error.toStdString(), stack.toStdString());
                     });
    QObject::connect(handle, &SshShellWorker::exited, handle,
                     [this]
                     {
                         log_line(LogLevel::debug, "Exited " + name.toStdString() + " ssh isolate");
                         session_over();
                     });

    // The worker keeps what comes before its shell is open, so nothing typed is lost.
    terminal->set_output_hook([handle](const QString& text) { handle->send(text); });
    terminal->set_resize_hook(
        [handle](int columns, int rows, int width, int height) {
            handle->send(QVariantList{columns, rows, width, height});
        });

    running_shells->set(running_shells->get() + 1);
    counted = true;
    state.set(std::move(terminal));
}

void TerminalNotifier::session_over()
{
    lower_count_once();
    state.set(nullptr);
}

void TerminalNotifier::dispose()
{
    if (!worker)
        return;
    if (!worker->killed())
    {
        worker->kill();
        if (counted)
            log_line(LogLevel::debug, "Exited " + name.toStdString() + " ssh isolate");
    }
    lower_count_once();
    worker.reset();
}

// The count of started shells falls once per session, however the session ends.
void TerminalNotifier::lower_count_once()
{
    if (!std::exchange(counted, false))
        return;
    running_shells->set(running_shells->get() - 1);
}

std::filesystem::path TerminalNotifier::host_key_file(const SSHInfo& ssh) const
{
    std::error_code error;
    std::filesystem::create_directories(host_key_folder, error);
    std::filesystem::permissions(host_key_folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
    return host_key_folder /
           (file_name_part(name.toStdString()) + "@" + file_name_part(ssh.host()) + "_" +
            std::to_string(ssh.port()) + ".pub");
}

TerminalState::TerminalState(ProviderContainer& container)
    : container{container}, host_keys{StandardPaths::instance()
                                          .writable_location(
                                              StandardPaths::LocationType::AppConfigLocation)
                                          .toStdString() +
                                      "/terminal-host-keys"},
      terminals{[this](const TerminalKey& key)
                {
                    // The key's shell pointer stays valid: the holder keeps its shell.
                    return std::make_shared<TerminalNotifier>(this->container, pending_shell,
                                                              key.second, host_keys);
                },
                Family<TerminalKey, TerminalNotifier>::Lifetime::transient},
      shell_lists{[](const QString&) { return std::make_shared<ShellIdsNotifier>(); },
                  Family<QString, ShellIdsNotifier>::Lifetime::transient}
{
}

std::shared_ptr<TerminalNotifier> TerminalState::terminal(const ShellIdPtr& shell,
                                                          const QString& vm_name)
{
    const TerminalKey key{shell.get(), vm_name};
    if (auto existing = terminals.find(key))
        return existing;
    pending_shell = shell;
    auto made = terminals.get(key);
    pending_shell.reset();
    return made;
}

std::shared_ptr<TerminalNotifier> TerminalState::find_terminal(const ShellIdPtr& shell,
                                                               const QString& vm_name) const
{
    return terminals.find(TerminalKey{shell.get(), vm_name});
}

std::shared_ptr<ShellIdsNotifier> TerminalState::shell_ids(const QString& vm_name)
{
    return shell_lists.get(vm_name);
}

std::shared_ptr<ShellIdsNotifier> TerminalState::find_shell_ids(const QString& vm_name) const
{
    return shell_lists.find(vm_name);
}
} // namespace kestrovia::gui
