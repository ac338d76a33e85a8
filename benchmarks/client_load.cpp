// Many clients on one daemon for minutes, as a busy host would have them: 30 `kestrovia`
// processes calling `list` over and over (every fourth call a `version`) against 3 running
// instances. Prints `list`'s p50 and p95 beside `version`'s, the calls that failed, and the
// daemon's resident memory, threads and descriptors before the load, at its peak, at its end and
// 30 s after it.
//
// Usage: client_load [clients, default 30] [seconds, default 180] [instances, default 3]
// The daemon runs on a private store with its images from a local index over HTTPS.
#include "guest_benchmark.h"
#include "support/daemon_fixture.h"
#include "support/test_guest.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kestrovia::test;
using namespace std::chrono_literals;

namespace
{
using Clock = std::chrono::steady_clock;

struct Footprint
{
    long rss_kib{0};
    int threads{0};
    int descriptors{0};
};

Footprint footprint_of(pid_t pid)
{
    Footprint found;
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    for (std::string line; std::getline(status, line);)
    {
        if (line.starts_with("VmRSS:"))
            found.rss_kib = std::atol(line.c_str() + 6);
        if (line.starts_with("Threads:"))
            found.threads = std::atoi(line.c_str() + 8);
    }
    std::error_code error;
    for (auto entry =
             std::filesystem::directory_iterator{"/proc/" + std::to_string(pid) + "/fd", error};
         !error && entry != std::filesystem::directory_iterator{}; entry.increment(error))
        ++found.descriptors;
    return found;
}

std::string shown(const Footprint& footprint)
{
    return fmt::format("{:6.1f} MiB, {:3} threads, {:3} descriptors",
                       static_cast<double>(footprint.rss_kib) / 1024, footprint.threads,
                       footprint.descriptors);
}

double percentile(std::vector<double> figures, double share)
{
    if (figures.empty())
        return 0;
    std::sort(figures.begin(), figures.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(figures.size() - 1));
    return figures[at];
}

void run(const DaemonFixture& daemon, const std::vector<std::string>& arguments)
{
    const auto result = daemon.run_client(arguments, {}, 1200s);
    if (result.exit_code != 0)
        throw std::runtime_error{
            fmt::format("{} failed ({}): {}", arguments.front(), result.exit_code, result.error)};
}
} // namespace

int main(int argc, char* argv[])
try
{
    const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const int seconds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 180;
    const int instances = argc > 3 ? std::max(0, std::atoi(argv[3])) : 3;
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
    {
        std::vector<std::future<void>> launches;
        for (int i = 0; i < instances; ++i)
            launches.push_back(std::async(
                std::launch::async,
                [&daemon, i]
                {
                    run(daemon, {"launch", "default", "--name", fmt::format("load-{}", i),
                                 "--memory", "512M", "--cpus", "1", "--timeout", "900"});
                }));
        for (auto& launch : launches)
            launch.get();
    }
    // The guests' first answers read their tools from disk; the daemon's pools fill once.
    for (int i = 0; i < 3; ++i)
    {
        run(daemon, {"list"});
        run(daemon, {"info"});
    }
    std::this_thread::sleep_for(5s);
    const auto pid = daemon.process_id();
    const auto before = footprint_of(pid);

    std::mutex mutex;
    std::vector<double> lists, versions;
    std::atomic<int> failures{0};
    std::string first_failure;
    std::atomic<bool> over{false};
    Footprint peak = before;
    std::thread sampler{[&]
                        {
                            while (!over)
                            {
                                const auto now = footprint_of(pid);
                                {
                                    std::lock_guard lock{mutex};
                                    peak.rss_kib = std::max(peak.rss_kib, now.rss_kib);
                                    peak.threads = std::max(peak.threads, now.threads);
                                    peak.descriptors = std::max(peak.descriptors, now.descriptors);
                                }
                                std::this_thread::sleep_for(500ms);
                            }
                        }};

    const auto end = Clock::now() + std::chrono::seconds{seconds};
    std::vector<std::thread> workers;
    for (int client = 0; client < clients; ++client)
        workers.emplace_back(
            [&, client]
            {
                for (int call = client; Clock::now() < end; ++call)
                {
                    const bool version = call % 4 == 3;
                    const auto start = Clock::now();
                    const auto result = daemon.run_client({version ? "version" : "list"}, {}, 120s);
                    const auto ms =
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                    std::lock_guard lock{mutex};
                    if (result.exit_code != 0)
                    {
                        if (failures++ == 0)
                            first_failure = result.error;
                        continue;
                    }
                    (version ? versions : lists).push_back(ms);
                }
            });
    for (auto& worker : workers)
        worker.join();
    const auto at_end = footprint_of(pid);
    std::this_thread::sleep_for(30s);
    over = true;
    sampler.join();
    const auto after = footprint_of(pid);

    char load[128] = {};
    std::ifstream{"/proc/loadavg"}.getline(load, sizeof load);
    fmt::print("accelerator {}, {} running instances (512 MiB, 1 vCPU), {} clients for {} s, "
               "load average {}\n",
               accel, instances, clients, seconds, load);
    fmt::print("list    : {:5} calls, p50 {:8.1f} ms, p95 {:8.1f} ms\n", lists.size(),
               percentile(lists, 0.5), percentile(lists, 0.95));
    fmt::print("version : {:5} calls, p50 {:8.1f} ms, p95 {:8.1f} ms\n", versions.size(),
               percentile(versions, 0.5), percentile(versions, 0.95));
    fmt::print("failed  : {}{}\n", failures.load(),
               failures ? " (first: " + first_failure + ")" : std::string{});
    fmt::print("daemon before     : {}\n", shown(before));
    fmt::print("daemon peak       : {}\n", shown(peak));
    fmt::print("daemon at the end : {}\n", shown(at_end));
    fmt::print("daemon 30 s after : {}  ({:+.1f} % of before)\n", shown(after),
               100.0 * static_cast<double>(after.rss_kib - before.rss_kib) /
                   static_cast<double>(before.rss_kib));
    return 0;
}
catch (const std::exception& e)
{
    std::cerr << "client_load: " << e.what() << "\n";
    return 1;
}
