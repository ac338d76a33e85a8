#include <kestrovia/availability_zone.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/not_implemented_on_this_backend_exception.h>
#include <kestrovia/platform/backends/shared/base_snapshot.h>
#include <kestrovia/platform/backends/shared/base_virtual_machine.h>
#include <kestrovia/platform/backends/shared/bootquill_file_ops.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/snapshot.h>
#include <kestrovia/ssh/instance_commands.h>
#include <kestrovia/ssh/known_host_key.h>
#include <kestrovia/ssh/plain_ssh_session.h>
#include <kestrovia/ssh/ssh_banner_probe.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/start_exception.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/file_identity.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/string_utils.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/virtual_machine_exceptions.h>
#include <kestrovia/vm_specs.h>

#include <QByteArray>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrovia
{
namespace
{
constexpr auto ipv4_list_command = "ip -brief -family inet address show scope global";
// The waits try at most once a second: each try of the first-boot wait is a command in the
// guest, which a booting guest pays for.
constexpr auto longest_poll_interval = 1000ms;
// How long one try of the SSH wait watches for the server's identification line: its pause.
constexpr auto banner_watch = longest_poll_interval;
// How often one try of the first-boot wait looks for the marker inside the guest, and how long
// it looks at most: a try that only looked once would find the marker up to a second late.
constexpr auto marker_look_interval = 100ms;
constexpr auto marker_watch = 900ms;
// While the guest has not started its network: how often the SSH wait looks again, and for how
// long from the wait's start at most (a guest whose adapter never tells still gets its probe).
constexpr auto network_look_interval = 100ms;
constexpr auto longest_network_hold = 20000ms;
// The probe's patience for its first silent connection once the guest has started its network.
constexpr auto network_started_patience = 250ms;

constexpr auto core_resize_notice =
    "Disk resized. To make the new space available on this Orlena Core instance, use lsblk to "
    "find the /writable partition and run the following commands:\n\n"
    "        kestrovia exec <instance> -- sudo growpart /dev/<disk_device> <partition_number>\n"
    "        kestrovia exec <instance> -- sudo resize2fs /dev/<disk_device><partition_number>\n\n"
    "Check the resize status with the command below:\n\n"
    "        kestrovia info <instance>\n";

// A process started on a shared session, holding the session until the process is gone: the
// cache may drop or replace the session meanwhile without pulling it from under the command.
class SessionBoundProcess : public SSHProcess
{
public:
    SessionBoundProcess(std::shared_ptr<SSHSession> session, std::unique_ptr<SSHProcess> process)
        : session{std::move(session)}, process{std::move(process)}
    {
    }

    bool exit_status_known(std::chrono::milliseconds timeout) override
    {
        return process->exit_status_known(timeout);
    }
    int exit_status(std::chrono::milliseconds timeout) override
    {
        return process->exit_status(timeout);
    }
    std::string read_stdout() override { return process->read_stdout(); }
    std::string read_stderr() override { return process->read_stderr(); }
    const std::string& command() const override { return process->command(); }

private:
    // Declared first so that it goes last.
    std::shared_ptr<SSHSession> session;
    std::unique_ptr<SSHProcess> process;
};

QByteArrayView bytes_of(const std::string& text)
{
    return {text.data(), static_cast<qsizetype>(text.size())};
}

void write_file(const fs::path& path, const std::string& text)
{
    FileOps::instance().write_transactionally(path, bytes_of(text));
}

// A seed kept in a note, which is JSON text.
std::string base64_of(const std::string& bytes)
{
    const auto encoded = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())).toBase64();
    return std::string{encoded.data(), std::size_t(encoded.size())};
}

std::string from_base64(const boost::json::value& value)
{
    const auto& encoded = value.as_string();
    const auto decoded =
        QByteArray::fromBase64Encoding(QByteArray{encoded.data(), qsizetype(encoded.size())},
                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw std::runtime_error{"the kept seed is not base64"};
    return decoded.decoded.toStdString();
}

// Puts a file back as it was, unless dismissed: the old content, or no file when there was none.
class FileRollback
{
public:
    FileRollback(fs::path path, std::string category)
        : path{std::move(path)}, category{std::move(category)},
          old_content{FileOps::instance().try_read_file(this->path)}
    {
    }
    ~FileRollback()
    {
        if (dismissed)
            return;
        top_catch_all(category,
                      [this]
                      {
                          if (old_content)
                              write_file(path, *old_content);
                          else
                              FileOps::instance().remove(path);
                      });
    }
    FileRollback(const FileRollback&) = delete;
    FileRollback& operator=(const FileRollback&) = delete;

    void dismiss() noexcept { dismissed = true; }

private:
    fs::path path;
    std::string category;
    std::optional<std::string> old_content;
    bool dismissed = false;
};
} // namespace

BaseVirtualMachine::BaseVirtualMachine(const std::string& vm_name,
                                       const VirtualMachineDescription& desc,
                                       const SSHKeyProvider& key_provider, AvailabilityZone& zone,
                                       const QDir& instance_dir)
    : BaseVirtualMachine{zone.is_available() ? State::off : State::unavailable,
                         vm_name,
                         desc,
                         key_provider,
                         zone,
                         instance_dir}
{
}

BaseVirtualMachine::BaseVirtualMachine(State initial_state, const std::string& vm_name,
                                       const VirtualMachineDescription& desc,
                                       const SSHKeyProvider& key_provider, AvailabilityZone& zone,
                                       const QDir& instance_dir)
    : VirtualMachine{initial_state}, instance_name{vm_name}, desc{desc},
      key_provider{key_provider}, zone{zone}, instance_dir{instance_dir}
{
}

BaseVirtualMachine::~BaseVirtualMachine() = default;

const std::string& BaseVirtualMachine::vm_name() const
{
    return instance_name;
}

const AvailabilityZone& BaseVirtualMachine::get_zone() const
{
    return zone;
}

QDir BaseVirtualMachine::instance_directory() const
{
    return instance_dir;
}

bool BaseVirtualMachine::set_available(bool available)
{
    if (available == (state() != State::unavailable))
        return false;

    if (available)
    {
        change_state(State::off);
        update_state();
        return was_running;
    }

    const State current = state();
    was_running =
        current == State::starting || current == State::restarting || current == State::running;
    shutdown(ShutdownPolicy::Poweroff);
    change_state(State::unavailable);
    update_state();
    return false;
}

void BaseVirtualMachine::check_state_for_shutdown(ShutdownPolicy policy)
{
    constexpr auto ignoring = "Ignoring shutdown since instance is {}.";
    const State current = state();

    if (current == State::off || current == State::stopped)
        throw VMStateIdempotentException{fmt::format(ignoring, "already stopped")};
    if (current == State::unavailable)
        throw VMStateIdempotentException{fmt::format(ignoring, "unavailable")};
    if (policy == ShutdownPolicy::Poweroff)
        return;

    if (current == State::suspended)
    {
        if (policy == ShutdownPolicy::Halt)
            throw VMStateIdempotentException{
                "Ignoring shutdown since instance is already suspended."};
        throw VMStateInvalidException{
            fmt::format("Cannot shut down suspended instance {}.", instance_name)};
    }
    if (current == State::suspending)
        throw VMStateInvalidException{
            fmt::format("Cannot shut down instance {} while suspending.", instance_name)};
    if (current == State::starting || current == State::restarting)
        throw VMStateInvalidException{
            fmt::format("Cannot shut down instance {} while starting.", instance_name)};
}

// SSH

std::unique_ptr<SSHSession> BaseVirtualMachine::connect_ssh_session(utils::UniqueFd connection)
{
    return std::make_unique<PlainSSHSession>(ssh_hostname(), ssh_port(), ssh_username(),
                                             key_provider, instance_file(KnownHostKey::file_name),
                                             std::move(connection));
}

std::unique_ptr<SSHSession> BaseVirtualMachine::new_ssh_session()
{
    if (!is_running(current_state()))
        throw SSHVMNotRunning{instance_name};
    logging::log_trace(instance_name, "New SSH session");
    return connect_ssh_session();
}

void BaseVirtualMachine::release_cached_session()
{
    if (!ssh_session)
        return;
    logging::log_debug(instance_name, "Dropping cached SSH session");
    ssh_session.reset();
}

void BaseVirtualMachine::drop_ssh_session()
{
    // The session goes outside the lock: its disconnection waits for a command still on it.
    std::shared_ptr<SSHSession> dropped;
    {
        std::lock_guard lock{session_mutex};
        dropped = ssh_session;
        release_cached_session();
    }
}

std::shared_ptr<SSHSession> BaseVirtualMachine::cached_session()
{
    std::lock_guard lock{session_mutex};
    return ssh_session;
}

void BaseVirtualMachine::renew_ssh_session()
{
    std::shared_ptr<SSHSession> session = new_ssh_session();
    std::lock_guard lock{session_mutex};
    logging::log_debug(instance_name, "{} SSH session",
                       ssh_session ? "Renewing cached" : "Caching new");
    // The session replaced goes with the last command that holds it.
    ssh_session.swap(session);
}

std::unique_ptr<SSHProcess> BaseVirtualMachine::bound_to_cached_session(
    const std::function<std::unique_ptr<SSHProcess>(SSHSession&)>& start)
{
    auto session = cached_session();
    if (!session)
        throw SSHException{"no SSH session is cached"};
    auto process = start(*session);
    return std::make_unique<SessionBoundProcess>(std::move(session), std::move(process));
}

std::unique_ptr<SSHProcess> BaseVirtualMachine::exec_on_cached_session(const std::string& cmd,
                                                                       bool quiet)
{
    return bound_to_cached_session([&](SSHSession& session) { return session.exec(cmd, quiet); });
}

std::unique_ptr<SSHProcess> BaseVirtualMachine::ssh_exec_process(const std::string& cmd, bool quiet)
{
    return on_cached_session([&] { return exec_on_cached_session(cmd, quiet); });
}

std::string BaseVirtualMachine::ssh_query(const std::string& cmd)
{
    const auto process = on_cached_session(
        [&] {
            return bound_to_cached_session([&](SSHSession& session) { return session.query(cmd); });
        });
    return InstanceCommands::instance().collect_ssh_output(*process);
}

std::unique_ptr<SSHProcess>
BaseVirtualMachine::on_cached_session(const std::function<std::unique_ptr<SSHProcess>()>& start)
{
    if (!is_running(current_state()))
    {
        drop_ssh_session();
        throw SSHVMNotRunning{instance_name};
    }

    // No lock of the instance is held from here on: a command waits for the session's own lock,
    // which a long command on another thread may hold, and nothing else waits behind it. One
    // renewal per call: a session found broken on entry uses it up, and a command that fails on a
    // session that still reports itself connected is not tried again.
    bool renewed = false;
    std::optional<std::string> failure;
    const auto connected = [this]
    {
        const auto session = cached_session();
        return session && session->is_connected();
    };
    for (;;)
    {
        if (!connected())
        {
            logging::log_info(instance_name, "SSH session disconnected{}",
                              failure ? ": " + *failure : std::string{});
            renew_ssh_session();
            renewed = true;
        }

        try
        {
            return start();
        }
        catch (const SSHException& e)
        {
            if (renewed || connected())
                throw;
            failure = e.what();
        }
    }
}

std::string BaseVirtualMachine::ssh_exec(const std::string& cmd, bool quiet)
{
    const auto process = ssh_exec_process(cmd, quiet);
    return InstanceCommands::instance().collect_ssh_output(*process);
}

void BaseVirtualMachine::try_action_for(std::chrono::milliseconds timeout,
                                        const std::function<bool()>& attempt,
                                        const std::function<void()>& on_timeout)
{
    const auto deadline = Clock::now() + timeout;
    const auto pause = std::min(timeout, std::chrono::milliseconds{longest_poll_interval});
    for (;;)
    {
        if (Clock::now() >= deadline)
        {
            on_timeout();
            return;
        }
        const auto tried = Clock::now();
        if (attempt())
            return;
        // An attempt that watched for at least the pause (the SSH wait's watch for the server's
        // line) has spent it looking: the next one still begins a pause after it began.
        if (Clock::now() - tried < pause)
            Utils::instance().sleep_milliseconds(pause);
    }
}

void BaseVirtualMachine::ensure_not_shut_down_during_start()
{
    // The daemon records an instance whose start it stops waiting for as running, and the next
    // daemon waits for it again: the caller must not take its start for failed.
    if (start_waits_abandoned)
        throw StartException{instance_name,
                             "The daemon is stopping: the instance goes on starting, and the "
                             "daemon waits for it again when it runs again"};
    const auto current = current_state();
    // A guest suspended while it boots stays paused: nothing will answer until it is resumed.
    if (current == State::suspended)
        throw StartException{instance_name, "Instance suspended during start"};
    if (!kestrovia::is_off_or_stopped(current))
        return;

    std::lock_guard lock{session_mutex};
    shutdown_while_starting = true;
    start_wait.notify_all();
    std::string message = "Instance shutdown during start";
    if (!saved_error_msg.empty())
        message += ": " + std::exchange(saved_error_msg, {});
    throw StartException{instance_name, message};
}

struct BaseVirtualMachine::SSHWait
{
    std::optional<SSHBannerProbe> probe;
    Clock::time_point began{Clock::now()};
    // Whether the wait has seen the guest without its network, and then with it.
    bool held{false};
    bool network_started{false};
};

bool BaseVirtualMachine::hold_for_guest_network(SSHWait& wait)
{
    const auto looks = banner_watch / network_look_interval;
    for (long look = 0;; ++look)
    {
        if (wait.network_started || Clock::now() - wait.began >= longest_network_hold)
            return false;
        const auto started = guest_network_started();
        if (!started)
            return false;
        if (*started)
        {
            // Only a start seen after the hold makes the probe begin again: its connections so
            // far went nowhere.
            wait.network_started = wait.held;
            if (wait.held)
            {
                logging::log_trace(instance_name, "The guest has started its network");
                wait.probe.reset();
            }
            return false;
        }
        wait.held = true;
        if (look == looks)
            return true;
        Utils::instance().sleep_milliseconds(network_look_interval);
    }
}

bool BaseVirtualMachine::try_to_cache_session(SSHWait* wait)
{
    ensure_not_shut_down_during_start();
    before_ssh_attempt();
    try
    {
        // A full connection attempt made before the server listens waits for its whole time-out:
        // the server's identification line comes first, and the session goes on the connection
        // that showed it, whose server process in the guest is already up.
        utils::UniqueFd connection;
        if (wait)
        {
            if (hold_for_guest_network(*wait))
            {
                logging::log_trace(instance_name, "The guest has not started its network yet");
                return false;
            }
            auto& probe = wait->probe;
            const auto host = ssh_hostname();
            const auto port = ssh_port();
            if (!probe || probe->host() != host || probe->port() != port)
            {
                SSHBannerProbe::Timing timing;
                if (wait->network_started)
                    timing.first_unanswered_patience = network_started_patience;
                probe.emplace(host, port, timing);
            }
            if (!probe->banner_seen(banner_watch))
            {
                logging::log_trace(instance_name, "No SSH server answers at {}:{} yet", host, port);
                return false;
            }
            connection = probe->take_connection();
        }
        std::shared_ptr<SSHSession> session = connect_ssh_session(std::move(connection));
        {
            std::lock_guard lock{session_mutex};
            ssh_session.swap(session);
        }
        change_state(State::running);
        update_state();
        return true;
    }
    catch (const SSHException& e)
    {
        logging::log_trace(instance_name, "{}", e.what());
    }
    catch (const IPUnavailableException& e)
    {
        logging::log_trace(instance_name, "{}", e.what());
    }
    catch (const std::system_error& e)
    {
        logging::log_trace(instance_name, "{}", e.what());
    }
    return false;
}

void BaseVirtualMachine::wait_until_ssh_up(std::chrono::milliseconds timeout)
{
    drop_ssh_session();
    logging::log_debug(instance_name, "Waiting for SSH to be up");
    SSHWait wait;
    try_action_for(
        timeout, [this, &wait] { return try_to_cache_session(&wait); },
        [this]
        {
            change_state(State::unknown);
            update_state();
            throw std::runtime_error{
                fmt::format("{}: timed out waiting for response", instance_name)};
        });
    logging::log_debug(instance_name, "Caching initial SSH session");
}

void BaseVirtualMachine::wait_for_initialization(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    try_action_for(
        timeout,
        [this, deadline]
        {
            ensure_not_shut_down_during_start();
            // The try watches in the guest for most of its pause, never past the wait's end, and
            // succeeds as the marker appears; a guest whose sleep takes no fraction looks once.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const auto looks =
                std::clamp<long>(std::min(left, marker_watch) / marker_look_interval, 0, 100);
            const auto marker_test =
                looks == 0
                    ? fmt::format("[ -e {} ]", boot_finished_marker)
                    : fmt::format("i=0; until [ -e {0} ] || [ $i -ge {1} ]; do "
                                  "sleep {2} || break; i=$((i + 1)); done; [ -e {0} ]",
                                  boot_finished_marker, looks,
                                  std::chrono::duration<double>(marker_look_interval).count());
            try
            {
                ssh_exec(marker_test, false);
                return true;
            }
            catch (const SSHVMNotRunning&)
            {
                // A StartException from this attempt ends the wait.
                try_to_cache_session();
            }
            catch (const SSHExecFailure&)
            {
                // The agent has not finished yet.
            }
            catch (const std::exception& e)
            {
                logging::log_warning(instance_name, "{}", e.what());
            }
            return false;
        },
        [] { throw std::runtime_error{"timed out waiting for initialization to complete"}; });
}

std::vector<IPAddress> BaseVirtualMachine::get_all_ipv4()
{
    std::vector<IPAddress> addresses;
    if (!is_running(current_state()))
        return addresses;

    std::string output;
    try
    {
        output = ssh_query(ipv4_list_command);
    }
    catch (const SSHException& e)
    {
        logging::log_debug(instance_name, "Error getting extra IP addresses: {}", e.what());
        return addresses;
    }

    // An interface with several addresses lists them all on its one line: each is taken.
    static const std::regex address_with_prefix{R"((?:^|\s)([\d.]+)/\d+(?=\s|$))"};
    for (std::sregex_iterator match{output.begin(), output.end(), address_with_prefix}, end;
         match != end; ++match)
    {
        try
        {
            addresses.emplace_back((*match)[1].str());
        }
        catch (const std::invalid_argument& e)
        {
            logging::log_debug(instance_name, "Skipping a guest address: {}", e.what());
        }
    }
    return addresses;
}

void BaseVirtualMachine::resize_disk_and_report(const MemorySize& new_size,
                                                std::vector<std::string>& notices)
{
    resize_disk(new_size);
    const auto& release = desc.image.original_release;
    if (release.size() >= 4 && release.find("Core") != std::string::npos)
        notices.emplace_back(core_resize_notice);
}

void BaseVirtualMachine::add_network_interface(int, const std::string&, const NetworkInterface&)
{
    throw NotImplementedOnThisBackendException{"networks"};
}

std::unique_ptr<MountHandler> BaseVirtualMachine::make_native_mount_handler(const std::string&,
                                                                            const VMMount&)
{
    throw NotImplementedOnThisBackendException{"native mounts"};
}

std::shared_ptr<Snapshot> BaseVirtualMachine::make_specific_snapshot(const std::string&,
                                                                     const std::string&,
                                                                     const std::string&,
                                                                     const VMSpecs&,
                                                                     std::shared_ptr<Snapshot>)
{
    throw NotImplementedOnThisBackendException{"snapshots"};
}

std::shared_ptr<Snapshot> BaseVirtualMachine::make_specific_snapshot(const QString&)
{
    throw NotImplementedOnThisBackendException{"snapshots"};
}

bool BaseVirtualMachine::is_off_or_stopped()
{
    return kestrovia::is_off_or_stopped(current_state());
}

void BaseVirtualMachine::before_ssh_attempt() {}

std::optional<bool> BaseVirtualMachine::guest_network_started()
{
    return std::nullopt;
}

IPAddress BaseVirtualMachine::management_ipv4_or_throw()
{
    const auto address = management_ipv4();
    if (!address)
        throw IPUnavailableException{};
    return *address;
}

// The seed

fs::path BaseVirtualMachine::seed_path() const
{
    return instance_file(seed_file_name);
}

fs::path BaseVirtualMachine::instance_file(const char* name) const
{
    return platform::Platform::instance().qstring_to_path(instance_dir.absolutePath()) / name;
}

void BaseVirtualMachine::edit_bootquill_iso(const std::string& default_mac_addr,
                                            const NetworkInterface& extra_interface,
                                            const std::vector<std::string>& made_with_it)
{
    // The seed gets a new instance id with the interface, so that the guest configures it at its
    // next boot; a crash before the record names the interface would leave a guest that does
    // that for an interface the record does not have. The note, written before the seed changes,
    // lets the next start put the seed back (finish_interrupted_interface).
    auto before = FileOps::instance().try_read_file(seed_path());
    if (!before)
    {
        BootquillFileOps::instance().add_interface(default_mac_addr, extra_interface, seed_path());
        interface_change.reset();
        return;
    }
    write_file(instance_file(seed_interface_note_name),
               boost::json::serialize(
                   boost::json::object{{"mac_address", extra_interface.mac_address},
                                       {"seed", base64_of(*before)},
                                       {"made", boost::json::value_from(made_with_it)}}));
    try
    {
        BootquillFileOps::instance().add_interface(default_mac_addr, extra_interface, seed_path());
    }
    catch (...)
    {
        remove_seed_interface_note();
        throw;
    }
    interface_change = InterfaceChange{std::move(*before), made_with_it};
}

void BaseVirtualMachine::take_back_network_interface(const NetworkInterface&)
{
    if (!interface_change)
        return;
    // A seed that cannot be put back leaves the note for the next start to put it back.
    write_file(seed_path(), interface_change->seed_before);
    for (const auto& name : interface_change->made)
        remove_instance_file(seed_path().parent_path() / name, instance_name);
    interface_change.reset();
    remove_seed_interface_note();
}

void BaseVirtualMachine::keep_network_interface(const NetworkInterface&) noexcept
{
    interface_change.reset();
    remove_seed_interface_note();
}

void BaseVirtualMachine::remove_seed_interface_note() noexcept
{
    remove_instance_file(instance_file(seed_interface_note_name), instance_name);
}

void BaseVirtualMachine::finish_interrupted_interface(
    const fs::path& instance_directory, const std::vector<NetworkInterface>& recorded_interfaces,
    const std::string& log_category)
{
    const auto path = instance_directory / seed_interface_note_name;
    if (utils::move_aside_unless_regular_file(path, log_category))
        return;
    const auto text = FileOps::instance().try_read_file(path);
    if (!text)
        return;
    std::string mac_address;
    std::string old_seed;
    std::vector<std::string> made;
    try
    {
        const auto note = boost::json::parse(*text).as_object();
        mac_address = boost::json::value_to<std::string>(note.at("mac_address"));
        old_seed = from_base64(note.at("seed"));
        made = boost::json::value_to<std::vector<std::string>>(note.at("made"));
        // Only files of the instance's own directory, by their bare names.
        for (const auto& name : made)
            if (name.empty() || name == "." || name == ".." || fs::path{name}.filename() != name)
                throw std::runtime_error{fmt::format("'{}' is not a file name", name)};
    }
    catch (const std::exception& e)
    {
        logging::log_error(log_category, "Cannot read {}: {}; kept it as {}", path.string(),
                           e.what(), utils::move_corrupt_file_aside(path).string());
        return;
    }
    const bool recorded = std::any_of(recorded_interfaces.begin(), recorded_interfaces.end(),
                                      [&](const NetworkInterface& known)
                                      { return known.mac_address == mac_address; });
    if (recorded)
    {
        logging::log_info(log_category,
                          "The interrupted addition of the interface {} was recorded; the seed "
                          "keeps it",
                          mac_address);
    }
    else
    {
        // A seed that cannot be written fails the repair, and the note stays for the next one.
        logging::log_warning(log_category,
                             "Taking back the interface {}, whose addition the record does not "
                             "have: the seed is put back as it was",
                             mac_address);
        write_file(instance_directory / seed_file_name, old_seed);
        for (const auto& name : made)
            remove_instance_file(instance_directory / name, log_category);
    }
    remove_instance_file(path, log_category);
}

void BaseVirtualMachine::rewrite_bootquill_iso(
    const std::string& default_mac_addr, const std::vector<NetworkInterface>& extra_interfaces,
    const std::string& instance_id)
{
    BootquillFileOps::instance().rewrite_network_and_instance_id(default_mac_addr, extra_interfaces,
                                                                 instance_id, seed_path());
}

std::string BaseVirtualMachine::read_bootquill_instance_id()
{
    return BootquillFileOps::instance().read_instance_id(seed_path());
}

// Snapshots

std::shared_ptr<Snapshot> BaseVirtualMachine::find_snapshot_by_index(int index) const
{
    std::lock_guard lock{snapshot_mutex};
    const auto found =
        std::find_if(snapshots.begin(), snapshots.end(),
                     [index](const auto& entry) { return entry.second->get_index() == index; });
    if (found == snapshots.end())
        throw std::runtime_error{fmt::format(
            "No snapshot with given index in instance; instance name: {}; snapshot index: {}",
            instance_name, index)};
    return found->second;
}

std::shared_ptr<Snapshot> BaseVirtualMachine::find_snapshot_by_name(const std::string& name) const
{
    std::lock_guard lock{snapshot_mutex};
    const auto found = snapshots.find(name);
    if (found == snapshots.end())
        throw NoSuchSnapshotException{instance_name, name};
    return found->second;
}

std::shared_ptr<const Snapshot> BaseVirtualMachine::get_snapshot(int index) const
{
    return find_snapshot_by_index(index);
}

std::shared_ptr<const Snapshot> BaseVirtualMachine::get_snapshot(const std::string& name) const
{
    return find_snapshot_by_name(name);
}

std::shared_ptr<Snapshot> BaseVirtualMachine::get_snapshot(int index)
{
    return find_snapshot_by_index(index);
}

std::shared_ptr<Snapshot> BaseVirtualMachine::get_snapshot(const std::string& name)
{
    return find_snapshot_by_name(name);
}

VirtualMachine::SnapshotVista BaseVirtualMachine::view_snapshots(SnapshotFilter filter)
{
    std::lock_guard lock{snapshot_mutex};
    SnapshotVista vista;
    for (const auto& [name, snapshot] : snapshots)
        if (!filter || filter(*snapshot))
            vista.push_back(snapshot);
    return vista;
}

std::vector<std::string> BaseVirtualMachine::get_childrens_names(const Snapshot* parent) const
{
    std::vector<std::string> names;
    for (const auto& snapshot : const_cast<BaseVirtualMachine*>(this)->view_snapshots({}))
        if (snapshot->get_parent().get() == parent)
            names.push_back(snapshot->get_name());
    return names;
}

int BaseVirtualMachine::get_num_snapshots()
{
    std::lock_guard lock{snapshot_mutex};
    return static_cast<int>(snapshots.size());
}

std::shared_ptr<const Snapshot> BaseVirtualMachine::get_head_snapshot()
{
    std::lock_guard lock{snapshot_mutex};
    return head_snapshot;
}

int BaseVirtualMachine::get_snapshot_count() const
{
    std::lock_guard lock{snapshot_mutex};
    return snapshot_count;
}

void BaseVirtualMachine::write_head_file()
{
    write_file(instance_file(head_file_name),
               fmt::format("{}\n", head_snapshot ? head_snapshot->get_index() : 0));
}

void BaseVirtualMachine::persist_head_and_count()
{
    // Each file is put back as it was when a later step fails: the count file first.
    FileRollback head_rollback{instance_file(head_file_name), instance_name};
    write_head_file();
    FileRollback count_rollback{instance_file(count_file_name), instance_name};
    write_file(instance_file(count_file_name), fmt::format("{}\n", snapshot_count));
    count_rollback.dismiss();
    head_rollback.dismiss();
}

std::shared_ptr<const Snapshot> BaseVirtualMachine::take_snapshot(const VMSpecs& specs,
                                                                  const std::string& snapshot_name,
                                                                  const std::string& comment)
{
    std::unique_lock lock{snapshot_mutex};
    const auto name =
        snapshot_name.empty() ? fmt::format("snapshot{}", snapshot_count + 1) : snapshot_name;
    if (snapshots.contains(name) || snapshot_being_taken == name)
    {
        logging::log_warning(instance_name, "Snapshot name taken: {}", name);
        throw SnapshotNameTakenException{instance_name, name};
    }

    // The disk work runs without the lock, so that the instance's snapshots can be read
    // meanwhile: until it is done, they are what they were, and the new one is nowhere to see.
    const auto instance_id = read_bootquill_instance_id();
    const auto snapshot = make_specific_snapshot(name, comment, instance_id, specs, head_snapshot);
    snapshot_being_taken = name;
    lock.unlock();
    const auto give_up = [&]
    {
        // A capture that failed half-way may have left hypervisor data, and one that succeeded
        // left them in the instance's chain: whenever it began, the capture is taken back.
        top_catch_all(instance_name, [&] { snapshot->withdraw(); });
        snapshot_being_taken.reset();
    };
    try
    {
        snapshot->capture();
        utils::fault_point("snapshot.described");
    }
    catch (...)
    {
        lock.lock();
        give_up();
        throw;
    }

    lock.lock();
    const auto old_head = head_snapshot;
    const auto old_count = snapshot_count;
    try
    {
        snapshots.emplace(name, snapshot);
        head_snapshot = snapshot;
        ++snapshot_count;
        persist_head_and_count();
    }
    catch (...)
    {
        snapshot_count = old_count;
        head_snapshot = old_head;
        snapshots.erase(name);
        give_up();
        throw;
    }
    snapshot_being_taken.reset();

    auto taken = std::shared_ptr<const Snapshot>{head_snapshot};
    log_new_snapshot(lock);
    return taken;
}

void BaseVirtualMachine::log_new_snapshot(std::unique_lock<std::recursive_mutex>& lock)
{
    const auto total = snapshots.size();
    const auto parents_name = head_snapshot->get_parents_name();
    if (logging::get_logging_level() < logging::Level::debug)
        return;
    const auto name = head_snapshot->get_name();
    lock.unlock();
    logging::log_debug(instance_name,
                       "New snapshot: \"{}\"; Descendant of: \"{}\"; Total snapshots: {}", name,
                       parents_name, total);
}

void BaseVirtualMachine::rename_snapshot(const std::string& old_name, const std::string& new_name)
{
    if (old_name == new_name)
        return;

    std::lock_guard lock{snapshot_mutex};
    const auto found = snapshots.find(old_name);
    if (found == snapshots.end())
        throw NoSuchSnapshotException{instance_name, old_name};
    if (snapshots.contains(new_name))
        throw SnapshotNameTakenException{instance_name, new_name};

    // The entry goes back under whatever name the snapshot reports in the end: the new one, or
    // the old one when its file could not be rewritten.
    auto node = snapshots.extract(found);
    struct Reinsert
    {
        BaseVirtualMachine& vm;
        decltype(node)& entry;
        ~Reinsert()
        {
            top_catch_all(vm.instance_name,
                          [this]
                          {
                              entry.key() = entry.mapped()->get_name();
                              vm.snapshots.insert(std::move(entry));
                          });
        }
    } reinsert{*this, node};

    node.key() = new_name;
    node.mapped()->set_name(new_name);
}

void BaseVirtualMachine::delete_snapshot(const std::string& name)
{
    std::lock_guard lock{snapshot_mutex};
    const auto snapshot = find_snapshot_by_name(name);

    const auto old_head = head_snapshot;
    bool head_file_rewritten = false;
    std::vector<std::shared_ptr<Snapshot>> reparented;
    try
    {
        if (snapshot == head_snapshot)
        {
            head_snapshot = snapshot->get_parent();
            write_head_file();
            head_file_rewritten = true;
        }

        const auto grandparent = snapshot->get_parent();
        for (const auto& [other_name, other] : snapshots)
        {
            if (other->get_parent() != snapshot)
                continue;
            other->set_parent(grandparent);
            reparented.push_back(other);
        }
        utils::fault_point("snapshot-delete.relinked");

        snapshot->erase();
    }
    catch (...)
    {
        for (const auto& child : reparented)
            top_catch_all(instance_name, [&] { child->set_parent(snapshot); });
        if (head_snapshot != old_head)
        {
            head_snapshot = old_head;
            if (head_file_rewritten)
                top_catch_all(instance_name, [this] { write_head_file(); });
        }
        throw;
    }

    snapshots.erase(name);
    logging::log_debug(instance_name, "Snapshot deleted: {}", name);
}

void BaseVirtualMachine::restore_snapshot(const std::string& name, VMSpecs& specs)
{
    std::lock_guard lock{snapshot_mutex};
    const auto snapshot = find_snapshot_by_name(name);

    const auto old_specs = specs;
    const auto old_head = head_snapshot;
    std::optional<std::string> old_seed;
    try
    {
        const bool interfaces_differ = specs.extra_interfaces != snapshot->get_extra_interfaces();
        snapshot->restore_into(specs);

        if (head_snapshot != snapshot)
        {
            head_snapshot = snapshot;
            write_head_file();
            utils::fault_point("restore.head-written");
        }

        // The seed is rewritten before the disks are reverted, and kept to be put back, so that
        // reverting the disks is the last step: nothing that could fail comes after it. A crash
        // in between is for the next load to settle (finish_interrupted_seed_rewrite).
        if (interfaces_differ)
        {
            old_seed = FileOps::instance().try_read_file(seed_path());
            if (old_seed)
                note_seed_before_restore(*old_seed);
            rewrite_bootquill_iso(specs.default_mac_address, specs.extra_interfaces,
                                  snapshot->get_bootquill_instance_id());
        }

        snapshot->apply();
        if (old_seed)
            remove_seed_restore_note();
    }
    catch (...)
    {
        top_catch_all(instance_name,
                      [&]
                      {
                          if (!old_seed)
                              return;
                          write_file(seed_path(), *old_seed);
                          remove_seed_restore_note();
                      });
        top_catch_all(instance_name,
                      [&]
                      {
                          specs = old_specs;
                          if (head_snapshot != old_head)
                          {
                              head_snapshot = old_head;
                              write_head_file();
                          }
                      });
        throw;
    }
}

void BaseVirtualMachine::note_seed_before_restore(const std::string& old_seed)
{
    // A backend without a disk file of its own leaves nothing half-done for a crash to show.
    const auto disk = utils::file_identity(desc.image.path);
    if (!disk)
        return;
    const auto note =
        boost::json::serialize(boost::json::object{{"disk", *disk}, {"seed", base64_of(old_seed)}});
    write_file(instance_file(seed_restore_note_name), note);
}

void BaseVirtualMachine::remove_seed_restore_note() noexcept
{
    remove_instance_file(instance_file(seed_restore_note_name), instance_name);
}

void BaseVirtualMachine::remove_instance_file(const fs::path& file,
                                              const std::string& log_category) noexcept
{
    top_catch_all(log_category,
                  [&]
                  {
                      std::error_code error;
                      FileOps::instance().remove(file, error);
                      if (error)
                          logging::log_warning(log_category, "Could not remove {}: {}",
                                               file.string(), error.message());
                  });
}

void BaseVirtualMachine::finish_interrupted_seed_rewrite(const fs::path& instance_directory,
                                                         const fs::path& disk,
                                                         const std::string& log_category)
{
    // A restore cut short between its rewrite of the seed and its disk step: the seed goes with
    // the disk, the old one while the disk is the one the restore was to replace.
    const auto path = instance_directory / seed_restore_note_name;
    if (utils::move_aside_unless_regular_file(path, log_category))
        return;
    const auto text = FileOps::instance().try_read_file(path);
    if (!text)
        return;
    std::optional<std::string> old_seed;
    try
    {
        const auto note = boost::json::parse(*text).as_object();
        const auto noted_disk = boost::json::value_to<std::string>(note.at("disk"));
        if (utils::file_identity(disk) == noted_disk)
            old_seed = from_base64(note.at("seed"));
    }
    catch (const std::exception& e)
    {
        logging::log_error(log_category, "Cannot read {}: {}; kept it as {}", path.string(),
                           e.what(), utils::move_corrupt_file_aside(path).string());
        return;
    }
    // A seed that cannot be written fails the repair, and the note stays for the next one.
    if (old_seed)
    {
        logging::log_warning(log_category, "Putting back the seed of an interrupted restore, "
                                           "which left the disk as it was");
        write_file(instance_directory / seed_file_name, *old_seed);
    }
    remove_instance_file(path, log_category);
}

void BaseVirtualMachine::load_snapshots()
{
    std::lock_guard lock{snapshot_mutex};
    auto waiting = load_snapshot_files();
    const auto chain = read_snapshot_chain();
    if (chain)
        drop_snapshots_without_data(*chain);

    // In index order, so that parents come first: a file that waited for its parent is read
    // once the parent is known, and data without a description (a take cut short after its disk
    // step, a file that did not read) become a snapshot again.
    std::set<int> indexes;
    for (const auto& [index, file] : waiting)
        indexes.insert(index);
    if (chain)
        for (const auto& [index, parent] : chain->parents)
            indexes.insert(index);
    for (const auto index : indexes)
    {
        if (find_snapshot_by_index_or_null(index))
            continue;
        if (const auto file = waiting.find(index); file != waiting.end())
            add_snapshot_from_file(file->second, false);
        if (chain && !find_snapshot_by_index_or_null(index) && chain->parents.contains(index))
            recover_snapshot(index, chain->parents.at(index));
    }
    if (chain)
        relink_snapshots(*chain);
    load_head_and_count(chain);
    remove_take_notes(chain);
}

std::optional<BaseVirtualMachine::SnapshotChain> BaseVirtualMachine::read_snapshot_chain()
{
    return std::nullopt;
}

std::shared_ptr<Snapshot> BaseVirtualMachine::make_recovered_snapshot(const SnapshotDescription&,
                                                                      std::shared_ptr<Snapshot>)
{
    return nullptr;
}

std::map<int, QString> BaseVirtualMachine::load_snapshot_files()
{
    const auto& file_ops = FileOps::instance();
    const auto directory =
        platform::Platform::instance().qstring_to_path(instance_dir.absolutePath());

    // An erase that the daemon did not live to finish left its snapshot file in the erase's
    // stash: the file goes back, and whether the snapshot still exists is for its data to tell.
    for (const auto& stash :
         file_ops.entry_info_list(instance_dir, {QStringLiteral(".snapshot-erase-*")},
                                  QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
    {
        for (const auto& kept : file_ops.entry_info_list(QDir{stash.absoluteFilePath()},
                                                         {QStringLiteral("*.snapshot.json")},
                                                         QDir::Files | QDir::Hidden))
        {
            const auto original = directory / kept.fileName().toStdString();
            std::error_code error;
            if (!file_ops.exists(original, error) && !error)
            {
                logging::log_warning(instance_name,
                                     "Putting back {} of an interrupted snapshot deletion",
                                     original.string());
                file_ops.rename(
                    platform::Platform::instance().qstring_to_path(kept.absoluteFilePath()),
                    original);
            }
        }
        std::error_code ignored;
        if (file_ops
                .entry_info_list(QDir{stash.absoluteFilePath()}, {},
                                 QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                .isEmpty())
            file_ops.remove_all(
                platform::Platform::instance().qstring_to_path(stash.absoluteFilePath()), ignored);
    }

    const auto files = file_ops.entry_info_list(
        instance_dir, {QStringLiteral("*.%1").arg(QStringLiteral("snapshot.json"))},
        QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    std::map<int, QString> waiting;
    for (const auto& file : files)
    {
        // Listed whatever it is, so that a folder or a link in a description's place is kept
        // aside rather than left to stop the description's rebuild.
        if (utils::move_aside_unless_regular_file(
                platform::Platform::instance().qstring_to_path(file.filePath()), instance_name))
            continue;
        if (!add_snapshot_from_file(file.filePath(), true))
            waiting.emplace(file.fileName().section(QLatin1Char('.'), 0, 0).toInt(),
                            file.filePath());
    }
    return waiting;
}

bool BaseVirtualMachine::add_snapshot_from_file(const QString& file, bool parent_may_follow)
{
    std::shared_ptr<Snapshot> snapshot;
    try
    {
        snapshot = make_specific_snapshot(file);
    }
    catch (const MissingSnapshotParentException& e)
    {
        if (parent_may_follow)
            return false;
        keep_unreadable_file_aside(file, e.what());
        return true;
    }
    catch (const std::exception& e)
    {
        keep_unreadable_file_aside(file, e.what());
        return true;
    }
    const auto name = snapshot->get_name();
    if (!snapshots.try_emplace(name, std::move(snapshot)).second)
    {
        logging::log_warning(instance_name, "Snapshot name taken: {}", name);
        throw SnapshotNameTakenException{instance_name, name};
    }
    return true;
}

void BaseVirtualMachine::keep_unreadable_file_aside(const QString& file, const char* why)
{
    // One description that does not read costs only itself; what the hypervisor's data still
    // hold of it comes back as a recovered snapshot.
    const auto kept =
        utils::move_corrupt_file_aside(platform::Platform::instance().qstring_to_path(file));
    logging::log_error(instance_name, "Cannot read the snapshot file {}: {}; kept it as {}",
                       file.toStdString(), why, kept.string());
}

std::string BaseVirtualMachine::unused_snapshot_name(int index) const
{
    auto name = fmt::format("snapshot{}", index);
    for (int number = 1; snapshots.contains(name); ++number)
        name = fmt::format("snapshot{}-recovered{}", index, number);
    return name;
}

void BaseVirtualMachine::drop_snapshots_without_data(const SnapshotChain& chain)
{
    // A description whose data are gone stands for nothing the instance can go back to: it is
    // kept aside, never deleted, in case the data come back.
    for (auto it = snapshots.begin(); it != snapshots.end();)
    {
        const auto index = it->second->get_index();
        if (chain.parents.contains(index))
        {
            ++it;
            continue;
        }
        const auto file = instance_file(BaseSnapshot::derive_snapshot_filename(index).c_str());
        logging::log_error(instance_name,
                           "Snapshot \"{}\" has no data any more; its file is kept as {}",
                           it->first, utils::move_corrupt_file_aside(file).string());
        it = snapshots.erase(it);
    }
}

void BaseVirtualMachine::recover_snapshot(int index, int parent_index)
{
    const auto parent = parent_index ? find_snapshot_by_index_or_null(parent_index) : nullptr;
    // A take cut short after its data were made noted what it was asked for: the name, the
    // comment and the resources come back from the note.
    const auto directory =
        platform::Platform::instance().qstring_to_path(instance_dir.absolutePath());
    auto noted = BaseSnapshot::read_take_note(directory, index, *this, desc);
    auto description = noted ? std::move(*noted)
                             : SnapshotDescription{unused_snapshot_name(index),
                                                   "recovered from its disk",
                                                   0,
                                                   read_bootquill_instance_id(),
                                                   index,
                                                   QDateTime::currentDateTimeUtc(),
                                                   desc.num_cores,
                                                   desc.mem_size,
                                                   desc.disk_space,
                                                   desc.extra_interfaces,
                                                   State::stopped,
                                                   {},
                                                   {},
                                                   false};
    description.index = index;
    description.parent = parent ? parent->get_index() : 0;
    if (noted && snapshots.contains(description.name))
    {
        const auto own_name = unused_snapshot_name(index);
        logging::log_warning(instance_name,
                             "The name \"{}\" that snapshot {} was taken under is another "
                             "snapshot's now; it comes back as \"{}\"",
                             description.name, index, own_name);
        description.name = own_name;
    }

    auto snapshot = make_recovered_snapshot(description, parent);
    if (!snapshot)
        return;
    logging::log_warning(instance_name, "Recovered snapshot \"{}\" (index {}) from its disk{}",
                         description.name, index, noted ? " and the note of its take" : "");
    snapshots.emplace(description.name, std::move(snapshot));
}

void BaseVirtualMachine::remove_take_notes(const std::optional<SnapshotChain>& chain)
{
    // A note stands for a take that either became a snapshot by now or never got its data; only
    // a backend that cannot tell keeps the notes of snapshots it does not know.
    const auto& file_ops = FileOps::instance();
    for (const auto& note : file_ops.entry_info_list(
             instance_dir, {QString::fromLatin1(BaseSnapshot::take_note_pattern)},
             QDir::Files | QDir::Hidden))
    {
        const auto index = note.fileName().section(QLatin1Char('.'), 0, 0).toInt();
        if (!chain && !find_snapshot_by_index_or_null(index))
            continue;
        std::error_code error;
        file_ops.remove(platform::Platform::instance().qstring_to_path(note.absoluteFilePath()),
                        error);
        if (error)
            logging::log_warning(instance_name, "Could not remove {}: {}",
                                 note.absoluteFilePath().toStdString(), error.message());
    }
}

void BaseVirtualMachine::relink_snapshots(const SnapshotChain& chain)
{
    // The parent links follow the data, which a deletion cut short may have left as they were.
    for (const auto& [name, snapshot] : snapshots)
    {
        const auto wanted = chain.parents.at(snapshot->get_index());
        if (snapshot->get_parents_index() == wanted)
            continue;
        logging::log_warning(instance_name,
                             "Snapshot \"{}\" stands on snapshot {} on disk; relinking it", name,
                             wanted);
        snapshot->set_parent(wanted ? find_snapshot_by_index_or_null(wanted) : nullptr);
    }
}

void BaseVirtualMachine::load_head_and_count(const std::optional<SnapshotChain>& chain)
{
    const auto read_number = [this](const char* name) -> std::optional<int>
    {
        const auto path = instance_file(name);
        const auto text = FileOps::instance().try_read_file(path);
        if (!text)
            return std::nullopt;
        try
        {
            std::size_t used = 0;
            const auto trimmed = utils::trim(*text);
            const auto number = std::stoi(trimmed, &used);
            if (used == trimmed.size() && number >= 0)
                return number;
        }
        catch (const std::exception&)
        {
        }
        logging::log_error(instance_name, "Cannot read {}; kept it as {}", path.string(),
                           utils::move_corrupt_file_aside(path).string());
        return std::nullopt;
    };
    const auto count = read_number(count_file_name);
    const auto head = read_number(head_file_name);
    if (snapshots.empty() && !count && !head)
        return; // an instance that never had snapshots has neither file

    int highest = 0;
    for (const auto& [name, snapshot] : snapshots)
        highest = std::max(highest, snapshot->get_index());
    snapshot_count = std::max(count.value_or(0), highest);

    std::optional<int> head_index;
    if (chain)
        head_index = chain->head;
    else if (head && (*head == 0 || find_snapshot_by_index_or_null(*head)))
        head_index = head;
    else
        head_index = highest; // the latest snapshot is the likeliest head when nothing tells
    head_snapshot = *head_index ? find_snapshot_by_index_or_null(*head_index) : nullptr;

    if (count == snapshot_count && head == (head_snapshot ? head_snapshot->get_index() : 0))
        return;
    logging::log_warning(instance_name, "Rebuilding the snapshot head ({}) and count ({})",
                         head_snapshot ? head_snapshot->get_index() : 0, snapshot_count);
    persist_head_and_count();
}

std::shared_ptr<Snapshot> BaseVirtualMachine::find_snapshot_by_index_or_null(int index) const
{
    const auto found =
        std::find_if(snapshots.begin(), snapshots.end(),
                     [index](const auto& entry) { return entry.second->get_index() == index; });
    return found == snapshots.end() ? nullptr : found->second;
}
} // namespace kestrovia
