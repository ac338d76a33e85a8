// The real daemon over the Linux compute service with its storage on a small file system of the
// test's own, which the test fills: every operation that needs room fails naming the file system
// that has none, the client's error is that and nothing else, nothing that was there is lost, and
// once there is room again everything works as before. A guest that fills the file system under
// its disk is paused by its emulator and shown so, and goes on once there is room.
#include "support/eventually.h"
#include "support/guest_daemon_test.h"
#include "support/small_file_system.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto readiness = "600"; // a guest booting under TCG on a busy machine

class DaemonFullDisk : public GuestDaemonTest
{
protected:
    DaemonFullDisk() { client_deadline = 900s; }

    void SetUp() override
    {
        make_guest_daemon("a file system of the test's own needs root", {},
                          [this]
                          {
                              // Room for one instance (a launch wants as much free as the
                              // image's virtual size), and its image cache on a file system of its
                              // own with room for one image.
                              small.emplace(daemon->storage(), storage_size);
                              small_cache.emplace(daemon->storage() / "cache", "256m");
                          });
        if (IsSkipped())
            return;
        daemon->start();
    }

    void TearDown() override
    {
        GuestDaemonTest::TearDown();
        // The daemon and its emulators let go of the file system before it goes.
        daemon.reset();
        small_cache.reset();
        small.reset();
    }

    // A failure that says the storage is full, and says only that: no log line of the daemon's
    // stands in the client's output, and no stand-in for the cause.
    void expect_full_disk_failure(const ProgramResult& result, const std::string& what,
                                  const fs::path& file_system)
    {
        SCOPED_TRACE(what);
        EXPECT_NE(result.exit_code, 0) << result.output;
        // The file system itself, not a folder below it.
        EXPECT_THAT(result.error, ContainsRegex("no space left on " + file_system.string() +
                                                "([^/[:alnum:]]|$)"));
        EXPECT_THAT(result.output + result.error,
                    AllOf(Not(HasSubstr("Operation canceled")),
                          Not(HasSubstr("Could not acquire lock")), Not(HasSubstr("] [error] ")),
                          Not(HasSubstr("] [warning] "))));
    }

    // What the storage's file system holds.
    std::string storage_size{"768m"};
    std::optional<SmallFileSystem> small;
    std::optional<SmallFileSystem> small_cache;
};

// Room for an instance, a clone of it and the rebuild of a disk of its snapshots: a merge into a
// VHDX parent allocates whole blocks of it, more than the data that it folds in.
class DaemonFullDiskWithRoom : public DaemonFullDisk
{
protected:
    DaemonFullDiskWithRoom() { storage_size = "1280m"; }
};

TEST_F(DaemonFullDisk, operationsNameTheFullFileSystemAndLoseNothing)
{
    // Room for the records of a new instance, not for its image.
    const auto cache = daemon->storage() / "cache";
    fill(cache / "filler", 24 << 20);
    expect_full_disk_failure(
        client({"launch", "default", "--name", "nospace", "--timeout", readiness}),
        "a launch that downloads its image", cache);
    EXPECT_THAT(listed(), IsEmpty());
    fs::remove(cache / "filler");

    const auto launched = client({"launch", "default", "--name", "kept", "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    ASSERT_EQ(client({"stop", "kept"}).exit_code, 0);

    // No room at all: every change of a record fails.
    const auto filler = daemon->storage() / "filler";
    fill(filler);
    expect_full_disk_failure(
        client({"launch", "default", "--name", "nospace", "--timeout", readiness}),
        "a launch into a full disk", daemon->storage());
    expect_full_disk_failure(client({"snapshot", "kept", "--name", "s1"}), "a snapshot",
                             daemon->storage());
    // A change whose record cannot be written is not in force: the instance shows, and would
    // start with, what it had. A disk is shown at the size it has, whether it grew or not.
    const auto cpus = client({"get", "local.kept.cpus"}).output;
    expect_full_disk_failure(client({"set", "local.kept.cpus=2"}), "a change of a setting",
                             daemon->storage());
    EXPECT_EQ(client({"get", "local.kept.cpus"}).output, cpus);
    const auto disk_shown = client({"get", "local.kept.disk"}).output;
    const auto disk_size = disk_virtual_size("kept");
    ASSERT_NE(disk_size, 0u);
    constexpr std::uint64_t grown_size = 6ull << 30;
    ASSERT_LT(disk_size, grown_size);
    expect_full_disk_failure(client({"set", "local.kept.disk=6G"}), "a disk's growth",
                             daemon->storage());
    const auto disk_size_after = disk_virtual_size("kept");
    EXPECT_THAT(disk_size_after, AnyOf(disk_size, grown_size));
    EXPECT_EQ(client({"get", "local.kept.disk"}).output,
              disk_size_after == grown_size ? "6.0GiB\n" : disk_shown);

    // Nothing is lost, and with room again all works as before.
    fs::remove(filler);
    daemon->stop();
    daemon->start();
    const auto instances = listed();
    EXPECT_EQ(instances.size(), 1u);
    ASSERT_TRUE(instances.contains("kept"));
    EXPECT_EQ(instances.at("kept"), "Stopped");
    EXPECT_EQ(client({"get", "local.kept.cpus"}).output, cpus);
    EXPECT_EQ(client({"get", "local.kept.disk"}).output,
              disk_size_after == grown_size ? "6.0GiB\n" : disk_shown);
    const auto started = client({"start", "kept", "--timeout", readiness});
    EXPECT_EQ(started.exit_code, 0) << started.error;
    EXPECT_EQ(client({"stop", "kept"}).exit_code, 0);
    const auto snapshot = client({"snapshot", "kept", "--name", "s1"});
    EXPECT_EQ(snapshot.exit_code, 0) << snapshot.error;
    EXPECT_THAT(disk_faults("kept"), IsEmpty());
}

// Room for the records but not for the disk a clone copies or a snapshot's deletion rebuilds: the
// step that runs out names the file system, what it wrote is given back, and the source and its
// snapshots are as before.
TEST_F(DaemonFullDiskWithRoom, aCloneOrSnapshotDeletionThatRunsOutOfRoomGivesItBack)
{
    const auto launched = client({"launch", "default", "--name", "kept", "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    ASSERT_EQ(client({"stop", "kept"}).exit_code, 0);
    ASSERT_EQ(client({"snapshot", "kept", "--name", "s1"}).exit_code, 0);
    ASSERT_EQ(client({"start", "kept", "--timeout", readiness}).exit_code, 0);
    // Past the guest's cache, so that the snapshot's child holds more than a few blocks.
    ASSERT_EQ(client({"exec", "kept", "--", "sh", "-c",
                      "dd if=/dev/urandom of=/home/orlena/mark bs=1M count=24 status=none; sync"})
                  .exit_code,
              0);
    ASSERT_EQ(client({"stop", "kept"}).exit_code, 0);
    ASSERT_EQ(client({"snapshot", "kept", "--name", "s2"}).exit_code, 0);

    const auto folder = instance_folder("kept");
    const auto files_of = [](const fs::path& dir)
    {
        std::map<std::string, std::uintmax_t> files;
        for (const auto& entry : fs::directory_iterator{dir})
            if (entry.is_regular_file())
                files[entry.path().filename().string()] = entry.file_size();
        return files;
    };
    const auto before = files_of(folder);
    const auto free_space = [&] { return fs::space(daemon->storage()).available; };

    // Room for the records, not for a copy of a disk.
    const auto filler = daemon->storage() / "filler";
    fill(filler, 8u << 20);
    auto room = free_space();
    expect_full_disk_failure(client({"clone", "kept", "--name", "copy"}), "a clone",
                             daemon->storage());
    EXPECT_FALSE(listed().contains("copy"));
    EXPECT_FALSE(fs::exists(instance_folder("copy")));
    EXPECT_GE(free_space(), room - (1u << 20)) << "the clone kept what it wrote";
    expect_full_disk_failure(client({"delete", "--purge", "kept.s1"}),
                             "a snapshot deletion that copies the snapshot's disk",
                             daemon->storage());
    EXPECT_GE(free_space(), room - (1u << 20)) << "the deletion kept what it wrote";
    EXPECT_EQ(files_of(folder), before);

    // Room for the copy of the snapshot's disk, not for folding the child's data into it.
    fs::remove(filler);
    fill(filler, before.at("1.avhdx") + (8u << 20));
    room = free_space();
    expect_full_disk_failure(client({"delete", "--purge", "kept.s1"}),
                             "a snapshot deletion that folds a disk in", daemon->storage());
    EXPECT_GE(free_space(), room - (1u << 20)) << "the deletion kept what it wrote";
    EXPECT_EQ(files_of(folder), before);

    // With room, both work, and nothing was lost on the way.
    fs::remove(filler);
    const auto snapshots = client({"list", "--snapshots"});
    EXPECT_THAT(snapshots.output, AllOf(HasSubstr("s1"), HasSubstr("s2")));
    const auto deleted = client({"delete", "--purge", "kept.s1"});
    EXPECT_EQ(deleted.exit_code, 0) << deleted.error << "; bytes free: " << free_space();
    const auto cloned = client({"clone", "kept", "--name", "copy"});
    EXPECT_EQ(cloned.exit_code, 0) << cloned.error;
    for (const auto& name : {"kept", "copy"})
        EXPECT_THAT(disk_faults(name), IsEmpty()) << name;
    const auto started = client({"start", "kept", "--timeout", readiness});
    EXPECT_EQ(started.exit_code, 0) << started.error;
    const auto mark = client({"exec", "kept", "--", "stat", "-c", "%s", "/home/orlena/mark"});
    EXPECT_EQ(mark.output, "25165824\n") << mark.error;
    client({"stop", "kept"});
}

// A guest that fills the file system its disk is on: its emulator pauses it on the write that
// fails, `list` and `info` show it suspended and say why, once there is room again it goes on by
// itself where it stopped, and a forced stop ends it at once.
class GuestOnFullDisk : public GuestDaemonTest
{
protected:
    static constexpr auto name = "filling";
    // What the host's file system keeps free when the guest starts writing: less than the guest
    // writes, so that its writes cannot all land.
    static constexpr std::size_t room_left = 64u << 20;
    // What the guest writes each time, past its own cache (direct, and not zeroes).
    static constexpr int guest_write_mib = 192;

    void SetUp() override
    {
        make_guest_daemon("a file system of the test's own needs root", {},
                          [this]
                          {
                              // Only the instances' disks are on the small file system: room for
                              // one small instance as it boots, and for the fillers beside it.
                              small.emplace(instances(), "1280m");
                          });
        if (IsSkipped())
            return;
        daemon->start();
    }

    void TearDown() override
    {
        GuestDaemonTest::TearDown();
        if (daemon && daemon->running())
            client({"stop", "--force", name}, 120s);
        // The daemon and its emulators let go of the file system before it goes.
        daemon.reset();
        small.reset();
    }

    fs::path instances() const { return instance_folder(name).parent_path(); }

    ProgramResult in_guest(const std::string& command, std::chrono::seconds deadline = 300s)
    {
        return client({"exec", name, "--", "sh", "-c", command}, deadline);
    }

    // The instance's state in `list`, with what the list said beside it.
    std::string state(std::string* notices = nullptr)
    {
        const auto list = client({"list", "--format", "json"});
        if (notices)
            *notices = list.output + list.error;
        if (list.exit_code != 0)
            return "list failed: " + list.error;
        const auto document = json::parse(list.output);
        for (const auto& entry : document.at("list").as_array())
            if (entry.at("name").as_string() == name)
                return json::value_to<std::string>(entry.at("state"));
        return "not listed";
    }

    // Has the guest write `file` in the background, a few seconds from now, and the host's file
    // system keep only `room_left` free meanwhile. The write stalls once the host has no room,
    // and with it the whole guest: the command that starts it must not wait for it.
    void fill_under_a_writing_guest(const std::string& file)
    {
        const auto started = in_guest(fmt::format(
            "sudo setsid sh -c 'sleep 5; dd if=/dev/urandom of={0} bs=1M count={1} oflag=direct "
            "status=none; echo $? > {0}.done' </dev/null >/dev/null 2>&1 &",
            file, guest_write_mib));
        ASSERT_EQ(started.exit_code, 0) << started.error;
        fill(instances() / "filler", room_left);
    }

    // Waits until the emulator has paused the guest, and shows that list and info say why.
    void expect_paused_for_want_of_space()
    {
        std::string notices;
        ASSERT_TRUE(eventually([&] { return state(&notices) == "Suspended"; }, 300s, 1s))
            << state() << "\n"
            << notices;
        EXPECT_THAT(notices,
                    AllOf(HasSubstr(fmt::format("Instance {} is paused", name)),
                          HasSubstr("No space left on device"), HasSubstr("stop --force")));
        const auto info = client({"info", name});
        EXPECT_EQ(info.exit_code, 0) << info.error;
        EXPECT_THAT(info.output, ContainsRegex("State: +Suspended"));
        EXPECT_THAT(info.output + info.error,
                    AllOf(HasSubstr("is paused"), HasSubstr("No space left on device"),
                          HasSubstr("once the host's file system has space again")));
    }

    std::optional<SmallFileSystem> small;
};

TEST_F(GuestOnFullDisk, pausesSaysWhyGoesOnWithRoomAndStopsAtOnce)
{
    // A small disk, which the guest grows its file system to: what that costs the host stays small.
    const auto launched =
        client({"launch", "default", "--name", name, "--disk", "2G", "--timeout", readiness}, 900s);
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    // The guest's file system fills its inode tables in the background, on blocks of the disk
    // that it did not touch yet: stopped, so that what the host has left goes to the test's
    // writes alone.
    in_guest("sudo mount -o remount,noinit_itable /; sync");

    fill_under_a_writing_guest("/var/tmp/first");
    expect_paused_for_want_of_space();

    // Room again: the guest goes on by itself, and its write completes.
    fs::remove(instances() / "filler");
    EXPECT_TRUE(eventually([&] { return state() == "Running"; }, 120s, 1s)) << state();
    const auto written =
        in_guest("while [ ! -e /var/tmp/first.done ]; do sleep 1; done; cat /var/tmp/first.done; "
                 "stat -c %s /var/tmp/first",
                 600s);
    EXPECT_EQ(written.exit_code, 0) << written.error;
    EXPECT_EQ(written.output, fmt::format("0\n{}\n", guest_write_mib << 20));

    // Full again: a forced stop of the paused guest returns at once.
    fill_under_a_writing_guest("/var/tmp/second");
    expect_paused_for_want_of_space();
    const auto before = Clock::now();
    const auto forced = client({"stop", "--force", name}, 120s);
    const auto took = Clock::now() - before;
    EXPECT_EQ(forced.exit_code, 0) << forced.error;
    EXPECT_LT(took, 30s) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_EQ(state(), "Stopped");

    // Nothing of the disk is lost.
    fs::remove(instances() / "filler");
    EXPECT_THAT(disk_faults(name), IsEmpty());
}
} // namespace
} // namespace kestrovia::test
