// Many clients on one daemon for minutes, as a busy host would have them: 30 `kestrovia`
// processes calling `list` over and over (every fourth call a `version`) against 3 running
// instances. Prints `list`'s p50 and p95 beside `version`'s, the calls that failed, and the
// daemon's resident memory, threads and descriptors before the load, at its peak, at its end and
// 30 s after it. The memory is split as /proc gives it (anonymous: heap, thread stacks, the rest;
// file-backed pages, mostly libraries, which come and go with use and are not held; shared), and
// the allocator's bytes in use and free are asked through gdb when it is there.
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
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestrovia::test;
using namespace std::chrono_literals;

namespace
{
using Clock = std::chrono::steady_clock;

struct Footprint
{
    long rss_kib{0};
    // RssAnon splits into the heap's mappings, thread stacks and other anonymous mappings.
    long anon_kib{0}, file_kib{0}, shmem_kib{0};
    long heap_kib{0}, stacks_kib{0}, other_anon_kib{0};
    int threads{0};
    int descriptors{0};
};

long field_kib(const std::string& line, std::string_view name)
{
    return line.starts_with(name) ? std::atol(line.c_str() + name.size()) : 0;
}

// One line of /proc/PID/smaps that opens a mapping: "start-end perms offset dev inode [path]".
struct Mapping
{
    unsigned long start{0}, end{0};
    std::string perms, path;
    long rss_kib{0};
    bool anonymous() const { return path.empty() || path == "[heap]" || path == "[stack]"; }
};

std::vector<Mapping> mappings_of(pid_t pid)
{
    std::vector<Mapping> found;
    std::ifstream smaps{"/proc/" + std::to_string(pid) + "/smaps"};
    for (std::string line; std::getline(smaps, line);)
    {
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash)
        {
            Mapping mapping;
            mapping.start = std::stoul(line.substr(0, dash), nullptr, 16);
            mapping.end = std::stoul(line.substr(dash + 1, space - dash - 1), nullptr, 16);
            mapping.perms = line.substr(space + 1, 4);
            std::istringstream rest{line.substr(space + 1)};
            std::string perms, offset, device, inode;
            rest >> perms >> offset >> device >> inode;
            std::getline(rest >> std::ws, mapping.path);
            found.push_back(mapping);
        }
        else if (!found.empty() && line.starts_with("Rss:"))
            found.back().rss_kib = field_kib(line, "Rss:");
    }
    return found;
}

Footprint footprint_of(pid_t pid)
{
    Footprint found;
    std::ifstream status{"/proc/" + std::to_string(pid) + "/status"};
    for (std::string line; std::getline(status, line);)
    {
        found.rss_kib += field_kib(line, "VmRSS:");
        found.anon_kib += field_kib(line, "RssAnon:");
        found.file_kib += field_kib(line, "RssFile:");
        found.shmem_kib += field_kib(line, "RssShmem:");
        if (line.starts_with("Threads:"))
            found.threads = std::atoi(line.c_str() + 8);
    }
    // The C library's secondary heaps start on a 64 MiB boundary with their reserve behind them;
    // a thread stack has its guard page just below it.
    constexpr unsigned long heap_alignment = 64ul << 20;
    const auto mappings = mappings_of(pid);
    for (std::size_t i = 0; i < mappings.size(); ++i)
    {
        const auto& mapping = mappings[i];
        if (!mapping.anonymous() || mapping.perms.starts_with("---"))
            continue;
        const bool guarded_below = i > 0 && mappings[i - 1].end == mapping.start &&
                                   mappings[i - 1].perms.starts_with("---") &&
                                   mappings[i - 1].path.empty();
        if (mapping.path == "[heap]" ||
            (mapping.path.empty() && mapping.start % heap_alignment == 0))
            found.heap_kib += mapping.rss_kib;
        else if (mapping.path == "[stack]" || guarded_below)
            found.stacks_kib += mapping.rss_kib;
        else
            found.other_anon_kib += mapping.rss_kib;
    }
    std::error_code error;
    for (auto entry =
             std::filesystem::directory_iterator{"/proc/" + std::to_string(pid) + "/fd", error};
         !error && entry != std::filesystem::directory_iterator{}; entry.increment(error))
        ++found.descriptors;
    return found;
}

// What the C library's allocator holds, asked of the daemon through the debugger (the daemon
// stops for a moment): the bytes its arenas took from the system, the free bytes among them, and
// the bytes of chunks mapped one by one. Empty without gdb.
struct Heap
{
    long system{0}, free{0}, mapped{0};
    int arenas{0};
};

std::optional<Heap> heap_of(pid_t pid)
{
    const auto report = std::filesystem::temp_directory_path() /
                        fmt::format("client_load-heap-{}-{}.xml", ::getpid(), pid);
    const auto command =
        fmt::format("gdb -p {} -batch -nx -ex 'call (void*)fopen(\"{}\", \"w\")' "
                    "-ex 'call (int)malloc_info(0, $1)' -ex 'call (int)fclose($1)' >/dev/null 2>&1",
                    pid, report.string());
    if (std::system(command.c_str()) != 0)
        return std::nullopt;
    std::ifstream xml{report};
    const std::string text{std::istreambuf_iterator<char>{xml}, {}};
    // CLIENT_LOAD_KEEP=<folder> keeps the last report and the daemon's mappings beside it.
    if (const char* keep = std::getenv("CLIENT_LOAD_KEEP"))
    {
        std::filesystem::copy_file(report, std::filesystem::path{keep} / report.filename(),
                                   std::filesystem::copy_options::overwrite_existing);
        std::ofstream{std::filesystem::path{keep} / fmt::format("client_load-smaps-{}", pid)}
            << std::ifstream{fmt::format("/proc/{}/smaps", pid)}.rdbuf();
    }
    std::filesystem::remove(report);
    // The process-wide totals come after the last arena's "</heap>".
    const auto totals = text.rfind("</heap>");
    if (totals == std::string::npos)
        return std::nullopt;
    const auto figure = [&](std::string_view tag)
    {
        const auto at = text.find(tag, totals);
        if (at == std::string::npos)
            return 0l;
        const auto size = text.find("size=\"", at);
        return size == std::string::npos ? 0l : std::atol(text.c_str() + size + 6);
    };
    Heap heap;
    for (auto at = text.find("<heap nr="); at < totals; at = text.find("<heap nr=", at + 1))
        ++heap.arenas;
    heap.free = figure("<total type=\"fast\"") + figure("<total type=\"rest\"");
    heap.mapped = figure("<total type=\"mmap\"");
    heap.system = figure("<system type=\"current\"");
    return heap;
}

std::string shown(const std::optional<Heap>& heap)
{
    if (!heap)
        return "not asked (no gdb)";
    // The free bytes count whether their pages are resident or were given back.
    return fmt::format("in use {:5.1f} MiB, free {:5.1f} MiB (of {} arenas of {:5.1f} MiB), "
                       "chunks mapped apart {:5.1f} MiB",
                       static_cast<double>(heap->system - heap->free) / (1 << 20),
                       static_cast<double>(heap->free) / (1 << 20), heap->arenas,
                       static_cast<double>(heap->system) / (1 << 20),
                       static_cast<double>(heap->mapped) / (1 << 20));
}

double mib(long kib)
{
    return static_cast<double>(kib) / 1024;
}

std::string shown(const Footprint& footprint)
{
    return fmt::format("{:6.1f} MiB (anon {:5.1f}: heap {:5.1f}, stacks {:4.1f}, other {:4.1f}; "
                       "file {:5.1f}; shmem {:4.1f}), {:3} threads, {:3} descriptors",
                       mib(footprint.rss_kib), mib(footprint.anon_kib), mib(footprint.heap_kib),
                       mib(footprint.stacks_kib), mib(footprint.other_anon_kib),
                       mib(footprint.file_kib), mib(footprint.shmem_kib), footprint.threads,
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
    // Measured idle: the daemon gives back what a burst freed once 5 s passed without a call.
    std::this_thread::sleep_for(15s);
    const auto pid = daemon.process_id();
    const auto before = footprint_of(pid);
    const auto heap_before = heap_of(pid);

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
                                    const auto threads = std::max(peak.threads, now.threads);
                                    const auto descriptors =
                                        std::max(peak.descriptors, now.descriptors);
                                    if (now.rss_kib > peak.rss_kib)
                                        peak = now;
                                    peak.threads = threads;
                                    peak.descriptors = descriptors;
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
    const auto heap_at_end = heap_of(pid);
    std::this_thread::sleep_for(30s);
    over = true;
    sampler.join();
    const auto after = footprint_of(pid);
    const auto heap_after = heap_of(pid);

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
    fmt::print("allocator before     : {}\n", shown(heap_before));
    fmt::print("allocator at the end : {}\n", shown(heap_at_end));
    fmt::print("allocator 30 s after : {}\n", shown(heap_after));
    return 0;
}
catch (const std::exception& e)
{
    std::cerr << "client_load: " << e.what() << "\n";
    return 1;
}
