// Measures queries that many clients make at once, as users see them: the wall time of 10 and 20
// concurrent `kestrovia info` calls beside one call, with 1 and 3 running instances, and
// `kestrovia list` with N running instances (default 10) beside a `version` round trip; each
// printed beside the one call it is compared with, and their ratio.
//
// Usage: concurrent_queries [runs of each figure, default 5] [instances for list, default 10]
// The daemon runs on a private store with its images from a local index over HTTPS.
#include "guest_benchmark.h"
#include "support/daemon_fixture.h"
#include "support/test_guest.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

using namespace kestrovia::test;
using kestrovia::benchmark::median;
using namespace std::chrono_literals;

namespace
{
using Clock = std::chrono::steady_clock;

void run(const DaemonFixture& daemon, const std::vector<std::string>& arguments)
{
    const auto result = daemon.run_client(arguments, {}, 1200s);
    if (result.exit_code != 0)
        throw std::runtime_error{fmt::format("{} failed ({}): {}\n{}", arguments.front(),
                                             result.exit_code, result.error, daemon.log())};
}

// Milliseconds from the start of `clients` concurrent calls to the end of the last one; the
// median over `runs`.
double wall_ms(const DaemonFixture& daemon, const std::vector<std::string>& arguments, int clients,
               int runs)
{
    std::vector<double> figures;
    for (int round = 0; round < runs; ++round)
    {
        const auto start = Clock::now();
        std::vector<std::future<void>> calls;
        for (int client = 0; client < clients; ++client)
            calls.push_back(
                std::async(std::launch::async, [&daemon, &arguments] { run(daemon, arguments); }));
        for (auto& call : calls)
            call.get();
        figures.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median(figures);
}

// A guest just booted reads every tool of the measurements from its disk the first time: one
// untimed info first, so that each figure measures the daemon, not the guests' first run.
void warm_up(const DaemonFixture& daemon)
{
    run(daemon, {"info"});
}

void launch_up_to(const DaemonFixture& daemon, int& launched, int wanted)
{
    // Three launches at a time: enough to be quick without starving the machine.
    while (launched < wanted)
    {
        std::vector<std::future<void>> batch;
        for (int i = 0; i < 3 && launched < wanted; ++i, ++launched)
            batch.push_back(std::async(std::launch::async,
                                       [&daemon, name = fmt::format("bench-{}", launched)]
                                       {
                                           run(daemon,
                                               {"launch", "default", "--name", name, "--memory",
                                                "512M", "--cpus", "1", "--timeout", "900"});
                                       }));
        for (auto& started : batch)
            started.get();
    }
}
} // namespace

int main(int argc, char* argv[])
try
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int listed = argc > 2 ? std::max(3, std::atoi(argv[2])) : 10;
    if (const auto why = missing_guest_boot_tools())
    {
        std::cerr << "cannot boot the test guest here: " << *why << "\n";
        return 2;
    }
    const auto accel =
        std::getenv("KESTROVIA_QEMU_ACCEL") ? std::getenv("KESTROVIA_QEMU_ACCEL") : "tcg";
    setenv("KESTROVIA_QEMU_ACCEL", accel, 1);

    const kestrovia::benchmark::GuestBenchmarkDaemon running;
    const auto& daemon = running.fixture();

    fmt::print("accelerator {}, 512 MiB, 1 vCPU per instance, median of {} run(s)\n", accel, runs);
    int launched = 0;
    for (const int running : {1, 3})
    {
        launch_up_to(daemon, launched, running);
        warm_up(daemon);
        const auto one = wall_ms(daemon, {"info"}, 1, runs);
        fmt::print("{} running: one info {:8.1f} ms\n", running, one);
        for (const int clients : {10, 20})
        {
            const auto many = wall_ms(daemon, {"info"}, clients, runs);
            fmt::print("{} running: {:2} concurrent info {:8.1f} ms, {:.2f}x one info\n", running,
                       clients, many, many / one);
        }
        std::fflush(stdout);
    }

    launch_up_to(daemon, launched, listed);
    warm_up(daemon);
    const auto version = wall_ms(daemon, {"version"}, 1, 4 * runs);
    const auto list = wall_ms(daemon, {"list"}, 1, 4 * runs);
    const auto bare = wall_ms(daemon, {"list", "--no-ipv4"}, 1, 4 * runs);
    fmt::print("{} running: version {:8.1f} ms, list {:8.1f} ms ({:.2f}x version), "
               "list --no-ipv4 {:8.1f} ms\n",
               listed, version, list, list / version, bare);
    // Every client at once, while the guests are asked: the figures that users wait for.
    const auto one_info = wall_ms(daemon, {"info"}, 1, runs);
    const auto many_info = wall_ms(daemon, {"info"}, 20, runs);
    fmt::print("{} running: one info {:8.1f} ms, 20 concurrent info {:8.1f} ms, {:.2f}x one info\n",
               listed, one_info, many_info, many_info / one_info);
    return 0;
}
catch (const std::exception& e)
{
    std::cerr << "concurrent_queries: " << e.what() << "\n";
    return 1;
}
