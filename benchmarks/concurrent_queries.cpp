// Measures queries that many clients make at once, as users see them: the wall time of 10 and 20
// concurrent `kestrovia info` calls beside one call, with 1 and 3 running instances, and
// `kestrovia list` with N running instances (default 10) beside a `version` round trip; each
// printed beside the one call it is compared with, and their ratio. The figures compared come
// from the same rounds, taken one after the other in an order that turns from round to round, so
// that no order and no change of the machine's load favours one of them. With one instance, one
// `info` is also compared with a fresh `ssh` login (the daemon's key, the instance's forwarded
// address) that runs the guest commands of an info once.
//
// Usage: concurrent_queries [runs of each figure, default 5] [instances for list, default 10]
// The daemon runs on a private store with its images from a local index over HTTPS.
#include "guest_benchmark.h"
#include "support/daemon_fixture.h"
#include "support/test_guest.h"

#include <kestrovia/rpc/runtime_info.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <regex>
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

// Milliseconds from the start of `clients` concurrent calls to the end of the last one.
double wall_ms(const DaemonFixture& daemon, const std::vector<std::string>& arguments, int clients)
{
    const auto start = Clock::now();
    std::vector<std::future<void>> calls;
    for (int client = 0; client < clients; ++client)
        calls.push_back(
            std::async(std::launch::async, [&daemon, &arguments] { run(daemon, arguments); }));
    for (auto& call : calls)
        call.get();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Named figures taken in rounds, each round in another order; their medians.
std::map<std::string, double>
alternated(int rounds, const std::vector<std::pair<std::string, std::function<double()>>>& figures)
{
    std::map<std::string, std::vector<double>> taken;
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < figures.size(); ++i)
        {
            const auto& [name, measure] =
                figures[(i + static_cast<std::size_t>(round)) % figures.size()];
            taken[name].push_back(measure());
        }
    std::map<std::string, double> medians;
    for (const auto& [name, values] : taken)
        medians[name] = median(values);
    return medians;
}

std::string load_average()
{
    std::ifstream in{"/proc/loadavg"};
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The forwarded SSH address of the one instance, from the compute service's endpoint records.
std::string instance_address(const DaemonFixture& daemon)
{
    namespace fs = std::filesystem;
    std::vector<fs::path> roots{daemon.folder()};
    if (const char* root = std::getenv("KESTROVIA_COMPUTE_ROOT"))
        roots.emplace_back(root);
    for (const auto& [name, value] : daemon.environment())
        if (name == "KESTROVIA_COMPUTE_ROOT")
            roots.emplace_back(value);
    const std::regex loopback{R"x("loopback"\s*:\s*"([0-9.]+)")x"};
    for (const auto& root : roots)
    {
        std::error_code error;
        for (fs::recursive_directory_iterator it{root, error}, end; !error && it != end;
             it.increment(error))
            if (it->path().filename() == "endpoints.json")
            {
                std::ifstream in{it->path()};
                const std::string text{std::istreambuf_iterator<char>{in}, {}};
                std::smatch match;
                if (std::regex_search(text, match, loopback))
                    return match[1];
            }
    }
    throw std::runtime_error{"the instance's forwarded address is not in the endpoint records"};
}

// Milliseconds of a fresh ssh login that runs the guest commands of one info: the runtime figures
// and the address list.
double ssh_ms(const DaemonFixture& daemon, const std::string& address)
{
    const auto key = daemon.storage() / "data" / "ssh-keys" / "id_rsa";
    const auto start = Clock::now();
    const auto result =
        run_command("ssh",
                    {"-q", "-F", "/dev/null", "-i", key.string(), "-o", "BatchMode=yes", "-o",
                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                     "LogLevel=ERROR", std::string{guest_default_user} + "@" + address,
                     kestrovia::runtime_info_command(false) +
                         "; ip -brief -family inet address show scope global"},
                    std::chrono::minutes{5});
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (result.exit_code != 0)
        throw std::runtime_error{"ssh into the instance failed: " + result.output};
    return ms;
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

    fmt::print("accelerator {}, 512 MiB, 1 vCPU per instance, median of {} round(s), load "
               "average {}\n",
               accel, runs, load_average());
    int launched = 0;
    for (const int running : {1, 3})
    {
        launch_up_to(daemon, launched, running);
        warm_up(daemon);
        std::vector<std::pair<std::string, std::function<double()>>> figures{
            {"one", [&] { return wall_ms(daemon, {"info"}, 1); }},
            {"10", [&] { return wall_ms(daemon, {"info"}, 10); }},
            {"20", [&] { return wall_ms(daemon, {"info"}, 20); }}};
        std::string address;
        if (running == 1)
        {
            address = instance_address(daemon);
            figures.emplace_back("version", [&] { return wall_ms(daemon, {"version"}, 1); });
            figures.emplace_back("ssh", [&] { return ssh_ms(daemon, address); });
        }
        auto ms = alternated(runs, figures);
        fmt::print("{} running: one info {:8.1f} ms\n", running, ms["one"]);
        for (const auto* clients : {"10", "20"})
            fmt::print("{} running: {:>2} concurrent info {:8.1f} ms, {:.2f}x one info\n", running,
                       clients, ms[clients], ms[clients] / ms["one"]);
        if (running == 1)
            fmt::print("1 running: version {:8.1f} ms, one info {:.1f}x version; a fresh ssh login "
                       "running info's guest commands {:8.1f} ms, one info {:.2f}x ssh\n",
                       ms["version"], ms["one"] / ms["version"], ms["ssh"], ms["one"] / ms["ssh"]);
        std::fflush(stdout);
    }

    launch_up_to(daemon, launched, listed);
    warm_up(daemon);
    auto ms = alternated(4 * runs, {{"version", [&] { return wall_ms(daemon, {"version"}, 1); }},
                                    {"list", [&] { return wall_ms(daemon, {"list"}, 1); }},
                                    {"bare", [&] {
                                         return wall_ms(daemon, {"list", "--no-ipv4"}, 1);
                                     }}});
    fmt::print("{} running: version {:8.1f} ms, list {:8.1f} ms ({:.2f}x version), "
               "list --no-ipv4 {:8.1f} ms\n",
               listed, ms["version"], ms["list"], ms["list"] / ms["version"], ms["bare"]);
    // Every client at once, while the guests are asked: the figures that users wait for.
    ms = alternated(runs, {{"one", [&] { return wall_ms(daemon, {"info"}, 1); }},
                           {"20", [&] { return wall_ms(daemon, {"info"}, 20); }}});
    fmt::print("{} running: one info {:8.1f} ms, 20 concurrent info {:8.1f} ms, {:.2f}x one info\n",
               listed, ms["one"], ms["20"], ms["20"] / ms["one"]);
    fmt::print("load average at the end {}\n", load_average());
    return 0;
}
catch (const std::exception& e)
{
    std::cerr << "concurrent_queries: " << e.what() << "\n";
    return 1;
}
