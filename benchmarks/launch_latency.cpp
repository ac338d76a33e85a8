// Measures the launch of the test guest as a user sees it, from `kestrovia launch` to its exit
// with the instance ready, beside the same guest booted by a bare qemu-system-x86_64 (same
// machine, accelerator, memory and vCPU count) until an SSH login finds its first-boot marker;
// printed as a ratio. Then, with a given number of instances, the latency of `kestrovia list`
// and `kestrovia info`; last, `kestrovia stop` of running instances beside the bare guest's own
// power-off from the power button to the end of QEMU.
//
// Usage: launch_latency [rounds, default 3] [instances for list/info, default 10]
// The daemon runs on a private store with its images from a local index over HTTPS; the first
// launch downloads the image and is reported apart.
#include "guest_benchmark.h"
#include "support/daemon_fixture.h"
#include "support/direct_guest.h"
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

using namespace kestrovia::test;
using kestrovia::benchmark::median;
using namespace std::chrono_literals;

namespace
{
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> figures, double share)
{
    std::sort(figures.begin(), figures.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(figures.size() - 1));
    return figures[at];
}

// The daemon's steps of one launch, from its log lines: from its first step (the note of the
// launch in progress) to the compute system's start, and from there to the first SSH session.
std::string launch_steps(const std::string& log, double total)
{
    const auto time_of = [&](const std::string& text) -> std::optional<double>
    {
        const auto at = log.find(text);
        if (at == std::string::npos)
            return std::nullopt;
        const auto line = log.rfind('\n', at);
        const auto* stamp = log.c_str() + (line == std::string::npos ? 0 : line + 1);
        // "[2026-12-31T19:56:54.935] ...": hours, minutes and seconds.
        int hours = 0;
        int minutes = 0;
        double seconds = 0;
        if (std::sscanf(stamp, "[%*d-%*d-%*dT%d:%d:%lf]", &hours, &minutes, &seconds) != 3)
            return std::nullopt;
        return hours * 3600.0 + minutes * 60.0 + seconds;
    };
    const auto requested = time_of("pending-instances/");
    const auto started = time_of("start() -> result");
    const auto session = time_of("Caching initial SSH session");
    if (!requested || !started || !session)
        return "its steps are not in the log";
    return fmt::format("to the guest's start {:.1f} s, then to SSH {:.1f} s, the rest {:.1f} s",
                       *started - *requested, *session - *started, total - (*session - *requested));
}

// The launch of one instance with the bare boot's resources; its seconds to the client's exit.
double launch(const DaemonFixture& daemon, const std::string& name)
{
    const auto start = Clock::now();
    const auto result = daemon.run_client({"launch", "default", "--name", name, "--memory", "512M",
                                           "--cpus", "1", "--timeout", "900"},
                                          {}, 1200s);
    const auto elapsed = seconds_since(start);
    if (result.exit_code != 0)
        throw std::runtime_error{fmt::format("launch {} failed ({}): {}\n{}", name,
                                             result.exit_code, result.error, daemon.log())};
    return elapsed;
}

struct BareBoot
{
    double boot;      // seconds from QEMU's start to an SSH login that finds the first-boot marker
    double power_off; // seconds from the power button to QEMU's end
};

BareBoot bare_boot(int round)
{
    const TempDir dir;
    const auto key = make_ssh_key(dir.path());
    const auto seed = make_seed_iso(dir.path(), {.instance_id = fmt::format("bare-{}", round),
                                                 .hostname = "bare",
                                                 .authorized_keys = {key.public_line}});
    // The daemon's default disk, so that both guests grow their root alike.
    DirectGuest guest{dir, seed, fmt::format("52:54:00:6b:76:{:02x}", round & 0xff), "5G"};
    guest.start();
    const auto boot = guest.wait_for_boot_finished(key.private_key);
    const auto pressed = Clock::now();
    if (guest.qmp().execute("system_powerdown").find("\"return\"") == std::string::npos)
        throw std::runtime_error{"the bare guest's power button is not pressed"};
    if (!guest.wait_for_exit(300s))
        throw std::runtime_error{"the bare guest did not power off"};
    return {boot, seconds_since(pressed)};
}

struct Latency
{
    double median_ms;
    double p90_ms;
};

Latency latency(const DaemonFixture& daemon, const std::vector<std::string>& arguments, int runs)
{
    std::vector<double> figures;
    for (int run = 0; run < runs; ++run)
    {
        const auto start = Clock::now();
        const auto result = daemon.run_client(arguments, {}, 1800s);
        figures.push_back(seconds_since(start) * 1000);
        if (result.exit_code != 0)
            throw std::runtime_error{fmt::format("{} failed: {}", arguments.front(), result.error)};
    }
    return {median(figures), percentile(figures, 0.9)};
}
} // namespace

int main(int argc, char* argv[])
try
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const int instances = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    if (const auto why = missing_guest_boot_tools())
    {
        std::cerr << "cannot boot the test guest here: " << *why << "\n";
        return 2;
    }
    const auto accel =
        std::getenv("KESTROVIA_QEMU_ACCEL") ? std::getenv("KESTROVIA_QEMU_ACCEL") : "tcg";
    setenv("KESTROVIA_QEMU_ACCEL", accel, 1);

    // Debug lines time the steps of each launch.
    const kestrovia::benchmark::GuestBenchmarkDaemon running{"debug"};
    const auto& daemon = running.fixture();

    fmt::print("accelerator {}, {} round(s), 512 MiB, 1 vCPU\n", accel, rounds);

    // The first launch fetches the image from the index; the others find it in the vault.
    const auto cold = launch(daemon, "bench-0");
    fmt::print("launch with the image download: {:.1f} s\n", cold);
    // The rounds alternate, so that both sides of a round see the machine as loaded alike.
    std::vector<double> launches;
    std::vector<double> bare;
    std::vector<double> bare_power_off;
    for (int round = 1; round <= rounds; ++round)
    {
        const auto name = fmt::format("bench-{}", round);
        const auto log_start = daemon.log().size();
        launches.push_back(launch(daemon, name));
        fmt::print("launch {}: {:.1f} s ({})\n", round, launches.back(),
                   launch_steps(daemon.log().substr(log_start), launches.back()));
        std::fflush(stdout);

        const auto figures = bare_boot(round);
        bare.push_back(figures.boot);
        bare_power_off.push_back(figures.power_off);
        fmt::print("bare QEMU boot to SSH {}: {:.1f} s, power button to exit {:.1f} s\n", round,
                   figures.boot, figures.power_off);
        std::fflush(stdout);
    }

    const auto launch_median = median(launches);
    const auto bare_median = median(bare);
    fmt::print("\nkestrovia launch to ready (median): {:.1f} s\n", launch_median);
    fmt::print("bare qemu-system-x86_64 to SSH (median): {:.1f} s\n", bare_median);
    fmt::print("ratio launch / bare boot: {:.2f}\n\n", launch_median / bare_median);
    std::fflush(stdout);

    // Up to the number of instances, three launches at a time: enough to fill the list without
    // starving the machine.
    for (int next = rounds + 1; next < instances;)
    {
        std::vector<std::future<double>> batch;
        for (int i = 0; i < 3 && next < instances; ++i, ++next)
            batch.push_back(std::async(std::launch::async, [&daemon, next]
                                       { return launch(daemon, fmt::format("bench-{}", next)); }));
        for (auto& launched : batch)
            launched.get();
    }

    fmt::print("with {} running instances:\n", std::max(instances, rounds + 1));
    std::fflush(stdout);
    const std::vector<std::pair<std::string, std::vector<std::string>>> commands{
        {"list", {"list"}},
        {"list --no-ipv4", {"list", "--no-ipv4"}},
        {"info (one)", {"info", "bench-0"}},
        {"info --no-runtime-information", {"info", "--no-runtime-information"}},
        {"info (all)", {"info"}}};
    for (const auto& [label, arguments] : commands)
    {
        // `info` over every guest asks each in turn for its figures: minutes under TCG.
        const int runs = label == "info (all)" ? 3 : 20;
        const auto figures = latency(daemon, arguments, runs);
        fmt::print("  {:<30} median {:9.1f} ms, p90 {:9.1f} ms ({} runs)\n", label,
                   figures.median_ms, figures.p90_ms, runs);
        std::fflush(stdout);
    }

    // A stop of responsive guests beside the bare guest's own power-off.
    std::vector<double> stops;
    for (int round = 1; round <= rounds; ++round)
    {
        const auto started = Clock::now();
        const auto result = daemon.run_client({"stop", fmt::format("bench-{}", round)}, {}, 900s);
        if (result.exit_code != 0)
            throw std::runtime_error{fmt::format("stop failed: {}", result.error)};
        stops.push_back(seconds_since(started));
        fmt::print("stop {}: {:.1f} s\n", round, stops.back());
    }
    fmt::print("\nkestrovia stop (median): {:.1f} s\n", median(stops));
    fmt::print("bare guest power button to exit (median): {:.1f} s\n", median(bare_power_off));
    fmt::print("ratio stop / bare power-off: {:.2f}\n", median(stops) / median(bare_power_off));
    return 0;
}
catch (const std::exception& e)
{
    std::cerr << "launch_latency: " << e.what() << "\n";
    return 1;
}
