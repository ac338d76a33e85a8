// Measures `kestrovia transfer` beside OpenSSH's scp and sftp: each copies one file to and from
// the same SSH server with the same key and cipher, as a program started for the copy. The
// kestrovia program asks a daemon for the server's details first; here a daemon that answers
// only ssh_info stands in, so the figures are the client's own. The server is the test guest
// booted under QEMU (KESTROVIA_QEMU_ACCEL, TCG by default), reached through its forwarded SSH
// port as its default user, or with --local an OpenSSH server on this machine.
//
// Each program copies one file of the given size and a tree of many small files, up and down,
// into fresh targets and over a copy made before (untimed) by scp or on the host, the server's
// disk synced before each upload and, into the guest, its page cache emptied before each copy;
// every copy is checked against the source. The rounds run the programs interleaved, those of a
// group taking turns at going first, and the medians are printed with the ratio of each peer's
// time to ours and the load average before and after. Into the guest, the emulator's CPU seconds
// of each copy are shown too: under TCG they are the guest's own work (its SSH and SFTP servers,
// its kernel and file system), which the machine's load moves far less than the copies' seconds;
// and so are the guest's own counts over each copy, which the load hardly moves at all: the
// packets its network took in and sent, its processor time by kind, its switches between tasks
// and interrupts, its page cache's reclaim and disk traffic, and the processor time of the SFTP
// server program that served the copy. Each run has a limit of ten times its peer's time (the
// first copy's before the peer has run), at least two minutes: a run past it is killed and its
// case reported as failed. Each command the benchmark runs on the server has a limit of its own,
// and its SSH connection gives up after a minute without an answer; when the server then no
// longer answers the benchmark stops. A failed case makes the exit status 1. Told to stop
// (SIGINT, SIGTERM, SIGHUP), or failing, the benchmark kills the guest and the program it ran and
// removes its files before it ends; the guest also dies with the benchmark's process.
//
// Usage: transfer_throughput [size in MiB, default 256] [--local] [--files N, default 2000]
//                            [--rounds N, default 3] [--earlier <kestrovia program>] [--uploads]
//                            [--only <case>]...
// --earlier measures another build of the kestrovia program beside this one (for example one of
// the main branch), with the same files and server; --uploads measures only the copies into the
// server; --only measures only the named cases ("file up", "file up over", "file down", "file
// down over", "tree up", "tree up over", "tree down", "tree down over"), and may be repeated.
#include "benchmark_files.h"
#include "mocks/fake_rpc_service.h"
#include "ssh_peer.h"
#include "stop_on_signal.h"
#include "support/client_environment.h"
#include "support/direct_guest.h"
#include "support/file_text.h"
#include "support/rpc_test_server.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <QProcess>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace kestrovia::test;
using kestrovia::benchmark::make_file;
using namespace kestrovia::benchmark;

namespace
{
using Seconds = std::chrono::duration<double>;

// What became of one program run.
enum class Outcome
{
    succeeded,
    failed,
    timed_out, // killed at its limit, with everything it started
};

// Runs a program and waits up to `limit` for it. The program leads a process group of its own, so
// that a run past its limit takes the ssh that scp or sftp started down with it: a server whose
// network died must fail the case, never hang the benchmark.
Outcome run(const QString& program, const QStringList& arguments, Seconds limit,
            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    if (StopOnSignal::requested())
        return Outcome::failed;
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return Outcome::failed;
    const auto group = static_cast<pid_t>(process.processId());
    // A signal to stop the benchmark takes the program's group down at once.
    WatchedProcess watched;
    watched.watch(-group);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (!process.waitForFinished(
            static_cast<int>(std::min<long long>(milliseconds, std::numeric_limits<int>::max()))))
    {
        // Still running, so the group is still the program's own.
        ::kill(-group, SIGKILL);
        process.waitForFinished(5000);
        return Outcome::timed_out;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0
               ? Outcome::succeeded
               : Outcome::failed;
}

QString remote_spec(const Server& server, const fs::path& path)
{
    return QString::fromStdString(login(server) + ":" + path.string());
}

// Set when a command on the server found it silent: its SSH connection could not be made or
// gave up waiting (ssh's status 255), or the command passed its limit.
bool server_silent = false;

// One command line on the server; its output, or nothing when it failed. The commands here take
// seconds (a tree's digests under TCG, a sync of what a copy wrote): two minutes is far beyond.
std::optional<std::string> on_server(const Server& server, const std::string& command,
                                     std::chrono::milliseconds limit = std::chrono::minutes{2})
{
    if (StopOnSignal::requested())
        return std::nullopt;
    auto arguments = openssh_options(server, "-p");
    arguments.push_back(login(server));
    arguments.push_back(command);
    auto result = run_command("/usr/bin/ssh", arguments, limit);
    if (result.exit_code != 0)
    {
        if (result.exit_code == -1 || result.exit_code == 255)
            server_silent = true;
        fmt::print(stderr, "ssh {}: {}\n", command,
                   result.exit_code == -1
                       ? fmt::format("no answer within {} s", limit.count() / 1000)
                       : result.output);
        return std::nullopt;
    }
    return result.output;
}

// Writes the guest's dirty pages out and then empties its page cache (its default user may use
// sudo without a password). The kernel's caches of names and inodes stay, as they do for files
// that have stood a while: only the files' pages go.
constexpr auto drop_guest_caches = "sync && sudo -n sh -c 'echo 1 > /proc/sys/vm/drop_caches'";

// The SHA-256 of a file as sha256sum prints it, without the name.
std::string digest(std::optional<std::string> sum_line)
{
    return sum_line ? sum_line->substr(0, sum_line->find(' ')) : std::string{};
}

Outcome sftp_batch(const Server& server, const fs::path& dir, const std::string& command,
                   Seconds limit)
{
    const auto batch = dir / "batch";
    std::ofstream{batch, std::ios::trunc} << command << "\n";
    auto arguments = openssh_options(server, "-P");
    arguments.insert(arguments.end(), {"-b", batch.string(), login(server)});
    return run("/usr/bin/sftp", qt(arguments), limit);
}

void print_usage()
{
    fmt::print(stderr, "usage: transfer_throughput [size in MiB, default 256] [--local] "
                       "[--files N, default 2000] [--rounds N, default 3] "
                       "[--earlier <an earlier kestrovia program>] [--uploads] [--only <case>]...\n"
                       "  --only measures only the case named (repeatable): \"file up\", "
                       "\"file up over\", \"file down\", \"file down over\", \"tree up\", "
                       "\"tree up over\", \"tree down\", \"tree down over\"\n");
}

// A source tree as users copy them: `count` files of 1 to 16 KiB spread over nested folders.
void make_small_files(const fs::path& root, std::size_t count)
{
    std::mt19937 random{11};
    std::string content;
    for (std::size_t i = 0; i < count; ++i)
    {
        const auto folder = root / fmt::format("d{}", i % 20) / fmt::format("e{}", i % 7);
        fs::create_directories(folder);
        content.resize(1024 + random() % (15 * 1024));
        for (auto& c : content)
            c = static_cast<char>('a' + random() % 26);
        write_text(folder / fmt::format("f{}.txt", i), content);
    }
}

// One line that changes with any name, size or byte of the tree's files.
std::string tree_summary(const fs::path& root)
{
    return run_command("/bin/sh", {"-c",
                                   "cd \"$0\" && find . -type f -print0 | sort -z | xargs -0 "
                                   "sha256sum | sha256sum",
                                   root.string()})
        .output;
}

// What the guest's kernel counts over a copy: the packets its network interfaces took in and
// sent, its processor time by kind, the part of its system time that its kernel threads spent
// (writing dirty pages back, reclaiming memory, committing the journal) and the page cache's
// side: the pages its reclaim scanned and took back, and what it read from and wrote to disk.
// These say where the guest's work per MiB goes (its network stack, its SSH server's
// cryptography, its file system) and depend little on the machine's load.
struct GuestCounters
{
    double packets_in = 0;
    double packets_out = 0;
    double user = 0;           // seconds, nice included
    double system = 0;         // seconds
    double irq = 0;            // seconds, hard and soft interrupts
    double idle = 0;           // seconds, waiting for input and output included
    double kernel_threads = 0; // seconds of processor time of the kernel's own threads
    double scanned = 0;        // pages the reclaim looked at, by kswapd or by the writer itself
    double reclaimed = 0;      // pages it took back
    double read_mib = 0;       // from the disk
    double written_mib = 0;    // to the disk
    double cached_mib = 0;     // the page cache at the start: kept, not subtracted
    double switches = 0;       // the processor's switches between tasks
    double interrupts = 0;     // all kinds
    // The processor seconds of the SFTP server programs of the copy's sessions, recorded as each
    // ends: a reading holds those of the sessions since the reading before. Kept, not subtracted.
    double sftp_user = 0;
    double sftp_system = 0;

    GuestCounters operator-(const GuestCounters& earlier) const
    {
        return {packets_in - earlier.packets_in,
                packets_out - earlier.packets_out,
                user - earlier.user,
                system - earlier.system,
                irq - earlier.irq,
                idle - earlier.idle,
                kernel_threads - earlier.kernel_threads,
                scanned - earlier.scanned,
                reclaimed - earlier.reclaimed,
                read_mib - earlier.read_mib,
                written_mib - earlier.written_mib,
                earlier.cached_mib,
                switches - earlier.switches,
                interrupts - earlier.interrupts,
                sftp_user,
                sftp_system};
    }
};

// Where the SFTP server's processor time of each session is recorded as it ends: the SSH server
// runs the subsystem through the user's shell, which then writes its own task line, whose
// children's times are those of the one child it waited for, the SFTP server.
constexpr auto session_times_file = "/tmp/kestrovia-bench-sftp-times";

// Makes the guest's SSH server record the times of every SFTP session from now on, for the peers
// and the kestrovia program alike; the server rereads its configuration on a hang-up.
std::string record_session_times_command()
{
    return fmt::format(
        "sudo -n sed -i 's|^Subsystem[[:space:]]*sftp.*|Subsystem sftp /usr/lib/openssh/sftp-server"
        "; cat /proc/$$/stat >> {}|' /etc/ssh/sshd_config && "
        "sudo -n sh -c 'kill -HUP $(cat /run/sshd.pid)' && sleep 1",
        session_times_file);
}

// The command that shows the counters, each source after a line of its own name, and what it
// shows parsed (the loopback interface left out). The session times recorded so far are taken
// and removed.
const std::string guest_counters_command = fmt::format(
    "echo @net; cat /proc/net/dev; echo @cpu; grep -E '^(cpu |ctxt|intr)' /proc/stat; "
    "echo @vm; grep -E '^(pgscan|pgsteal|pgpg)' /proc/vmstat; "
    "echo @mem; grep '^Cached:' /proc/meminfo; "
    "echo @tasks; cat /proc/[0-9]*/stat 2>/dev/null; echo @sessions; cat {0} 2>/dev/null; "
    "rm -f {0}; true",
    session_times_file);

// The fields of a task's line in /proc/<pid>/stat after its name, which may hold spaces and
// parentheses: the state is the first.
std::vector<std::string> task_fields(const std::string& line)
{
    const auto end = line.rfind(')');
    if (end == std::string::npos || end + 2 > line.size())
        return {};
    std::istringstream fields{line.substr(end + 2)};
    return {std::istream_iterator<std::string>{fields}, std::istream_iterator<std::string>{}};
}

std::optional<GuestCounters> parse_guest_counters(const std::string& text)
{
    const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    GuestCounters counters;
    bool cpu_seen = false;
    std::string section;
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);)
    {
        if (line.rfind('@', 0) == 0)
        {
            section = line.substr(1);
            continue;
        }
        std::istringstream words{line};
        std::string name;
        words >> name;
        if (section == "net")
        {
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::istringstream interface_name{line.substr(0, colon)};
            std::string interface;
            interface_name >> interface;
            std::istringstream fields{line.substr(colon + 1)};
            std::vector<double> values{std::istream_iterator<double>{fields},
                                       std::istream_iterator<double>{}};
            if (interface != "lo" && values.size() >= 10)
            {
                counters.packets_in += values[1];
                counters.packets_out += values[9];
            }
        }
        else if (section == "cpu" && name == "cpu")
        {
            std::vector<double> ticks{std::istream_iterator<double>{words},
                                      std::istream_iterator<double>{}};
            if (ticks.size() < 7)
                return std::nullopt;
            counters.user = (ticks[0] + ticks[1]) / tick;
            counters.system = ticks[2] / tick;
            counters.irq = (ticks[5] + ticks[6]) / tick;
            counters.idle = (ticks[3] + ticks[4]) / tick;
            cpu_seen = true;
        }
        else if (section == "cpu" && (name == "ctxt" || name == "intr"))
            words >> (name == "ctxt" ? counters.switches : counters.interrupts);
        else if (section == "vm")
        {
            double value = 0;
            words >> value;
            if (name.rfind("pgscan_", 0) == 0 && name != "pgscan_anon" && name != "pgscan_file")
                counters.scanned += value;
            else if (name.rfind("pgsteal_", 0) == 0 && name != "pgsteal_anon" &&
                     name != "pgsteal_file")
                counters.reclaimed += value;
            else if (name == "pgpgin")
                counters.read_mib = value / 1024; // KiB
            else if (name == "pgpgout")
                counters.written_mib = value / 1024;
        }
        else if (section == "mem" && name == "Cached:")
        {
            double kib = 0;
            words >> kib;
            counters.cached_mib = kib / 1024;
        }
        else if (section == "tasks")
        {
            // The kernel's threads are kthreadd (pid 2) and its children.
            const auto fields = task_fields(line);
            if (fields.size() >= 13 && (name == "2" || fields[1] == "2"))
                counters.kernel_threads +=
                    static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / tick;
        }
        else if (section == "sessions")
        {
            // cutime and cstime: the times of the children waited for.
            const auto fields = task_fields(line);
            if (fields.size() < 15)
                continue;
            counters.sftp_user += static_cast<double>(std::stoull(fields[13])) / tick;
            counters.sftp_system += static_cast<double>(std::stoull(fields[14])) / tick;
        }
    }
    if (!cpu_seen)
        return std::nullopt;
    return counters;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of one of the guest's counters over a case's copies.
double median_counter(const std::vector<GuestCounters>& copies, double GuestCounters::*member)
{
    std::vector<double> values;
    for (const auto& counters : copies)
        values.push_back(counters.*member);
    return median(values);
}
} // namespace

int main(int argc, char** argv)
try
{
    // First, so that a signal at any point finds the guest and the programs to kill.
    const StopOnSignal stop;
    const auto is_number = [](const std::string& text)
    { return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos; };
    size_t mib = 256;
    size_t files = 2000;
    int rounds = 3;
    bool to_guest = true;
    bool uploads_only = false;
    QString earlier;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const std::string next = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--local")
            to_guest = false;
        else if (arg == "--guest")
            to_guest = true;
        else if (arg == "--uploads")
            uploads_only = true;
        else if (arg == "--files" && is_number(next))
            files = std::stoul(argv[++i]);
        else if (arg == "--rounds" && is_number(next) && std::stoi(next) > 0)
            rounds = std::stoi(argv[++i]);
        else if (arg == "--earlier" && !next.empty())
            earlier = QString::fromStdString(argv[++i]);
        else if (arg == "--only" && !next.empty())
            only.insert(argv[++i]);
        else if (arg == "--help" || arg == "-h")
        {
            print_usage();
            return 0;
        }
        else if (is_number(arg))
            mib = std::stoul(arg);
        else
        {
            print_usage();
            return 2;
        }
    }

    TempDir dir;
    SshPeer peer{dir, to_guest};
    const auto& server = peer.server;
    const auto& where = peer.where;
    if (!on_server(server, "mkdir -p " + server.folder.string()) ||
        (to_guest && !on_server(server, record_session_times_command())))
        return 1;

    const auto local = dir / "local";
    fs::create_directories(local);
    const auto source = local / "data";
    fmt::print("Making a file of {} MiB and a tree of {} small files...\n", mib, files);
    make_file(source, mib);
    const auto tree = local / "tree";
    // Made even without files, as the first copy takes it along.
    fs::create_directories(tree);
    make_small_files(tree, files);
    const auto local_digest = digest(run_command("/usr/bin/sha256sum", {source.string()}).output);
    const auto tree_digest = tree_summary(tree);
    const auto remote_source = server.folder / source.filename();
    const auto remote_tree = server.folder / "tree";
    // The first copy, untimed, has no peer's time to go by: it gets a minute per 64 MiB and per
    // 500 files on top of ten. Its time is then the limits' measure until a case's peer has run.
    const Seconds setup_limit =
        std::chrono::minutes{10 + static_cast<long long>(mib / 64 + files / 500)};
    const auto setup_start = std::chrono::steady_clock::now();
    if (const auto outcome =
            run("/usr/bin/scp",
                qt(openssh_options(server, "-P"))
                    << "-r" << QString::fromStdString(source.string())
                    << QString::fromStdString(tree.string()) << remote_spec(server, server.folder),
                setup_limit);
        outcome != Outcome::succeeded)
    {
        fmt::print(stderr, "the first copy to the server {}\n",
                   outcome == Outcome::timed_out
                       ? fmt::format("did not end within {:.0f} s", setup_limit.count())
                       : std::string{"failed"});
        return 1;
    }
    const Seconds setup_took = std::chrono::steady_clock::now() - setup_start;
    // What a copy to or from the server must hold: the file's SHA-256, or the tree's listing of
    // names, sizes and digests.
    const auto remote_tree_summary = [&](const fs::path& root)
    {
        return on_server(server, fmt::format("cd {} && find . -type f -print0 | sort -z | xargs "
                                             "-0 sha256sum | sha256sum",
                                             root.string()))
            .value_or("");
    };
    if (remote_tree_summary(remote_tree) != tree_digest)
    {
        fmt::print(stderr, "the tree on the server differs from the local one\n");
        return 1;
    }

    // How long the program of the case at hand may take; each run is killed when it passes this,
    // so that a server gone silent fails the case instead of hanging the benchmark.
    Seconds limit = setup_limit;
    const auto kestrovia = [&](const QString& program, const QStringList& arguments)
    { return run(program, QStringList{"transfer"} << arguments, limit, peer.environment()); };
    const auto host = [](const fs::path& path) { return QString::fromStdString(path.string()); };
    const auto in_instance = [](const fs::path& path)
    { return QString::fromStdString("bench:" + path.string()); };
    const auto scp = [&](const QStringList& arguments)
    { return run("/usr/bin/scp", qt(openssh_options(server, "-P")) << arguments, limit); };

    // Each case copies into a fresh target, checks it and removes it again.
    struct Case
    {
        std::string what;
        std::string group; // the line of the ratio table it belongs to
        bool upload;
        bool tree;
        std::function<Outcome(const fs::path& copy)> work;
        // Over a copy made before: the file itself, or the folder that holds the tree.
        bool over = false;
    };
    const auto up = server.folder / "up";
    const auto down = local / "down";
    std::vector<Case> cases;
    // The kestrovia program (and an earlier build of it, when given) first in each group, then
    // the peers.
    const auto add_group = [&](const std::string& group, bool upload, bool tree,
                               const std::function<QStringList(const fs::path&)>& arguments,
                               std::vector<Case> peers)
    {
        for (const bool over : {false, true})
        {
            const auto name = group + (over ? " over" : "");
            const auto suffix = name.substr(name.find(' '));
            cases.push_back({"kestrovia transfer" + std::string{tree ? " -r" : ""} + suffix, name,
                             upload, tree,
                             [=, &kestrovia](const fs::path& copy)
                             { return kestrovia(KESTROVIA_CLIENT, arguments(copy)); },
                             over});
            if (!earlier.isEmpty())
                cases.push_back({"earlier kestrovia" + suffix, name, upload, tree,
                                 [=, &kestrovia](const fs::path& copy)
                                 { return kestrovia(earlier, arguments(copy)); },
                                 over});
            for (const auto& peer : peers)
                cases.push_back(
                    {peer.what + (over ? " over" : ""), name, upload, tree, peer.work, over});
        }
    };
    add_group("file up", true, false,
              [&](const fs::path& copy) {
                  return QStringList{host(source), in_instance(copy)};
              },
              {{"OpenSSH scp up", "", true, false,
                [&](const fs::path& copy) {
                    return scp({host(source), remote_spec(server, copy)});
                }},
               {"OpenSSH sftp put", "", true, false,
                [&](const fs::path& copy)
                {
                    return sftp_batch(server, local,
                                      fmt::format("put {} {}", source.string(), copy.string()),
                                      limit);
                }}});
    if (!uploads_only)
        add_group("file down", false, false,
                  [&](const fs::path& copy) {
                      return QStringList{in_instance(remote_source), host(copy)};
                  },
                  {{"OpenSSH scp down", "", false, false,
                    [&](const fs::path& copy) {
                        return scp({remote_spec(server, remote_source), host(copy)});
                    }},
                   {"OpenSSH sftp get", "", false, false,
                    [&](const fs::path& copy)
                    {
                        return sftp_batch(
                            server, local,
                            fmt::format("get {} {}", remote_source.string(), copy.string()), limit);
                    }}});
    if (files > 0)
    {
        add_group("tree up", true, true,
                  [&](const fs::path& copy) {
                      return QStringList{"-r", host(tree), in_instance(copy)};
                  },
                  {{"OpenSSH scp -r up", "", true, true, [&](const fs::path& copy) {
                        return scp({"-r", host(tree), remote_spec(server, copy)});
                    }}});
        if (!uploads_only)
            add_group("tree down", false, true,
                      [&](const fs::path& copy) {
                          return QStringList{"-r", in_instance(remote_tree), host(copy)};
                      },
                      {{"OpenSSH scp -r down", "", false, true, [&](const fs::path& copy) {
                            return scp({"-r", remote_spec(server, remote_tree), host(copy)});
                        }}});
    }

    if (!only.empty())
    {
        for (const auto& name : only)
            if (std::none_of(cases.begin(), cases.end(),
                             [&](const Case& c) { return c.group == name; }))
            {
                fmt::print(stderr, "no case is named \"{}\"\n", name);
                print_usage();
                return 2;
            }
        std::erase_if(cases, [&](const Case& c) { return !only.contains(c.group); });
    }

    // One run of the client first, so that its identity is made before anything is timed.
    write_text(local / "warm-up", "warm-up");
    kestrovia(KESTROVIA_CLIENT, {host(local / "warm-up"), in_instance(server.folder / "warm-up")});

    // The rounds interleave the programs, so that a change in the machine's load falls on all.
    const auto load_before = load_average();
    // The seconds of each case's runs that succeeded, and the fastest peer's of each group.
    std::vector<std::vector<double>> seconds(cases.size());
    std::vector<std::vector<double>> guest_seconds(cases.size());
    const auto guest_cpu = [&peer] { return peer.guest_cpu_seconds(); };
    std::vector<std::vector<GuestCounters>> guest_counters(cases.size());
    const auto read_guest_counters = [&]() -> std::optional<GuestCounters>
    {
        if (!to_guest)
            return std::nullopt;
        const auto text = on_server(server, guest_counters_command);
        return text ? parse_guest_counters(*text) : std::nullopt;
    };
    std::map<std::string, double> peer_seconds;
    const auto is_peer = [](const Case& c) { return c.what.rfind("OpenSSH ", 0) == 0; };
    std::vector<std::string> failures;
    bool server_gone = false;
    // The order of a round: the programs of each group take turns at going first, so that what a
    // copy's place costs it (what ran just before it and the removal of that copy's target in the
    // guest) falls on each program alike rather than always on the first of the group.
    const auto round_order = [&cases](int round)
    {
        std::vector<std::size_t> order;
        for (std::size_t first = 0; first < cases.size();)
        {
            auto end = first + 1;
            while (end < cases.size() && cases[end].group == cases[first].group)
                ++end;
            const auto size = end - first;
            for (std::size_t k = 0; k < size; ++k)
                order.push_back(first + (k + static_cast<std::size_t>(round)) % size);
            first = end;
        }
        return order;
    };
    for (int round = 0; round < rounds && !server_gone && !StopOnSignal::requested(); ++round)
    {
        for (const auto i : round_order(round))
        {
            if (server_gone || StopOnSignal::requested())
                break;
            server_silent = false;
            const auto& c = cases[i];
            const auto copy = c.upload ? up : down;
            // Ten times the peer's time, or the first copy's before a peer of the group has run.
            const auto peer = peer_seconds.find(c.group);
            limit = std::max(Seconds{120}, 10 * (peer != peer_seconds.end() ? Seconds{peer->second}
                                                                            : setup_took));
            // The copy that the case goes over, made untimed: by scp into the server, on the host
            // for the host.
            bool ok = true;
            if (c.over && c.upload)
                ok =
                    on_server(server, "mkdir -p " + (c.tree ? copy : copy.parent_path()).string())
                        .has_value() &&
                    scp({"-r", host(c.tree ? tree : source),
                         remote_spec(server, c.tree ? copy / "tree" : copy)}) == Outcome::succeeded;
            else if (c.over && c.tree)
            {
                fs::create_directories(copy);
                fs::copy(tree, copy / "tree", fs::copy_options::recursive);
            }
            else if (c.over)
                fs::copy_file(source, copy);
            // An upload starts on a quiet disk: the copy it goes over and what the case before
            // removed are written out first, untimed, as a file that has stood a while is.
            // Otherwise each program pays, by chance of timing, for part of the write-back of
            // what was copied just before it. And every copy in the guest starts on an empty page
            // cache: with the guest's small memory, what the cases before left cached decides
            // how much a writer must reclaim and a reader must fetch from the disk, and the
            // order of the cases would hand the first program of each group the cost the next
            // ones are spared (a removed copy frees its pages for the program after it; a source
            // read once is read from memory after that).
            if (to_guest)
                ok = ok && on_server(server, drop_guest_caches).has_value();
            else if (c.upload)
                ok = ok && on_server(server, "sync").has_value();
            const auto checked = c.over && c.tree ? copy / "tree" : copy;
            if (!ok)
                fmt::print(stderr, "{}: the copy to go over could not be made\n", c.what);
            const auto counters_before = ok ? read_guest_counters() : std::nullopt;
            const auto guest_before = guest_cpu();
            const auto start = std::chrono::steady_clock::now();
            const auto outcome = ok ? c.work(copy) : Outcome::failed;
            const Seconds took = std::chrono::steady_clock::now() - start;
            const auto guest_after = guest_cpu();
            const auto counters_after = counters_before ? read_guest_counters() : std::nullopt;
            if (outcome == Outcome::timed_out)
                fmt::print(stderr, "{}: did not end within {:.0f} s; killed\n", c.what,
                           limit.count());
            else if (ok && outcome == Outcome::failed)
                fmt::print(stderr, "{}: the program failed\n", c.what);
            ok = ok && outcome == Outcome::succeeded;
            if (c.tree)
                ok = ok && (c.upload ? remote_tree_summary(checked) : tree_summary(checked)) ==
                               tree_digest;
            else
                ok = ok &&
                     digest(c.upload
                                ? on_server(server, "sha256sum " + checked.string())
                                : run_command("/usr/bin/sha256sum", {checked.string()}).output) ==
                         local_digest;
            if (outcome == Outcome::succeeded && !ok)
                fmt::print(stderr, "{}: the copy is missing or differs\n", c.what);
            if (ok)
            {
                seconds[i].push_back(took.count());
                if (guest_before && guest_after)
                    guest_seconds[i].push_back(*guest_after - *guest_before);
                if (counters_before && counters_after)
                    guest_counters[i].push_back(*counters_after - *counters_before);
                if (is_peer(c))
                    peer_seconds[c.group] = std::min(took.count(), peer_seconds.contains(c.group)
                                                                       ? peer_seconds[c.group]
                                                                       : took.count());
            }
            else
                failures.push_back(fmt::format("round {}: {}", round + 1, c.what));
            if (StopOnSignal::requested())
                break;
            // A run that had to be killed, or a command that found no answer, may mean that the
            // server went silent; then every case after it would only wait out its own limits.
            if ((outcome == Outcome::timed_out || server_silent) &&
                !on_server(server, "true", std::chrono::seconds{60}))
            {
                fmt::print(stderr, "the server no longer answers; the benchmark stops\n");
                server_gone = true;
                break;
            }
            if (c.upload)
                on_server(server, "rm -rf " + copy.string());
            else
                fs::remove_all(copy);
        }
    }

    fmt::print("\nTo and from {}, cipher {}, one program run per copy, median of {} round(s); "
               "load average before {}, after {}:\n",
               where, cipher, rounds, load_before, load_average());
    fmt::print("{:<36} {:>10} {:>12} {:>14}\n", "", "seconds", "MiB/s", "guest CPU s");
    // A case's median is of the runs that succeeded; one with none shows as failed.
    std::vector<std::optional<double>> medians;
    std::vector<std::optional<double>> guest_medians;
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        if (seconds[i].empty())
        {
            medians.emplace_back();
            guest_medians.emplace_back();
            fmt::print("{:<36} {:>10} {:>12}\n", cases[i].what, "failed", "");
            continue;
        }
        const auto value = median(seconds[i]);
        medians.emplace_back(value);
        guest_medians.emplace_back(
            guest_seconds[i].empty() ? std::nullopt : std::optional{median(guest_seconds[i])});
        const auto guest =
            guest_medians.back() ? fmt::format("{:.2f}", *guest_medians.back()) : std::string{"-"};
        const auto runs = seconds[i].size() < static_cast<std::size_t>(rounds)
                              ? fmt::format("  ({} of {} runs)", seconds[i].size(), rounds)
                              : std::string{};
        if (cases[i].tree)
            fmt::print("{:<36} {:>10.2f} {:>12} {:>14}{}\n", cases[i].what, value,
                       fmt::format("{:.0f} files/s", static_cast<double>(files) / value), guest,
                       runs);
        else
            fmt::print("{:<36} {:>10.2f} {:>12.1f} {:>14}{}\n", cases[i].what, value,
                       static_cast<double>(mib) / value, guest, runs);
    }

    if (to_guest)
    {
        fmt::print("\nWhat the guest's kernel counted over each copy (medians): packets in and "
                   "out of its network, its processor seconds by kind and those of its kernel "
                   "threads among them (kthr), the MiB its page cache held at the start, the "
                   "MiB its reclaim scanned and took back, and the MiB read from and written to "
                   "its disk:\n");
        fmt::print("{:<36} {:>8} {:>8} {:>6} {:>6} {:>6} {:>6} {:>6} {:>6} {:>6} {:>6} {:>6} "
                   "{:>6}\n",
                   "", "pk in", "pk out", "user", "system", "irq", "idle", "kthr", "cache", "scan",
                   "taken", "read", "write");
        for (std::size_t i = 0; i < cases.size(); ++i)
        {
            if (guest_counters[i].empty())
                continue;
            const auto of = [&](double GuestCounters::*member)
            { return median_counter(guest_counters[i], member); };
            const auto page_mib = static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024 * 1024);
            fmt::print("{:<36} {:>8.0f} {:>8.0f} {:>6.2f} {:>6.2f} {:>6.2f} {:>6.2f} {:>6.2f} "
                       "{:>6.0f} {:>6.0f} {:>6.0f} {:>6.0f} {:>6.0f}\n",
                       cases[i].what, of(&GuestCounters::packets_in),
                       of(&GuestCounters::packets_out), of(&GuestCounters::user),
                       of(&GuestCounters::system), of(&GuestCounters::irq),
                       of(&GuestCounters::idle), of(&GuestCounters::kernel_threads),
                       of(&GuestCounters::cached_mib), of(&GuestCounters::scanned) * page_mib,
                       of(&GuestCounters::reclaimed) * page_mib, of(&GuestCounters::read_mib),
                       of(&GuestCounters::written_mib));
        }

        fmt::print(
            "\nAnd the processor's switches between tasks and its interrupts over each copy, "
            "and the user and system seconds of the SFTP server programs of the copy's "
            "sessions (medians):\n");
        fmt::print("{:<36} {:>8} {:>8} {:>8} {:>8}\n", "", "switches", "intr", "sftp u", "sftp s");
        for (std::size_t i = 0; i < cases.size(); ++i)
        {
            if (guest_counters[i].empty())
                continue;
            const auto of = [&](double GuestCounters::*member)
            { return median_counter(guest_counters[i], member); };
            fmt::print("{:<36} {:>8.0f} {:>8.0f} {:>8.2f} {:>8.2f}\n", cases[i].what,
                       of(&GuestCounters::switches), of(&GuestCounters::interrupts),
                       of(&GuestCounters::sftp_user), of(&GuestCounters::sftp_system));
        }
    }

    // The first case of each group is kestrovia's; the others are its peers.
    fmt::print("\nSpeed of kestrovia transfer against each peer (peer's seconds / ours; 1.00 or "
               "more is as fast or faster), and the same of the guest's CPU seconds:\n");
    for (std::size_t i = 0; i < cases.size();)
    {
        std::size_t j = i + 1;
        for (; j < cases.size() && cases[j].group == cases[i].group; ++j)
        {
            const auto peer_name = is_peer(cases[j]) ? cases[j].what.substr(8) : cases[j].what;
            const auto guest_ratio =
                guest_medians[i] && guest_medians[j] && *guest_medians[i] > 0
                    ? fmt::format("  (guest CPU {:.2f}x)", *guest_medians[j] / *guest_medians[i])
                    : std::string{};
            if (medians[i] && medians[j])
                fmt::print("  {:<15} vs {:<27} {:.2f}x{}\n", cases[i].group, peer_name,
                           *medians[j] / *medians[i], guest_ratio);
            else
                fmt::print("  {:<15} vs {:<27} -\n", cases[i].group, peer_name);
        }
        i = j;
    }
    if (const auto signal = StopOnSignal::requested())
    {
        fmt::print("\nSTOPPED by signal {} ({}); the cases after the last are not run\n", signal,
                   ::strsignal(signal));
        return 128 + signal;
    }
    if (server_gone || !failures.empty())
    {
        fmt::print("\nSOME COPIES FAILED:\n");
        for (const auto& failure : failures)
            fmt::print("  {}\n", failure);
        if (server_gone)
            fmt::print("  the server stopped answering; the cases after the last are not run\n");
        return 1;
    }
    return 0;
}
catch (const std::exception& e)
{
    // Reached after the guest, the helpers and the temporary folder are gone.
    fmt::print(stderr, "transfer_throughput: {}\n", e.what());
    return 1;
}
