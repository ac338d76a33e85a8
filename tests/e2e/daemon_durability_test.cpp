// The real daemon over the Linux compute service with the test guest, tried the way a crash, a
// damaged file, a planted link or a second daemon would try it: the daemon dies (SIGKILL, from a
// fault point armed through KESTROVIA_FAULT_POINT) at named moments inside launch, snapshot,
// restore, snapshot deletion, clone, purge and suspend; each state file is cut short, garbled,
// or replaced by a folder or a dangling link while the daemon is stopped; links stand where state
// files should be; a second daemon starts on the same storage. After each, every instance is still
// listed, its disks pass `qemu-img check`, and it starts.
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/guest_daemon_test.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
using ::testing::HasSubstr;
using ::testing::IsEmpty;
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
    // resumes: with `running`, the command waits until `instance` runs again.
    void crash_at(const std::string& point, const std::vector<std::string>& command,
                  bool running = false)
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
        daemon->set_environment("KESTROVIA_FAULT_POINT", "");
        daemon->start();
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

    // The instance is listed, its disks are sound, and it starts and answers.
    void expect_whole(const std::string& name = instance)
    {
        const auto instances = listed();
        ASSERT_TRUE(instances.contains(name)) << name << " is not listed";
        EXPECT_NE(instances.at(name), "Unavailable") << client({"info", name}).error;
        const auto started = client({"start", name, "--timeout", readiness});
        ASSERT_EQ(started.exit_code, 0) << started.error;
        const auto answered =
            client({"exec", name, "--", "test", "-f", "/var/lib/bootquill/instance/boot-finished"});
        EXPECT_EQ(answered.exit_code, 0) << answered.error;
        EXPECT_EQ(client({"stop", name}).exit_code, 0);
        // Checked while nothing uses them.
        EXPECT_THAT(disk_faults(name), IsEmpty());
    }
};

struct Crash
{
    std::string point;
    // What the instance has before the crash: launched (and stopped), with a snapshot "s1".
    bool needs_instance;
    std::vector<std::string> command;
    // Launched and left running, without snapshots.
    bool needs_running_instance = false;
};

void PrintTo(const Crash& crash, std::ostream* out)
{
    *out << crash.point;
}

class DaemonCrash : public DaemonDurability, public ::testing::WithParamInterface<Crash>
{
};

// Every moment of the disk steps is tried without guests in the backend's own tests; here one
// or two of each operation, on the real programs, keep the machine's load within reason.
const std::vector<Crash> crashes{
    {"launch.image-fetched",
     false,
     {"launch", "default", "--name", instance, "--timeout", readiness}},
    {"launch.recorded", false, {"launch", "default", "--name", instance, "--timeout", readiness}},
    {"launch.started", false, {"launch", "default", "--name", instance, "--timeout", readiness}},
    {"snapshot.child-made", true, {"snapshot", instance, "--name", "s3"}},
    {"snapshot.described", true, {"snapshot", instance, "--name", "s3"}},
    {"restore.swapped", true, {"restore", "--destructive", std::string{instance} + ".s1"}},
    {"snapshot-delete.merged", true, {"delete", "--purge", std::string{instance} + ".s1"}},
    {"clone.copied", true, {"clone", instance, "--name", "copy"}},
    {"purge.image-record-removed", true, {"delete", "--purge", instance}},
    {"suspend.transfer-started", false, {"suspend", instance}, true},
};

TEST_P(DaemonCrash, leavesEveryInstanceWholeAndStartable)
{
    const auto& crash = GetParam();
    if (crash.needs_instance)
        prepare_instance_with_snapshots();
    if (crash.needs_running_instance)
    {
        const auto launched =
            client({"launch", "default", "--name", instance, "--timeout", readiness});
        ASSERT_EQ(launched.exit_code, 0) << launched.error;
    }

    crash_at(crash.point, crash.command, crash.needs_running_instance);

    // Whatever a write cut short left beside the disk (a memory image being saved, a disk being
    // made) is gone once the daemon is back. A launch cut short before its record has no folder.
    // The daemon that came back may be writing a record of its own through a temporary at this
    // moment: only what stays past it is left over.
    const auto left_over = [&]
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator{folder(), error})
        {
            const auto name = entry.path().filename().string();
            if (name.starts_with(".") && !name.starts_with(".snapshot-erase-"))
                names.push_back(name);
        }
        return names;
    };
    if (!eventually([&] { return left_over().empty(); }, 10s, 100ms))
    {
        EXPECT_THAT(left_over(), IsEmpty()) << "left beside the disks";
    }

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
    if (crash.point.starts_with("clone."))
    {
        // The clone is there whole or not at all.
        const auto instances = listed();
        if (instances.contains("copy"))
            expect_whole("copy");
        else
            EXPECT_FALSE(fs::exists(folder("copy")));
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
    expect_whole();
    // Snapshots stay usable: a deletion checks the whole tree against the disks.
    if (crash.needs_instance)
    {
        const auto snapped = client({"snapshot", instance, "--name", "after"});
        EXPECT_EQ(snapped.exit_code, 0) << snapped.error;
        const auto deleted = client({"delete", "--purge", std::string{instance} + ".after"});
        EXPECT_EQ(deleted.exit_code, 0) << deleted.error;
        EXPECT_THAT(disk_faults(instance), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, DaemonCrash, ::testing::ValuesIn(crashes),
                         [](const auto& info)
                         {
                             auto name = info.param.point;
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
    // What the instance is before the command: "stopped", "suspended" or "running".
    std::string before;
    std::vector<std::string> command;
};

void PrintTo(const MountedCrash& crash, std::ostream* out)
{
    *out << crash.point;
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
        // leave it behind.
        if (!daemon)
            return;
        const auto root = daemon->storage() / "data/smb";
        const auto pid = std::atoi(read_text(root / "run/smbd.pid").c_str());
        if (pid > 1 && read_text("/proc/" + std::to_string(pid) + "/cmdline")
                               .find((root / "smb.conf").string()) != std::string::npos)
            ::kill(-pid, SIGKILL);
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
                         [](const auto& info)
                         {
                             auto name = info.param.point;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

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
    fs::path disk;
    for (const auto& entry : fs::directory_iterator{folder()})
        if (entry.path().extension() == ".vhdx")
            disk = entry.path();
    ASSERT_FALSE(disk.empty()) << "no disk in " << folder();
    const auto info =
        run_process({"/usr/bin/qemu-img", "info", "--output=json", disk.string()}, {});
    EXPECT_THAT(info.output, HasSubstr("\"virtual-size\": 7516192768")) << info.error;
    // The size shown is the size in force: asking for it again changes nothing.
    const auto again = client({"set", std::string{"local."} + instance + ".disk=7G"});
    EXPECT_EQ(again.exit_code, 0) << again.error;
    // So it is for a disk that grows, and the record says so.
    const auto between = client({"set", std::string{"local."} + instance + ".disk=7.3G"});
    EXPECT_EQ(between.exit_code, 0) << between.error;
    const auto grown =
        run_process({"/usr/bin/qemu-img", "info", "--output=json", disk.string()}, {});
    EXPECT_THAT(grown.output, HasSubstr("\"virtual-size\": 7838315520")) << grown.error;
    EXPECT_EQ(client({"get", std::string{"local."} + instance + ".disk"}).output, "7.3GiB\n");
    expect_whole();
}

// Each state file cut short, garbled, replaced by a folder and by a dangling link while the
// daemon is stopped: the daemon starts, every instance is listed as it was, and what did not read
// is kept as "<file>.corrupt"; what can be made anew (certificates, the network tables) is.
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
        {data / "authenticated-certs/kestrovia_client_certs.pem", true, true},
        {daemon->storage() / "kestroviad.conf", false, false},
        {network / "networks.json", true, true, true},
        {network / "endpoints.json", true, true, true},
        {data / "kestrovia_root_cert.pem", false, false},
        {data / "certificates/localhost.pem", false, false},
        {data / "certificates/localhost_key.pem", true, true},
    };
    for (const auto& file : files)
        ASSERT_TRUE(fs::exists(file.path)) << file.path;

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
            {"garbled",
             replace_text([](const std::string&) { return std::string{"\x01\xff garbage ]"}; })},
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
            const bool not_a_file = how == "a folder" || how == "a dangling link";
            if (not_a_file || (how == "cut in half" ? file.kept_when_cut : file.kept_when_garbled))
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
            if (not_a_file && file.start_after)
            {
                const auto started = client({"start", instance, "--timeout", readiness});
                EXPECT_EQ(started.exit_code, 0) << started.error;
                EXPECT_EQ(client({"stop", instance}).exit_code, 0);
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
