// Measures the launch of the test guest as a user sees it, from `kestrovia launch` until a fresh
// ssh login into the instance succeeds, beside the same guest booted by a bare
// qemu-system-x86_64 (same machine, accelerator, memory and vCPU count) until a fresh ssh login
// finds its first-boot marker, both timed from the moment the work starts: the bare side copies
// its disk (the daemon's format, served by qemu-nbd as the daemon serves it) and writes its seed
// (with the network-config that the daemon writes, and the daemon's own key) inside its time.
// Each round takes both sides, in an order that turns from round to round, each side's guest
// powered off before the other starts: `kestrovia stop` of the launched instance beside the bare
// guest's power button to the end of QEMU. Then, with a given number of instances, the latency
// of `kestrovia list` and `kestrovia info`.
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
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
// launch in progress) to the emulator's exec and on to the compute system's start (the guest
// released), from there to the first SSH session, and from it to the guest's boot found over.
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
    const auto exec = time_of("qemu-system-x86_64] [");
    const auto started = time_of("start() -> result");
    const auto session = time_of("Caching initial SSH session");
    // Absent when the first command found the boot still going and the marker's watch took over.
    const auto boot_over = time_of("The guest's boot is over");
    if (!requested || !exec || !started || !session)
        return "its steps are not in the log";
    return fmt::format("to the emulator's exec {:.2f} s and the guest's start {:.2f} s, then to "
                       "SSH {:.2f} s, to the boot found over {}, the rest {:.2f} s",
                       *exec - *requested, *started - *requested, *session - *started,
                       boot_over ? fmt::format("{:.2f} s", *boot_over - *session) : "(watched)",
                       total - (*session - *requested));
}

namespace fs = std::filesystem;

std::string load_average()
{
    std::ifstream in{"/proc/loadavg"};
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The daemon's key, which both sides log in with.
fs::path daemon_key(const DaemonFixture& daemon)
{
    const auto key = daemon.storage() / "data" / "ssh-keys" / "id_rsa";
    if (!fs::exists(key))
        throw std::runtime_error{"the daemon's key is not at " + key.string()};
    return key;
}

// The forwarded SSH address of an instance, from the compute service's endpoint records.
std::string instance_address(const DaemonFixture& daemon, const std::string& name)
{
    std::vector<fs::path> roots{daemon.folder()};
    for (const auto& [variable, value] : daemon.environment())
        if (variable == "KESTROVIA_COMPUTE_ROOT")
            roots.emplace_back(value);
    const std::regex endpoint{"\"name\":\"kestrovia-" + name + "\"[^}]*\"loopback\":\"([0-9.]+)\""};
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
                if (std::regex_search(text, match, endpoint))
                    return match[1];
            }
    }
    throw std::runtime_error{"the address of " + name + " is not in the endpoint records"};
}

std::vector<std::string> ssh_arguments(const std::string& address, int port, const fs::path& key,
                                       const std::string& command)
{
    return {"-q",
            "-F",
            "/dev/null",
            "-i",
            key.string(),
            "-p",
            std::to_string(port),
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=no",
            "-o",
            "UserKnownHostsFile=/dev/null",
            "-o",
            "LogLevel=ERROR",
            "-o",
            "ConnectTimeout=10",
            std::string{guest_default_user} + "@" + address,
            command};
}

// A full login that finds the first-boot marker; the guest's uptime then, or nothing.
std::optional<double> ssh_login(const std::string& address, int port, const fs::path& key)
{
    const auto login = run_command(
        "ssh",
        ssh_arguments(address, port, key,
                      "test -e /var/lib/bootquill/instance/boot-finished && cat /proc/uptime"),
        30s);
    if (login.exit_code != 0)
        return std::nullopt;
    return std::atof(login.output.c_str());
}

// The guest's own account of its boot, read after the timed login: the seconds of its uptime at
// which its SSH server started and its first boot was over, and at the login. With the host's
// seconds at the login, they split a side's time into the host's work and the firmware until the
// guest's kernel starts, the guest's boot, and the wait from the end of its boot to the login:
// the guest's boot is the same on both sides, the rest is where they differ.
std::string guest_steps(const std::string& address, int port, const fs::path& key, double boot,
                        double login_uptime)
{
    const auto log =
        run_command("ssh", ssh_arguments(address, port, key, "cat /var/log/bootquill.log"), 30s)
            .output;
    // "[12.34] starting sshd", "[15.67] boot finished at 15.66 s": the last boot's lines.
    const auto uptime_of = [&log](const std::string& text) -> std::optional<double>
    {
        const auto at = log.rfind("] " + text);
        if (at == std::string::npos)
            return std::nullopt;
        const auto open = log.rfind('[', at);
        return open == std::string::npos ? std::nullopt
                                         : std::optional{std::atof(log.c_str() + open + 1)};
    };
    // The kernel and its initramfs end where init's script starts; its last phase follows sshd.
    const auto init = uptime_of("rcS");
    const auto sshd = uptime_of("starting sshd");
    const auto last_phase = uptime_of("phase final");
    const auto finished = uptime_of("boot finished");
    if (!init || !sshd || !last_phase || !finished)
        return "the guest's log has no steps";
    return fmt::format("to the guest's kernel {:.2f} s, its init at {:.2f} s, sshd at {:.2f} s, "
                       "last phase at {:.2f} s and boot over at {:.2f} s of its uptime, then to "
                       "the login {:.2f} s",
                       boot - login_uptime, *init, *sshd, *last_phase, *finished,
                       login_uptime - *finished);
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

struct Side
{
    double boot;      // seconds from the start of the work to a full SSH login
    double power_off; // seconds of the stop: `kestrovia stop`, or the power button to QEMU's end
};

// A launch until a fresh ssh login into the instance succeeds, then its stop.
Side launch_side(const DaemonFixture& daemon, const std::string& name, const fs::path& key,
                 std::string& steps)
{
    const auto log_start = daemon.log().size();
    const auto start = Clock::now();
    const auto client = launch(daemon, name);
    const auto address = instance_address(daemon, name);
    std::optional<double> login_uptime;
    while (!(login_uptime = ssh_login(address, 22, key)))
        if (seconds_since(start) > 900)
            throw std::runtime_error{"no ssh login into " + name};
    const auto boot = seconds_since(start);
    steps = fmt::format("client {:.1f} s, {}; {}", client,
                        launch_steps(daemon.log().substr(log_start), client),
                        guest_steps(address, 22, key, boot, *login_uptime));

    const auto stopping = Clock::now();
    const auto result = daemon.run_client({"stop", name}, {}, 900s);
    if (result.exit_code != 0)
        throw std::runtime_error{fmt::format("stop failed: {}", result.error)};
    return {boot, seconds_since(stopping)};
}

// The same guest under a bare QEMU: its disk copied from `disk` and served by qemu-nbd, a seed
// as the daemon writes one (DHCP on the adapter's address) with the daemon's key, until a fresh
// ssh login finds the first-boot marker; then its power button.
Side bare_side(int round, const fs::path& disk, const fs::path& key, std::string& steps)
{
    const auto start = Clock::now();
    const TempDir dir;
    const auto public_line = run_command("ssh-keygen", {"-y", "-f", key.string()}).output;
    const auto mac = fmt::format("52:54:00:6b:76:{:02x}", round & 0xff);
    const auto seed = make_seed_iso(
        dir.path(),
        {.instance_id = fmt::format("bare-{}", round),
         .hostname = "bare",
         .authorized_keys = {public_line.substr(0, public_line.find_last_not_of("\n") + 1)},
         .mac_address = mac});
    DirectGuest guest{dir, seed, mac, ServedDisk{disk}};
    const auto emulator_start = seconds_since(start);
    guest.start();
    // The forwarded port takes connections before the guest listens, and an ssh connected then
    // waits for its whole time-out: the server's banner first, as the daemon's wait does.
    std::optional<double> login_uptime;
    while (!answers_with_banner(guest.address, guest.port, 1s) ||
           !(login_uptime = ssh_login(guest.address, guest.port, key)))
    {
        if (seconds_since(start) > 900)
            throw std::runtime_error{"no ssh login into the bare guest:\n" + guest.log()};
        std::this_thread::sleep_for(100ms);
    }
    const auto boot = seconds_since(start);
    steps = fmt::format("to the emulator's start {:.1f} s; {}", emulator_start,
                        guest_steps(guest.address, guest.port, key, boot, *login_uptime));
    const auto pressed = Clock::now();
    if (guest.qmp().execute("system_powerdown").find("\"return\"") == std::string::npos)
        throw std::runtime_error{"the bare guest's power button is not pressed"};
    if (!guest.wait_for_exit(300s))
        throw std::runtime_error{"the bare guest did not power off"};
    return {boot, seconds_since(pressed)};
}

// The disk the daemon boots a new instance of the image from: its format and its default size,
// made once here (untimed) from the test guest's image, as the daemon makes its image's.
fs::path bare_disk_template(const fs::path& dir)
{
    const auto disk = dir / "template.vhdx";
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"create", "-q", "-f", "vhdx", disk.string(), "5G"},
                                               {"convert", "-n", "-f", "qcow2", "-O", "vhdx",
                                                test_guest_image().qcow2.string(), disk.string()}})
        if (const auto made = run_command("qemu-img", args, 10min); made.exit_code != 0)
            throw std::runtime_error{"qemu-img: " + made.output};
    return disk;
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

    // The first launch fetches the image from the index; the others find it in the vault. It is
    // stopped at once, so that no idle guest runs beside either side of the rounds.
    const auto cold = launch(daemon, "bench-0");
    fmt::print("launch with the image download: {:.1f} s\n", cold);
    if (daemon.run_client({"stop", "bench-0"}, {}, 900s).exit_code != 0)
        throw std::runtime_error{"stop of bench-0 failed"};
    const auto key = daemon_key(daemon);
    const TempDir bare_dir;
    const auto disk = bare_disk_template(bare_dir.path());

    const auto load_before = load_average();
    std::vector<double> launches, bare, stops, bare_power_off;
    for (int round = 1; round <= rounds; ++round)
    {
        // The order turns from round to round.
        for (int side = 0; side < 2; ++side)
        {
            if ((side == 0) == (round % 2 == 1))
            {
                std::string steps;
                const auto figures =
                    launch_side(daemon, fmt::format("bench-{}", round), key, steps);
                launches.push_back(figures.boot);
                stops.push_back(figures.power_off);
                fmt::print("launch {} to an ssh login: {:.1f} s ({}); stop {:.1f} s\n", round,
                           figures.boot, steps, figures.power_off);
            }
            else
            {
                std::string steps;
                const auto figures = bare_side(round, disk, key, steps);
                bare.push_back(figures.boot);
                bare_power_off.push_back(figures.power_off);
                fmt::print("bare QEMU boot {} to an ssh login: {:.1f} s ({}); power button to "
                           "exit {:.1f} s\n",
                           round, figures.boot, steps, figures.power_off);
            }
            std::fflush(stdout);
        }
    }

    const auto launch_median = median(launches);
    const auto bare_median = median(bare);
    fmt::print("\nload average before the rounds {}, after {}\n", load_before, load_average());
    fmt::print("kestrovia launch to an ssh login (median): {:.1f} s\n", launch_median);
    fmt::print("bare qemu-system-x86_64 to an ssh login (median): {:.1f} s\n", bare_median);
    fmt::print("ratio launch / bare boot: {:.2f}\n", launch_median / bare_median);
    fmt::print("kestrovia stop (median): {:.1f} s\n", median(stops));
    fmt::print("bare guest power button to exit (median): {:.1f} s\n", median(bare_power_off));
    fmt::print("ratio stop / bare power-off: {:.2f}\n\n", median(stops) / median(bare_power_off));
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

    // The rounds' instances stay stopped; the first one runs again for the queries.
    if (daemon.run_client({"start", "bench-0"}, {}, 900s).exit_code != 0)
        throw std::runtime_error{"start of bench-0 failed"};
    fmt::print("with {} running instances:\n", 1 + std::max(0, instances - rounds - 1));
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

    return 0;
}
catch (const std::exception& e)
{
    std::cerr << "launch_latency: " << e.what() << "\n";
    return 1;
}
