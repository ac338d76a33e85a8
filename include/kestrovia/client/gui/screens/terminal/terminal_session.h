// The session behind one terminal tab: who the tab's shell is (ShellId), the holder that starts
// and stops its SSH worker and owns its terminal (TerminalNotifier), and the terminal screens'
// state that lives for the whole run (TerminalState: the holders of every tab and the tab lists).
#pragma once

#include <kestrovia/client/gui/screens/terminal/shell_ids.h>
#include <kestrovia/client/gui/screens/terminal/ssh_shell_worker.h>
#include <kestrovia/client/gui/screens/terminal/terminal_emulator.h>
#include <kestrovia/client/gui/state/async.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace kestrovia::gui
{
class ProviderContainer;

class TerminalNotifier
{
public:
    // Starts the session at once when the shell says so; host keys are pinned below
    // `host_key_folder` ("<config>/terminal-host-keys"), one file per instance and address
    // ("<instance>@<host>_<port>.pub"), at the first login; a changed key is refused.
    TerminalNotifier(ProviderContainer& container, ShellIdPtr shell, QString vm_name,
                     std::filesystem::path host_key_folder);
    // Ends the session.
    ~TerminalNotifier();
    TerminalNotifier(const TerminalNotifier&) = delete;
    TerminalNotifier& operator=(const TerminalNotifier&) = delete;

    // The session's terminal while one runs, else null.
    Observable<std::shared_ptr<TerminalEmulator>>& terminal() { return state; }
    // Starts a session unless one runs or is being started (that start is answered then).
    Future<Done> start();
    // Ends the session, if any.
    void stop();

    const ShellIdPtr& shell() const noexcept { return shell_id; }
    const QString& vm_name() const noexcept { return name; }
    // Whether a worker handle is held (it may have ended by itself).
    bool has_worker() const noexcept { return worker != nullptr; }

private:
    Future<Done> init_shell();
    void begin_session(const SSHInfo& info);
    void session_over();
    void dispose();
    void lower_count_once();
    std::filesystem::path host_key_file(const SSHInfo& info) const;

    ProviderContainer& container;
    ShellIdPtr shell_id;
    QString name;
    std::filesystem::path host_key_folder;
    Observable<std::shared_ptr<TerminalEmulator>> state{nullptr};
    std::optional<Future<Done>> starting;
    std::unique_ptr<SshShellWorker> worker;
    bool counted = false;
    std::shared_ptr<Observable<DetailedInfoItem>> info;
    std::shared_ptr<Observable<int>> running_shells;
    bool vm_running = false;
    Watch info_watch;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// The terminals' state for the life of the GUI: `container.kept<TerminalState>()`.
class TerminalState
{
public:
    using TerminalKey = std::pair<const ShellId*, QString>;

    explicit TerminalState(ProviderContainer& container);

    // The holder of one tab's session, made on first use and gone when nobody holds it.
    std::shared_ptr<TerminalNotifier> terminal(const ShellIdPtr& shell, const QString& vm_name);
    // The holder when it exists; never makes one.
    std::shared_ptr<TerminalNotifier> find_terminal(const ShellIdPtr& shell,
                                                    const QString& vm_name) const;
    // An instance's tab list, made on first use and gone when nobody holds it.
    std::shared_ptr<ShellIdsNotifier> shell_ids(const QString& vm_name);
    std::shared_ptr<ShellIdsNotifier> find_shell_ids(const QString& vm_name) const;

    // Where the terminals pin their instances' host keys (the GUI's configuration folder).
    void set_host_key_folder(std::filesystem::path folder) { host_keys = std::move(folder); }
    const std::filesystem::path& host_key_folder() const noexcept { return host_keys; }

private:
    ProviderContainer& container;
    std::filesystem::path host_keys;
    ShellIdPtr pending_shell; // the shell of the holder being made
    Family<TerminalKey, TerminalNotifier> terminals;
    Family<QString, ShellIdsNotifier> shell_lists;
};
} // namespace kestrovia::gui
