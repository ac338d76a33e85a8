/*
 * Builds a throwaway SSH server from the system's sshd and ssh-keygen, with its keys,
 * configuration and logs in one temporary folder. The constructor makes the keys before it starts
 * anything, because the configuration names their files; each start rewrites the configuration,
 * launches sshd and polls the port until a banner arrives. The process id is the shared state:
 * above zero the server counts as running, and the code that reaps the process sets it back to -1.
 * The port is chosen during the first start and kept afterwards, so clients can reconnect after a
 * stop or a kill.
 */
#include "support/sshd_server.h"

#include "support/free_port.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace kestrovia::test
{
namespace
{
constexpr const char* sshd_program = "/usr/sbin/sshd";
constexpr const char* keygen_program = "/usr/bin/ssh-keygen";
constexpr const char* sftp_server_program = "/usr/lib/openssh/sftp-server";
// Bounds each start attempt, and also the whole wait for killed connections to go.
constexpr auto start_deadline = std::chrono::seconds{20};

// A file that cannot be opened gives an empty string, so start() can build its error text even
// when sshd wrote no log.
std::string read_file(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string current_user()
{
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry)
        throw std::runtime_error("the test's user has no password entry");
    return entry->pw_name;
}

// True once something on the port sends an SSH banner.
bool answers_with_banner(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    {
        pollfd p{fd, POLLIN, 0};
        char banner[8] = {};
        // An accepted connection alone does not count: the first eight bytes must arrive and
        // match. MSG_WAITALL gathers them even when they come in pieces.
        if (::poll(&p, 1, 2000) == 1 && ::recv(fd, banner, sizeof banner, MSG_WAITALL) == 8)
            ok = std::memcmp(banner, "SSH-2.0-", 8) == 0;
    }
    ::close(fd);
    return ok;
}

// Starts argv.front() as a path, without a PATH search, and returns at once. The caller owns the
// child and must wait for it, or it stays a zombie.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& output)
{
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the call below; the closing null
    // ends the list.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = output.empty() ? std::string{"/dev/null"} : output.string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier attempts in the same file. Standard error is then
    // joined to this descriptor, so both streams land there in order.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    pid_t child = -1;
    const int rc =
        ::posix_spawn(&child, argv.front().c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), "cannot start " + argv.front());
    return child;
}
// The parent and the state letter of a process, from /proc/<pid>/stat; false once it is gone.
bool read_stat(pid_t process, pid_t& parent, char& state)
{
    std::ifstream stat{"/proc/" + std::to_string(process) + "/stat"};
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The command name in parentheses may hold blanks; the fields after it may not.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    // Starts after the last parenthesis: "42 (my prog) S 7 ..." gives state S and parent 7.
    std::istringstream fields{line.substr(close + 1)};
    fields >> state >> parent;
    return static_cast<bool>(fields);
}

// Takes one snapshot of parent links from /proc, then walks it down from the root, which is not in
// the result itself. If 10 is the parent of 11 and 11 of 12, root 10 gives 11 and 12.
std::vector<pid_t> descendants_of(pid_t root)
{
    std::unordered_multimap<pid_t, pid_t> children;
    if (DIR* proc = ::opendir("/proc"))
    {
        while (const dirent* entry = ::readdir(proc))
        {
            // Entries that are not processes, such as "self", convert to 0 and are skipped.
            const pid_t process = std::atoi(entry->d_name);
            pid_t parent = 0;
            char state = 0;
            if (process > 0 && read_stat(process, parent, state))
                children.emplace(parent, process);
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty())
    {
        const pid_t next = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(next);
        for (auto it = first; it != last; ++it)
        {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}
} // namespace

int run_program(const std::vector<std::string>& argv, const fs::path& output)
{
    const pid_t child = spawn(argv, output);
    int status = 0;
    // A signal may interrupt the wait; it is repeated so that the child is still reaped and its
    // status is not lost.
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SshdServer::SshdServer() : SshdServer(Options{}) {}

SshdServer::SshdServer(Options opts) : options{std::move(opts)}, user_name{current_user()}
{
    std::string pattern = (fs::temp_directory_path() / "kestrovia-sshd-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    // mkdtemp has replaced the X's in place, so the pattern now holds the real path.
    dir = pattern;
    fs::create_directories(dir / "home");

    generate_host_key();
    const auto client_key = client_private_key_file().string();
    if (run_program({keygen_program, "-q", "-t", "ed25519", "-N", "", "-C", "kestrovia-test", "-f",
                     client_key}) != 0)
        throw std::runtime_error("ssh-keygen could not make the client key");
    client_key_text = read_file(client_key);
    // Append mode creates the file here and lets authorize_key() add further lines. sshd reads it
    // at each login, so a key added later needs no restart.
    std::ofstream{dir / "authorized_keys", std::ios::app} << read_file(client_key + ".pub");

    if (options.start)
        start();
}

SshdServer::~SshdServer()
{
    // Its connections end with it: a session's process (and what runs in it) would outlive the
    // listener for as long as its client stays, which may be for good.
    try
    {
        kill_with_connections();
    }
    catch (...)
    {
    }
    // Removal errors are swallowed, since a destructor must not throw.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

void SshdServer::generate_host_key() const
{
    const auto key = (dir / "host_key").string();
    if (run_program({keygen_program, "-q", "-t", "ed25519", "-N", "", "-C", "kestrovia-test-host",
                     "-f", key}) != 0)
        throw std::runtime_error("ssh-keygen could not make the host key");
}

void SshdServer::remove_host_key() const
{
    fs::remove(dir / "host_key");
    fs::remove(dir / "host_key.pub");
}

void SshdServer::write_config() const
{
    const auto home = (dir / "home").string();
    std::string subsystem = options.sftp == SftpSubsystem::internal
                                ? "internal-sftp -d " + home
                                : std::string{sftp_server_program} + " -d " + home;
    // Either limit replaces the subsystem chosen above with a generated script, whatever
    // options.sftp says.
    if (options.sftp_requests_cut_after || options.sftp_replies_cut_after)
    {
        // dd passes the first bytes on as they come (head would hold them in its buffer); cat
        // swallows the rest and ends with its input, so the pipeline goes when the client does.
        const auto cut = [](const std::optional<std::size_t>& after)
        {
            // A limit of 1000 lets dd pass exactly 1000 bytes, because count_bytes makes the count
            // mean bytes instead of 64 KiB blocks. Without a limit this side is a plain cat.
            return after ? "{ dd bs=65536 iflag=count_bytes status=none count=" +
                               std::to_string(*after) + "; exec cat >/dev/null; }"
                         : std::string{"cat"};
        };
        const auto script = dir / "sftp-cut";
        // The first stage carries the client's requests into the SFTP server and the last carries
        // its replies out, so each side can stall on its own.
        std::ofstream{script, std::ios::trunc} << "#!/bin/sh\n"
                                               << cut(options.sftp_requests_cut_after) << " | "
                                               << sftp_server_program << " -d '" << home << "' | "
                                               << cut(options.sftp_replies_cut_after) << "\n";
        fs::permissions(script, fs::perms::owner_all);
        subsystem = script.string();
    }
    std::ofstream cfg{dir / "sshd_config", std::ios::trunc};
    cfg << "ListenAddress " << address << ":" << listen_port << "\n"
        << "HostKey " << (dir / "host_key").string() << "\n"
        << "PidFile none\n"
        << "UsePAM no\n"
        << "UseDNS no\n"
        << "StrictModes no\n"
        << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
        << "PubkeyAuthentication yes\n"
        << "PasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\n"
        << "PermitRootLogin prohibit-password\n"
        << "PrintMotd no\n"
        << "MaxStartups 200\n"
        << "MaxSessions 100\n"
        << "LogLevel VERBOSE\n"
        << "Subsystem sftp " << subsystem << "\n";
    // Sessions get a home of the test's own: the shells would otherwise run this machine's login
    // files of root, whose output (and whatever they start) lands in the test's answers. sshd
    // takes only the first SetEnv line, so a test's own variables join it.
    std::string environment = "HOME=" + home;
    std::vector<std::string> rest;
    for (const auto& line : options.extra_config)
    {
        // Only the word itself is cut, not the blank after it: "SetEnv PATH=/x" adds " PATH=/x"
        // behind the HOME entry.
        if (line.starts_with("SetEnv "))
            environment += line.substr(std::string_view{"SetEnv"}.size());
        else
            rest.push_back(line);
    }
    cfg << "SetEnv " << environment << "\n";
    // For most keywords sshd keeps the first value it reads, so an extra line that repeats a
    // setting from above usually has no effect.
    for (const auto& line : rest)
        cfg << line << "\n";
}

void SshdServer::start()
{
    if (running())
        return;
    // sshd wants its privilege-separation folder; it is the system's, so it is left in place.
    ::mkdir("/run/sshd", 0755);

    // Read before the loop, because the first attempt already sets the port.
    const bool first_start = listen_port == 0;
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        // Another process can take a free port before sshd binds it, so each attempt of a first
        // start picks again.
        if (first_start)
            listen_port = free_loopback_port();
        write_config();
        // The launcher's words come first and sshd's command line follows. With -D sshd stays in
        // the foreground, so the spawned process remains the server; otherwise it would fork away
        // and the check below would see an exit.
        auto argv = options.launcher;
        for (auto argument :
             {std::string{sshd_program}, std::string{"-D"}, std::string{"-f"},
              (dir / "sshd_config").string(), std::string{"-E"}, log_file().string()})
            argv.push_back(std::move(argument));
        pid = spawn(argv, dir / "sshd.out");

        const auto deadline = std::chrono::steady_clock::now() + start_deadline;
        while (std::chrono::steady_clock::now() < deadline)
        {
            int status = 0;
            // An sshd that ends early, for example on a bad configuration line, is reaped here,
            // and the attempt ends without waiting out the deadline.
            if (::waitpid(pid, &status, WNOHANG) == pid)
            {
                pid = -1;
                break;
            }
            if (answers_with_banner(listen_port))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
        // Still running here means that the deadline passed without a banner; the process is ended
        // before another attempt or the error.
        if (running())
            stop();
        // Only a port picked by us may be exchanged for another one; a restart keeps its port.
        if (!first_start)
            break;
    }
    throw std::runtime_error("sshd did not start:\n" + log() + read_file(dir / "sshd.out"));
}

// Signals the listener alone and reaps it, so its port is free for the next start.
void SshdServer::stop()
{
    if (!running())
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    // Also keeps a later stop or kill from signalling an unrelated process that was given the same
    // id.
    pid = -1;
}

void SshdServer::kill_with_connections()
{
    if (!running())
        return;
    // Collected while the listener still lives: once it is dead its children get another parent,
    // and the walk from its id would miss them.
    const auto connections = descendants_of(pid);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    pid = -1;
    for (const pid_t connection : connections)
        ::kill(connection, SIGKILL);
    // A connection's socket is closed once its process has exited (a zombie holds none).
    const auto deadline = std::chrono::steady_clock::now() + start_deadline;
    // The deadline is shared by all connections, not renewed for each. A process that has vanished
    // ends its wait at once, as a zombie does.
    for (const pid_t connection : connections)
    {
        pid_t parent = 0;
        char state = 0;
        while (read_stat(connection, parent, state) && state != 'Z' &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

void SshdServer::restart(bool new_host_key)
{
    stop();
    if (new_host_key)
    {
        // ssh-keygen asks before it overwrites a key file, and its input here is /dev/null, so the
        // old pair has to go first.
        remove_host_key();
        generate_host_key();
    }
    start();
}

std::string SshdServer::log() const
{
    return read_file(log_file());
}

void SshdServer::authorize_key(const std::string& public_key_base64, const std::string& type)
{
    std::ofstream{dir / "authorized_keys", std::ios::app} << type << " " << public_key_base64
                                                          << "\n";
}

std::string SshdServer::host_public_key() const
{
    return read_file(dir / "host_key.pub");
}
} // namespace kestrovia::test
