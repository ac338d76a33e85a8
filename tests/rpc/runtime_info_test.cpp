// The runtime-information command line, run in bash on this machine as an instance runs it,
// and the reading of its output.
#include "support/temp_dir.h"

#include <kestrovia/rpc/runtime_info.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

using namespace testing;
using Folder = kestrovia::test::TempDir;

namespace
{
struct BashRun
{
    int exit_code;
    std::string output;
};

// Runs `program` with bash, the script handed over in a file so that no quoting is involved.
BashRun run_bash(const Folder& dir, const std::string& program, const std::string& prefix = "")
{
    const auto script = dir / "script.sh";
    std::ofstream{script} << program;
    const std::string command = prefix + "bash " + script.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run bash");
    std::string output;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string pretty_name_of_this_machine()
{
    std::ifstream release{"/etc/os-release"};
    const std::regex pretty{R"x(^PRETTY_NAME="?([^"]*)"?$)x"};
    std::smatch match;
    for (std::string line; std::getline(release, line);)
        if (std::regex_match(line, match, pretty))
            return match[1];
    return "";
}

const char* const complete_output = "loadavg: 0.10 0.20 0.30\n"
                                    "mem_usage: 1000\n"
                                    "mem_total: 4000\n"
                                    "disk_usage: 2000\n"
                                    "disk_total: 8000\n"
                                    "cpus: 2\n"
                                    "cpu_times: cpu  1 2 3 4 5 6 7 8 0 0\n"
                                    "uptime: 2 hours, 5 minutes\n"
                                    "current_release: Orlena 24.04.1 LTS\n";

// The complete output with the line of `key` replaced by `line` (removed when empty).
std::string output_with(const std::string& key, const std::string& line)
{
    std::istringstream in{complete_output};
    std::string out;
    for (std::string l; std::getline(in, l);)
    {
        if (l.rfind(key + ":", 0) == 0)
            l = line;
        if (!l.empty())
            out += l + "\n";
    }
    return out;
}
} // namespace

TEST(RuntimeInfo, commandRunsInBashAndGivesEveryValue)
{
    Folder dir;
    for (const bool parallel : {false, true})
    {
        SCOPED_TRACE(parallel ? "parallel" : "sequential");
        const BashRun run = run_bash(dir, kestrovia::runtime_info_command(parallel));
        ASSERT_EQ(run.exit_code, 0) << run.output;

        kestrovia::DetailedInfoItem item;
        kestrovia::apply_runtime_info(run.output, "image release", item);
        const auto& details = item.instance_info();

        EXPECT_THAT(details.load(), MatchesRegex(R"(^[0-9.]+ [0-9.]+ [0-9.]+$)"));
        EXPECT_THAT(details.memory_usage(), MatchesRegex("^[0-9]+$"));
        EXPECT_THAT(item.memory_total(), MatchesRegex("^[0-9]+$"));
        EXPECT_LT(std::stoull(details.memory_usage()), std::stoull(item.memory_total()));
        EXPECT_THAT(details.disk_usage(), MatchesRegex("^[0-9]+$"));
        EXPECT_THAT(item.disk_total(), MatchesRegex("^[0-9]+$"));
        EXPECT_LE(std::stoull(details.disk_usage()), std::stoull(item.disk_total()));
        EXPECT_THAT(item.cpu_count(), MatchesRegex("^[1-9][0-9]*$"));
        // The GUI splits at blanks, skips two pieces and reads eight counters.
        EXPECT_THAT(details.cpu_times(), MatchesRegex(R"(^cpu  ([0-9]+ ){7,}[0-9]+$)"));
        EXPECT_THAT(details.uptime(), MatchesRegex(R"(^[0-9]+ (minute|hour|day|week|year).*)"));
        const std::string pretty_name = pretty_name_of_this_machine();
        EXPECT_EQ(details.current_release(), pretty_name.empty() ? "image release" : pretty_name);
    }
}

TEST(RuntimeInfo, commandLineShapes)
{
    const std::string& sequential = kestrovia::runtime_info_command(false);
    const std::string& parallel = kestrovia::runtime_info_command(true);
    EXPECT_THAT(
        sequential,
        StartsWith(
            R"x(echo loadavg: "$(eval "cat /proc/loadavg | cut -d ' ' -f1-3")"; echo mem_usage: )x"));
    EXPECT_THAT(
        sequential,
        EndsWith(
            R"x(echo current_release: "$(eval "cat /etc/os-release | grep 'PRETTY_NAME' | cut -d \\\" -f2")")x"));
    EXPECT_THAT(
        parallel,
        StartsWith(
            R"x(echo loadavg: "$(eval "cat /proc/loadavg | cut -d ' ' -f1-3")"& echo mem_usage: )x"));
    EXPECT_THAT(parallel, EndsWith(R"x( -f2")" & wait)x"));
    EXPECT_THAT(kestrovia::runtime_info_keys(),
                ElementsAre("loadavg", "mem_usage", "mem_total", "disk_usage", "disk_total", "cpus",
                            "cpu_times", "uptime", "current_release"));
}

// Two data disks formatted alike report the same count of free inodes; each must count, and a
// file system mounted twice must count once.
TEST(RuntimeInfo, diskFiguresCountEachFileSystemOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace with loop mounts";
    Folder dir;
    std::ofstream{dir / "runtime.sh"} << kestrovia::runtime_info_command(false);
    const std::string program = R"sh(set -euo pipefail
cd "$(dirname "$0")"
mount --make-rprivate /
bash runtime.sh > before.yaml
mkdir a b again
for disk in a b;
    do
  truncate -s 64M "$disk.img"
  mkfs.ext4 -q -F "$disk.img"
  mount -o loop "$disk.img" "$disk" || exit 77
done
mount --bind a again
bash runtime.sh > after.yaml
echo "$(df -B1 --output=size a | tail -n1) $(df -B1 --output=size b | tail -n1)" > sizes
)sh";
    const BashRun run = run_bash(dir, program, "unshare -m ");
    if (run.exit_code == 77)
        GTEST_SKIP() << "loop devices are not available here";
    ASSERT_EQ(run.exit_code, 0) << run.output;

    const auto read = [&dir](const std::string& name)
    {
        std::ifstream in{dir / name};
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    };
    kestrovia::DetailedInfoItem before;
    kestrovia::DetailedInfoItem after;
    kestrovia::apply_runtime_info(read("before.yaml"), "", before);
    kestrovia::apply_runtime_info(read("after.yaml"), "", after);
    unsigned long long size_a = 0;
    unsigned long long size_b = 0;
    std::istringstream{read("sizes")} >> size_a >> size_b;
    ASSERT_GT(size_a, 0u);
    ASSERT_EQ(size_a, size_b);

    EXPECT_EQ(std::stoull(after.disk_total()), std::stoull(before.disk_total()) + size_a + size_b);
}

TEST(RuntimeInfo, outputIsReadIntoTheFieldsOfTheItem)
{
    kestrovia::DetailedInfoItem item;
    kestrovia::apply_runtime_info(complete_output, "fallback", item);
    const auto& details = item.instance_info();
    EXPECT_EQ(details.load(), "0.10 0.20 0.30");
    EXPECT_EQ(details.memory_usage(), "1000");
    EXPECT_EQ(item.memory_total(), "4000");
    EXPECT_EQ(details.disk_usage(), "2000");
    EXPECT_EQ(item.disk_total(), "8000");
    EXPECT_EQ(item.cpu_count(), "2");
    EXPECT_EQ(details.cpu_times(), "cpu  1 2 3 4 5 6 7 8 0 0");
    EXPECT_EQ(details.uptime(), "2 hours, 5 minutes");
    EXPECT_EQ(details.current_release(), "Orlena 24.04.1 LTS");
}

TEST(RuntimeInfo, valuesThatTheInstanceCouldNotGive)
{
    const struct
    {
        const char* what;
        std::string output;
        const char* uptime;
        const char* release;
        const char* memory_usage;
    } cases[]{
        {"no uptime line", output_with("uptime", ""), "0 minutes", "Orlena 24.04.1 LTS", "1000"},
        {"an empty uptime", output_with("uptime", "uptime: "), "0 minutes", "Orlena 24.04.1 LTS",
         "1000"},
        {"an uptime that is a list", output_with("uptime", "uptime: [1, 2]"), "0 minutes",
         "Orlena 24.04.1 LTS", "1000"},
        {"no release name", output_with("current_release", "current_release: "),
         "2 hours, 5 minutes", "fallback", "1000"},
        {"an empty figure", output_with("mem_usage", "mem_usage: "), "2 hours, 5 minutes",
         "Orlena 24.04.1 LTS", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        kestrovia::DetailedInfoItem item;
        kestrovia::apply_runtime_info(c.output, "fallback", item);
        EXPECT_EQ(item.instance_info().uptime(), c.uptime);
        EXPECT_EQ(item.instance_info().current_release(), c.release);
        EXPECT_EQ(item.instance_info().memory_usage(), c.memory_usage);
    }
}

TEST(RuntimeInfo, unreadableOutputFailsTheQuery)
{
    const struct
    {
        const char* what;
        std::string output;
    } cases[]{
        {"a missing figure", output_with("disk_total", "")},
        {"a figure that is a mapping", output_with("mem_total", "mem_total: {a: 1}")},
        {"a missing release line", output_with("current_release", "")},
        {"no output", ""},
        {"output that is no mapping", "just text\n"},
        {"output that is no YAML", "loadavg: [unclosed\n"},
    };
    for (const auto& c : cases)
    {
        kestrovia::DetailedInfoItem item;
        EXPECT_THROW(kestrovia::apply_runtime_info(c.output, "fallback", item), std::runtime_error)
            << c.what;
    }
}

TEST(RuntimeInfo, managementAddressComesFirstAndEachAddressOnce)
{
    EXPECT_THAT(kestrovia::ordered_ipv4(std::string{"10.0.0.2"},
                                        {"192.168.1.5", "10.0.0.2", "172.16.0.1", "192.168.1.5"}),
                ElementsAre("10.0.0.2", "192.168.1.5", "172.16.0.1"));
    EXPECT_THAT(kestrovia::ordered_ipv4(std::nullopt, {"192.168.1.5"}), ElementsAre("192.168.1.5"));
    EXPECT_THAT(kestrovia::ordered_ipv4(std::string{"10.0.0.2"}, {}), ElementsAre("10.0.0.2"));
}
