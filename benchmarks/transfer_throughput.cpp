// Measures `kestrovia transfer` beside OpenSSH's scp and sftp: each copies one file to and from
// the same SSH server with the same key and cipher, as a program started for the copy. The
// kestrovia program asks a daemon for the server's details first; here a daemon that answers
// only ssh_info stands in, so the figures are the client's own. The server is an OpenSSH server
// on this machine, or with --guest the test guest booted under QEMU (KESTROVIA_QEMU_ACCEL, TCG
// by default), reached through its forwarded SSH port as its default user.
//
// Usage: transfer_throughput [size in MiB, default 256] [--guest]
#include "benchmark_files.h"
#include "mocks/fake_rpc_service.h"
#include "support/client_environment.h"
#include "support/direct_guest.h"
#include "support/file_text.h"
#include "support/rpc_test_server.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <QProcess>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrovia::test;
using kestrovia::benchmark::make_file;

namespace
{
// The cipher that the client's sessions offer first, so that every program pays the same.
constexpr auto cipher = "chacha20-poly1305@openssh.com";

// Where the copies go: an SSH server, the user and key that reach it, and a folder there.
struct Server
{
    std::string host;
    int port;
    std::string user;
    fs::path key_file;
    fs::path folder;
};

bool run(const QString& program, const QStringList& arguments,
         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// The options OpenSSH's clients share here: the key, the cipher, no configuration or host-key
// files of the user's.
std::vector<std::string> openssh_options(const Server& server, const std::string& port_option)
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
            "LogLevel=ERROR"};
}

QStringList qt(const std::vector<std::string>& words)
{
    QStringList list;
    for (const auto& word : words)
        list << QString::fromStdString(word);
    return list;
}

std::string login(const Server& server)
{
    return server.user + "@" + server.host;
}

QString remote_spec(const Server& server, const fs::path& path)
{
    return QString::fromStdString(login(server) + ":" + path.string());
}

// One command line on the server; its output, or nothing when it failed.
std::optional<std::string> on_server(const Server& server, const std::string& command)
{
    auto arguments = openssh_options(server, "-p");
    arguments.push_back(login(server));
    arguments.push_back(command);
    auto result = run_command("/usr/bin/ssh", arguments, std::chrono::minutes{10});
    if (result.exit_code != 0)
    {
        fmt::print(stderr, "ssh {}: {}\n", command, result.output);
        return std::nullopt;
    }
    return result.output;
}

// The SHA-256 of a file as sha256sum prints it, without the name.
std::string digest(std::optional<std::string> sum_line)
{
    return sum_line ? sum_line->substr(0, sum_line->find(' ')) : std::string{};
}

bool sftp_batch(const Server& server, const fs::path& dir, const std::string& command)
{
    const auto batch = dir / "batch";
    std::ofstream{batch, std::ios::trunc} << command << "\n";
    auto arguments = openssh_options(server, "-P");
    arguments.insert(arguments.end(), {"-b", batch.string(), login(server)});
    return run("/usr/bin/sftp", qt(arguments));
}

void print_usage()
{
    fmt::print(stderr, "usage: transfer_throughput [size in MiB, default 256] [--guest]\n");
}
} // namespace

int main(int argc, char** argv)
{
    size_t mib = 256;
    bool to_guest = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--guest")
            to_guest = true;
        else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos)
            mib = std::stoul(arg);
        else
        {
            print_usage();
            return 2;
        }
    }

    TempDir dir;
    // Either the test guest under QEMU, reached through its forwarded SSH port as its default
    // user, or an OpenSSH server of the benchmark's own on this machine.
    std::optional<DirectGuest> guest;
    std::optional<SshdServer> sshd;
    Server server;
    std::string where;
    if (to_guest)
    {
        if (auto why = missing_guest_boot_tools())
        {
            fmt::print(stderr, "cannot boot the test guest: {}\n", *why);
            return 2;
        }
        const auto key = make_ssh_key(dir.path());
        const auto seed = make_seed_iso(dir.path(), {.authorized_keys = {key.public_line}});
        fmt::print("Booting the test guest...\n");
        guest.emplace(dir, seed, "52:54:00:6b:76:b1", "4G");
        guest->start();
        guest->wait_for_boot_finished(key.private_key);
        server = {guest->address, guest->port, guest_default_user, key.private_key,
                  fs::path{"/home"} / guest_default_user / "bench"};
        where = fmt::format("the test guest ({} accel, forwarded to {})",
                            qEnvironmentVariable("KESTROVIA_QEMU_ACCEL", "tcg").toStdString(),
                            guest->address);
    }
    else
    {
        sshd.emplace();
        server = {sshd->host(), sshd->port(), sshd->user(), sshd->client_private_key_file(),
                  sshd->directory() / "remote"};
        where = "an OpenSSH server on " + sshd->host();
    }
    if (!on_server(server, "mkdir -p " + server.folder.string()))
        return 1;

    FakeRpcService service;
    const auto key_text = read_text(server.key_file);
    service.on_ssh_info = [&](auto* stream)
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
    RpcTestServer rpc{
        service,
        {.client_certificate_request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY}};
    const ClientEnvironment client{dir / "client", rpc};

    const auto local = dir / "local";
    fs::create_directories(local);
    const auto source = local / "data";
    fmt::print("Making a file of {} MiB...\n", mib);
    make_file(source, mib);
    const auto local_digest = digest(run_command("/usr/bin/sha256sum", {source.string()}).output);
    const auto remote_source = server.folder / "source";
    if (!run("/usr/bin/scp", qt(openssh_options(server, "-P"))
                                 << QString::fromStdString(source.string())
                                 << remote_spec(server, remote_source)))
        return 1;

    struct Result
    {
        std::string what;
        double seconds;
        bool ok;
    };
    std::vector<Result> results;
    const auto timed = [](const std::function<bool()>& work, bool& ok)
    {
        const auto start = std::chrono::steady_clock::now();
        ok = work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return took.count();
    };
    const auto measure_up = [&](std::string what, const std::function<bool(const fs::path&)>& work)
    {
        const auto copy = server.folder / "up";
        bool ok = false;
        const auto seconds = timed([&] { return work(copy); }, ok);
        ok = ok && digest(on_server(server, "sha256sum " + copy.string())) == local_digest;
        results.push_back({std::move(what), seconds, ok});
        on_server(server, "rm -f " + copy.string());
    };
    const auto measure_down =
        [&](std::string what, const std::function<bool(const fs::path&)>& work)
    {
        const auto copy = local / "down";
        bool ok = false;
        const auto seconds = timed([&] { return work(copy); }, ok);
        ok =
            ok && digest(run_command("/usr/bin/sha256sum", {copy.string()}).output) == local_digest;
        results.push_back({std::move(what), seconds, ok});
        fs::remove(copy);
    };
    const auto kestrovia = [&](const QString& from, const QString& to) {
        return run(KESTROVIA_CLIENT, {"transfer", from, to}, client.variables);
    };
    const auto host = [](const fs::path& path) { return QString::fromStdString(path.string()); };
    const auto in_instance = [](const fs::path& path)
    { return QString::fromStdString("bench:" + path.string()); };

    // One run of the client first, so that its identity is made before anything is timed.
    write_text(local / "warm-up", "warm-up");
    kestrovia(host(local / "warm-up"), in_instance(server.folder / "warm-up"));

    measure_up("kestrovia transfer up",
               [&](const fs::path& copy) { return kestrovia(host(source), in_instance(copy)); });
    measure_down("kestrovia transfer down", [&](const fs::path& copy)
                 { return kestrovia(in_instance(remote_source), host(copy)); });
    measure_up("OpenSSH scp up",
               [&](const fs::path& copy)
               {
                   return run("/usr/bin/scp", qt(openssh_options(server, "-P"))
                                                  << host(source) << remote_spec(server, copy));
               });
    measure_down("OpenSSH scp down",
                 [&](const fs::path& copy)
                 {
                     return run("/usr/bin/scp", qt(openssh_options(server, "-P"))
                                                    << remote_spec(server, remote_source)
                                                    << host(copy));
                 });
    measure_up("OpenSSH sftp put",
               [&](const fs::path& copy) {
                   return sftp_batch(server, local,
                                     fmt::format("put {} {}", source.string(), copy.string()));
               });
    measure_down("OpenSSH sftp get",
                 [&](const fs::path& copy)
                 {
                     return sftp_batch(
                         server, local,
                         fmt::format("get {} {}", remote_source.string(), copy.string()));
                 });

    fmt::print("\n{} MiB to and from {}, cipher {}, one program run per copy:\n", mib, where,
               cipher);
    fmt::print("{:<24} {:>10} {:>12}  {}\n", "", "seconds", "MiB/s", "copy");
    bool all_ok = true;
    for (const auto& r : results)
    {
        fmt::print("{:<24} {:>10.2f} {:>12.1f}  {}\n", r.what, r.seconds,
                   static_cast<double>(mib) / r.seconds, r.ok ? "identical" : "FAILED");
        all_ok = all_ok && r.ok;
    }
    return all_ok ? 0 : 1;
}
