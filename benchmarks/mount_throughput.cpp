// Measures a host folder mounted into the test guest through sftp_mountd beside the same sshfs in
// the same guest served by OpenSSH's own sftp-server on the host over the same kind of SSH
// channel: sequential write and read throughput of one file and the rate of creating small files,
// each timed inside the guest. The rounds measure both mounts one after the other, in an order
// that turns from round to round; the medians are printed with their ratios and the load average.
// Beside them: how busy the guest's processor was, how many network packets the guest took in
// or sent out per MiB and per file created, and the emulator's processor time for each, so that a
// difference in speed can be told from a difference in the work the guest does for it; the
// counts change far less with the machine's load than the times do.
//
// Usage: mount_throughput [size in MiB, default 256] [small files, default 1000] [rounds, default
// 3]
#include "process_cpu.h"
#include "support/direct_guest.h"
#include "support/file_text.h"
#include "support/sftp_mountd_process.h"
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <QProcess>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrovia::test;
using namespace std::chrono_literals;

namespace
{
constexpr auto sshfs_options =
    "-o slave -o transform_symlinks -o allow_other -o default_permissions -o Compression=no "
    "-o dir_cache=no";
constexpr auto host_sftp_server = "/usr/lib/openssh/sftp-server";

std::string quoted(const std::string& text)
{
    std::string result{"'"};
    for (const char c : text)
        result += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
    return result + "'";
}

struct Figures
{
    double write_mib_s{0};
    double read_mib_s{0};
    double files_per_s{0};
    // The guest's processor's busy share, and its network packets per MiB moved, while reading
    // (packets in) and while writing (packets out).
    double read_busy{0};
    double read_packets_per_mib{0};
    double write_busy{0};
    double write_packets_per_mib{0};
    // While writing, the packets that reach the guest per MiB: the transport's acknowledgements,
    // and the server's answers and window adjusts, in them or beside them.
    double write_packets_in_per_mib{0};
    // While creating, the busy share and the packets in and out per file; the emulator's
    // processor milliseconds per MiB written, per MiB read and per file created.
    double create_busy{0};
    double create_packets_per_file{0};
    double write_emulator_ms_per_mib{0};
    double read_emulator_ms_per_mib{0};
    double create_emulator_ms_per_file{0};
};

// What the guest's kernel counts while a command runs.
struct GuestCounters
{
    double busy_ticks{0};
    double all_ticks{0};
    double packets_in{0};
    double packets_out{0};
};

struct Timed
{
    double seconds{0};
    GuestCounters during;
    // The emulator's processor seconds over the whole command, its SSH session included.
    double emulator_seconds{0};
};

// The ticks of the guest's processors and the packets of its network interfaces (all but
// loopback), on one line. A counter can run into the interface's name after its colon.
constexpr auto counters_command =
    "echo $(head -1 /proc/stat | cut -d' ' -f2-) "
    "$(sed 's/:/ /' /proc/net/dev | "
    "awk 'NR > 2 && $1 != \"lo\" {i += $3; o += $11} END {print i + 0, o + 0}')";

GuestCounters parse_counters(const std::string& line)
{
    std::istringstream in{line};
    std::vector<double> values;
    for (double value; in >> value;)
        values.push_back(value);
    // user nice system idle iowait irq softirq steal guest guest_nice, then packets in and out.
    if (values.size() != 12)
        throw std::runtime_error{"unexpected counters from the guest: " + line};
    GuestCounters counters;
    for (std::size_t i = 0; i < 8; ++i)
        counters.all_ticks += values[i];
    counters.busy_ticks = counters.all_ticks - values[3] - values[4];
    counters.packets_in = values[10];
    counters.packets_out = values[11];
    return counters;
}

class Guest
{
public:
    Guest(const DirectGuest& guest, const fs::path& key) : guest{guest}, key{key} {}

    double emulator_seconds() const
    {
        return kestrovia::benchmark::process_cpu_seconds(guest.emulator_pid()).value_or(0);
    }

    std::string run(const std::string& command) const
    {
        const auto result = guest.ssh(key, command, 1800s);
        if (result.exit_code != 0)
            throw std::runtime_error{fmt::format("'{}' failed: {}", command, result.output)};
        return result.output;
    }

    // Seconds that the command takes inside the guest, and what the guest's kernel counted
    // meanwhile.
    Timed timed(const std::string& command) const
    {
        const auto emulator_before = emulator_seconds();
        const auto output = run(std::string{counters_command} + "; s=$(date +%s%N); " + command +
                                " >/dev/null 2>&1 || exit 1; e=$(date +%s%N); " + counters_command +
                                "; echo $((e - s))");
        std::istringstream lines{output};
        std::string before, after, nanoseconds;
        std::getline(lines, before);
        std::getline(lines, after);
        std::getline(lines, nanoseconds);
        const auto first = parse_counters(before);
        const auto last = parse_counters(after);
        return {std::stod(nanoseconds) / 1e9,
                {last.busy_ticks - first.busy_ticks, last.all_ticks - first.all_ticks,
                 last.packets_in - first.packets_in, last.packets_out - first.packets_out},
                emulator_seconds() - emulator_before};
    }

    bool mounted(const std::string& mount_point) const
    {
        return guest.ssh(key, "findmnt -n " + mount_point, 30s).exit_code == 0;
    }

    Figures measure(const std::string& mount_point, int mib, int files) const
    {
        run(fmt::format("rm -rf {0}/big {0}/small", mount_point));
        Figures figures;
        const auto big = mount_point + "/big";
        const auto busy = [](const GuestCounters& c)
        { return c.all_ticks > 0 ? c.busy_ticks / c.all_ticks : 0.0; };
        const auto write =
            timed(fmt::format("dd if=/dev/zero of={} bs=1M count={} conv=fsync", big, mib));
        figures.write_mib_s = mib / write.seconds;
        figures.write_busy = busy(write.during);
        figures.write_packets_per_mib = write.during.packets_out / mib;
        figures.write_packets_in_per_mib = write.during.packets_in / mib;
        figures.write_emulator_ms_per_mib = 1000 * write.emulator_seconds / mib;
        run("sync; echo 3 | sudo tee /proc/sys/vm/drop_caches");
        const auto read = timed(fmt::format("dd if={} of=/dev/null bs=1M", big));
        figures.read_mib_s = mib / read.seconds;
        figures.read_busy = busy(read.during);
        figures.read_packets_per_mib = read.during.packets_in / mib;
        figures.read_emulator_ms_per_mib = 1000 * read.emulator_seconds / mib;
        run("mkdir " + mount_point + "/small");
        const auto create = timed(
            fmt::format("for i in $(seq 1 {}); do echo x > {}/small/$i; done", files, mount_point));
        figures.files_per_s = files / create.seconds;
        figures.create_busy = busy(create.during);
        figures.create_packets_per_file =
            (create.during.packets_in + create.during.packets_out) / files;
        figures.create_emulator_ms_per_file = 1000 * create.emulator_seconds / files;
        return figures;
    }

private:
    const DirectGuest& guest;
    fs::path key;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

Figures medians(const std::vector<Figures>& rounds)
{
    const auto of = [&](double Figures::*field)
    {
        std::vector<double> values;
        for (const auto& figures : rounds)
            values.push_back(figures.*field);
        return median(values);
    };
    return {of(&Figures::write_mib_s),
            of(&Figures::read_mib_s),
            of(&Figures::files_per_s),
            of(&Figures::read_busy),
            of(&Figures::read_packets_per_mib),
            of(&Figures::write_busy),
            of(&Figures::write_packets_per_mib),
            of(&Figures::write_packets_in_per_mib),
            of(&Figures::create_busy),
            of(&Figures::create_packets_per_file),
            of(&Figures::write_emulator_ms_per_mib),
            of(&Figures::read_emulator_ms_per_mib),
            of(&Figures::create_emulator_ms_per_file)};
}

std::string load_average()
{
    std::FILE* in = std::fopen("/proc/loadavg", "r");
    char text[64] = {};
    if (in)
    {
        std::fgets(text, sizeof text, in);
        std::fclose(in);
    }
    std::string line{text};
    // The first three figures.
    std::size_t at = 0;
    for (int i = 0; i < 3 && at != std::string::npos; ++i)
        at = line.find(' ', at + 1);
    return line.substr(0, at);
}

void wait_until_mounted(const Guest& guest, const std::string& mount_point)
{
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (!guest.mounted(mount_point))
    {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error{"no mount at " + mount_point};
        std::this_thread::sleep_for(1s);
    }
}
} // namespace

int main(int argc, char* argv[])
try
{
    const int mib = argc > 1 ? std::atoi(argv[1]) : 256;
    const int files = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (mib <= 0 || files <= 0 || rounds <= 0)
    {
        std::fprintf(stderr, "usage: mount_throughput [size in MiB] [small files] [rounds]\n");
        return 2;
    }
    if (const auto why = missing_guest_boot_tools())
    {
        std::fprintf(stderr, "cannot boot the test guest: %s\n", why->c_str());
        return 1;
    }

    TempDir dir;
    const auto key = make_ssh_key(dir.path(), "bench@localhost");
    const auto seed = make_seed_iso(dir.path(), {.instance_id = "mount-bench",
                                                 .hostname = "mount-bench",
                                                 .authorized_keys = {key.public_line}});
    DirectGuest direct{dir, seed, "52:54:00:6b:76:21"};
    direct.start();
    direct.wait_for_boot_finished(key.private_key);
    const Guest guest{direct, key.private_key};

    const auto ours = dir / "ours";
    const auto theirs = dir / "openssh";
    fs::create_directories(ours);
    fs::create_directories(theirs);
    const std::string ours_mount = "/home/orlena/mnt/ours";
    const std::string theirs_mount = "/home/orlena/mnt/openssh";

    // This build's server, as the daemon starts it.
    const auto uid_map = std::to_string(::geteuid()) + ":-1,";
    const auto gid_map = std::to_string(::getegid()) + ":-1,";
    SftpMountdProcess mountd{{direct.address, std::to_string(direct.port), guest_default_user,
                              ours.string(), ours_mount, uid_map, gid_map, "0"},
                             read_text(key.private_key)};
    if (!mountd.wait_for_output("Connected", 300s))
        throw std::runtime_error{"sftp_mountd did not connect: " + mountd.standard_error()};
    wait_until_mounted(guest, ours_mount);
    // sftp_mountd raises the read-ahead of the mount it makes; the peer's mount keeps the
    // kernel's default, as a mount made by hand would.
    const auto read_ahead = [&guest](const std::string& mount_point)
    {
        auto kib = guest.run(fmt::format(
            "cat \"/sys/class/bdi/$(mountpoint -d -- {})/read_ahead_kb\"", quoted(mount_point)));
        kib.erase(kib.find_last_not_of('\n') + 1);
        return kib;
    };

    // OpenSSH's server on this side of an SSH exec channel, speaking with the same sshfs.
    std::string ssh_command = "ssh";
    for (const auto& argument : direct.ssh_arguments(key.private_key))
        ssh_command += " " + quoted(argument);
    // OpenSSH's server reports the host's owners as they are, where ours maps them to the guest's
    // user; sshfs gives every file that user, so that the guest's kernel lets the same user write.
    const auto remote =
        fmt::format("mkdir -p {} && exec sudo sshfs {} -o uid=$(id -u) -o gid=$(id -g) {} {}",
                    theirs_mount, sshfs_options, quoted(":" + theirs.string()), theirs_mount);
    const auto fifo = dir / "sftp.fifo";
    QProcess openssh;
    openssh.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    openssh.start(
        "bash", {"-c", QString::fromStdString(fmt::format("mkfifo {0} && {1} < {0} | {2} {3} > {0}",
                                                          quoted(fifo.string()), host_sftp_server,
                                                          ssh_command, quoted(remote)))});
    wait_until_mounted(guest, theirs_mount);

    const auto ours_read_ahead = read_ahead(ours_mount);
    const auto theirs_read_ahead = read_ahead(theirs_mount);

    const auto load_before = load_average();
    std::vector<Figures> mine, openssh_figures;
    for (int round = 0; round < rounds; ++round)
        for (int side = 0; side < 2; ++side)
        {
            if ((side == 0) == (round % 2 == 0))
                mine.push_back(guest.measure(ours_mount, mib, files));
            else
                openssh_figures.push_back(guest.measure(theirs_mount, mib, files));
        }
    const auto ours_median = medians(mine);
    const auto theirs_median = medians(openssh_figures);

    std::printf("Through the mount in the test guest (TCG): %d MiB sequential, %d small files, "
                "median of %d round(s); load average before %s, after %s\n",
                mib, files, rounds, load_before.c_str(), load_average().c_str());
    std::printf("The kernel's read-ahead on the mounts: sftp_mountd %s KiB, OpenSSH sftp-server %s "
                "KiB\n",
                ours_read_ahead.c_str(), theirs_read_ahead.c_str());
    std::printf("%-34s %12s %12s %14s\n", "server", "write MiB/s", "read MiB/s", "creates/s");
    std::printf("%-34s %12.2f %12.2f %14.1f\n", "sftp_mountd", ours_median.write_mib_s,
                ours_median.read_mib_s, ours_median.files_per_s);
    std::printf("%-34s %12.2f %12.2f %14.1f\n", "OpenSSH sftp-server", theirs_median.write_mib_s,
                theirs_median.read_mib_s, theirs_median.files_per_s);
    std::printf("%-34s %12.2f %12.2f %14.2f\n", "ours / OpenSSH (1.00 or more: as fast)",
                ours_median.write_mib_s / theirs_median.write_mib_s,
                ours_median.read_mib_s / theirs_median.read_mib_s,
                ours_median.files_per_s / theirs_median.files_per_s);
    std::printf("\nThe guest meanwhile (medians): its processor's busy share, and its network "
                "packets per MiB, in while reading, and out and in while writing:\n");
    std::printf("%-34s %12s %12s %12s %12s %12s\n", "server", "read busy", "packets in",
                "write busy", "packets out", "packets in");
    for (const auto& [name, figures] :
         {std::pair{"sftp_mountd", ours_median}, std::pair{"OpenSSH sftp-server", theirs_median}})
        std::printf("%-34s %11.0f%% %12.0f %11.0f%% %12.0f %12.0f\n", name, 100 * figures.read_busy,
                    figures.read_packets_per_mib, 100 * figures.write_busy,
                    figures.write_packets_per_mib, figures.write_packets_in_per_mib);
    std::printf("\nWhile creating, the guest's busy share and its packets in and out per file; the "
                "emulator's processor time per MiB written, per MiB read and per file created "
                "(milliseconds):\n");
    std::printf("%-34s %12s %12s %12s %12s %12s\n", "server", "create busy", "packets", "write ms",
                "read ms", "create ms");
    for (const auto& [name, figures] :
         {std::pair{"sftp_mountd", ours_median}, std::pair{"OpenSSH sftp-server", theirs_median}})
        std::printf("%-34s %11.0f%% %12.1f %12.1f %12.1f %12.2f\n", name, 100 * figures.create_busy,
                    figures.create_packets_per_file, figures.write_emulator_ms_per_mib,
                    figures.read_emulator_ms_per_mib, figures.create_emulator_ms_per_file);

    guest.run("sudo umount " + theirs_mount);
    openssh.waitForFinished(30000);
    mountd.terminate();
    mountd.wait_for_exit(60s);
    direct.qmp().execute("quit");
    direct.wait_for_exit(30s);
    return 0;
}
catch (const std::exception& e)
{
    std::fprintf(stderr, "mount_throughput: %s\n", e.what());
    return 1;
}
