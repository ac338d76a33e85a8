// The runtime-information command line, run in bash on this machine as an instance runs it,
// and the reading of its output.
#include "support/temp_dir.h"

#include <kestrovia/rpc/runtime_info.h>
#include <kestrovia/utils/string_utils.h>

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
// Checks the runtime-information command from both ends: what it prints when a shell runs it, and
// how that text becomes fields of a reply item. run_bash puts a script into a temporary folder,
// runs it and returns what it printed; apply_runtime_info then fills a DetailedInfoItem, whose
// fields the assertions compare. Two tests pass a prefix that gives the script its own mount
// namespace, so that it can cover system files or attach disks, and they skip without root. The
// tests of the reading alone need no shell and start from complete_output, changed one line at a
// time.
struct BashRun
{
    // The exit status of the process that popen started, or -1 when it did not end by exiting.
    int exit_code;
    // Standard output alone; what the script writes to standard error goes to the test's own.
    std::string output;
};

// Runs `program` with bash, the script handed over in a file so that no quoting is involved.
BashRun run_bash(const Folder& dir, const std::string& program, const std::string& prefix = "")
{
    // Each call overwrites the same script.sh, so a folder serves one run at a time. Scripts that
    // change into their own directory find the other files of the folder there.
    const auto script = dir / "script.sh";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // bash opens the file.
    std::ofstream{script} << program;
    // The prefix is joined as it is and must bring its own final blank, as in "unshare -m ".
    const std::string command = prefix + "bash " + script.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run bash");
    std::string output;
    char chunk[4096];
    // Reads until fread returns 0, and only then may pclose follow: closing the pipe earlier would
    // cut the output short. Appending n bytes rather than a C string keeps zero bytes.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        output.append(chunk, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string pretty_name_of_this_machine()
{
    std::ifstream release{"/etc/os-release"};
    // The quotes are optional and stay outside the group, so PRETTY_NAME="Orlena 24.04.1 LTS"
    // yields Orlena 24.04.1 LTS. A name with a quote inside does not match at all.
    const std::regex pretty{R"x(^PRETTY_NAME="?([^"]*)"?$)x"};
    // Holds iterators into the line being read, so the group must be copied into the returned
    // string while that line still exists.
    std::smatch match;
    for (std::string line; std::getline(release, line);)
        if (std::regex_match(line, match, pretty))
            return match[1];
    return "";
}

// The figures differ from one another, so a value stored in the wrong field shows up. The two
// blanks after cpu are part of the value.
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
        // Matches at the start of the line and includes the colon, so that one key cannot match as
        // the beginning of a longer one. A key that no line has leaves the output as it was.
        if (l.rfind(key + ":", 0) == 0)
            l = line;
        // An empty replacement drops the line altogether, which differs from a line such as
        // "uptime: " that has a key and no value.
        if (!l.empty())
            out += l + "\n";
    }
    return out;
}
} // namespace

TEST(RuntimeInfo, commandRunsInBashAndGivesEveryValue)
{
    Folder dir;
    // Both forms of the command must be readable by the same function, whatever order the parallel
    // one prints its lines in.
    for (const bool parallel : {false, true})
    {
        SCOPED_TRACE(parallel ? "parallel" : "sequential");
        const BashRun run = run_bash(dir, kestrovia::runtime_info_command(parallel));
        // Stops here on failure, because reading incomplete output throws and would hide what the
        // shell printed.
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
        // Used may equal total here, unlike for memory: on a machine without an ext4, btrfs or
        // vfat mount both sums are 0.
        EXPECT_LE(std::stoull(details.disk_usage()), std::stoull(item.disk_total()));
        EXPECT_THAT(item.cpu_count(), MatchesRegex("^[1-9][0-9]*$"));
        // The GUI splits at blanks, skips two pieces and reads eight counters.
        EXPECT_THAT(details.cpu_times(), MatchesRegex(R"(^cpu  ([0-9]+ ){7,}[0-9]+$)"));
        EXPECT_THAT(details.uptime(), MatchesRegex(R"(^[0-9]+ (minute|hour|day|week|year).*)"));
        const std::string pretty_name = pretty_name_of_this_machine();
        // A machine whose os-release gives no name must get the release passed in as the fallback.
        EXPECT_EQ(details.current_release(), pretty_name.empty() ? "image release" : pretty_name);
    }
}

// The plain pipeline of each figure, whose output the command must give line for line.
const char* const plain_pipelines = R"sh(
echo loadavg: "$(cat /proc/loadavg | cut -d ' ' -f1-3)"
echo mem_usage: "$(free -b | grep 'Mem:' | awk '{printf $3}')"
echo mem_total: "$(free -b | grep 'Mem:' | awk '{printf $2}')"
for column in used size; do
  echo "disk_$( [ $column = used ] && echo usage || echo total)": "$(bash -c '
    declare -A seen
    sum=0
    while read -r src size mp; do
      fsid=$(stat -f -c "%i" "$mp")
      if [[ -z ${seen[$fsid]} ]]; then
        sum=$(( sum + size ))
        seen[$fsid]=1
      fi
    done < <(df -B1 -t ext4 -t btrfs -t vfat --output=source,$0,target | tail -n +2)
    printf "%d" $sum' $column)"
done
echo cpus: "$(nproc)"
echo cpu_times: "$(head -n1 /proc/stat)"
echo uptime: "$(uptime -p | tail -c+4)"
echo current_release: "$(cat /etc/os-release | grep 'PRETTY_NAME' | cut -d \" -f2)"
)sh";

// In a mount namespace whose /etc/os-release, /proc/loadavg and /proc/stat are the case's, with
// free, df, stat, nproc and uptime that print fixed answers, the command prints what the plain
// pipelines print, in bash and in dash, sequential or parallel.
TEST(RuntimeInfo, commandPrintsWhatThePlainPipelinesPrint)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    const struct
    {
        const char* what;
        // Written without any added line break. For the case with two names, grep keeps both lines
        // and cut takes the second piece between quotes, giving A and then B with a blank; a bare
        // name has no quote, so cut passes the whole line through, key included.
        const char* os_release;
        const char* uptime;
    } cases[]{
        {"a quoted name", "NAME=\"Orlena\"\nPRETTY_NAME=\"Orlena 24.04.1 LTS\"\nID=orlena\n",
         "up 2 hours, 5 minutes"},
        {"a bare name and no final line break", "ID=x\nPRETTY_NAME=Bare Name", "up 1 minute"},
        {"two names, one with a quote inside", "PRETTY_NAME=\"A\"\nOLD_PRETTY_NAME=\"B \"x\" C\"\n",
         ""},
        {"no name", "ID=none\n", "up"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that no output file of an earlier case can be compared by
        // mistake.
        Folder dir;
        const auto write = [&](const std::string& name, const std::string& text)
        { std::ofstream{dir / name} << text; };
        write("os-release", c.os_release);
        write("loadavg", "0.10 0.20 0.30 2/345 6789\n");
        write("stat", "cpu  1 2 3 4 5 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n");
        // Must exist before the first tool is written, since opening a file for writing does not
        // create its directory.
        std::filesystem::create_directory(dir / "bin");
        const auto tool = [&](const std::string& name, const std::string& body)
        {
            write("bin/" + name, "#!/bin/sh\n" + body + "\n");
            // Without the execute permission the shell would pass over the file in PATH and run
            // the machine's own program.
            std::filesystem::permissions(dir / "bin" / name, std::filesystem::perms(0755));
        };
        // The Mem line carries the total in its second column and the used bytes in its third:
        // 4000 and 1000.
        tool("free", "printf '               total        used        free      shared  "
                     "buff/cache   available\\nMem:      4000  1000  2000  0  1000  3000\\n"
                     "Swap:  0 0 0\\n'");
        // Three mounts of two file systems (one mounted twice), one with a blank in its path.
        tool("df", "[ \"$1 $2 $3 $4 $5 $6 $7\" = '-B1 -t ext4 -t btrfs -t vfat' ] || exit 9\n"
                   "case $8 in\n"
                   "  *used,size*) printf 'Filesystem Used Size Mounted on\\n/dev/a 100 1000 /\\n"
                   "/dev/b 20 300 /mnt/with blank\\n/dev/a 100 1000 /again\\n';;\n"
                   "  *used*) printf 'Filesystem Used Mounted on\\n/dev/a 100 /\\n"
                   "/dev/b 20 /mnt/with blank\\n/dev/a 100 /again\\n';;\n"
                   "  *size*) printf 'Filesystem Size Mounted on\\n/dev/a 1000 /\\n"
                   "/dev/b 300 /mnt/with blank\\n/dev/a 1000 /again\\n';;\n"
                   "esac");
        // The fourth argument is the mount path. / and /again share the id 3a and count once, so
        // used is 100 + 20 = 120 and size 1000 + 300 = 1300. A path cut at its blank would get 3a
        // as well, and the second file system would be lost from the sum.
        tool("stat", "case $4 in '/mnt/with blank') echo 7b;; *) echo 3a;; esac");
        tool("nproc", "echo 3");
        tool("uptime", std::string{"echo '"} + c.uptime + "'");
        // The disk sums in this script run in an inner bash, which receives the column name as $0,
        // because dash has no associative arrays. That lets both shells run the same file.
        write("plain.sh", plain_pipelines);
        write("sequential.sh", kestrovia::runtime_info_command(false));
        write("parallel.sh", kestrovia::runtime_info_command(true));
        const std::string program = R"sh(set -eu
cd "$(dirname "$0")"
mount --make-rprivate /
mount --bind os-release /etc/os-release
mount --bind loadavg /proc/loadavg
mount --bind stat /proc/stat
export PATH="$PWD/bin:$PATH"
for shell in bash dash; do
  $shell plain.sh > plain.$shell
  $shell sequential.sh > sequential.$shell
  $shell parallel.sh | sort > parallel.$shell
  sort plain.$shell > plain-sorted.$shell
done
)sh";
        // The namespace ends with its last process, and the mounts go with it, so nothing needs
        // unmounting.
        const BashRun run = run_bash(dir, program, "unshare -m ");
        ASSERT_EQ(run.exit_code, 0) << run.output;
        // A file that cannot be opened reads as an empty string.
        const auto read = [&dir](const std::string& name)
        {
            std::ifstream in{dir / name};
            return std::string{std::istreambuf_iterator<char>{in}, {}};
        };
        for (const std::string shell : {"bash", "dash"})
        {
            const auto plain = read("plain." + shell);
            // Pins the expected sums themselves: the comparisons below would also hold if both
            // sides were equally wrong or empty.
            EXPECT_THAT(plain, HasSubstr("disk_usage: 120\ndisk_total: 1300\n")) << shell;
            EXPECT_EQ(read("sequential." + shell), plain) << shell;
            EXPECT_EQ(read("parallel." + shell), read("plain-sorted." + shell)) << shell;
        }
    }
}

// The order is that of the lines in complete_output and in the plain pipelines; ElementsAre also
// fails on an extra key.
TEST(RuntimeInfo, keysInTheirOrder)
{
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
    // Prints the figures, attaches two images of equal size, mounts the first a second time and
    // prints the figures again. The sizes are taken from df because a formatted file system offers
    // less than the 64M of its image. Exit status 77 is kept for a loop mount that fails.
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
    // Has to come before the check for 0, which would turn a machine without loop devices into a
    // failure.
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
    // Both sizes stay 0 if the file is missing or empty, and the sum below would then prove
    // nothing.
    ASSERT_GT(size_a, 0u);
    ASSERT_EQ(size_a, size_b);

    // With s for the size of one disk, the total must grow by exactly 2s. Counting the second
    // mount of a would give 3s, and taking the two disks for one would give s.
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

// Values that may be absent without failing the query: an uptime that is missing, empty or no
// plain value becomes "0 minutes", and an empty release name gives way to the fallback. An empty
// figure is passed on empty.
TEST(RuntimeInfo, valuesThatTheInstanceCouldNotGive)
{
    const struct
    {
        const char* what;
        // Owns its text, because output_with returns a temporary that a pointer would outlive.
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

// What a hostile guest writes reaches the reply as valid UTF-8 and bounded: a reply with a
// string that is not UTF-8 does not parse at the client, which then shows nothing at all.
TEST(RuntimeInfo, aGuestsTextReachesTheReplyAsBoundedUtf8)
{
    // Text that is already valid must come back unchanged. The limit is the text's own length, so
    // a difference cannot come from shortening.
    const auto is_utf8 = [](const std::string& text)
    { return kestrovia::utils::valid_utf8(text, text.size()) == text; };
    // Each breaks the encoding in another way: bytes that never occur in UTF-8, an overlong form,
    // a surrogate, a value above U+10FFFF, and sequences of three and two bytes that end too
    // early.
    for (const std::string hostile :
         {"\xff\xfe", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xc3"})
    {
        SCOPED_TRACE(testing::PrintToString(hostile));
        std::string output = complete_output;
        // If the line is not found, replace throws for the position npos, so a misspelt line
        // cannot leave the output unchanged unnoticed.
        const auto replace = [&output](const std::string& line, const std::string& by)
        { output.replace(output.find(line), line.size(), by); };
        replace("mem_usage: 1000", "mem_usage: 12" + hostile + "34");
        replace("cpu_times: cpu  1 2", "cpu_times: cpu " + hostile + " 1 2");
        // The bad bytes stand behind 100,000 valid ones, far past the 1024 bytes that are kept, so
        // the expected release is x alone.
        replace("current_release: Orlena 24.04.1 LTS",
                "current_release: " + std::string(100'000, 'x') + hostile);
        kestrovia::DetailedInfoItem item;
        kestrovia::apply_runtime_info(output, "fallback", item);
        const auto& details = item.instance_info();
        EXPECT_TRUE(is_utf8(details.memory_usage()));
        EXPECT_THAT(details.memory_usage(), StartsWith("12"));
        EXPECT_TRUE(is_utf8(details.cpu_times()));
        EXPECT_EQ(details.current_release(), std::string(1024, 'x'));

        // The reply reads back at the client.
        kestrovia::InfoReply reply;
        *reply.add_details() = item;
        std::string wire;
        ASSERT_TRUE(reply.SerializeToString(&wire));
        kestrovia::InfoReply read;
        // Parsing a proto3 string field checks its UTF-8, so success here covers every string of
        // the item.
        EXPECT_TRUE(read.ParseFromString(wire));
        EXPECT_EQ(read.details(0).instance_info().memory_usage(), details.memory_usage());
    }
}

// The counterpart to the tolerated values: a figure or the release line must be present, and a
// figure must be a plain value. A release line that is there but empty is accepted, whereas a
// missing one throws.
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
    // The management address is second in the list and still comes out first, without being
    // repeated in its old place. The address listed twice keeps its first position, so five inputs
    // give three results in their original order.
    EXPECT_THAT(kestrovia::ordered_ipv4(std::string{"10.0.0.2"},
                                        {"192.168.1.5", "10.0.0.2", "172.16.0.1", "192.168.1.5"}),
                ElementsAre("10.0.0.2", "192.168.1.5", "172.16.0.1"));
    // Without a management address the list is taken as it stands; in the next check the list is
    // empty and the management address alone remains.
    EXPECT_THAT(kestrovia::ordered_ipv4(std::nullopt, {"192.168.1.5"}), ElementsAre("192.168.1.5"));
    EXPECT_THAT(kestrovia::ordered_ipv4(std::string{"10.0.0.2"}, {}), ElementsAre("10.0.0.2"));
}
