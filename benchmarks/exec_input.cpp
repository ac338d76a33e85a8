// Measures `kestrovia exec` with a file on its standard input beside OpenSSH's ssh running the
// same command with the same key and cipher: both count the bytes that reach the command
// (`wc -c`), so what is timed is the input's way into the instance. The server is the test guest
// booted under QEMU (KESTROVIA_QEMU_ACCEL, TCG by default), or with --local an OpenSSH server on
// this machine; the kestrovia program asks a daemon that answers only ssh_info for it.
//
// Usage: exec_input [--local] [--rounds N, default 3] [MiB ...; default 5 50]
// Each round runs both programs on every size, the order alternating from round to round; the
// medians and the ratio of our time to ssh's are printed with the load average before and after.
#include "benchmark_files.h"
#include "ssh_peer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrovia::benchmark;

namespace
{
double median(std::vector<double> figures)
{
    std::sort(figures.begin(), figures.end());
    const auto middle = figures.size() / 2;
    return figures.size() % 2 ? figures[middle] : (figures[middle - 1] + figures[middle]) / 2;
}

// Runs the program with the file as its standard input; the seconds it took, or a negative
// figure when it failed or the command did not see every byte.
double run_with_input(const QString& program, const QStringList& arguments,
                      const QProcessEnvironment& environment, const fs::path& input,
                      std::uintmax_t size)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QString::fromStdString(input.string()));
    process.setProcessChannelMode(QProcess::SeparateChannels);
    const auto start = std::chrono::steady_clock::now();
    process.start(program, arguments);
    const bool finished = process.waitForFinished(-1);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const auto output = process.readAllStandardOutput().trimmed().toStdString();
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 ||
        output != std::to_string(size))
    {
        fmt::print(stderr, "{} failed: it printed \"{}\", {}\n", program.toStdString(), output,
                   process.readAllStandardError().toStdString());
        return -1;
    }
    return took.count();
}
} // namespace

int main(int argc, char** argv)
try
{
    bool local = false;
    int rounds = 3;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--local")
            local = true;
        else if (arg == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0)
            rounds = std::atoi(argv[++i]);
        else if (std::atoi(arg.c_str()) > 0)
            sizes.push_back(static_cast<std::size_t>(std::atoi(arg.c_str())));
        else
        {
            fmt::print(stderr, "usage: exec_input [--local] [--rounds N] [MiB ...]\n");
            return 2;
        }
    }
    if (sizes.empty())
        sizes = {5, 50};

    const kestrovia::test::TempDir dir;
    SshPeer peer{dir, !local};
    const auto& server = peer.server;

    std::vector<fs::path> files;
    for (const auto mib : sizes)
    {
        files.push_back(dir.path() / fmt::format("input-{}", mib));
        make_file(files.back(), mib);
    }

    const auto load_before = load_average();
    const auto ours = [&](const fs::path& file)
    {
        return run_with_input(KESTROVIA_CLIENT, {"exec", "-n", "bench", "--", "wc", "-c"},
                              peer.environment(), file, fs::file_size(file));
    };
    const auto theirs = [&](const fs::path& file)
    {
        auto arguments = openssh_options(server, "-p");
        arguments.insert(arguments.end(), {login(server), "wc", "-c"});
        return run_with_input("/usr/bin/ssh", qt(arguments),
                              QProcessEnvironment::systemEnvironment(), file, fs::file_size(file));
    };
    // One run of each first, so that the client's identity is made before anything is timed.
    if (ours(files.front()) < 0 || theirs(files.front()) < 0)
        return 1;

    std::vector<std::vector<double>> our_seconds(files.size()), their_seconds(files.size());
    bool ok = true;
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < files.size(); ++i)
        {
            const bool ours_first = (round + static_cast<int>(i)) % 2 == 0;
            for (int side = 0; side < 2; ++side)
            {
                const bool is_ours = (side == 0) == ours_first;
                const auto seconds = is_ours ? ours(files[i]) : theirs(files[i]);
                ok = ok && seconds >= 0;
                (is_ours ? our_seconds : their_seconds)[i].push_back(seconds);
            }
        }
    const auto load_after = load_average();

    fmt::print("\nStandard input into `wc -c` in {}, cipher {}, median of {} round(s)\n",
               peer.where, cipher, rounds);
    fmt::print("load average before {}, after {}\n", load_before, load_after);
    fmt::print("{:<10} {:>16} {:>12} {:>14}\n", "input", "kestrovia exec", "ssh", "ours / ssh");
    for (std::size_t i = 0; i < files.size(); ++i)
    {
        const auto a = median(our_seconds[i]);
        const auto b = median(their_seconds[i]);
        fmt::print("{:<10} {:>14.2f} s {:>10.2f} s {:>13.2f}x\n", fmt::format("{} MiB", sizes[i]),
                   a, b, a / b);
    }
    if (!ok)
        fmt::print("\nSOME RUNS FAILED\n");
    return ok ? 0 : 1;
}
catch (const std::exception& e)
{
    fmt::print(stderr, "exec_input: {}\n", e.what());
    return 1;
}
