// The kestrovia program against the real daemon over the Linux compute service with the test guest:
// the CPU count, memory and disk that a user sets are what the guest sees at its next start, in
// every state the start meets (stopped, a clone never started, after a failed start, a running
// instance that the daemon saved when it stopped); a suspended instance keeps the shape it was
// saved with, and a saved state that cannot be restored gives way to a cold boot; values the host
// cannot give are refused where they are given, naming the limit, and a start that fails says what
// the emulator said.
#include "support/daemon_fixture.h"
#include "support/file_text.h"
#include "support/guest_daemon.h"
#include "support/https_server.h"
#include "support/image_index.h"
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto readiness = "600"; // a guest booting under TCG on a busy machine
constexpr auto long_call = std::chrono::seconds{1200};
constexpr std::int64_t mib = 1024;    // in kB, as the guest's /proc/meminfo counts
constexpr std::int64_t gib = 1 << 20; // in kB, as df -k counts

class DaemonResourceChanges : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        if (::sysconf(_SC_NPROCESSORS_ONLN) < 2)
            GTEST_SKIP() << "the host has one CPU: no instance can be given two";
        index.emplace(server);

        // The emulator as the daemon starts it, but refusing to start while the test says so.
        const auto wrapper = scratch / "emulator";
        std::ofstream{wrapper} << "#!/bin/sh\n"
                               << "if [ -e '" << refusal().string() << "' ]; then\n"
                               << "  echo 'qemu-system-x86_64: the test refuses this start' >&2\n"
                               << "  exit 1\n"
                               << "fi\n"
                               << "exec qemu-system-x86_64 \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);

        DaemonFixture::Options options;
        options.verbosity = "debug";
        options.environment.push_back({"KESTROVIA_QEMU", wrapper.string()});
        daemon.emplace(guest_daemon_options(*index, options));
        write_guest_daemon_settings(*daemon, *index);
        daemon->start();
    }

    void TearDown() override
    {
        if (!HasFailure() || !daemon)
            return;
        std::cerr << daemon->log_tail();
        // What the guests and their emulators said, the ended ones' included.
        std::error_code error;
        for (const auto& entry :
             fs::recursive_directory_iterator{daemon->folder() / "compute", error})
        {
            const auto name = entry.path().filename().string();
            if (!name.ends_with("serial.log") && !name.ends_with("qemu.log"))
                continue;
            const auto text = read_text(entry.path());
            std::cerr << "---- " << entry.path().string() << " (end) ----\n"
                      << text.substr(text.size() > 4000 ? text.size() - 4000 : 0) << "\n";
        }
    }

    fs::path refusal() const { return scratch / "refuse-start"; }

    ProgramResult client(const std::vector<std::string>& arguments)
    {
        return daemon->run_client(arguments, {}, long_call);
    }

    void expect_ok(const std::vector<std::string>& arguments)
    {
        const auto run = client(arguments);
        EXPECT_EQ(run.exit_code, 0) << arguments[0] << " " << arguments[1] << ": " << run.error;
    }

    // What a command prints in the guest, without its final line break.
    std::string in_guest(const std::string& name, const std::string& command)
    {
        const auto run = client({"exec", name, "--", "sh", "-c", command});
        EXPECT_EQ(run.exit_code, 0) << command << ": " << run.error;
        auto text = run.output;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }

    int guest_cpus(const std::string& name) { return std::stoi(in_guest(name, "nproc")); }
    std::int64_t guest_memory_kb(const std::string& name)
    {
        return std::stoll(in_guest(name, "awk '/^MemTotal:/ {print $2}' /proc/meminfo"));
    }
    std::int64_t guest_root_kb(const std::string& name)
    {
        return std::stoll(in_guest(name, "df -k / | awk 'NR == 2 {print $2}'"));
    }

    // Changes at every boot of the guest, and only then: a resumed guest keeps it.
    std::string boot_id(const std::string& name)
    {
        return in_guest(name, "cat /proc/sys/kernel/random/boot_id");
    }

    // The saved memory image of a suspended instance.
    std::optional<fs::path> saved_state_of(const std::string& name) const
    {
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator{daemon->storage(), error})
            if (entry.path().parent_path().filename() == name &&
                entry.path().filename().string().ends_with(".SavedState.vmrs"))
                return entry.path();
        return std::nullopt;
    }

    HttpsServer server;
    std::optional<ImageIndex> index;
    TempDir scratch;
    std::optional<DaemonFixture> daemon;
};

// The guest's memory as the kernel reports it: what was given, less what the kernel keeps.
auto memory_of_about(std::int64_t mebibytes)
{
    return AllOf(::testing::Gt((mebibytes - 100) * mib), ::testing::Le(mebibytes * mib));
}

TEST_F(DaemonResourceChanges, aStoppedInstanceAndOneWhoseStartFailedStartWithWhatWasSet)
{
    const auto launch = client({"launch", "--name", "r1", "--cpus", "1", "--memory", "1G", "--disk",
                                "5G", "--timeout", readiness});
    ASSERT_EQ(launch.exit_code, 0) << launch.error;
    EXPECT_EQ(guest_cpus("r1"), 1);
    EXPECT_THAT(guest_memory_kb("r1"), memory_of_about(1024));
    const auto root_before = guest_root_kb("r1");

    // Stopped: what the host cannot give is refused, naming the limit, and changes nothing;
    // every other change takes effect at the next start.
    expect_ok({"stop", "r1"});
    const auto host_cpus = std::to_string(::sysconf(_SC_NPROCESSORS_ONLN));
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"local.r1.cpus=99999", host_cpus}, {"local.r1.memory=65536G", "host"}};
    for (const auto& [setting, limit] : refusals)
    {
        const auto set = client({"set", setting});
        EXPECT_NE(set.exit_code, 0) << setting;
        EXPECT_THAT(set.error, HasSubstr(limit)) << setting;
    }
    EXPECT_EQ(client({"get", "local.r1.cpus"}).output, "1\n");
    expect_ok({"set", "local.r1.cpus=2"});
    expect_ok({"set", "local.r1.memory=768M"});
    expect_ok({"set", "local.r1.disk=6G"});
    // The grown disk is sound as qemu-img reads it, and as large as was set.
    EXPECT_THAT(instance_disk_faults(*daemon, "r1"), ::testing::IsEmpty());
    EXPECT_EQ(instance_disk_virtual_size(*daemon, "r1"), std::uint64_t{6} << 30);
    expect_ok({"start", "r1", "--timeout", readiness});
    EXPECT_EQ(guest_cpus("r1"), 2);
    EXPECT_THAT(guest_memory_kb("r1"), memory_of_about(768));
    EXPECT_GT(guest_root_kb("r1"), root_before + gib * 9 / 10);

    // A start that fails tells why, in the emulator's own words; the next one runs with what was
    // set in between.
    expect_ok({"stop", "r1"});
    std::ofstream{refusal()} << "";
    const auto refused = client({"start", "r1", "--timeout", readiness});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_THAT(refused.error, HasSubstr("the test refuses this start"));
    fs::remove(refusal());
    expect_ok({"set", "local.r1.cpus=1"});
    expect_ok({"set", "local.r1.memory=1G"});
    expect_ok({"start", "r1", "--timeout", readiness});
    EXPECT_EQ(guest_cpus("r1"), 1);
    EXPECT_THAT(guest_memory_kb("r1"), memory_of_about(1024));
}

TEST_F(DaemonResourceChanges, aCloneChangedBeforeItsFirstStartRunsAndIsSavedWithItsNewShape)
{
    const auto launch = client({"launch", "--name", "r2", "--cpus", "1", "--memory", "1G", "--disk",
                                "5G", "--timeout", readiness});
    ASSERT_EQ(launch.exit_code, 0) << launch.error;
    const auto root_before = guest_root_kb("r2");
    expect_ok({"stop", "r2"});
    expect_ok({"clone", "r2", "--name", "r2-copy"});
    expect_ok({"set", "local.r2-copy.cpus=2"});
    expect_ok({"set", "local.r2-copy.memory=512M"});
    expect_ok({"set", "local.r2-copy.disk=6G"});
    // The copy and what it was copied from are both sound disks, each of its own size.
    for (const auto* name : {"r2", "r2-copy"})
        EXPECT_THAT(instance_disk_faults(*daemon, name), ::testing::IsEmpty()) << name;
    EXPECT_EQ(instance_disk_virtual_size(*daemon, "r2"), std::uint64_t{5} << 30);
    EXPECT_EQ(instance_disk_virtual_size(*daemon, "r2-copy"), std::uint64_t{6} << 30);
    expect_ok({"start", "r2-copy", "--timeout", readiness});
    EXPECT_EQ(guest_cpus("r2-copy"), 2);
    EXPECT_THAT(guest_memory_kb("r2-copy"), memory_of_about(512));
    EXPECT_GT(guest_root_kb("r2-copy"), root_before + gib * 9 / 10);
    const auto boot = boot_id("r2-copy");

    // A daemon that stops saves its running instance, and the next one resumes it in that shape.
    ASSERT_EQ(daemon->stop(), 0);
    daemon->start();
    const auto start = client({"start", "r2-copy", "--timeout", readiness});
    ASSERT_EQ(start.exit_code, 0) << start.error;
    EXPECT_EQ(boot_id("r2-copy"), boot) << "the guest was not resumed";
    EXPECT_EQ(guest_cpus("r2-copy"), 2);
    EXPECT_THAT(guest_memory_kb("r2-copy"), memory_of_about(512));
}

TEST_F(DaemonResourceChanges, aSuspendedInstanceIsResumedInItsShapeOrBootsColdButAlwaysRuns)
{
    const auto launch =
        client({"launch", "--name", "r3", "--memory", "1G", "--timeout", readiness});
    ASSERT_EQ(launch.exit_code, 0) << launch.error;
    const auto boot = boot_id("r3");

    // The shape of a suspended instance is the one its memory image holds.
    expect_ok({"suspend", "r3"});
    const auto set = client({"set", "local.r3.memory=768M"});
    EXPECT_NE(set.exit_code, 0);
    EXPECT_THAT(set.error, HasSubstr("must be stopped"));
    expect_ok({"start", "r3", "--timeout", readiness});
    EXPECT_EQ(boot_id("r3"), boot) << "the guest was not resumed";
    EXPECT_THAT(guest_memory_kb("r3"), memory_of_about(1024));

    // A memory image that cannot be restored: the instance boots afresh and the user hears why.
    // What the guest has not written to its disk yet is lost then, as in a power cut, which the
    // test guest's first-boot files would not survive.
    in_guest("r3", "sync");
    expect_ok({"suspend", "r3"});
    const auto saved = saved_state_of("r3");
    ASSERT_TRUE(saved) << "no saved state after the suspend";
    std::ofstream{*saved, std::ios::binary | std::ios::trunc} << "not a memory image";
    const auto cold = client({"start", "r3", "--timeout", readiness});
    ASSERT_EQ(cold.exit_code, 0) << cold.error;
    EXPECT_THAT(cold.error, HasSubstr("boots afresh"));
    EXPECT_NE(boot_id("r3"), boot) << "the guest did not boot afresh";
    EXPECT_FALSE(saved_state_of("r3"));
}

// A disk growth asked for at the moment another client starts the instance or takes a snapshot of
// it: whichever goes first, the other sees what it left. The growth goes through before the start
// or the snapshot, or is refused saying why; what is shown is what the guest gets.
TEST_F(DaemonResourceChanges, aDiskGrowthRacingAStartOrASnapshotIsWhollyBeforeItOrRefused)
{
    const auto launch = client({"launch", "--name", "r5", "--disk", "5G", "--timeout", readiness});
    ASSERT_EQ(launch.exit_code, 0) << launch.error;
    const auto root_before = guest_root_kb("r5");
    expect_ok({"stop", "r5"});

    struct Race
    {
        std::vector<std::string> other;
        std::string size; // in GiB
        std::string refusal;
    };
    for (const auto& race : {Race{{"start", "r5", "--timeout", readiness}, "6", "must be stopped"},
                             Race{{"snapshot", "r5", "--name", "s1"}, "7", "snapshots"}})
    {
        SCOPED_TRACE(race.other.front());
        const auto shown_before = client({"get", "local.r5.disk"}).output;
        auto other = std::async(std::launch::async, [&] { return client(race.other); });
        const auto grow = client({"set", "local.r5.disk=" + race.size + "G"});
        const auto other_result = other.get();
        EXPECT_EQ(other_result.exit_code, 0) << other_result.error;
        if (grow.exit_code == 0)
            EXPECT_EQ(client({"get", "local.r5.disk"}).output, race.size + ".0GiB\n");
        else
        {
            EXPECT_THAT(grow.error, HasSubstr(race.refusal));
            EXPECT_EQ(client({"get", "local.r5.disk"}).output, shown_before);
        }
        expect_ok({"start", "r5", "--timeout", readiness});
        const auto growth = (std::stoll(client({"get", "local.r5.disk"}).output) - 5) * gib;
        const auto root = guest_root_kb("r5");
        EXPECT_GE(root, root_before + growth * 9 / 10);
        EXPECT_LT(root, root_before + growth + gib / 10);
        expect_ok({"stop", "r5"});
    }
}

// A launch asking for what the host cannot give is refused by the daemon before anything is made;
// the refusal of the same values for an instance that exists is shown above.
TEST_F(DaemonResourceChanges, aLaunchBeyondTheHostIsRefusedNamingTheLimit)
{
    const auto host_cpus = std::to_string(::sysconf(_SC_NPROCESSORS_ONLN));
    const auto refused_launch = client({"launch", "--name", "r4", "--cpus", "99999"});
    EXPECT_EQ(refused_launch.exit_code, 2) << refused_launch.error;
    EXPECT_THAT(refused_launch.error, AllOf(HasSubstr(host_cpus), HasSubstr("CPU")));
    const auto too_much_memory = client({"launch", "--name", "r4", "--memory", "65536G"});
    EXPECT_EQ(too_much_memory.exit_code, 2) << too_much_memory.error;
    EXPECT_THAT(too_much_memory.error, HasSubstr("host"));
    const auto list = client({"list", "--format", "csv"});
    EXPECT_EQ(list.output, "Name,State,IPv4,Release,AllIPv4,Zone,Zone available\n");
}
} // namespace
} // namespace kestrovia::test
