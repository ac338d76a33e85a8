// What the benchmarks that run the kestrovia program beside OpenSSH's clients share: the SSH
// server both reach (the test guest booted under QEMU, or an OpenSSH server on this machine), a
// daemon that answers only ssh_info for it, the options OpenSSH's clients get, and the machine's
// load average to print beside the figures.
#pragma once

#include "mocks/fake_rpc_service.h"
#include "process_cpu.h"
#include "stop_on_signal.h"
#include "support/client_environment.h"
#include "support/direct_guest.h"
#include "support/file_text.h"
#include "support/rpc_test_server.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrovia::benchmark
{
// The cipher that the client's sessions offer first, so that every program pays the same.
inline constexpr auto cipher = "chacha20-poly1305@openssh.com";

// Where the programs go: an SSH server, the user and key that reach it, and a folder there.
struct Server
{
    std::string host;
    int port;
    std::string user;
    std::filesystem::path key_file;
    std::filesystem::path folder;
};

// "1.23 0.98 0.75" as /proc/loadavg has it.
inline std::string load_average()
{
    std::ifstream in{"/proc/loadavg"};
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

inline QStringList qt(const std::vector<std::string>& words)
{
    QStringList list;
    for (const auto& word : words)
        list << QString::fromStdString(word);
    return list;
}

// The options OpenSSH's clients share here: the key, the cipher, no configuration or host-key
// files of the user's, and a connection that gives up after a minute without an answer from the
// server (keep-alives go only over a silent connection, so a copy never sends one). `port_option`
// is "-p" for ssh and "-P" for scp and sftp.
inline std::vector<std::string> openssh_options(const Server& server,
                                                const std::string& port_option)
{
    return {"-q",
            "-F",
            "/dev/null",
            "-c",
            cipher,
            "-i",
            server.key_file.string(),
            port_option,
            std::to_string(server.port),
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "LogLevel=ERROR",
            "-o",
            "ConnectTimeout=30",
            "-o",
            "ServerAliveInterval=15",
            "-o",
            "ServerAliveCountMax=4"};
}

inline std::string login(const Server& server)
{
    return server.user + "@" + server.host;
}

// The SSH server of a benchmark and the kestrovia program's view of it: the server is the test
// guest (TCG unless KESTROVIA_QEMU_ACCEL says otherwise), reached through its forwarded port as
// its default user, or an OpenSSH server of the benchmark's own; every instance name the program
// asks the daemon for leads to it.
class SshPeer
{
public:
    // Throws std::runtime_error when the guest cannot be booted.
    SshPeer(const test::TempDir& dir, bool guest, const std::string& disk_size = "4G")
    {
        namespace fs = std::filesystem;
        if (guest)
        {
            if (auto why = test::missing_guest_boot_tools())
                throw std::runtime_error{"cannot boot the test guest: " + *why};
            const auto key = test::make_ssh_key(dir.path());
            const auto seed =
                test::make_seed_iso(dir.path(), {.authorized_keys = {key.public_line}});
            fmt::print("Booting the test guest...\n");
            std::fflush(stdout);
            direct_guest =
                std::make_unique<test::DirectGuest>(dir, seed, "52:54:00:6b:76:b1", disk_size);
            direct_guest->start();
            emulator.watch(static_cast<pid_t>(direct_guest->emulator_pid()));
            direct_guest->wait_for_boot_finished(key.private_key);
            server = {direct_guest->address, direct_guest->port, test::guest_default_user,
                      key.private_key, fs::path{"/home"} / test::guest_default_user / "bench"};
            where = fmt::format("the test guest ({} accel, forwarded to {})",
                                qEnvironmentVariable("KESTROVIA_QEMU_ACCEL", "tcg").toStdString(),
                                direct_guest->address);
        }
        else
        {
            sshd = std::make_unique<test::SshdServer>();
            server = {sshd->host(), sshd->port(), sshd->user(), sshd->client_private_key_file(),
                      sshd->directory() / "remote"};
            where = "an OpenSSH server on " + sshd->host();
        }

        key_text = test::read_text(server.key_file);
        service.on_ssh_info = [this](auto* stream)
        {
            kestrovia::SSHInfoRequest request;
            stream->Read(&request);
            kestrovia::SSHInfoReply reply;
            for (const auto& name : request.instance_name())
            {
                auto& info = (*reply.mutable_ssh_info())[name];
                info.set_host(server.host);
                info.set_port(server.port);
                info.set_username(server.user);
                info.set_priv_key_base64(key_text);
            }
            stream->Write(reply);
            return grpc::Status::OK;
        };
        rpc = std::make_unique<test::RpcTestServer>(
            service,
            test::RpcTestServer::Options{.client_certificate_request =
                                             GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY});
        client = std::make_unique<test::ClientEnvironment>(dir.path() / "client", *rpc);
    }

    SshPeer(const SshPeer&) = delete;
    SshPeer& operator=(const SshPeer&) = delete;

    // The environment the kestrovia program runs with.
    const QProcessEnvironment& environment() const { return client->variables; }

    // The CPU seconds that the guest's emulator has used so far (user and system, all its
    // threads), or nothing without a guest.
    std::optional<double> guest_cpu_seconds() const
    {
        if (!direct_guest)
            return std::nullopt;
        return process_cpu_seconds(direct_guest->emulator_pid());
    }

    Server server;
    std::string where;

private:
    // The guest's emulator, killed by a signal to stop; declared before the guest, so that it is
    // forgotten only once the guest is gone.
    WatchedProcess emulator;
    std::unique_ptr<test::DirectGuest> direct_guest;
    std::unique_ptr<test::SshdServer> sshd;
    std::string key_text;
    test::FakeRpcService service;
    std::unique_ptr<test::RpcTestServer> rpc;
    std::unique_ptr<test::ClientEnvironment> client;
};
} // namespace kestrovia::benchmark
