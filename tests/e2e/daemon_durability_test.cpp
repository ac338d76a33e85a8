// The real daemon over the Linux compute service with the test guest, tried the way a crash, a
// damaged file, a planted link or a second daemon would try it: the daemon dies (SIGKILL, from a
// fault point armed through KESTROVIA_FAULT_POINT) at named moments inside launch, snapshot,
// restore, snapshot deletion, clone, purge of one or several instances, suspend and a zone's
// return, and while the disk tool it runs for them works; each state file is cut short, emptied,
// garbled, given the wrong shape, or replaced by a folder or a link while the daemon is stopped;
// links stand where state files should be; a second daemon starts on the same storage. After each,
// every instance is still listed, its disks pass `qemu-img check`, its snapshots hold what they
// held, and it starts.
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/guest_daemon_test.h"
#include "support/share_server.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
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
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;
using ::testing::Not;

constexpr auto instance = "durable";
constexpr auto readiness = "600"; // seconds: TCG on a busy machine

class DaemonDurability : public GuestDaemonTest
{
protected:
    DaemonDurability() { client_deadline = 900s; }

    void SetUp() override { start_guest_daemon(nullptr); }

    fs::path folder(const std::string& name = instance) const { return instance_folder(name); }

    // Runs the command with the daemon set to die at the fault point; the daemon must die there.
    // The daemon's orderly stop before saves the running instances, which the armed daemon
    // resumes: with `running`, the command waits until `instance` runs again. With
    // `restart_point`, the daemon that comes back dies there too, inside its repair of what the
    // first one left, and only the next one is left to run.
    void crash_at(const std::string& point, const std::vector<std::string>& command,
                  bool running = false, const std::string& restart_point = {})
    {
        daemon->stop();
        daemon->set_environment("KESTROVIA_FAULT_POINT", point);
        daemon->start();
        if (running)
        {
            EXPECT_TRUE(eventually([&] { return listed()[instance] == "Running"; }, 600s, 1s));
        }
        const auto result = client(command);
        EXPECT_NE(result.exit_code, 0) << "the daemon did not die at " << point;
        EXPECT_EQ(daemon->wait_for_exit(120s), std::optional<int>{-1})
            << "the daemon did not die at " << point << "; the client said: " << result.error;
        if (!restart_point.empty())
        {
            daemon->set_environment("KESTROVIA_FAULT_POINT", restart_point);
            bool died_starting = false;
            try
            {
                daemon->start();
            }
            catch (const std::runtime_error&)
            {
                died_starting = true;
            }
            if (!died_starting)
            {
                EXPECT_EQ(daemon->wait_for_exit(120s), std::optional<int>{-1})
                    << "the daemon did not die in its repair at " << restart_point;
            }
        }
        daemon->set_environment("KESTROVIA_FAULT_POINT", "");
        daemon->start();
    }

    // Whatever a write cut short left beside the disk (a memory image being saved, a disk being
    // made, the copies and journal of a disk's merge) is gone once the daemon is back (a launch
    // cut short before its record has no folder at all). The daemon that came back may be writing a
    // record of its own through a temporary at this moment: only what stays past it is left over.
    void expect_nothing_left_over(const std::string& name = instance)
    {
        // What the steps of a take, a restore or a snapshot's deletion make beside the disks.
        static const std::vector<std::string> step_files{
            ".next.avhdx", ".new.avhdx", ".old.avhdx", ".tmp",       ".new",
            ".old",        ".rebuild",   ".taking",    ".restoring", ".adding"};
        const auto left_over = [&]
        {
            std::vector<std::string> names;
            std::error_code error;
            for (const auto& entry : fs::directory_iterator{folder(name), error})
            {
                const auto file = entry.path().filename().string();
                if ((file.starts_with(".") && !file.starts_with(".snapshot-erase-")) ||
                    std::any_of(step_files.begin(), step_files.end(),
                                [&](const auto& suffix) { return file.ends_with(suffix); }))
                    names.push_back(file);
            }
            return names;
        };
        if (!eventually([&] { return left_over().empty(); }, 10s, 100ms))
        {
            EXPECT_THAT(left_over(), IsEmpty()) << "left beside the disks of " << name;
        }
    }

    // A stopped instance with two snapshots: "s1", then a file written, then "s2".
    void prepare_instance_with_snapshots()
    {
        const auto launched =
            client({"launch", "default", "--name", instance, "--timeout", readiness});
        ASSERT_EQ(launched.exit_code, 0) << launched.error;
        ASSERT_EQ(client({"stop", instance}).exit_code, 0);
        ASSERT_EQ(client({"snapshot", instance, "--name", "s1"}).exit_code, 0);
        ASSERT_EQ(client({"start", instance, "--timeout", readiness}).exit_code, 0);
        ASSERT_EQ(client({"exec", instance, "--", "sh", "-c", "echo after > /home/orlena/mark"})
                      .exit_code,
                  0);
        ASSERT_EQ(client({"stop", instance}).exit_code, 0);
        ASSERT_EQ(client({"snapshot", instance, "--name", "s2"}).exit_code, 0);
    }

    // The instance is listed, its disks are sound, and it starts and answers; with `marked`, the
    // guest has the file that prepare_instance_with_snapshots wrote after "s1", or has not.
    void expect_whole(const std::string& name = instance, std::optional<bool> marked = {})
    {
        const auto instances = listed();
        ASSERT_TRUE(instances.contains(name)) << name << " is not listed";
        EXPECT_NE(instances.at(name), "Unavailable") << client({"info", name}).error;
        const auto info = client({"info", name});
        EXPECT_EQ(info.exit_code, 0) << info.error;
        const auto started = client({"start", name, "--timeout", readiness});
        ASSERT_EQ(started.exit_code, 0) << started.error;
        const auto answered =
            client({"exec", name, "--", "test", "-f", "/var/lib/bootquill/instance/boot-finished"});
        EXPECT_EQ(answered.exit_code, 0) << answered.error;
        if (marked)
        {
            const auto mark = client({"exec", name, "--", "cat", "/home/orlena/mark"});
            EXPECT_EQ(mark.output, *marked ? "after\n" : "") << name << ": " << mark.error;
        }
        EXPECT_EQ(client({"stop", name}).exit_code, 0);
        // Checked while nothing uses them.
        EXPECT_THAT(disk_faults(name), IsEmpty());
    }

    // The names of the instance's snapshots, as `list --snapshots` shows them.
    std::set<std::string> snapshot_names(const std::string& name = instance)
    {
        std::set<std::string> names;
        for (const auto& [snapshot, details] : listed_snapshots(name))
            names.emplace(snapshot);
        return names;
    }

    // Each of the snapshots "s1", "s2" and "s3" (taken after "s2", when a test does) that is still
    // there brings back what it held: "s1" the guest before the mark, the others after it.
    void expect_snapshots_hold_their_data()
    {
        for (const auto& [snapshot, marked] :
             {std::pair{"s1", false}, std::pair{"s2", true}, std::pair{"s3", true}})
        {
            if (!snapshot_names().contains(snapshot))
                continue;
            SCOPED_TRACE(snapshot);
            const auto restored =
                client({"restore", "--destructive", std::string{instance} + "." + snapshot});
            ASSERT_EQ(restored.exit_code, 0) << restored.error;
            expect_whole(instance, marked);
        }
    }
};

struct Crash
{
    std::string point;
    // What the instance has before the crash: launched (and stopped), with the snapshots "s1" and
    // "s2" and the mark written between them.
    bool needs_instance;
    std::vector<std::string> command;
    // Launched and left running, without snapshots.
    bool needs_running_instance = false;
    // The test's name where a point is tried in more than one operation; else the point's.
    std::string label = {};
    // The instance is restored to "s1" first: "s1" has two children then, "s2" and the live disk.
    bool restored_first = false;
    // Where the daemon that comes back dies too (see crash_at).
    std::string restart_point = {};
};

void PrintTo(const Crash& crash, std::ostream* out)
{
    *out << (crash.label.empty() ? crash.point : crash.label);
}

class DaemonCrash : public DaemonDurability, public ::testing::WithParamInterface<Crash>
{
};

// What the snapshot cut short by a crash was asked to say.
constexpr auto comment = "before the upgrade";
const auto s1 = std::string{instance} + ".s1";
const auto s2 = std::string{instance} + ".s2";

// Every moment of the disk steps is tried without guests in the backend's own tests; here one
// or two of each operation, on the real programs, keep the machine's load within reason. A point
// "<tool>-<argument>.running" has the daemon die while the tool it runs works: the merge of a
// deleted snapshot into its child (commit) and the relink of the child's children (rebase), the
// fresh disk of a restore (create), the copy of a clone's disk (convert).
const std::vector<Crash> crashes{
    {"launch.image-fetched",
     false,
     {"launch", "default", "--name", instance, "--timeout", readiness}},
    {"launch.recorded", false, {"launch", "default", "--name", instance, "--timeout", readiness}},
    {"launch.started", false, {"launch", "default", "--name", instance, "--timeout", readiness}},
    {"snapshot.child-made", true, {"snapshot", instance, "--name", "s3", "--comment", comment}},
    {"snapshot.disk-done", true, {"snapshot", instance, "--name", "s3", "--comment", comment}},
    {"snapshot.described", true, {"snapshot", instance, "--name", "s3", "--comment", comment}},
    {"restore.head-written", true, {"restore", "--destructive", s1}},
    {"qemu-img-create.running", true, {"restore", "--destructive", s1}, false, "restore_making"},
    {"restore.swapped", true, {"restore", "--destructive", s1}},
    {"qemu-img-commit.running", true, {"delete", "--purge", s1}, false, "middle_merging"},
    {"snapshot-delete.merged", true, {"delete", "--purge", s1}},
    {"qemu-img-rebase.running", true, {"delete", "--purge", s1}, false, "middle_relinking"},
    {"qemu-img-commit.running", true, {"delete", "--purge", s2}, false, "last_merging"},
    {"snapshot-delete.swapped", true, {"delete", "--purge", s2}, false, "last_swapped"},
    {"snapshot-delete.relinked", true, {"delete", "--purge", s1}},
    {"qemu-img-commit.running#2",
     true,
     {"delete", "--purge", s1},
     false,
     "second_child_merging",
     true},
    {"snapshot-delete.swapped",
     true,
     {"delete", "--purge", s1},
     false,
     "two_children_swapped",
     true},
    {"snapshot-delete.swapped",
     true,
     {"delete", "--purge", s1},
     false,
     "middle_swapped_then_its_rollback_relinking",
     false,
     "qemu-img-rebase.running"},
    {"clone.image-recorded", true, {"clone", instance}},
    {"qemu-img-convert.running", true, {"clone", instance}, false, "clone_copying"},
    {"clone.copied", true, {"clone", instance}},
    {"purge.image-record-removed", true, {"delete", "--purge", instance}},
    {"suspend.transfer-started", false, {"suspend", instance}, true},
};

TEST_P(DaemonCrash, leavesEveryInstanceWholeAndStartable)
{
    const auto& crash = GetParam();
    if (crash.needs_instance)
        prepare_instance_with_snapshots();
    if (crash.restored_first)
    {
        const auto restored = client({"restore", "--destructive", s1});
        ASSERT_EQ(restored.exit_code, 0) << restored.error;
    }
    if (crash.needs_running_instance)
    {
        const auto launched =
            client({"launch", "default", "--name", instance, "--timeout", readiness});
        ASSERT_EQ(launched.exit_code, 0) << launched.error;
    }
    const auto snapshots_before = snapshot_names();
    if (crash.needs_instance)
    {
        ASSERT_EQ(snapshots_before, (std::set<std::string>{"s1", "s2"}));
    }

    crash_at(crash.point, crash.command, crash.needs_running_instance, crash.restart_point);

    expect_nothing_left_over();

    if (crash.point == "launch.image-fetched")
    {
        // Cut short before the instance had a record: rolled back, and the name is free.
        EXPECT_FALSE(listed().contains(instance));
        EXPECT_FALSE(fs::exists(folder()));
        const auto again =
            client({"launch", "default", "--name", instance, "--timeout", readiness});
        ASSERT_EQ(again.exit_code, 0) << again.error;
        ASSERT_EQ(client({"stop", instance}).exit_code, 0);
    }
    const auto& operation = crash.command.front();
    if (operation == "clone")
    {
        // The clone is there whole or not at all, and the next clone takes the name that is due
        // then, whole too.
        const auto first = std::string{instance} + "-clone1";
        const bool kept = listed().contains(first);
        if (kept)
            expect_whole(first, true);
        else
            EXPECT_FALSE(fs::exists(folder(first)));
        const auto again = client({"clone", instance});
        ASSERT_EQ(again.exit_code, 0) << again.error;
        const auto second = std::string{instance} + (kept ? "-clone2" : "-clone1");
        EXPECT_THAT(again.output, HasSubstr("to " + second));
        expect_whole(second, true);
    }
    if (crash.point.starts_with("purge."))
    {
        // The purge that the daemon did not live to finish can be asked again.
        const auto instances = listed();
        ASSERT_TRUE(instances.contains(instance));
        const auto purged = client({"delete", "--purge", instance});
        EXPECT_EQ(purged.exit_code, 0) << purged.error;
        EXPECT_FALSE(listed().contains(instance));
        return;
    }
    if (!crash.needs_instance)
    {
        expect_whole();
        return;
    }

    // Nothing the user made is lost: the snapshots that were there still are, but the one that
    // was being deleted; the one being taken may be there too, under the name and with the
    // comment it was asked for.
    const auto snapshots_after = snapshot_names();
    std::vector<std::string> missing, extra;
    std::set_difference(snapshots_before.begin(), snapshots_before.end(), snapshots_after.begin(),
                        snapshots_after.end(), std::back_inserter(missing));
    std::set_difference(snapshots_after.begin(), snapshots_after.end(), snapshots_before.begin(),
                        snapshots_before.end(), std::back_inserter(extra));
    if (operation == "delete")
        std::erase(missing, crash.command.back().substr(crash.command.back().find('.') + 1));
    EXPECT_THAT(missing, IsEmpty());
    const auto may_be_new =
        operation == "snapshot" ? std::vector<std::string>{"s3"} : std::vector<std::string>{};
    EXPECT_THAT(extra, IsSubsetOf(may_be_new));
    if (const auto snapshots = listed_snapshots(instance); snapshots.contains("s3"))
    {
        EXPECT_EQ(boost::json::value_to<std::string>(snapshots.at("s3").at("comment")), comment);
    }
    // The guest is as it was, but for a restore, which may have happened or not.
    expect_whole(instance, operation == "restore" ? std::optional<bool>{}
                                                  : std::optional<bool>{!crash.restored_first});
    // Snapshots stay usable: a deletion checks the whole tree against the disks.
    const auto snapped = client({"snapshot", instance, "--name", "after"});
    EXPECT_EQ(snapped.exit_code, 0) << snapped.error;
    const auto deleted = client({"delete", "--purge", std::string{instance} + ".after"});
    EXPECT_EQ(deleted.exit_code, 0) << deleted.error;
    EXPECT_THAT(disk_faults(instance), IsEmpty());
    if (operation == "restore" || operation == "delete" || operation == "snapshot")
        expect_snapshots_hold_their_data();
    // And the instance goes when asked to.
    const auto purged = client({"delete", "--purge", instance});
    EXPECT_EQ(purged.exit_code, 0) << purged.error;
    EXPECT_FALSE(listed().contains(instance));
    EXPECT_FALSE(fs::exists(folder()));
}

INSTANTIATE_TEST_SUITE_P(Moments, DaemonCrash, ::testing::ValuesIn(crashes),
                         [](const auto& info)
                         {
                             auto name =
                                 info.param.label.empty() ? info.param.point : info.param.label;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// A start, a resume and a restart of an instance with a classic and a native mount, each cut
// short by the daemon's death: the next daemon finishes it as the start would have ended, the
// guest answering and both mounts serving it again within the start's limit.
struct MountedCrash
{
    std::string point;
    // What the instance is before the command: "stopped", "suspended" or "running"; for a crash
    // in a native mount, what the mount is: "unmounted" or "mounted".
    std::string before;
    std::vector<std::string> command;
};

void PrintTo(const MountedCrash& crash, std::ostream* out)
{
    *out << crash.point;
}

std::string crash_point_name(const ::testing::TestParamInfo<MountedCrash>& info)
{
    auto name = info.param.point;
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class DaemonCrashWithMounts : public DaemonDurability,
                              public ::testing::WithParamInterface<MountedCrash>
{
protected:
    void SetUp() override
    {
        DaemonDurability::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (::geteuid() != 0)
            GTEST_SKIP() << "the daemon's compute service, mounts and share server need root";
        for (const auto* tool : {"smbd", "smbpasswd", "pdbedit", "smbcontrol"})
            if (run_command("sh", {"-c", std::string{"command -v "} + tool}).exit_code != 0)
                GTEST_SKIP() << tool << " is not installed (scripts/setup installs samba)";
        daemon->stop();
        write_guest_daemon_settings(*daemon, *index, {"local.privileged-mounts=true"});
        daemon->start();
    }

    void TearDown() override
    {
        DaemonDurability::TearDown();
        // The share server runs detached from the daemon; a test that failed half-way must not
        // leave it behind. The daemon goes first, as it would bring the server back.
        if (!daemon)
            return;
        if (daemon->running())
            daemon->stop();
        end_share_server(daemon->storage() / "data/smb");
    }

    // What the guest reads of the file through the mount at `point`, or why it cannot.
    std::string served(const std::string& point)
    {
        const auto read = client({"exec", instance, "--", "cat", point + "/hello.txt"});
        return read.exit_code == 0 ? read.output : "(" + read.error + ")";
    }

    void expect_mounts_serve(std::chrono::seconds within)
    {
        EXPECT_TRUE(eventually([&] { return served("/mnt/classic") == "classic\n"; }, within, 2s))
            << served("/mnt/classic");
        EXPECT_TRUE(eventually([&] { return served("/mnt/native") == "native\n"; }, within, 2s))
            << served("/mnt/native");
        const auto info = client({"info", instance});
        EXPECT_EQ(info.exit_code, 0) << info.error;
        EXPECT_THAT(info.output, Not(HasSubstr("(down)")));
    }

    // The target of the mount of `folder` that crash_in_mount makes: "<instance>:/mnt/<folder's
    // name>".
    static std::string mount_target(const fs::path& folder)
    {
        return std::string{instance} + ":/mnt/" + folder.filename().string();
    }

    // Launches the instance and mounts `folder` (its "hello.txt" says the folder's name) at
    // mount_target, natively or not, unmounts it again when the crash starts unmounted, and has
    // the daemon die in the crash's command on it; returns once the instance runs again.
    void crash_in_mount(const MountedCrash& crash, const fs::path& folder, bool native)
    {
        fs::create_directories(folder);
        const auto kind = folder.filename().string();
        write_text(folder / "hello.txt", kind + "\n");
        const auto target = mount_target(folder);
        const auto launched =
            client({"launch", "default", "--name", instance, "--timeout", readiness});
        ASSERT_EQ(launched.exit_code, 0) << launched.error;
        ProgramResult mounted;
        if (native)
            mounted = daemon->run_client_on_terminal(
                {"mount", "-t", "native", folder.string(), target},
                {{"Please enter your user password to allow Windows mounts", "s3cret-Pw"}});
        else
            mounted = client({"mount", folder.string(), target});
        ASSERT_EQ(mounted.exit_code, 0) << mounted.output << mounted.error;
        ASSERT_EQ(served("/mnt/" + kind), kind + "\n");
        if (crash.before == "unmounted")
        {
            ASSERT_EQ(client({"umount", target}).exit_code, 0);
        }

        auto command = crash.command;
        if (crash.before == "unmounted")
            command.push_back(folder.string());
        command.push_back(target);
        crash_at(crash.point, command, true);
        EXPECT_TRUE(eventually([&] { return listed()[instance] == "Running"; }, 600s, 2s));
    }
};

const std::vector<MountedCrash> mounted_crashes{
    {"start.started", "stopped", {"start", instance, "--timeout", readiness}},
    {"resume.started", "suspended", {"start", instance, "--timeout", readiness}},
    {"restart.rebooted", "running", {"restart", instance, "--timeout", readiness}},
};

TEST_P(DaemonCrashWithMounts, isFinishedWithItsMountsServing)
{
    const auto& crash = GetParam();
    const auto host = daemon->folder() / "host";
    for (const auto* kind : {"classic", "native"})
    {
        fs::create_directories(host / kind);
        write_text(host / kind / "hello.txt", std::string{kind} + "\n");
    }
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    const auto classic =
        client({"mount", (host / "classic").string(), std::string{instance} + ":/mnt/classic"});
    ASSERT_EQ(classic.exit_code, 0) << classic.error;
    const auto native = daemon->run_client_on_terminal(
        {"mount", "-t", "native", (host / "native").string(),
         std::string{instance} + ":/mnt/native"},
        {{"Please enter your user password to allow Windows mounts", "s3cret-Pw"}});
    ASSERT_EQ(native.exit_code, 0) << native.output;
    ASSERT_EQ(served("/mnt/classic"), "classic\n");
    ASSERT_EQ(served("/mnt/native"), "native\n");

    if (crash.before == "stopped")
    {
        ASSERT_EQ(client({"stop", instance}).exit_code, 0);
    }
    if (crash.before == "suspended")
    {
        ASSERT_EQ(client({"suspend", instance}).exit_code, 0);
    }

    crash_at(crash.point, crash.command, crash.before == "running");

    // Within the start's limit, and nobody asks for a start again.
    EXPECT_TRUE(eventually([&] { return listed()[instance] == "Running"; }, 600s, 2s))
        << listed()[instance];
    expect_mounts_serve(300s);
    // And the mounts come back at the next start as ever.
    ASSERT_EQ(client({"stop", instance}).exit_code, 0);
    const auto started = client({"start", instance, "--timeout", readiness});
    ASSERT_EQ(started.exit_code, 0) << started.error;
    expect_mounts_serve(60s);
    EXPECT_EQ(client({"stop", instance}).exit_code, 0);
    EXPECT_THAT(disk_faults(instance), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Moments, DaemonCrashWithMounts, ::testing::ValuesIn(mounted_crashes),
                         crash_point_name);

// A suspend and a resume, each cut short by the daemon's death after the emulator acted and
// before the record said so: the next daemon shows what the emulator did, a suspended instance
// resumes from its memory image when started, and a stop stops: the next start boots afresh
// with what the guest wrote, never from a memory image older than the disk.
class DaemonCrashInStateChange : public DaemonDurability,
                                 public ::testing::WithParamInterface<MountedCrash>
{
protected:
    std::string boot_id()
    {
        return client({"exec", instance, "--", "cat", "/proc/sys/kernel/random/boot_id"}).output;
    }
};

// `before` is what the instance is before the command; the last word of each, what it is after.
const std::vector<MountedCrash> state_change_crashes{
    {"suspend.saved", "running", {"suspend", instance}},
    {"suspend.ended", "running", {"suspend", instance}},
    {"resume.restored", "suspended", {"start", instance, "--timeout", readiness}},
};

TEST_P(DaemonCrashInStateChange, showsWhatTheEmulatorDidAndGoesOnFromThere)
{
    const auto& crash = GetParam();
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    const auto boot = boot_id();
    ASSERT_FALSE(boot.empty());
    if (crash.before == "suspended")
    {
        ASSERT_EQ(client({"suspend", instance}).exit_code, 0);
    }

    crash_at(crash.point, crash.command, crash.before == "running");

    const auto shown = crash.command.front() == "suspend" ? "Suspended" : "Running";
    EXPECT_TRUE(eventually([&] { return listed()[instance] == shown; }, 600s, 1s))
        << "shown as " << listed()[instance] << ", not " << shown;
    if (listed()[instance] == "Suspended")
    {
        const auto started = client({"start", instance, "--timeout", readiness});
        ASSERT_EQ(started.exit_code, 0) << started.error;
    }
    EXPECT_EQ(boot_id(), boot) << "the guest was not resumed";

    const auto written =
        client({"exec", instance, "--", "sh", "-c", "echo later > /home/orlena/later; sync"});
    ASSERT_EQ(written.exit_code, 0) << written.error;
    const auto stopped = client({"stop", instance});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.error;
    EXPECT_EQ(listed()[instance], "Stopped");
    const auto started = client({"start", instance, "--timeout", readiness});
    ASSERT_EQ(started.exit_code, 0) << started.error;
    EXPECT_NE(boot_id(), boot) << "the stopped instance came back from a memory image";
    EXPECT_EQ(client({"exec", instance, "--", "cat", "/home/orlena/later"}).output, "later\n");
    EXPECT_EQ(client({"stop", instance}).exit_code, 0);
    EXPECT_THAT(disk_faults(instance), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Moments, DaemonCrashInStateChange,
                         ::testing::ValuesIn(state_change_crashes), crash_point_name);

// A native mount and its umount, each cut short by the daemon's death once the guest's side is
// done and before the record says so. What the next daemon finds is what the record says: a
// mount cut short is not the instance's, its share and the server go as the daemon starts, and
// asked for again it takes the guest's mount as it is (the password stored, nothing asked); an
// umount cut short is mounted again by the repair. Either way the umount that follows leaves no
// share, no server and no held folder, and nothing written is lost.
class DaemonCrashInNativeMount : public DaemonCrashWithMounts
{
};

const std::vector<MountedCrash> native_mount_crashes{
    {"mount.started", "unmounted", {"mount", "-t", "native"}},
    {"umount.stopped", "mounted", {"umount"}},
};

TEST_P(DaemonCrashInNativeMount, leavesTheMountAsItsRecordSays)
{
    const auto& crash = GetParam();
    const auto native = daemon->folder() / "host" / "native";
    const auto target = mount_target(native);
    crash_in_mount(crash, native, true);
    if (HasFatalFailure())
        return;
    const auto root = daemon->storage() / "data/smb";

    if (crash.before == "unmounted")
    {
        EXPECT_THAT(client({"info", instance}).output, Not(HasSubstr("/mnt/native")));
        // The share that the mount cut short made is served for no mount of the daemon's.
        EXPECT_EQ(read_text(root / "shares.conf"), "");
        EXPECT_TRUE(eventually([&] { return !share_server_pid(root); }, 60s, 200ms));
        EXPECT_FALSE(fs::exists(held_folders_place(root)));
        const auto again = client({"mount", "-t", "native", native.string(), target});
        EXPECT_EQ(again.exit_code, 0) << again.error;
    }
    EXPECT_TRUE(eventually([&] { return served("/mnt/native") == "native\n"; }, 300s, 2s))
        << served("/mnt/native");
    const auto written = client({"exec", instance, "--", "sh", "-c", "echo guest > /mnt/native/g"});
    EXPECT_EQ(written.exit_code, 0) << written.error;

    const auto unmounted = client({"umount", target});
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.error;
    EXPECT_EQ(read_text(root / "shares.conf"), "");
    EXPECT_TRUE(eventually([&] { return !share_server_pid(root); }, 60s, 200ms));
    EXPECT_FALSE(fs::exists(held_folders_place(root)));
    EXPECT_EQ(read_text(native / "hello.txt"), "native\n");
    EXPECT_EQ(read_text(native / "g"), "guest\n");
}

INSTANTIATE_TEST_SUITE_P(Moments, DaemonCrashInNativeMount,
                         ::testing::ValuesIn(native_mount_crashes), crash_point_name);

// A classic mount and its umount, each cut short by the daemon's death once the guest's side is
// done and before the record says so: a mount cut short is not the instance's and, asked for
// again, serves the folder; an umount cut short is mounted again by the repair. The umount that
// follows ends the mount in the guest, and nothing written is lost.
class DaemonCrashInClassicMount : public DaemonCrashWithMounts
{
};

TEST_P(DaemonCrashInClassicMount, leavesTheMountAsItsRecordSays)
{
    const auto& crash = GetParam();
    const auto classic = daemon->folder() / "host" / "classic";
    const auto target = mount_target(classic);
    crash_in_mount(crash, classic, false);
    if (HasFatalFailure())
        return;

    if (crash.before == "unmounted")
    {
        EXPECT_THAT(client({"info", instance}).output, Not(HasSubstr("/mnt/classic")));
        const auto again = client({"mount", classic.string(), target});
        EXPECT_EQ(again.exit_code, 0) << again.error;
    }
    EXPECT_TRUE(eventually([&] { return served("/mnt/classic") == "classic\n"; }, 300s, 2s))
        << served("/mnt/classic");
    const auto written =
        client({"exec", instance, "--", "sh", "-c", "echo guest > /mnt/classic/g"});
    EXPECT_EQ(written.exit_code, 0) << written.error;

    const auto unmounted = client({"umount", target});
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.error;
    EXPECT_THAT(client({"info", instance}).output, Not(HasSubstr("/mnt/classic")));
    EXPECT_TRUE(eventually([&] { return served("/mnt/classic") != "classic\n"; }, 60s, 1s))
        << "the guest still reads the host's folder after the umount";
    EXPECT_EQ(read_text(classic / "hello.txt"), "classic\n");
    EXPECT_EQ(read_text(classic / "g"), "guest\n");
}

const std::vector<MountedCrash> classic_mount_crashes{
    {"mount.started", "unmounted", {"mount"}},
    {"umount.stopped", "mounted", {"umount"}},
};

INSTANTIATE_TEST_SUITE_P(Moments, DaemonCrashInClassicMount,
                         ::testing::ValuesIn(classic_mount_crashes), crash_point_name);

// A native mount cut short by the daemon's death leaves the guest's mount of its share in place;
// another folder mounted at that target afterwards is what the guest serves, never the folder
// of the mount that was cut short.
class DaemonCrashInNativeMountOfAnother : public DaemonCrashWithMounts
{
};

TEST_F(DaemonCrashInNativeMountOfAnother, servesTheFolderAskedForAfterwards)
{
    const auto host = daemon->folder() / "host";
    for (const auto* folder : {"first", "second"})
    {
        fs::create_directories(host / folder);
        write_text(host / folder / "hello.txt", std::string{folder} + "\n");
    }
    const auto target = std::string{instance} + ":/mnt/native";
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    // The password is stored by a mount that ends as usual.
    const auto mounted = daemon->run_client_on_terminal(
        {"mount", "-t", "native", (host / "first").string(), target},
        {{"Please enter your user password to allow Windows mounts", "s3cret-Pw"}});
    ASSERT_EQ(mounted.exit_code, 0) << mounted.output;
    ASSERT_EQ(client({"umount", target}).exit_code, 0);

    crash_at("mount.started", {"mount", "-t", "native", (host / "first").string(), target}, true);
    EXPECT_TRUE(eventually([&] { return listed()[instance] == "Running"; }, 600s, 2s));
    const auto again = client({"mount", "-t", "native", (host / "second").string(), target});
    ASSERT_EQ(again.exit_code, 0) << again.error;
    EXPECT_EQ(served("/mnt/native"), "second\n");
    const auto written = client({"exec", instance, "--", "sh", "-c", "echo guest > /mnt/native/g"});
    EXPECT_EQ(written.exit_code, 0) << written.error;
    EXPECT_EQ(read_text(host / "second" / "g"), "guest\n");
    EXPECT_FALSE(fs::exists(host / "first" / "g"));

    EXPECT_EQ(client({"umount", target}).exit_code, 0);
    const auto root = daemon->storage() / "data/smb";
    EXPECT_EQ(read_text(root / "shares.conf"), "");
    EXPECT_TRUE(eventually([&] { return !share_server_pid(root); }, 60s, 200ms));
}

// The disk tool that the daemon runs for a snapshot's deletion, a restore or a clone is killed
// while it works: the operation fails and says so, the daemon goes on, the instance and its
// snapshots are as they were, nothing is left beside the disks, and the operation asked again
// goes through.
struct ToolKill
{
    std::string label;
    std::string point;
    std::vector<std::string> command;
};

void PrintTo(const ToolKill& tool, std::ostream* out)
{
    *out << tool.label;
}

class DaemonToolKilled : public DaemonDurability, public ::testing::WithParamInterface<ToolKill>
{
};

// Only the tool's first run: a rollback may run it again.
const std::vector<ToolKill> tool_kills{
    {"middle_merge", "qemu-img-commit.killed#1", {"delete", "--purge", s1}},
    {"middle_relink", "qemu-img-rebase.killed#1", {"delete", "--purge", s1}},
    {"last_merge", "qemu-img-commit.killed#1", {"delete", "--purge", s2}},
    {"restore_disk", "qemu-img-create.killed#1", {"restore", "--destructive", s1}},
    {"clone_copy", "qemu-img-convert.killed#1", {"clone", instance}},
};

TEST_P(DaemonToolKilled, failsTheOperationAndTakesItBack)
{
    const auto& tool = GetParam();
    prepare_instance_with_snapshots();
    const auto snapshots_before = snapshot_names();
    ASSERT_EQ(snapshots_before, (std::set<std::string>{"s1", "s2"}));
    const auto clone = std::string{instance} + "-clone1";

    daemon->stop();
    daemon->set_environment("KESTROVIA_FAULT_POINT", tool.point);
    daemon->start();
    const auto failed = client(tool.command);
    EXPECT_NE(failed.exit_code, 0) << "the operation went through with its tool killed";
    EXPECT_FALSE(failed.error.empty());
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(snapshot_names(), snapshots_before);
    EXPECT_FALSE(listed().contains(clone));
    EXPECT_FALSE(fs::exists(folder(clone)));
    expect_nothing_left_over();
    EXPECT_THAT(disk_faults(instance), IsEmpty());
    // Nothing was restored either.
    expect_whole(instance, true);

    daemon->stop();
    daemon->set_environment("KESTROVIA_FAULT_POINT", "");
    daemon->start();
    const auto again = client(tool.command);
    ASSERT_EQ(again.exit_code, 0) << again.error;
    expect_nothing_left_over();
    const auto& operation = tool.command.front();
    if (operation == "clone")
        expect_whole(clone, true);
    if (operation == "restore")
        expect_whole(instance, false);
    if (operation == "delete")
    {
        EXPECT_EQ(snapshot_names().size(), snapshots_before.size() - 1);
        expect_whole(instance, true);
        expect_snapshots_hold_their_data();
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, DaemonToolKilled, ::testing::ValuesIn(tool_kills),
                         [](const auto& info) { return info.param.label; });

// Several instances purged at once, by `purge` of the deleted ones or by `delete --purge` of
// several, with the daemon dying at the second of them: the instance they were cloned from is
// whole, those the daemon did not live to purge are still listed or gone for good, a purge asked
// again removes all that is left of them, and their names can be taken again.
struct PurgeCrash
{
    std::string label;
    std::string point;
    // The clones are deleted first, and the command purges the deleted instances.
    bool deleted_first;
    std::vector<std::string> command;
};

void PrintTo(const PurgeCrash& crash, std::ostream* out)
{
    *out << crash.label;
}

class DaemonCrashInPurge : public DaemonDurability, public ::testing::WithParamInterface<PurgeCrash>
{
};

const std::vector<std::string> clones{std::string{instance} + "-clone1",
                                      std::string{instance} + "-clone2",
                                      std::string{instance} + "-clone3"};

const std::vector<PurgeCrash> purge_crashes{
    {"purge_of_the_deleted", "purge.folder-removed#2", true, {"purge"}},
    {"delete_purge_of_several",
     "purge.image-record-removed#2",
     false,
     {"delete", "--purge", clones[0], clones[1], clones[2]}},
};

TEST_P(DaemonCrashInPurge, leavesWhatItDidNotPurgeToPurgeAgain)
{
    const auto& crash = GetParam();
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    ASSERT_EQ(client({"stop", instance}).exit_code, 0);
    for (const auto& clone : clones)
    {
        const auto cloned = client({"clone", instance});
        ASSERT_EQ(cloned.exit_code, 0) << cloned.error;
        ASSERT_THAT(cloned.output, HasSubstr("to " + clone));
    }
    if (crash.deleted_first)
    {
        const auto deleted = client({"delete", clones[0], clones[1], clones[2]});
        ASSERT_EQ(deleted.exit_code, 0) << deleted.error;
    }

    crash_at(crash.point, crash.command);

    // What is left of the clones goes when asked again, whatever the crash left of each.
    auto instances = listed();
    std::vector<std::string> again{"delete", "--purge"};
    for (const auto& clone : clones)
        if (instances.contains(clone))
            again.push_back(clone);
        else
            EXPECT_FALSE(fs::exists(folder(clone))) << clone << " is not listed";
    if (again.size() > 2)
    {
        const auto purged = client(again);
        EXPECT_EQ(purged.exit_code, 0) << purged.error;
    }
    const auto purged = client({"purge"});
    EXPECT_EQ(purged.exit_code, 0) << purged.error;
    instances = listed();
    for (const auto& clone : clones)
    {
        EXPECT_FALSE(instances.contains(clone)) << clone;
        EXPECT_FALSE(fs::exists(folder(clone))) << clone;
    }

    // The source is whole, and a purged name can be taken again.
    expect_whole();
    const auto cloned = client({"clone", instance, "--name", clones[1]});
    ASSERT_EQ(cloned.exit_code, 0) << cloned.error;
    expect_whole(clones[1]);
}

INSTANTIATE_TEST_SUITE_P(Moments, DaemonCrashInPurge, ::testing::ValuesIn(purge_crashes),
                         [](const auto& info) { return info.param.label; });

// A restore cut short before or after its disks were swapped: the record says the resources of
// the disks the instance has, the snapshot's after the swap, its own before it.
TEST_F(DaemonDurability, aRestoreCutShortLeavesTheResourcesOfTheDisksItLeft)
{
    const auto cpus = std::string{"local."} + instance + ".cpus";
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    ASSERT_EQ(client({"stop", instance}).exit_code, 0);
    ASSERT_EQ(client({"get", cpus}).output, "1\n");
    ASSERT_EQ(client({"snapshot", instance, "--name", "s1"}).exit_code, 0);
    ASSERT_EQ(client({"set", cpus + "=2"}).exit_code, 0);
    ASSERT_EQ(client({"start", instance, "--timeout", readiness}).exit_code, 0);
    ASSERT_EQ(
        client({"exec", instance, "--", "sh", "-c", "echo after > /home/orlena/mark"}).exit_code,
        0);
    ASSERT_EQ(client({"stop", instance}).exit_code, 0);

    for (const auto& [point, swapped] :
         {std::pair{"restore.staged", false}, std::pair{"restore.swapped", true},
          std::pair{"restore.swapped", true}})
    {
        SCOPED_TRACE(point);
        crash_at(point, {"restore", "--destructive", s1});
        EXPECT_EQ(client({"get", cpus}).output, swapped ? "1\n" : "2\n");
        expect_whole(instance, !swapped);
        ASSERT_EQ(client({"set", cpus + "=2"}).exit_code, 0);
        // Back to where the next try begins: the mark, two CPUs.
        if (swapped)
        {
            ASSERT_EQ(client({"start", instance, "--timeout", readiness}).exit_code, 0);
            ASSERT_EQ(client({"exec", instance, "--", "sh", "-c", "echo after > /home/orlena/mark"})
                          .exit_code,
                      0);
            ASSERT_EQ(client({"stop", instance}).exit_code, 0);
        }
    }
}

// A restore to a snapshot taken with a network interface the instance no longer has, cut short
// after it rewrote the seed and before it swapped the disk: the next daemon keeps the old disk and
// record, and the seed that goes with them, so that the guest's network is still its record's.
TEST_F(DaemonDurability, aRestoreCutShortBeforeItsDiskSwapKeepsTheSeedOfTheRecordItKeeps)
{
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    ASSERT_EQ(client({"stop", instance}).exit_code, 0);
    ASSERT_EQ(client({"snapshot", instance, "--name", "s1"}).exit_code, 0);
    daemon->stop();
    const auto description = folder() / "0001.snapshot.json";
    auto document = boost::json::parse(read_text(description));
    document.at("snapshot").as_object()["extra_interfaces"] = boost::json::array{
        {{"id", "ext0"}, {"mac_address", "52:54:00:4b:11:01"}, {"auto_mode", true}}};
    write_text(description, boost::json::serialize(document));
    const auto seed = folder() / "bootquill-config.iso";
    const auto seed_before = read_text(seed);
    ASSERT_FALSE(seed_before.empty());
    daemon->start();

    crash_at("restore.staged", {"restore", "--destructive", s1});

    // Answered once the daemon's repair is over.
    EXPECT_EQ(snapshot_names(), std::set<std::string>{"s1"});
    EXPECT_TRUE(read_text(seed) == seed_before) << "the seed is not the one of the record kept";
    expect_nothing_left_over();
    expect_whole();
    EXPECT_TRUE(read_text(seed) == seed_before);

    // The restore asked again goes through, and the seed then has the snapshot's interface.
    const auto restored = client({"restore", "--destructive", s1});
    EXPECT_EQ(restored.exit_code, 0) << restored.error;
    EXPECT_FALSE(read_text(seed) == seed_before);
    expect_nothing_left_over();
    EXPECT_THAT(disk_faults(instance), IsEmpty());
}

struct SnapshotDiskDamage
{
    std::string name;
    std::function<void(const fs::path& disk)> damage;
    // What the log says of the disk, after its path, besides that it was kept aside.
    std::string logged = {};
};

void PrintTo(const SnapshotDiskDamage& damage, std::ostream* out)
{
    *out << damage.name;
}

class DaemonSnapshotDiskDamage : public DaemonDurability,
                                 public ::testing::WithParamInterface<SnapshotDiskDamage>
{
};

// A snapshot's disk damaged while the daemon is stopped, one the instance does not boot from (the
// instance was restored to "s1", so "s2" is a leaf beside it): garbled, or cut short with its
// header whole, so that a restore would read its parent's data where its own were. The instance
// starts with its own files, the damaged disk and its description are kept aside with a log that
// says so, and the other snapshot is whole and can be restored and deleted.
TEST_P(DaemonSnapshotDiskDamage, theDiskIsKeptAsideAndTheInstanceStarts)
{
    prepare_instance_with_snapshots();
    const auto restored = client({"restore", "--destructive", s1});
    ASSERT_EQ(restored.exit_code, 0) << restored.error;
    daemon->stop();
    const auto disk = folder() / "2.avhdx";
    ASSERT_TRUE(fs::exists(disk));
    const auto damaged_size = (GetParam().damage(disk), fs::file_size(disk));
    const auto log_before = daemon->log().size();
    daemon->start();

    EXPECT_EQ(snapshot_names(), std::set<std::string>{"s1"});
    const auto kept = folder() / "2.avhdx.corrupt";
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(fs::file_size(kept), damaged_size);
    EXPECT_TRUE(fs::exists(folder() / "0002.snapshot.json.corrupt"));
    const auto log = daemon->log().substr(log_before);
    EXPECT_THAT(log, HasSubstr("kept it as " + kept.string()));
    if (!GetParam().logged.empty())
    {
        EXPECT_THAT(log, HasSubstr(disk.string() + GetParam().logged));
    }
    expect_whole(instance, false);

    const auto again = client({"restore", "--destructive", s1});
    EXPECT_EQ(again.exit_code, 0) << again.error;
    expect_whole(instance, false);
    const auto deleted = client({"delete", "--purge", s1});
    EXPECT_EQ(deleted.exit_code, 0) << deleted.error;
    expect_whole(instance, false);
    EXPECT_THAT(disk_faults(instance), IsEmpty());
}

const SnapshotDiskDamage snapshot_disk_damages[] = {
    {"garbled", [](const fs::path& disk) { write_text(disk, std::string(4096, '\x5a')); }},
    {"cutShort", [](const fs::path& disk) { fs::resize_file(disk, fs::file_size(disk) / 2); },
     " is cut short"},
};

INSTANTIATE_TEST_SUITE_P(Damages, DaemonSnapshotDiskDamage,
                         ::testing::ValuesIn(snapshot_disk_damages),
                         [](const auto& info) { return info.param.name; });

// A snapshot's deletion cut short, whose undoing at the next start fails too (the disk tool it
// runs there is killed): that daemon shows the instance unavailable with the reason and changes
// none of its files, whatever the user asks; the daemon after it undoes the deletion and brings
// the instance and both snapshots back whole.
TEST_F(DaemonDurability, aDeletionThatCannotBeUndoneAtStartKeepsItsInstanceUntouchedUntilItIs)
{
    prepare_instance_with_snapshots();
    daemon->stop();
    daemon->set_environment("KESTROVIA_FAULT_POINT", "snapshot-delete.swapped");
    daemon->start();
    EXPECT_NE(client({"delete", "--purge", s1}).exit_code, 0);
    ASSERT_EQ(daemon->wait_for_exit(120s), std::optional<int>{-1});

    daemon->set_environment("KESTROVIA_FAULT_POINT", "qemu-img-rebase.killed");
    daemon->start();
    // Each file of the instance with its inode, size and time of change.
    const auto files = [&]
    {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::directory_iterator{folder()})
        {
            struct stat status
            {
            };
            if (::stat(entry.path().c_str(), &status) == 0)
                found[entry.path().filename().string()] =
                    fmt::format("{} {} {}.{}", status.st_ino, status.st_size, status.st_mtim.tv_sec,
                                status.st_mtim.tv_nsec);
        }
        return found;
    };
    // Answered once the daemon's repair is over.
    EXPECT_EQ(listed()[instance], "Unavailable");
    const auto before = files();
    const auto info = client({"info", instance});
    EXPECT_THAT(info.output + info.error, HasSubstr("snapshot deletion")) << info.output;
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"start", instance, "--timeout", readiness},
          std::vector<std::string>{"restore", "--destructive", s2},
          std::vector<std::string>{"delete", "--purge", s2},
          std::vector<std::string>{"snapshot", instance, "--name", "s3"}})
    {
        const auto refused = client(command);
        EXPECT_NE(refused.exit_code, 0) << command.front() << ": " << refused.output;
    }
    EXPECT_EQ(files(), before) << "the instance's files changed";

    daemon->stop();
    daemon->set_environment("KESTROVIA_FAULT_POINT", "");
    daemon->start();
    expect_nothing_left_over();
    EXPECT_EQ(snapshot_names(), (std::set<std::string>{"s1", "s2"}));
    expect_whole(instance, true);
    expect_snapshots_hold_their_data();
}

// The daemon dies after a stopped instance's disk grew and before its record said so: the next
// daemon shows the size the disk has, the disk is sound, and the guest boots on it.
TEST_F(DaemonDurability, aDiskGrownJustBeforeTheDaemonDiedIsShownAtItsSize)
{
    // A size between two sectors is taken up to the next one.
    const auto launched =
        client({"launch", "default", "--name", instance, "--disk", "5.3G", "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    ASSERT_EQ(client({"stop", instance}).exit_code, 0);
    EXPECT_EQ(client({"get", std::string{"local."} + instance + ".disk"}).output, "5.3GiB\n");

    crash_at("set.disk-resized", {"set", std::string{"local."} + instance + ".disk=7G"});

    const auto shown = client({"get", std::string{"local."} + instance + ".disk"});
    EXPECT_EQ(shown.output, "7.0GiB\n") << shown.error;
    EXPECT_EQ(disk_virtual_size(instance), 7516192768u);
    // The size shown is the size in force: asking for it again changes nothing.
    const auto again = client({"set", std::string{"local."} + instance + ".disk=7G"});
    EXPECT_EQ(again.exit_code, 0) << again.error;
    // So it is for a disk that grows, and the record says so.
    const auto between = client({"set", std::string{"local."} + instance + ".disk=7.3G"});
    EXPECT_EQ(between.exit_code, 0) << between.error;
    EXPECT_EQ(disk_virtual_size(instance), 7838315520u);
    EXPECT_EQ(client({"get", std::string{"local."} + instance + ".disk"}).output, "7.3GiB\n");
    expect_whole();
}

// The daemon dies while a change of a stopped instance's resources is recorded: after the records'
// database and before the instance's own copy, or after both. The next daemon shows the old value
// or the new one, the instance's copy says the same, and the guest boots with what is shown.
TEST_F(DaemonDurability, aResourceChangeCutShortIsWhollyInOrOutOfTheRecordsAndTheCopy)
{
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    ASSERT_EQ(client({"stop", instance}).exit_code, 0);

    const auto key = std::string{"local."} + instance + ".cpus";
    int shown_cpus = 1;
    // A daemon's start records the state of its instance once: the second write is the set's.
    for (const auto& [point, cpus] :
         {std::pair{"records.database-written#2", 2}, std::pair{"set.applied", 3}})
    {
        SCOPED_TRACE(point);
        crash_at(point, {"set", fmt::format("{}={}", key, cpus)});
        const auto shown = client({"get", key});
        ASSERT_THAT(shown.output,
                    ::testing::AnyOf(fmt::format("{}\n", shown_cpus), fmt::format("{}\n", cpus)))
            << shown.error;
        shown_cpus = std::stoi(shown.output);
        const auto copy = boost::json::parse(read_text(folder() / "kestroviad-instance.json"));
        EXPECT_EQ(copy.at("record").at("num_cores").to_number<int>(), shown_cpus);
    }
    // Once both writes are done the change is in, however soon the daemon dies.
    EXPECT_EQ(shown_cpus, 3);
    const auto started = client({"start", instance, "--timeout", readiness});
    ASSERT_EQ(started.exit_code, 0) << started.error;
    EXPECT_EQ(client({"exec", instance, "--", "nproc"}).output, fmt::format("{}\n", shown_cpus));
    EXPECT_EQ(client({"stop", instance}).exit_code, 0);
    EXPECT_THAT(disk_faults(instance), IsEmpty());
}

// The daemon dies while it takes an expired image out of its cache, after the image's files and
// before its record. The daemon that comes back launches that image again, downloading it anew,
// and the instance made from it before keeps its disk and starts.
TEST_F(DaemonDurability, anImagePrunedWhenTheDaemonDiedIsFetchedAgainAndSparesItsInstances)
{
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    ASSERT_EQ(client({"stop", instance}).exit_code, 0);

    // Every cached image last used long ago.
    const auto records_file = daemon->storage() / "cache/hcs/vault/kestroviad-image-records.json";
    daemon->stop();
    auto records = boost::json::parse(read_text(records_file)).as_object();
    ASSERT_FALSE(records.empty());
    std::vector<fs::path> cached;
    for (auto& [id, record] : records)
    {
        record.as_object()["last_accessed"] = 1;
        cached.emplace_back(std::string{record.at("image").at("path").as_string()});
    }
    std::ofstream{records_file} << boost::json::serialize(records);

    daemon->set_environment("KESTROVIA_FAULT_POINT", "image-prune.removed");
    try
    {
        daemon->start();
    }
    catch (const std::runtime_error&)
    {
        // Died before it answered.
    }
    EXPECT_EQ(daemon->wait_for_exit(120s), std::optional<int>{-1});
    for (const auto& image : cached)
        EXPECT_FALSE(fs::exists(image)) << image;
    daemon->set_environment("KESTROVIA_FAULT_POINT", "");
    daemon->start();

    const auto again = client({"launch", "default", "--name", "again", "--timeout", readiness});
    EXPECT_EQ(again.exit_code, 0) << again.error;
    expect_whole();
}

// A disk too large for its block table to grow where it stands grows as a larger copy that takes
// its place. The daemon dying while the tools make the copy, or the copying tool killed, leaves the
// disk as it was, shown at its size, and nothing beside it; the guest boots on it with its files.
TEST_F(DaemonDurability, aDiskGrowthByACopyCutShortLeavesTheDiskAsItWas)
{
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    ASSERT_EQ(client({"exec", instance, "--", "sh", "-c", "echo after > /home/orlena/mark && sync"})
                  .exit_code,
              0);
    ASSERT_EQ(client({"stop", instance}).exit_code, 0);
    const auto disk_key = std::string{"local."} + instance + ".disk";
    const auto shown = client({"get", disk_key}).output;
    const auto size = disk_virtual_size(instance);
    ASSERT_NE(size, 0u);
    const auto grow = std::vector<std::string>{"set", disk_key + "=16384G"};

    for (const auto* point : {"qemu-img-create.running", "qemu-img-convert.running"})
    {
        SCOPED_TRACE(point);
        crash_at(point, grow);
        EXPECT_EQ(client({"get", disk_key}).output, shown);
        EXPECT_EQ(disk_virtual_size(instance), size);
        expect_nothing_left_over();
        EXPECT_THAT(disk_faults(instance), IsEmpty());
    }

    daemon->stop();
    daemon->set_environment("KESTROVIA_FAULT_POINT", "qemu-img-convert.killed#1");
    daemon->start();
    const auto failed = client(grow);
    EXPECT_NE(failed.exit_code, 0) << "the disk grew with its copying tool killed";
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(client({"get", disk_key}).output, shown);
    EXPECT_EQ(disk_virtual_size(instance), size);
    expect_nothing_left_over();
    expect_whole(instance, true);

    // Unhindered, the copy takes the disk's place.
    daemon->stop();
    daemon->set_environment("KESTROVIA_FAULT_POINT", "");
    daemon->start();
    const auto grown = client(grow);
    ASSERT_EQ(grown.exit_code, 0) << grown.error;
    EXPECT_EQ(client({"get", disk_key}).output, "16384.0GiB\n");
    EXPECT_EQ(disk_virtual_size(instance), 16ull << 40);
    expect_nothing_left_over();
    EXPECT_THAT(disk_faults(instance), IsEmpty());
}

// The daemon dies as a zone comes back, once the instance it stopped is started again and before
// the call is over. The next daemon shows the zone available and the instance running, as it is:
// no guest runs in a zone recorded as down, where its instance would be shown unavailable and
// refuse to stop.
TEST_F(DaemonDurability, aZoneBroughtBackWhenTheDaemonDiedIsUpWithTheInstanceItStarted)
{
    // Which instances ran when their zone went down is known to that daemon alone: the point is
    // passed by the zone's going down first, and its return dies there.
    daemon->stop();
    daemon->set_environment("KESTROVIA_FAULT_POINT", "zones.instances-changed#2");
    daemon->start();
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    const auto disabled = client({"disable-zones", "--force", "zone1"});
    ASSERT_EQ(disabled.exit_code, 0) << disabled.error;
    ASSERT_EQ(listed()[instance], "Unavailable");
    EXPECT_NE(client({"enable-zones", "zone1"}).exit_code, 0);
    ASSERT_EQ(daemon->wait_for_exit(120s), std::optional<int>{-1}) << "the daemon did not die";
    daemon->set_environment("KESTROVIA_FAULT_POINT", "");
    daemon->start();

    const auto zones = client({"zones", "--format", "csv"});
    EXPECT_THAT(zones.output, HasSubstr("zone1,true,")) << zones.error;
    EXPECT_TRUE(eventually([&] { return listed()[instance] == "Running"; }, 600s, 1s))
        << client({"info", instance}).output;
    const auto answered = client({"exec", instance, "--", "true"});
    EXPECT_EQ(answered.exit_code, 0) << answered.error;
    expect_whole();
}

// Each state file cut short, emptied, garbled, given valid JSON of the wrong shape, replaced by a
// folder, by a dangling link and by a link to a copy outside the storage while the daemon is
// stopped: the daemon starts, every instance is listed as it was, what did not read is kept as
// "<file>.corrupt" (a link itself, what it points to untouched); what can be made anew
// (certificates, the network tables) is.
TEST_F(DaemonDurability, damagedStateFilesLoseNoInstance)
{
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    ASSERT_EQ(client({"stop", instance}).exit_code, 0);
    ASSERT_EQ(client({"snapshot", instance, "--name", "s1"}).exit_code, 0);
    const auto data = daemon->storage() / "data";
    const auto network = daemon->folder() / "compute/network";
    struct File
    {
        fs::path path;
        // A state file that no longer reads is kept as ".corrupt"; the others are read as far as
        // they go (a number cut in half may still be one) or, as certificates are, made anew.
        // What is not a file at all is always kept aside.
        bool kept_when_cut, kept_when_garbled;
        // After a folder or a link in its place, the instance is started too.
        bool start_after = false;
        // An empty file is a valid one, with nothing in it (no client trusted yet, no network
        // made yet): there is nothing to keep aside.
        bool empty_is_none = false;
    };
    const std::vector<File> files{
        {data / "hcs/kestroviad-vm-instances.json", true, true},
        {data / "hcs/vault/kestroviad-instance-image-records.json", true, true},
        {daemon->storage() / "cache/hcs/vault/kestroviad-image-records.json", true, true},
        {data / "az-manager.json", true, true},
        {data / "zones/zone1.json", true, true},
        {folder() / "0001.snapshot.json", true, true},
        {folder() / "snapshot-head", false, true},
        {folder() / "snapshot-count", false, true},
        {folder() / "kestroviad-instance.json", false, false},
        {data / "authenticated-certs/kestrovia_client_certs.pem", true, true, false, true},
        {daemon->storage() / "kestroviad.conf", false, false},
        {network / "networks.json", true, true, true, true},
        {network / "endpoints.json", true, true, true, true},
        {data / "kestrovia_root_cert.pem", false, false},
        {data / "certificates/localhost.pem", false, false},
        {data / "certificates/localhost_key.pem", true, true},
    };
    for (const auto& file : files)
        ASSERT_TRUE(fs::exists(file.path)) << file.path;

    const auto outside = daemon->folder() / "outside-the-storage";
    const auto replace_text = [](std::function<std::string(const std::string&)> change)
    {
        return [change](const fs::path& path, const std::string& original)
        {
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write,
                            fs::perm_options::add);
            write_text(path, change(original));
        };
    };
    const std::vector<
        std::pair<std::string, std::function<void(const fs::path&, const std::string&)>>>
        damages{
            {"cut in half",
             replace_text([](const std::string& text) { return text.substr(0, text.size() / 2); })},
            {"emptied", replace_text([](const std::string&) { return std::string{}; })},
            {"garbled",
             replace_text([](const std::string&) { return std::string{"\x01\xff garbage ]"}; })},
            {"of the wrong shape",
             replace_text([](const std::string&) { return std::string{"[\"not\", 1, {}]\n"}; })},
            {"a folder",
             [](const fs::path& path, const std::string&)
             {
                 fs::remove(path);
                 fs::create_directory(path);
                 write_text(path / "inside", "kept with the folder");
             }},
            {"a dangling link",
             [](const fs::path& path, const std::string&)
             {
                 fs::remove(path);
                 fs::create_symlink("/nonexistent/state", path);
             }},
            // To a copy outside the storage, which the daemon neither reads nor writes.
            {"a link outside",
             [&outside](const fs::path& path, const std::string& original)
             {
                 write_text(outside, original);
                 fs::remove(path);
                 fs::create_symlink(outside, path);
             }},
        };
    for (const auto& file : files)
        for (const auto& [how, damage] : damages)
        {
            SCOPED_TRACE(file.path.string() + " " + how);
            daemon->stop();
            const auto original = read_text(file.path);
            const auto mode = fs::status(file.path).permissions();
            damage(file.path, original);
            const auto damaged_type = fs::symlink_status(file.path).type();
            const auto log_before = daemon->log().size();
            daemon->start();

            const auto instances = listed();
            ASSERT_TRUE(instances.contains(instance)) << daemon->log_tail();
            EXPECT_NE(instances.at(instance), "Unavailable") << client({"info", instance}).error;
            const auto info = client({"info", instance});
            EXPECT_EQ(info.exit_code, 0) << info.error;
            // The snapshot is there, under its own name or, from its disk, under a new one.
            const auto snapshots = client({"list", "--snapshots"});
            EXPECT_EQ(snapshots.exit_code, 0) << snapshots.error;
            EXPECT_THAT(snapshots.output, HasSubstr(instance));
            const auto corrupt = fs::path{file.path.string() + ".corrupt"};
            const bool not_a_file =
                how == "a folder" || how == "a dangling link" || how == "a link outside";
            // Emptied counts as cut short at nothing, a wrong shape as garbled.
            const bool cut = how == "cut in half" || (how == "emptied" && !file.empty_is_none);
            const bool garbled = how == "garbled" || how == "of the wrong shape";
            if (not_a_file || (cut && file.kept_when_cut) || (garbled && file.kept_when_garbled))
            {
                EXPECT_TRUE(fs::exists(fs::symlink_status(corrupt))) << corrupt;
            }
            if (not_a_file)
            {
                EXPECT_EQ(fs::symlink_status(corrupt).type(), damaged_type);
                EXPECT_THAT(daemon->log().substr(log_before),
                            HasSubstr("Refusing to use " + file.path.string()));
                if (how == "a folder")
                {
                    EXPECT_EQ(read_text(corrupt / "inside"), "kept with the folder");
                }
            }
            if ((not_a_file || how == "emptied") && file.start_after)
            {
                const auto started = client({"start", instance, "--timeout", readiness});
                EXPECT_EQ(started.exit_code, 0) << started.error;
                EXPECT_EQ(client({"stop", instance}).exit_code, 0);
            }
            if (how == "a link outside")
            {
                EXPECT_TRUE(read_text(outside) == original) << "written through the link";
                fs::remove(outside);
            }
            EXPECT_THAT(disk_faults(instance), IsEmpty());

            daemon->stop();
            fs::remove_all(corrupt);
            fs::remove_all(file.path);
            write_text(file.path, original);
            fs::permissions(file.path, mode);
            daemon->start();
        }
    expect_whole();
}

// A link planted where a state file should be is never followed: what it points to stays as it
// was, the daemon says so, and the state file is made anew.
TEST_F(DaemonDurability, linksInPlaceOfStateFilesAreNeverWrittenThrough)
{
    const auto data = daemon->storage() / "data";
    const std::vector<fs::path> state_files{data / "az-manager.json", data / "zones/zone1.json",
                                            data / "hcs/kestroviad-vm-instances.json",
                                            data /
                                                "hcs/vault/kestroviad-instance-image-records.json"};
    daemon->stop();
    const auto outside = daemon->folder() / "outside";
    fs::create_directories(outside);
    std::vector<fs::path> targets;
    for (const auto& file : state_files)
    {
        const auto target = outside / file.filename();
        write_text(target, "not the daemon's\n");
        fs::create_directories(file.parent_path());
        fs::remove(file);
        fs::create_symlink(target, file);
        targets.push_back(target);
    }
    daemon->start();

    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    ASSERT_EQ(client({"stop", instance}).exit_code, 0);
    for (std::size_t i = 0; i < state_files.size(); ++i)
    {
        EXPECT_EQ(read_text(targets[i]), "not the daemon's\n") << targets[i];
        EXPECT_FALSE(fs::is_symlink(state_files[i])) << state_files[i];
        EXPECT_TRUE(fs::is_symlink(state_files[i].string() + ".corrupt")) << state_files[i];
    }
    EXPECT_THAT(daemon->log(), HasSubstr("it is a symbolic link"));

    // A link planted while the daemon runs is refused when the daemon would write the file.
    const auto record = data / "hcs/kestroviad-vm-instances.json";
    fs::remove(record);
    fs::create_symlink(targets[2], record);
    client({"start", instance, "--timeout", readiness});
    EXPECT_EQ(read_text(targets[2]), "not the daemon's\n");
    EXPECT_THAT(daemon->log(), HasSubstr("Refusing to write"));
    client({"stop", instance});
}

// A second daemon on the same storage is refused before it changes anything, and the first one
// goes on serving.
TEST_F(DaemonDurability, aSecondDaemonOnTheSameStorageIsRefused)
{
    const auto settings = daemon->storage() / "kestroviad.conf";
    struct stat before
    {
    };
    ASSERT_EQ(::stat(settings.c_str(), &before), 0);

    auto argv = daemon->command_line();
    argv.back() = "unix:" + (daemon->folder() / "second.socket").string();
    const auto second = run_process(argv, daemon->environment(), {}, 120s);

    EXPECT_EQ(second.exit_code, 1);
    EXPECT_THAT(second.output + second.error,
                HasSubstr("Another kestroviad is using " + daemon->storage().string()));
    struct stat after
    {
    };
    ASSERT_EQ(::stat(settings.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(fs::exists(daemon->folder() / "second.socket"));
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(client({"version"}).exit_code, 0);
    EXPECT_FALSE(daemon->wait_for_exit(2s)) << "the first daemon went";
}

// After a launch nothing the daemon made is open to other users: an unprivileged user can read
// or write no file under the storage or the compute root, save the root certificate that clients
// must read.
TEST_F(DaemonDurability, nothingUnderTheStorageIsOpenToOtherUsers)
{
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;

    // The test's own folder is passable, as a user's home would be; what is below is the
    // daemon's.
    fs::permissions(daemon->folder(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const auto& root : {daemon->storage(), daemon->folder() / "compute"})
    {
        const auto found = run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", "find", root.string(), "(", "-readable",
                                        "-o", "-writable", ")", "-type", "f"},
                                       {});
        std::vector<std::string> open;
        std::istringstream lines{found.output};
        for (std::string line; std::getline(lines, line);)
            if (fs::path{line}.filename() != "kestrovia_root_cert.pem")
                open.push_back(line);
        EXPECT_THAT(open, IsEmpty()) << root;
        // And what it may read, it may not change.
        EXPECT_EQ(::access((daemon->storage() / "data/kestrovia_root_cert.pem").c_str(), F_OK), 0);
    }
    const auto root_cert = daemon->storage() / "data/kestrovia_root_cert.pem";
    struct stat status
    {
    };
    ASSERT_EQ(::stat(root_cert.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u);
}

} // namespace
} // namespace kestrovia::test
