// Measures SFTP throughput to and from a local OpenSSH server: SFTPClient's upload and download
// of one file, then OpenSSH's own sftp client with the same file, server and cipher.
//
// Usage: sftp_throughput [size in MiB, default 512]
#include "benchmark_files.h"
#include "support/sshd_server.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/logging/standard_logger.h>
#include <kestrovia/ssh/sftp_client.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kestrovia::benchmark::make_file;
using kestrovia::benchmark::same_content;
using kestrovia::test::run_program;
using kestrovia::test::SshdServer;

namespace
{
// The cipher that SFTPClient's sessions offer first, so that both clients pay the same.
constexpr auto cipher = "chacha20-poly1305@openssh.com";

// Runs the work once and returns its wall time from the monotonic clock, so a change to the system
// time cannot skew it. The work's own verdict goes out through `ok`, which stays untouched if the
// work throws.
double seconds(const std::function<bool()>& work, bool& ok)
{
    const auto start = std::chrono::steady_clock::now();
    ok = work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs one sftp command through a batch file in `dir`. In batch mode sftp stops at a failed put or
// get and exits non-zero, so a zero exit status means that the transfer was reported complete.
bool openssh_sftp(const SshdServer& sshd, const fs::path& dir, const std::string& command)
{
    const auto batch = dir / "batch";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sftp opens it.
    std::ofstream{batch, std::ios::trunc} << command << "\n";
    return run_program({"/usr/bin/sftp",
                        "-q",
                        "-F",
                        "/dev/null",
                        "-b",
                        batch.string(),
                        "-c",
                        cipher,
                        "-i",
                        sshd.client_private_key_file().string(),
                        "-P",
                        std::to_string(sshd.port()),
                        "-o",
                        "BatchMode=yes",
                        "-o",
                        "StrictHostKeyChecking=no",
                        "-o",
                        "UserKnownHostsFile=/dev/null",
                        "-o",
                        "LogLevel=ERROR",
                        sshd.user() + "@" + sshd.host()},
                       dir / "sftp.out") == 0;
}
} // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
    kestrovia::logging::set_logger(
        std::make_shared<kestrovia::logging::StandardLogger>(kestrovia::logging::Level::warning));
    SshdServer sshd;
    // Both ends of each transfer lie on this machine's file system, which lets a copy be compared
    // directly with its source.
    const auto local = sshd.directory() / "local";
    const auto remote = sshd.directory() / "remote";
    fs::create_directories(local);
    fs::create_directories(remote);

    fmt::print("Making a file of {} MiB...\n", mib);
    make_file(local / "data", mib);

    struct Result
    {
        std::string what;
        double seconds;
        bool ok;
    };
    std::vector<Result> results;
    // Times one transfer, then checks and deletes its copy outside the timed part. The deletion
    // lets the two uploads share `up` and the two downloads share `down`, each starting without a
    // file there.
    auto measure = [&](std::string what, const std::function<bool()>& work, const fs::path& copy)
    {
        bool ok = false;
        const double s = seconds(work, ok);
        // A failed transfer skips the comparison, as its copy may not exist; the removal below
        // accepts a missing file too.
        ok = ok && same_content(local / "data", copy);
        results.push_back({std::move(what), s, ok});
        fs::remove(copy);
    };

    // Constructed outside the timed work, whereas each OpenSSH figure also includes starting the
    // program and logging in.
    kestrovia::SFTPClient client{sshd.host(), sshd.port(), sshd.user(), sshd.client_private_key()};
    using kestrovia::TransferFlags;
    measure(
        "SFTPClient upload",
        [&] { return client.upload(local / "data", remote / "up", TransferFlags::none); },
        remote / "up");
    // The upload's copy is already gone, so both downloads read this one, made untimed by a plain
    // file copy.
    fs::copy_file(local / "data", remote / "source");
    measure(
        "SFTPClient download",
        [&] { return client.download(remote / "source", local / "down", TransferFlags::none); },
        local / "down");
    measure(
        "OpenSSH sftp put",
        [&]
        {
            return openssh_sftp(
                sshd, local,
                fmt::format("put {} {}", (local / "data").string(), (remote / "up").string()));
        },
        remote / "up");
    measure(
        "OpenSSH sftp get",
        [&]
        {
            return openssh_sftp(
                sshd, local,
                fmt::format("get {} {}", (remote / "source").string(), (local / "down").string()));
        },
        local / "down");

    fmt::print("\n{} MiB over 127.0.0.1, cipher {}:\n", mib, cipher);
    fmt::print("{:<22} {:>10} {:>12}  {}\n", "", "seconds", "MiB/s", "copy");
    bool all_ok = true;
    // The rate is size over time: 512 MiB in 2.00 seconds prints 256.0. A failed row prints a rate
    // as well, but it measures no complete transfer.
    for (const auto& r : results)
    {
        fmt::print("{:<22} {:>10.2f} {:>12.1f}  {}\n", r.what, r.seconds,
                   static_cast<double>(mib) / r.seconds, r.ok ? "identical" : "FAILED");
        // One failure makes the exit status 1, yet the remaining rows are still printed.
        all_ok = all_ok && r.ok;
    }
    return all_ok ? 0 : 1;
}
