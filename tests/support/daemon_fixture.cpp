/*
 * Runs a kestroviad daemon in a test folder and drives the client program against it, as plain
 * processes or on a pseudo-terminal. The constructor prepares folders and environment, start()
 * spawns the daemon and returns once it listens, stop() and wait_for_exit() collect its exit code,
 * and the destructor ends the daemon before it hunts for processes left behind. The methods share
 * pid, which goes back to -1 when an exit is collected, and a log file that grows across restarts
 * and that start() reads to detect a listening TCP address.
 */
#include "support/daemon_fixture.h"

#include "support/process_watch.h"

#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace kestrovia::test
{
namespace
{
using namespace std::chrono_literals;

// A file that is missing or can't be opened reads as an empty string, and callers count on that: a
// process that has left /proc has no text, and neither has a log not yet written. Reading to the
// end of the stream also suits files under /proc, which report a size of zero.
std::string read_file(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Connecting proves more than the socket file's existence, since a file left by an ended daemon
// refuses connections.
bool accepts_connections(const fs::path& socket)
{
    const int fd = connect_to_socket(socket);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

void write_file(const fs::path& path, const std::string& content)
{
    // The temporary stream is flushed and closed at the end of this statement, so a child spawned
    // next reads the whole content.
    std::ofstream{path, std::ios::binary} << content;
}

// This process's environment with the changes applied, as "NAME=value" texts.
std::vector<std::string> environment_with(const Environment& changes)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry)
    {
        const std::string text{*entry};
        // The first equals sign splits the entry, so "A=b=c" gives the name A and the value "b=c".
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Changes apply in order and the last one for a name wins: HOME=/a followed by HOME=/b leaves
    // HOME=/b. An empty value removes the variable instead of setting it to nothing, which is how
    // the daemon loses an inherited NOTIFY_SOCKET.
    for (const auto& [name, value] : changes)
    {
        if (value.empty())
            variables.erase(name);
        else
            variables[name] = value;
    }

    std::vector<std::string> result;
    for (const auto& [name, value] : variables)
        result.push_back(name + "=" + value);
    return result;
}

// The result points into the given strings and ends with the null that posix_spawn needs; the
// vector must stay alive and unchanged while the pointers are in use.
std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the program with its standard streams on the files given (output and error may be one),
// in a session of its own when asked: the input then also opens as its controlling terminal.
// With an `output_descriptor`, standard output and error go there, not to the files.
pid_t spawn(const std::vector<std::string>& argv, const Environment& environment,
            const fs::path& input, const fs::path& output, const fs::path& error,
            bool own_session = false, int output_descriptor = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(),
                                     own_session ? O_RDWR : O_RDONLY, 0);
    if (output_descriptor >= 0)
    {
        posix_spawn_file_actions_adddup2(&actions, output_descriptor, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output_descriptor, STDERR_FILENO);
    }
    else
    {
        // Appending keeps the text of earlier daemon runs when start() is called again with the
        // same log file.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // File actions run in the order they were added, so standard output is already open when
        // standard error is made a duplicate of it.
        if (error == output)
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0644);
    }

    // The child gets a signal mask and dispositions of its own, whatever the test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec. Without this reset, a runner that ignores SIGINT
    // would start daemons that stop(SIGINT) can't end by default action.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The mask and the default set above take effect through these flags; setting the attributes
    // alone changes nothing.
    posix_spawnattr_setflags(&attributes,
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                (own_session ? POSIX_SPAWN_SETSID : 0)));

    // Copies, because posix_spawn wants pointers to non-const char and both parameters are const.
    auto arguments = argv;
    auto environment_texts = environment_with(environment);
    auto argument_pointers = pointers_to(arguments);
    auto environment_pointers = pointers_to(environment_texts);
    pid_t child = -1;
    // No PATH search happens here, so the first argument must be a path. The error comes back as
    // the return value and not in errno, which is why result goes into the exception.
    const int result = posix_spawn(&child, arguments.front().c_str(), &actions, &attributes,
                                   argument_pointers.data(), environment_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0)
        throw std::system_error{result, std::generic_category(), "posix_spawn " + argv.front()};
    return child;
}

// Also returns -1 when the child's end is not seen within 60 s, so the value alone doesn't tell
// the cases apart.
int kill_and_reap(pid_t child)
{
    ::kill(child, SIGKILL);
    return child_exit_within(child, 60s).value_or(-1);
}

// Every process that the daemon started carries the daemon's home in its environment: what it
// detached to outlive it (emulators, disk servers), what it started with an environment of its own
// (mount servers keep HOME) and what those started in turn. A test's daemon leaves none of them
// running after the test, whether it passed, failed or killed the daemon: they would hold the
// test's disks and addresses, and cost the machine's memory for good.
std::vector<pid_t> processes_with_home(const fs::path& home)
{
    const auto variable = "HOME=" + home.string();
    std::vector<pid_t> found;
    std::error_code error;
    for (fs::directory_iterator entry{"/proc", error}, end; !error && entry != end;
         entry.increment(error))
    {
        // Names in /proc that are not numbers become 0 and are skipped together with process 1.
        // This process is left out so that a test never kills itself, even if its own HOME
        // matches.
        const pid_t process = std::atoi(entry->path().filename().c_str());
        if (process <= 1 || process == ::getpid())
            continue;
        // The entries as the process started, each ended by a NUL.
        const auto environment = read_file(entry->path() / "environ");
        // Compares whole entries, so HOME=/t/a doesn't match a process with HOME=/t/ab. In "A=1",
        // NUL, "HOME=/t", NUL the first entry ends at 3 and the next starts at 4. The min() covers
        // a last entry without a NUL.
        for (std::size_t at = 0; at < environment.size();)
        {
            const auto end_of_entry = std::min(environment.find('\0', at), environment.size());
            if (std::string_view{environment}.substr(at, end_of_entry - at) == variable)
            {
                found.push_back(process);
                break;
            }
            at = end_of_entry + 1;
        }
    }
    return found;
}

void end_processes_with_home(const fs::path& home)
{
    auto left = processes_with_home(home);
    for (const pid_t process : left)
        ::kill(process, SIGKILL);
    // Gone, so that nothing holds the folder (or a file system mounted in it) when it goes.
    const auto end = std::chrono::steady_clock::now() + 10s;
    // The wait is bounded: after 10 s the function returns even if a process is still there.
    while (!left.empty() && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(20ms);
        std::erase_if(left,
                      [](pid_t process)
                      {
                          // The state letter follows the program name, which stands in parentheses
                          // and may itself contain some, hence the search for the last one. In "7
                          // (qemu) Z 1" it is at 7 and the state at 9. An empty text means the
                          // process is gone; a zombie counts as gone too, because it no longer
                          // holds files or mounts.
                          const auto stat = read_file("/proc/" + std::to_string(process) + "/stat");
                          const auto close = stat.rfind(')');
                          return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
                      });
    }
}

// Instances run in emulators that the daemon detaches so that they outlive it; a test's instances
// must not outlive the test's folder, whose disks they hold.
void end_emulators_under(const fs::path& folder)
{
    std::error_code error;
    // With the error code, a missing folder or one that vanishes during the walk ends the loop
    // instead of throwing, which matters because this runs in a destructor.
    for (fs::recursive_directory_iterator entry{folder, error}, end; !error && entry != end;
         entry.increment(error))
    {
        if (entry->path().filename() != "qemu.pid")
            continue;
        const pid_t emulator = std::atoi(read_file(entry->path()).c_str());
        // An unreadable or empty pid file gives 0, and kill() with 0 or a negative number would
        // signal a process group, for 0 the test's own.
        if (emulator <= 0)
            continue;
        // Only the emulator that this pid file names: a stale file may hold a reused pid.
        const auto command_line = read_file("/proc/" + std::to_string(emulator) + "/cmdline");
        // The arguments in cmdline are separated by NULs, which the search passes over, so the pid
        // file's path is found in whichever argument holds it.
        if (command_line.find(entry->path().string()) != std::string::npos)
            ::kill(emulator, SIGKILL);
    }
}
} // namespace

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

fs::path daemon_program()
{
    return fs::path{KESTROVIA_BINARY_DIR} / "bin" / "kestroviad";
}

fs::path client_program()
{
    return fs::path{KESTROVIA_BINARY_DIR} / "bin" / "kestrovia";
}

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts the
// connection.
int connect_to_socket(const fs::path& socket)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has 108 bytes on Linux, so a path of 107 characters fits with its closing NUL and
    // one of 108 throws. Throwing matters: a -1 would look to start() like a daemon that isn't
    // listening yet, and it would poll until its deadline.
    if (socket.native().size() >= sizeof address.sun_path)
        throw std::logic_error{"the socket path is too long: " + socket.string()};
    socket.native().copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

ProgramResult run_process(const std::vector<std::string>& argv, const Environment& environment,
                          const std::string& input, std::chrono::seconds deadline)
{
    // With files instead of pipes, a child that writes a lot can't block on a full pipe while this
    // process just waits for it.
    const TempDir streams;
    write_file(streams / "in", input);
    const auto child = spawn(argv, environment, streams / "in", streams / "out", streams / "err");

    const auto code = child_exit_within(child, deadline);
    // Killed before the files are read, so the result holds what the child wrote up to its end and
    // the folder can then go.
    if (!code)
        kill_and_reap(child);

    ProgramResult result{code.value_or(-1), read_file(streams / "out"), read_file(streams / "err")};
    if (!code)
        result.error += "\n[killed: no end within " + std::to_string(deadline.count()) + " s]\n";
    return result;
}

// Plays a user at a pseudo-terminal: the loop collects what the child shows and types each answer
// once its prompt has appeared, in the order given. A terminal merges standard output and error,
// so both come back as the result's output, while its error text holds notes made here about a
// kill or about prompts that did not come.
ProgramResult run_on_terminal(const std::vector<std::string>& argv, const Environment& environment,
                              const std::vector<TerminalAnswer>& answers,
                              std::chrono::seconds deadline)
{
    int controller = -1;
    int terminal = -1;
    if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0)
        throw std::system_error{errno, std::generic_category(), "openpty"};
    ::fcntl(controller, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
    // The child must open the terminal by name after its session starts to get it as controlling
    // terminal, so the descriptor is turned into a path while it is still open.
    const auto terminal_path = fs::read_symlink("/proc/self/fd/" + std::to_string(terminal));

    pid_t child = -1;
    try
    {
        // A session of its own, whose controlling terminal the pseudo-terminal becomes.
        child = spawn(argv, environment, terminal_path, terminal_path, terminal_path, true);
    }
    catch (...)
    {
        ::close(controller);
        ::close(terminal);
        throw;
    }
    ::close(terminal);

    std::string shown;
    std::size_t next_answer = 0;
    std::size_t searched_from = 0;
    std::optional<int> code;
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (bool open = true; open;)
    {
        pollfd ready{controller, POLLIN, 0};
        // The 50 ms limit keeps the loop turning while the child is silent, so its exit and the
        // deadline are still checked.
        const bool readable = ::poll(&ready, 1, 50) > 0;
        if (readable)
        {
            char buffer[4096];
            const auto count = ::read(controller, buffer, sizeof buffer);
            // On Linux, reading after the last process has closed the terminal fails with EIO
            // rather than returning 0, and the second branch takes both as the end.
            if (count > 0)
                shown.append(buffer, static_cast<std::size_t>(count));
            // The other side is closed once every process on the terminal has ended.
            else if (count == 0 || (errno != EINTR && errno != EAGAIN))
                open = false;
        }
        // One read may bring several prompts, so answers are sent until a prompt is missing. A
        // prompt split over two reads is found later, because the search covers all the text
        // collected.
        while (next_answer < answers.size())
        {
            const auto found = shown.find(answers[next_answer].prompt, searched_from);
            if (found == std::string::npos)
                break;
            const auto line = answers[next_answer].line + "\n";
            if (::write(controller, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                break;
            // The next search starts behind this prompt, so the same prompt can be answered twice.
            // With "Password: " shown at 0, the search goes on from 10 and waits for a second one.
            searched_from = found + answers[next_answer].prompt.size();
            ++next_answer;
        }
        // A zero wait just polls. Once the code is known the child must not be asked for again,
        // since its exit has been collected.
        if (!code)
            code = child_exit_within(child, std::chrono::steady_clock::duration::zero());
        // Ended, and nothing more to show.
        if ((code && !readable) || std::chrono::steady_clock::now() > end)
            break;
    }
    ::close(controller);
    // The terminal can close shortly before the child's exit can be collected, so it gets 5 s more
    // before it counts as hanging.
    if (!code)
        code = child_exit_within(child, 5s);

    ProgramResult result{code.value_or(-1), shown, ""};
    if (!code)
    {
        kill_and_reap(child);
        result.error += "[killed: no end within " + std::to_string(deadline.count()) + " s]\n";
    }
    for (auto i = next_answer; i < answers.size(); ++i)
        result.error += "[never asked: " + answers[i].prompt + "]\n";
    return result;
}

// Reads the options through this->, because the parameter of the same name has been moved from. An
// empty address selects the unix socket at socket_path().
DaemonFixture::DaemonFixture(Options options)
    : options{std::move(options)}, server_address{this->options.address.empty()
                                                      ? "unix:" + socket_path().string()
                                                      : this->options.address}
{
    for (const auto& folder :
         {storage(), unit_folder(), dir / "daemon-home", dir / "compute", client_home()})
        fs::create_directories(folder);

    // The daemon keeps everything in the test's folder; instances boot without acceleration.
    daemon_environment = {{"KESTROVIA_STORAGE", storage().string()},
                          {"KESTROVIA_COMPUTE_ROOT", (dir / "compute").string()},
                          {"KESTROVIA_SYSTEMD_UNIT_DIR", unit_folder().string()},
                          {"HOME", (dir / "daemon-home").string()},
                          {"XDG_DATA_HOME", (dir / "daemon-home" / "data").string()},
                          {"XDG_CONFIG_HOME", (dir / "daemon-home" / "config").string()},
                          {"XDG_CACHE_HOME", (dir / "daemon-home" / "cache").string()},
                          {"NOTIFY_SOCKET", ""}};
    // A value set for the test run reaches the daemon by inheritance, since spawn() starts from
    // this process's environment.
    if (!std::getenv("KESTROVIA_QEMU_ACCEL"))
        daemon_environment.emplace_back("KESTROVIA_QEMU_ACCEL", "tcg");
    // Appended last, so a test's own entries win over the defaults above, and one with an empty
    // value removes a variable.
    for (const auto& change : this->options.environment)
        daemon_environment.push_back(change);

    if (this->options.start)
        start();
}

DaemonFixture::~DaemonFixture()
{
    // The daemon ends first, so that it can't start further processes while the leftovers are
    // looked for. Emulators are then found by their pid files, other processes by the HOME they
    // were started with.
    if (running())
    {
        ::kill(pid, SIGTERM);
        if (!child_exit_within(pid, 120s))
            kill_and_reap(pid);
    }
    end_emulators_under(dir.path());
    for (const auto& reaper : reapers)
        end_processes_with_home(reaper->home());
}

// The last HOME entry wins, the same rule that environment_with() applies, so this is the home the
// daemon really gets. It is empty when a change removes HOME, and start() then adds no reaper.
fs::path DaemonFixture::daemon_home() const
{
    fs::path home;
    for (const auto& [name, value] : daemon_environment)
        if (name == "HOME")
            home = value;
    return home;
}

std::vector<std::string> DaemonFixture::command_line() const
{
    std::vector<std::string> argv{daemon_program().string()};
    if (!options.mode.empty())
        argv.push_back(options.mode);
    argv.insert(argv.end(), {"--logger", "stderr", "--verbosity", options.verbosity, "--address",
                             server_address});
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    return argv;
}

void DaemonFixture::start()
{
    start(-1);
}

void DaemonFixture::start(int log_descriptor)
{
    if (running())
        throw std::logic_error{"the daemon runs already"};

    // A TCP address is held once the daemon logs that it listens there.
    const auto listening = "gRPC listening on " + server_address + "\n";
    // Earlier runs leave their line in the log, so start() waits for one more than it finds now:
    // after one earlier run the count is 1 and must reach 2. The newline in the text keeps port
    // 5000 from matching a line about port 50001.
    const auto listened_before = count_of(log(), listening);
    // One entry for each distinct home, made before the spawn, so the destructor also covers homes
    // used by earlier starts.
    if (const auto home = daemon_home();
        !home.empty() && std::none_of(reapers.begin(), reapers.end(),
                                      [&](const auto& reaper) { return reaper->home() == home; }))
        reapers.push_back(std::make_unique<HomeReaper>(home));
    pid = spawn(command_line(), daemon_environment, "/dev/null", log_file(), log_file(), false,
                log_descriptor);

    // The socket tells, whatever the daemon's verbosity lets it log.
    const auto end = std::chrono::steady_clock::now() + 120s;
    const auto listens = [&]
    {
        return options.address.empty() ? accepts_connections(socket_path())
                                       : count_of(log(), listening) > listened_before;
    };
    while (!listens())
    {
        // A daemon that ends early is reported at once with its log, not after the full two
        // minutes.
        if (const auto code = child_exit_within(pid, 0s))
        {
            // Cleared before the throw, so that nothing later signals or waits for a process
            // already collected.
            pid = -1;
            throw std::runtime_error{"kestroviad ended with " + std::to_string(*code) +
                                     " before it listened:\n" + log()};
        }
        if (std::chrono::steady_clock::now() > end)
        {
            kill_and_reap(pid);
            pid = -1;
            throw std::runtime_error{"kestroviad did not listen in time:\n" + log()};
        }
        std::this_thread::sleep_for(20ms);
    }
}

int DaemonFixture::stop(int signal)
{
    if (!running())
        throw std::logic_error{"the daemon does not run"};
    ::kill(pid, signal);
    const auto code = child_exit_within(pid, 120s);
    // A daemon that doesn't end within 120 s is killed and reported as -1. The pid is cleared
    // either way, so start() may follow.
    if (!code)
        kill_and_reap(pid);
    pid = -1;
    return code.value_or(-1);
}

// A timeout returns nothing and keeps the pid, so the daemon can still be stopped or waited for
// again.
std::optional<int> DaemonFixture::wait_for_exit(std::chrono::seconds deadline)
{
    if (!running())
        throw std::logic_error{"the daemon does not run"};
    const auto code = child_exit_within(pid, deadline);
    if (code)
        pid = -1;
    return code;
}

std::string DaemonFixture::log() const
{
    return read_file(log_file());
}

bool DaemonFixture::wait_for_log(const std::string& text, std::chrono::seconds deadline) const
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // Searches the log from its beginning, so text from before the call, or from an earlier run,
    // counts too. The log is checked at least once, even with a deadline of zero.
    while (log().find(text) == std::string::npos)
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

Environment DaemonFixture::client_environment() const
{
    return other_user_environment(client_home());
}

// An empty storage path stands for the daemon's own storage; this-> reaches the method that the
// parameter hides.
Environment DaemonFixture::other_user_environment(const fs::path& home,
                                                  const fs::path& storage) const
{
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local" / "share").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"KESTROVIA_SERVER_ADDRESS", server_address},
            {"KESTROVIA_STORAGE", (storage.empty() ? this->storage() : storage).string()}};
}

TlsIdentity DaemonFixture::client_identity() const
{
    const auto identity = client_home() / ".local" / "share" / "kestrovia-client-certificate";
    TlsIdentity result{read_file(identity / "kestrovia_cert.pem"),
                       read_file(identity / "kestrovia_cert_key.pem")};
    // Catches missing files as well as empty ones, since read_file() returns an empty string for
    // both.
    if (result.certificate_pem.empty() || result.private_key_pem.empty())
        throw std::runtime_error{"the client has no identity in " + identity.string()};
    return result;
}

ProgramResult DaemonFixture::install_client() const
{
    // The daemon's storage and unit folder, with the client's home: "/install" registers the
    // identity of the user who runs it.
    auto environment = daemon_environment;
    // The client's entries come after the daemon's and replace its HOME and XDG folders, while the
    // unit folder and the other daemon settings stay.
    for (const auto& change : client_environment())
        environment.push_back(change);
    return run_process({daemon_program().string(), "/install"}, environment);
}

ProgramResult DaemonFixture::run_client(const std::vector<std::string>& arguments,
                                        const std::string& input,
                                        std::chrono::seconds deadline) const
{
    std::vector<std::string> argv{client_program().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_process(argv, client_environment(), input, deadline);
}

std::string DaemonFixture::log_tail(std::size_t bytes) const
{
    const auto text = log();
    // Starts at 70 for a log of 100 bytes when 30 are asked for. A shorter log is returned whole;
    // the comparison keeps the unsigned subtraction from wrapping.
    return "---- daemon log (end) ----\n" +
           text.substr(text.size() > bytes ? text.size() - bytes : 0) + "\n";
}

ProgramResult DaemonFixture::run_client_on_terminal(const std::vector<std::string>& arguments,
                                                    const std::vector<TerminalAnswer>& answers,
                                                    std::chrono::seconds deadline) const
{
    std::vector<std::string> argv{client_program().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_on_terminal(argv, client_environment(), answers, deadline);
}

std::string DaemonFixture::root_certificate() const
{
    return read_file(storage() / "data" / "kestrovia_root_cert.pem");
}

// Creating the channel doesn't connect yet, so a refused certificate shows up in the first call
// made on it. The root certificate is read from the daemon's storage at each call of this method,
// so the daemon must have written it before.
std::shared_ptr<grpc::Channel> DaemonFixture::channel(const TlsIdentity& identity) const
{
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = root_certificate();
    tls.pem_cert_chain = identity.certificate_pem;
    tls.pem_private_key = identity.private_key_pem;
    // A unix socket has no host name: the daemon's certificate names "localhost" for it.
    grpc::ChannelArguments arguments;
    if (server_address.starts_with("unix:"))
        arguments.SetSslTargetNameOverride("localhost");
    return grpc::CreateCustomChannel(server_address, grpc::SslCredentials(tls), arguments);
}
} // namespace kestrovia::test
