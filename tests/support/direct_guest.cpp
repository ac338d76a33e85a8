/*
 * Boots a guest under QEMU on a loopback address, waits until it takes an SSH login, and reaches
 * it through ssh, scp and a small QMP client. Each DirectGuest keeps its disk, firmware variables,
 * sockets and serial log in the folder it is given, so two guests must not share one. The
 * constructors prepare the files; start() then picks the address and port that the SSH calls and
 * arguments() read, and sets the clock that wait_for_boot_finished() counts from, so it must come
 * before them. When served_format is set, the disk goes through a qemu-nbd process that start()
 * launches before QEMU and the destructor ends after it.
 */
#include "support/direct_guest.h"

#include "support/file_text.h"

#include <QString>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrovia::test
{
namespace
{
constexpr auto ssh_deadline = 300s; // generous: TCG on a loaded machine

// A file descriptor closed when the object goes.
class Fd
{
public:
    explicit Fd(int fd = -1) : fd{fd} {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor twice, and the second close could hit a number
    // already reused.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd; }
    // Leaves -1 behind, so the destructor skips the close and the caller owns the descriptor.
    int release() noexcept { return std::exchange(fd, -1); }

private:
    int fd;
};

// Port and address are stored in network byte order: port 22 (0x0016) becomes the bytes 00 16.
// Port 0 asks bind() to pick a free one.
sockaddr_in inet_address(const std::string& address, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    return addr;
}

// True when nothing listens on address:port yet (so QEMU's forwarding can take it).
bool can_bind(const std::string& address, int port)
{
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    auto addr = inet_address(address, port);
    // The socket is bound but never listens, and closes on return, so the port is free again for
    // QEMU. A failed socket() also counts as false.
    return fd.get() >= 0 && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Binds to port 0, so that the kernel picks an unused port, and reads the choice back with
// getsockname(). The port is only known to be free at that moment: the socket closes on return,
// and start() tries again if another process takes the port before QEMU does.
int free_port(const std::string& address)
{
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    auto addr = inet_address(address, 0);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port on " + address);
    return ntohs(addr.sin_port);
}
} // namespace

bool answers_with_banner(const std::string& address, int port, std::chrono::milliseconds wait)
{
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    auto addr = inet_address(address, port);
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    // A successful connect() proves little, as QEMU's forwarding accepts before the guest listens;
    // only bytes from the guest's server count. The buffer holds exactly the eight characters of
    // "SSH-2.0-", and MSG_WAITALL collects them even when they arrive in pieces. A peer that
    // closes early gives a shorter count, hence false.
    pollfd p{fd.get(), POLLIN, 0};
    char banner[8] = {};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
           ::recv(fd.get(), banner, sizeof banner, MSG_WAITALL) == sizeof banner &&
           std::string(banner, sizeof banner) == "SSH-2.0-";
}

Qmp::Qmp(const fs::path& socket_path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (true)
    {
        // QEMU may not have created the socket yet, so connecting is tried every 100 ms for about
        // 30 seconds. Each try gets a new socket, closed at the end of the round unless release()
        // hands it to the member.
        Fd attempt{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (::connect(attempt.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        {
            fd = attempt.release();
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("QMP socket " + socket_path.string() + " does not answer");
        std::this_thread::sleep_for(100ms);
    }
    // QMP speaks first, and accepts no ordinary command until qmp_capabilities has ended the
    // negotiation.
    read_line(); // the greeting
    execute("qmp_capabilities");
}

Qmp::~Qmp()
{
    if (fd >= 0)
        ::close(fd);
}

// The command is a bare name without arguments: "query-status" is sent as {"execute":
// "query-status"} and a newline. Lines with neither a "return" nor an "error" key, such as events,
// are dropped while waiting. An error reply is returned like a success, so the caller must look at
// the text; only a failing connection throws.
std::string Qmp::execute(const std::string& command)
{
    const std::string text = R"({"execute": ")" + command + "\"}\n";
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("QMP send failed");
    while (true)
    {
        auto line = read_line();
        if (line.find("\"return\"") != std::string::npos ||
            line.find("\"error\"") != std::string::npos)
            return line;
    }
}

// One recv() may bring part of a line or several lines, so the bytes after the newline stay in the
// buffer for the next call: with "a\nb" buffered, "a" is returned and "b" kept.
std::string Qmp::read_line()
{
    while (true)
    {
        if (const auto end = buffer.find('\n'); end != std::string::npos)
        {
            auto line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        // The 30 seconds apply to each wait for more bytes, not to the whole line.
        if (::poll(&p, 1, 30000) <= 0)
            throw std::runtime_error("QMP does not answer");
        char chunk[4096];
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            throw std::runtime_error("QMP closed the connection");
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

DirectGuest::DirectGuest(const TempDir& dir, const fs::path& seed, std::string mac,
                         const std::string& disk_size)
    : dir{dir.path()}, seed{seed}, mac{std::move(mac)}
{
    const auto& image = test_guest_image();
    // A copy-on-write child keeps the built image untouched.
    std::vector<std::string> args{
        "create", "-q", "-f", "qcow2", "-b", image.qcow2.string(), "-F", "qcow2", disk().string()};
    // The size is qemu-img's optional last argument; without it the child takes the size of its
    // backing image.
    if (!disk_size.empty())
        args.push_back(disk_size);
    const auto child = run_command("qemu-img", args);
    if (child.exit_code != 0)
        throw std::runtime_error("qemu-img create: " + child.output);
    // The firmware writes to its variable store, so each guest gets its own copy of the template.
    fs::copy_file(ovmf_vars_template(), vars(), fs::copy_options::overwrite_existing);
}

// Setting served_format is what makes start() launch qemu-nbd and arguments() attach the disk over
// its socket. The image is copied in full because the guest writes to it.
DirectGuest::DirectGuest(const TempDir& dir, const fs::path& seed, std::string mac,
                         const ServedDisk& disk)
    : dir{dir.path()}, seed{seed}, mac{std::move(mac)}, served_format{disk.format}
{
    fs::copy_file(disk.image, served_copy(), fs::copy_options::overwrite_existing);
    fs::copy_file(ovmf_vars_template(), vars(), fs::copy_options::overwrite_existing);
}

DirectGuest::~DirectGuest()
{
    // The emulator goes first, so that the disk server is not taken away from a running guest.
    if (process.state() != QProcess::NotRunning)
    {
        process.kill();
        process.waitForFinished(10000);
    }
    end_disk_server();
}

void DirectGuest::end_disk_server() const
{
    // The server ends by itself after its one connection, but waits for ever for one that never
    // came (an emulator that quit at once); only the server that its pid file names, which
    // serves our socket, is ended: a stale file may hold a reused pid.
    const auto pid = std::atoi(read_text(nbd_pid()).c_str());
    // No number in the text gives 0, and kill() with 0 or a negative number would signal whole
    // process groups; 1 is the init process.
    if (pid <= 1)
        return;
    // The arguments in cmdline are separated by NUL bytes, which std::string's find() passes over,
    // so the path is found within the --socket argument.
    const auto command_line = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    if (command_line.find(nbd_socket().string()) != std::string::npos)
        ::kill(pid, SIGKILL);
    // The error_code form does not throw when the removal fails, which matters because the
    // destructor comes through here.
    std::error_code error;
    fs::remove(nbd_pid(), error);
}

void DirectGuest::start()
{
    std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        address = "127.0.0." + std::to_string(std::uniform_int_distribution<int>{2, 254}(random));
        port = ::geteuid() == 0 ? 22 : free_port(address);
        if (!can_bind(address, port))
            continue;
        // Set anew in each attempt, so failed attempts don't count towards the boot time; starting
        // the disk server does.
        started = std::chrono::steady_clock::now();
        if (served_format)
        {
            // As the daemon starts it: one connection, then it ends.
            end_disk_server();
            // A socket file left by an earlier attempt would keep the new server from binding to
            // the path.
            fs::remove(nbd_socket());
            // With --fork the command returns once the server is running, so QEMU finds the socket
            // ready.
            const auto served = run_command(
                "qemu-nbd", {"--fork", "--pid-file=" + nbd_pid().string(),
                             "--socket=" + nbd_socket().string(), "--format=" + *served_format,
                             "--cache=writeback", "--discard=unmap", served_copy().string()});
            if (served.exit_code != 0)
                throw std::runtime_error("qemu-nbd: " + served.output);
        }
        // QEMU reports a failed forwarding on standard error; merging the channels puts that text
        // into the output searched below.
        process.setProcessChannelMode(QProcess::MergedChannels);
        // The guest dies with the test or benchmark that booted it, even one killed outright:
        // nothing else would end it.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        process.start("qemu-system-x86_64", arguments());
        if (!process.waitForStarted(10000))
            throw std::runtime_error("qemu-system-x86_64 does not start: " +
                                     process.errorString().toStdString());
        // A forwarding that cannot bind makes QEMU quit at once.
        if (!process.waitForFinished(1500))
            return;
        // QEMU ended within 1.5 seconds. Only a message about host forwarding leads to another
        // address; any other early end would repeat itself, so it throws with the output.
        const auto output = process.readAll().toStdString();
        if (output.find("host forwarding") == std::string::npos)
            throw std::runtime_error("QEMU ended at once:\n" + output);
    }
    throw std::runtime_error("no free loopback address for the guest's SSH port");
}

std::vector<std::string> DirectGuest::ssh_arguments(const fs::path& key) const
{
    // Each new guest has its own host key, so none is checked or remembered. BatchMode makes ssh
    // fail instead of waiting at a prompt. The destination comes last, so that a caller can append
    // the command.
    return {"-i",
            key.string(),
            "-p",
            std::to_string(port),
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "BatchMode=yes",
            "-o",
            "ConnectTimeout=10",
            "-o",
            "LogLevel=ERROR",
            std::string{guest_default_user} + "@" + address};
}

CommandResult DirectGuest::ssh(const fs::path& key, const std::string& command,
                               std::chrono::milliseconds timeout) const
{
    auto args = ssh_arguments(key);
    args.push_back(command);
    return run_command("ssh", args, timeout);
}

CommandResult DirectGuest::copy_to(const fs::path& key, const fs::path& file,
                                   const std::string& target) const
{
    // The port option is -P here, unlike ssh's -p, which scp uses for keeping file times.
    return run_command("scp", {"-q", "-i", key.string(), "-P", std::to_string(port), "-o",
                               "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                               "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", file.string(),
                               std::string{guest_default_user} + "@" + address + ":" + target});
}

// The forwarded port accepts connections long before the guest exists, and a client connected
// then waits for its whole time-out: so first the server's banner, then a login.
double DirectGuest::wait_for_boot_finished(const fs::path& key)
{
    // Counted from start(), not from this call, so time spent in between uses up part of the 300
    // seconds.
    const auto deadline = started + ssh_deadline;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (process.state() == QProcess::NotRunning)
            throw std::runtime_error("QEMU ended before SSH answered:\n" + log());
        if (!answers_with_banner(address, port, 1s))
        {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        // cat succeeds only when the login works and the marker exists; either failure leads to
        // another try.
        if (ssh(key, "cat /var/lib/bootquill/instance/boot-finished", 30s).exit_code == 0)
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                .count();
        std::this_thread::sleep_for(250ms);
    }
    throw std::runtime_error("no SSH login with boot-finished within the deadline:\n" + log());
}

Qmp DirectGuest::qmp() const
{
    // Each call opens a new connection, and QEMU serves one client at a time on this socket, so
    // let an earlier Qmp go before asking for another.
    return Qmp{dir / "qmp.sock"};
}

std::optional<int> DirectGuest::wait_for_exit(std::chrono::milliseconds timeout)
{
    // waitForFinished() also returns false for a process that has already ended, so the state is
    // checked first; otherwise that would look like a time-out. A crash or a fatal signal gives
    // -1.
    if (process.state() != QProcess::NotRunning &&
        !process.waitForFinished(static_cast<int>(timeout.count())))
        return std::nullopt;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

std::string DirectGuest::log() const
{
    return "--- serial console ---\n" + read_text(dir / "serial.log");
}

QStringList DirectGuest::arguments() const
{
    // Builds the innermost node of a -blockdev description: "/tmp/seed.iso" with true gives
    // {"driver":"file","filename":"/tmp/seed.iso","read-only":true}.
    const auto json_file = [](const fs::path& path, bool read_only)
    {
        return QString::fromStdString(R"({"driver":"file","filename":")" + path.string() + "\"" +
                                      (read_only ? R"(,"read-only":true})" : "}"));
    };
    const QString accel = qEnvironmentVariable("KESTROVIA_QEMU_ACCEL", "tcg");
    // One vCPU: under TCG on a busy host, two vCPUs wait on each other when one of them is not
    // scheduled.
    return {"-machine", "q35", "-accel", accel, "-m", "512", "-smp", "1", "-nodefaults",
            "-no-user-config", "-nographic", "-drive",
            "if=pflash,format=raw,readonly=on,file=" + QString::fromStdString(ovmf_code().string()),
            "-drive", "if=pflash,format=raw,file=" + QString::fromStdString(vars().string()),
            "-device", "virtio-scsi-pci,id=scsi0", "-blockdev",
            served_format ? QString::fromStdString(R"({"driver":"nbd","node-name":"disk0",)"
                                                   R"("server":{"type":"unix","path":")" +
                                                   nbd_socket().string() + "\"}}")
                          : R"({"driver":"qcow2","node-name":"disk0","file":)" +
                                json_file(disk(), false) + "}",
            "-device", "scsi-hd,bus=scsi0.0,drive=disk0,bootindex=0", "-blockdev",
            R"({"driver":"raw","node-name":"seed0","read-only":true,"file":)" +
                json_file(seed, true) + "}",
            "-device", "scsi-cd,bus=scsi0.0,drive=seed0", "-netdev",
            QString::fromStdString("user,id=net0,hostfwd=tcp:" + address + ":" +
                                   std::to_string(port) + "-:22"),
            "-device", QString::fromStdString("virtio-net-pci,netdev=net0,mac=" + mac),
            // Without it the guest's entropy is late and its host key waits.
            "-device", "virtio-rng-pci", "-serial",
            "file:" + QString::fromStdString((dir / "serial.log").string()), "-qmp",
            "unix:" + QString::fromStdString((dir / "qmp.sock").string()) + ",server=on,wait=off"};
}
} // namespace kestrovia::test
