// Measures `kestrovia transfer` beside OpenSSH's scp and sftp: each copies one file to and from
// the same SSH server with the same key and cipher, as a program started for the copy. The
// kestrovia program asks a daemon for the server's details first; here a daemon that answers
// only ssh_info stands in, so the figures are the client's own.
//
// Usage: transfer_throughput [size in MiB, default 256]
#include "benchmark_files.h"
#include "mocks/fake_rpc_service.h"
#include "support/client_environment.h"
#include "support/rpc_test_server.h"
#include "support/sshd_server.h"
#include "support/sshd_ssh_info.h"
#include "support/temp_dir.h"

#include <QProcess>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrovia::test;
using kestrovia::benchmark::make_file;
using kestrovia::benchmark::same_content;

namespace
{
// The cipher that the client's sessions offer first, so that every program pays the same.
constexpr auto cipher = "chacha20-poly1305@openssh.com";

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
QStringList openssh_options(const SshdServer& sshd, const QString& port_option)
{
    return {"-q",
            "-F",
            "/dev/null",
            "-c",
            cipher,
            "-i",
            QString::fromStdString(sshd.client_private_key_file().string()),
            port_option,
            QString::number(sshd.port()),
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "LogLevel=ERROR"};
}

QString remote_spec(const SshdServer& sshd, const fs::path& path)
{
    return QString::fromStdString(sshd.user() + "@" + sshd.host() + ":" + path.string());
}

bool sftp_batch(const SshdServer& sshd, const fs::path& dir, const std::string& command)
{
    const auto batch = dir / "batch";
    std::ofstream{batch, std::ios::trunc} << command << "\n";
    auto arguments = openssh_options(sshd, "-P");
    arguments << "-b" << QString::fromStdString(batch.string())
              << QString::fromStdString(sshd.user() + "@" + sshd.host());
    return run("/usr/bin/sftp", arguments);
}
} // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;

    SshdServer sshd;
    FakeRpcService service;
    service.on_ssh_info = answer_with(sshd);
    RpcTestServer server{
        service,
        {.client_certificate_request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY}};
    TempDir dir;
    const ClientEnvironment client{dir / "client", server};

    const auto local = dir / "local";
    const auto remote = sshd.directory() / "remote";
    fs::create_directories(local);
    fs::create_directories(remote);
    const auto source = local / "data";
    fmt::print("Making a file of {} MiB...\n", mib);
    make_file(source, mib);
    fs::copy_file(source, remote / "source");

    struct Result
    {
        std::string what;
        double seconds;
        bool ok;
    };
    std::vector<Result> results;
    const auto measure =
        [&](std::string what, const std::function<bool()>& work, const fs::path& copy)
    {
        const auto start = std::chrono::steady_clock::now();
        bool ok = work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        ok = ok && same_content(source, copy);
        results.push_back({std::move(what), took.count(), ok});
        fs::remove(copy);
    };
    const auto kestrovia = [&](const QString& from, const QString& to) {
        return run(KESTROVIA_CLIENT, {"transfer", from, to}, client.variables);
    };
    const auto host = [](const fs::path& path) { return QString::fromStdString(path.string()); };
    const auto in_instance = [](const fs::path& path)
    { return QString::fromStdString("bench:" + path.string()); };

    // One run of the client first, so that its identity is made before anything is timed.
    kestrovia(host(source), in_instance(remote / "warm-up"));
    fs::remove(remote / "warm-up");

    measure(
        "kestrovia transfer up",
        [&] { return kestrovia(host(source), in_instance(remote / "up")); }, remote / "up");
    measure(
        "kestrovia transfer down",
        [&] { return kestrovia(in_instance(remote / "source"), host(local / "down")); },
        local / "down");
    measure(
        "OpenSSH scp up",
        [&]
        {
            return run("/usr/bin/scp", openssh_options(sshd, "-P")
                                           << host(source) << remote_spec(sshd, remote / "up"));
        },
        remote / "up");
    measure(
        "OpenSSH scp down",
        [&]
        {
            return run("/usr/bin/scp", openssh_options(sshd, "-P")
                                           << remote_spec(sshd, remote / "source")
                                           << host(local / "down"));
        },
        local / "down");
    measure(
        "OpenSSH sftp put",
        [&]
        {
            return sftp_batch(sshd, local,
                              fmt::format("put {} {}", source.string(), (remote / "up").string()));
        },
        remote / "up");
    measure(
        "OpenSSH sftp get",
        [&]
        {
            return sftp_batch(
                sshd, local,
                fmt::format("get {} {}", (remote / "source").string(), (local / "down").string()));
        },
        local / "down");

    fmt::print("\n{} MiB over 127.0.0.1, cipher {}, one program run per copy:\n", mib, cipher);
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
