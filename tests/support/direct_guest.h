// The test guest booted directly under QEMU (TCG unless KESTROVIA_QEMU_ACCEL says otherwise, q35,
// OVMF, one vCPU, user networking with the guest's SSH port forwarded to a free 127.0.0.x), for
// tests and benchmarks that need a real instance without the daemon.
//
// Typical use:
//     if (auto why = kt::missing_guest_boot_tools()) GTEST_SKIP() << *why;
//     auto key = kt::make_ssh_key(dir.path());
//     auto seed = kt::make_seed_iso(dir.path(), {.authorized_keys = {key.public_line}});
//     kt::DirectGuest guest{dir, seed, "52:54:00:6b:76:01"};
//     guest.start();
//     guest.wait_for_boot_finished(key.private_key);
//     guest.ssh(key.private_key, "hostname");
#pragma once

#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <QProcess>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestrovia::test
{
// True once the server at address:port sends its SSH banner within `wait`.
bool answers_with_banner(const std::string& address, int port, std::chrono::milliseconds wait);

// A minimal QMP client: one command at a time, events skipped.
class Qmp
{
public:
    explicit Qmp(const std::filesystem::path& socket_path);
    ~Qmp();
    Qmp(const Qmp&) = delete;
    Qmp& operator=(const Qmp&) = delete;

    // Sends the command and returns the reply line ({"return": ...} or {"error": ...}).
    std::string execute(const std::string& command);

private:
    std::string read_line();

    int fd{-1};
    std::string buffer;
};

// A disk image that the guest boots from a copy of, served to QEMU by qemu-nbd over a Unix
// socket, as the daemon serves an instance's disk.
struct ServedDisk
{
    std::filesystem::path image;
    std::string format = "vhdx";
};

class DirectGuest
{
public:
    // `disk_size`: the size of the guest's disk ("2G"), or empty for the image's own.
    DirectGuest(const TempDir& dir, const std::filesystem::path& seed, std::string mac,
                const std::string& disk_size = "");
    // Boots a copy of `disk` (made here) through qemu-nbd.
    DirectGuest(const TempDir& dir, const std::filesystem::path& seed, std::string mac,
                const ServedDisk& disk);
    ~DirectGuest();
    DirectGuest(const DirectGuest&) = delete;
    DirectGuest& operator=(const DirectGuest&) = delete;

    // Starts QEMU with the SSH port forwarded to a free 127.0.0.x address; tries other
    // addresses when another test took the chosen one first.
    void start();

    // Runs a command in the guest as the seed's user; the exit code and output.
    CommandResult ssh(const std::filesystem::path& key, const std::string& command,
                      std::chrono::milliseconds timeout = std::chrono::seconds{60}) const;
    CommandResult copy_to(const std::filesystem::path& key, const std::filesystem::path& file,
                          const std::string& target) const;
    // The ssh client's arguments that reach the guest as the seed's user, up to the command.
    std::vector<std::string> ssh_arguments(const std::filesystem::path& key) const;

    // Waits until SSH logs in and finds the first-boot marker; returns the seconds since QEMU
    // started. Throws with the serial console's log when that does not happen in time.
    double wait_for_boot_finished(const std::filesystem::path& key);

    Qmp qmp() const;

    // Waits for QEMU to end; its exit code, or nothing when it still runs after `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

    // The serial console so far.
    std::string log() const;

    // The emulator's process id while it runs, else 0.
    qint64 emulator_pid() const { return process.processId(); }

    std::string address;
    int port{0};

private:
    std::filesystem::path disk() const { return dir / "disk.qcow2"; }
    std::filesystem::path served_copy() const { return dir / "disk.served"; }
    std::filesystem::path nbd_socket() const { return dir / "nbd.sock"; }
    std::filesystem::path nbd_pid() const { return dir / "nbd.pid"; }
    // Ends the disk server that a start left, if it still waits.
    void end_disk_server() const;
    std::filesystem::path vars() const { return dir / "vars.fd"; }
    QStringList arguments() const;

    std::filesystem::path dir;
    std::filesystem::path seed;
    std::string mac;
    std::optional<std::string> served_format;
    QProcess process;
    std::chrono::steady_clock::time_point started;
};
} // namespace kestrovia::test
