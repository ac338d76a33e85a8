// Boots the test guest directly under QEMU (TCG, q35, OVMF, user networking forwarded to a
// loopback address) with a seed disc made here, and checks what every later end-to-end test
// relies on: SSH with the seed's key, the first-boot marker, the default user's sudo, the
// package tool's sshfs, and that the ACPI power button ends QEMU.
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace kt = kestrovia::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace
{
constexpr auto ssh_deadline = 300s; // generous: TCG on a loaded machine
constexpr auto powerdown_deadline = 120s;

std::string read_file(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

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
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd; }

private:
    int fd;
};

// True when nothing listens on address:port yet (so QEMU's forwarding can take it).
bool can_bind(const std::string& address, int port)
{
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    return fd.get() >= 0 && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// True once the server at address:port sends its SSH banner within `wait`.
bool answers_with_banner(const std::string& address, int port, std::chrono::milliseconds wait)
{
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return false;
    pollfd p{fd.get(), POLLIN, 0};
    char banner[8] = {};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
           ::recv(fd.get(), banner, sizeof banner, MSG_WAITALL) == sizeof banner &&
           std::string(banner, sizeof banner) == "SSH-2.0-";
}

int free_port(const std::string& address)
{
    Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port on " + address);
    return ntohs(addr.sin_port);
}

// A minimal QMP client: one command at a time, events skipped.
class Qmp
{
public:
    explicit Qmp(const fs::path& socket_path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (true)
        {
            fd = std::make_unique<Fd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                break;
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("QMP socket " + socket_path.string() + " does not answer");
            std::this_thread::sleep_for(100ms);
        }
        read_line(); // the greeting
        execute("qmp_capabilities");
    }

    // Sends the command and returns the reply line ({"return": ...} or {"error": ...}).
    std::string execute(const std::string& command)
    {
        const std::string text = R"({"execute": ")" + command + "\"}\n";
        if (::send(fd->get(), text.data(), text.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(text.size()))
            throw std::runtime_error("QMP send failed");
        while (true)
        {
            auto line = read_line();
            if (line.find("\"return\"") != std::string::npos ||
                line.find("\"error\"") != std::string::npos)
                return line;
        }
    }

private:
    std::string read_line()
    {
        while (true)
        {
            if (const auto end = buffer.find('\n'); end != std::string::npos)
            {
                auto line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return line;
            }
            pollfd p{fd->get(), POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                throw std::runtime_error("QMP does not answer");
            char chunk[4096];
            const auto n = ::recv(fd->get(), chunk, sizeof chunk, 0);
            if (n <= 0)
                throw std::runtime_error("QMP closed the connection");
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    std::unique_ptr<Fd> fd;
    std::string buffer;
};

// The guest under QEMU, as the compute service will run it, but started here directly.
class DirectGuest
{
public:
    // `disk_size`: the size of the guest's disk ("2G"), or empty for the image's own.
    DirectGuest(const kt::TempDir& dir, const fs::path& seed, std::string mac,
                const std::string& disk_size = "")
        : dir{dir.path()}, seed{seed}, mac{std::move(mac)}
    {
        const auto& image = kt::test_guest_image();
        // A copy-on-write child keeps the built image untouched.
        std::vector<std::string> args{"create", "-q",    "-f",
                                      "qcow2",  "-b",    image.qcow2.string(),
                                      "-F",     "qcow2", disk().string()};
        if (!disk_size.empty())
            args.push_back(disk_size);
        const auto child = kt::run_command("qemu-img", args);
        if (child.exit_code != 0)
            throw std::runtime_error("qemu-img create: " + child.output);
        fs::copy_file(kt::ovmf_vars_template(), vars(), fs::copy_options::overwrite_existing);
    }

    ~DirectGuest()
    {
        if (process.state() != QProcess::NotRunning)
        {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    // Starts QEMU with the SSH port forwarded to a free 127.0.0.x address; tries other
    // addresses when another test took the chosen one first.
    void start()
    {
        std::mt19937 random{std::random_device{}()};
        for (int attempt = 0; attempt < 8; ++attempt)
        {
            address =
                "127.0.0." + std::to_string(std::uniform_int_distribution<int>{2, 254}(random));
            port = ::geteuid() == 0 ? 22 : free_port(address);
            if (!can_bind(address, port))
                continue;
            started = std::chrono::steady_clock::now();
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start("qemu-system-x86_64", arguments());
            if (!process.waitForStarted(10000))
                throw std::runtime_error("qemu-system-x86_64 does not start: " +
                                         process.errorString().toStdString());
            // A forwarding that cannot bind makes QEMU quit at once.
            if (!process.waitForFinished(1500))
                return;
            const auto output = process.readAll().toStdString();
            if (output.find("host forwarding") == std::string::npos)
                throw std::runtime_error("QEMU ended at once:\n" + output);
        }
        throw std::runtime_error("no free loopback address for the guest's SSH port");
    }

    // Runs a command in the guest as the seed's user; the exit code and output.
    kt::CommandResult ssh(const fs::path& key, const std::string& command,
                          std::chrono::milliseconds timeout = 60s) const
    {
        return kt::run_command(
            "ssh",
            {"-i", key.string(), "-p", std::to_string(port), "-o", "StrictHostKeyChecking=no", "-o",
             "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
             "LogLevel=ERROR", std::string{kt::guest_default_user} + "@" + address, command},
            timeout);
    }

    kt::CommandResult copy_to(const fs::path& key, const fs::path& file,
                              const std::string& target) const
    {
        return kt::run_command(
            "scp",
            {"-q", "-i", key.string(), "-P", std::to_string(port), "-o", "StrictHostKeyChecking=no",
             "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
             file.string(), std::string{kt::guest_default_user} + "@" + address + ":" + target});
    }

    // Waits until SSH logs in and finds the first-boot marker; returns the seconds since QEMU
    // started. The forwarded port accepts connections long before the guest exists, and a client
    // connected then waits for its whole time-out: so first the server's banner, then a login.
    double wait_for_boot_finished(const fs::path& key)
    {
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
            if (ssh(key, "cat /var/lib/bootquill/instance/boot-finished", 30s).exit_code == 0)
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                    .count();
            std::this_thread::sleep_for(250ms);
        }
        throw std::runtime_error("no SSH login with boot-finished within the deadline:\n" + log());
    }

    Qmp qmp() const { return Qmp{dir / "qmp.sock"}; }

    // Waits for QEMU to end; its exit code, or nothing when it still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout)
    {
        if (process.state() != QProcess::NotRunning &&
            !process.waitForFinished(static_cast<int>(timeout.count())))
            return std::nullopt;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    std::string log() const { return "--- serial console ---\n" + read_file(dir / "serial.log"); }

    std::string address;
    int port{0};

private:
    fs::path disk() const { return dir / "disk.qcow2"; }
    fs::path vars() const { return dir / "vars.fd"; }

    QStringList arguments() const
    {
        const auto json_file = [](const fs::path& path, bool read_only)
        {
            return QString::fromStdString(R"({"driver":"file","filename":")" + path.string() +
                                          "\"" + (read_only ? R"(,"read-only":true})" : "}"));
        };
        const QString accel = qEnvironmentVariable("KESTROVIA_QEMU_ACCEL", "tcg");
        // One vCPU: under TCG on a busy host, two vCPUs wait on each other when one of them
        // is not scheduled.
        return {"-machine", "q35", "-accel", accel, "-m", "512", "-smp", "1", "-nodefaults",
                "-no-user-config", "-nographic", "-drive",
                "if=pflash,format=raw,readonly=on,file=" +
                    QString::fromStdString(kt::ovmf_code().string()),
                "-drive", "if=pflash,format=raw,file=" + QString::fromStdString(vars().string()),
                "-device", "virtio-scsi-pci,id=scsi0", "-blockdev",
                R"({"driver":"qcow2","node-name":"disk0","file":)" + json_file(disk(), false) + "}",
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
                "unix:" + QString::fromStdString((dir / "qmp.sock").string()) +
                    ",server=on,wait=off"};
    }

    fs::path dir;
    fs::path seed;
    std::string mac;
    QProcess process;
    std::chrono::steady_clock::time_point started;
};

class GuestBootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (auto why = kt::missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        key = kt::make_ssh_key(dir.path(), "kestrel@localhost");
    }

    // Starts the guest and waits for SSH with boot-finished; prints how long that took.
    void boot(DirectGuest& guest)
    {
        guest.start();
        const double seconds = guest.wait_for_boot_finished(key.private_key);
        std::printf("[ guest    ] QEMU start to SSH with boot-finished: %.1f s\n", seconds);
        std::fflush(stdout);
        RecordProperty("seconds_to_ssh", std::to_string(seconds));
    }

    kt::TempDir dir;
    kt::SshKey key;
};

TEST_F(GuestBootTest, daemonSeedGivesSshSudoAndSshfsThenThePowerButtonEndsQemu)
{
    const std::string mac = "52:54:00:6b:76:01";
    const auto seed = kt::make_seed_iso(dir.path(), {.instance_id = "guest-one",
                                                     .hostname = "guest-one",
                                                     .authorized_keys = {key.public_line},
                                                     .mac_address = mac});
    DirectGuest guest{dir, seed, mac};
    boot(guest);

    EXPECT_EQ(guest.ssh(key.private_key, "hostname").output, "guest-one\n");
    // The daemon's network-config asks for DHCP: QEMU's own DHCP server answers.
    EXPECT_THAT(
        guest.ssh(key.private_key, "ip -brief -family inet address show scope global").output,
        HasSubstr("10.0.2.15/24"));
    EXPECT_EQ(guest.ssh(key.private_key, "sudo -n id -u").output, "0\n");
    EXPECT_EQ(guest.ssh(key.private_key, "sudo tolv list kestrovia-sshfs").exit_code, 0);

    // The package tool's environment gives the sshfs that mounts use.
    const auto env = guest.ssh(key.private_key, "tolv run kestrovia-sshfs.env");
    ASSERT_EQ(env.exit_code, 0) << env.output;
    EXPECT_THAT(env.output, HasSubstr("TOLV=/tolv/kestrovia-sshfs/current\n"));
    const auto version =
        guest.ssh(key.private_key, "sudo /tolv/kestrovia-sshfs/current/bin/sshfs -V");
    EXPECT_THAT(version.output, HasSubstr("FUSE library version 3."));

    // scp speaks SFTP to the guest's sftp-server.
    const auto file = dir / "payload.txt";
    std::ofstream{file} << "through sftp\n";
    const auto copied = guest.copy_to(key.private_key, file, "/tmp/payload.txt");
    ASSERT_EQ(copied.exit_code, 0) << copied.output;
    EXPECT_EQ(guest.ssh(key.private_key, "cat /tmp/payload.txt").output, "through sftp\n");

    EXPECT_THAT(guest.qmp().execute("system_powerdown"), HasSubstr("\"return\""));
    const auto code = guest.wait_for_exit(powerdown_deadline);
    ASSERT_TRUE(code.has_value()) << "QEMU still runs after the power button\n" << guest.log();
    EXPECT_EQ(*code, 0);
    EXPECT_THAT(read_file(dir / "serial.log"), HasSubstr("power button pressed"));
}

TEST_F(GuestBootTest, withoutNetworkConfigTheGuestTakesTheUserNetworkingAddressAndGrowsItsDisk)
{
    const auto seed = kt::make_seed_iso(dir.path(), {.instance_id = "guest-two",
                                                     .hostname = "guest-two",
                                                     .authorized_keys = {key.public_line}});
    DirectGuest guest{dir, seed, "52:54:00:6b:76:02", "3G"};
    boot(guest);

    EXPECT_EQ(guest.ssh(key.private_key, "hostname").output, "guest-two\n");
    EXPECT_THAT(
        guest.ssh(key.private_key, "ip -brief -family inet address show scope global").output,
        HasSubstr("10.0.2.15/24"));
    // The root file system fills the larger disk (3 GiB, less the EFI partition and metadata).
    const auto size = guest.ssh(key.private_key, "df -B1 --output=size / | tail -n1");
    ASSERT_EQ(size.exit_code, 0) << size.output;
    EXPECT_GT(std::stoll(size.output), 2'800'000'000LL) << guest.log();
    // A key that the seed does not hold is refused.
    fs::create_directories(dir / "stranger");
    const auto stranger = kt::make_ssh_key(dir / "stranger", "stranger");
    EXPECT_EQ(guest.ssh(stranger.private_key, "true").exit_code, 255);
    EXPECT_THAT(guest.qmp().execute("quit"), HasSubstr("\"return\""));
    EXPECT_TRUE(guest.wait_for_exit(30s).has_value());
}
} // namespace
