// A host folder mounted into an instance of the real daemon (the test guest over the Linux compute
// service, launched from a local image index) with the kestrovia program's mount and umount: a
// file written on the host is read in the guest, one written in the guest lands on the host with
// the mapped owner, nothing outside the folder is reached from the guest, the mount is listed by
// info and comes back after a stop and a start, and umount ends it and its sftp_mountd.
#include "support/daemon_fixture.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/guest_daemon.h"
#include "support/https_server.h"
#include "support/image_index.h"
#include "support/test_guest.h"

#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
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

constexpr auto instance_name = "mount-one";
constexpr auto mount_point = "/mnt/x";
constexpr auto readiness_seconds = "600"; // TCG on a busy machine

// The processes of this machine whose command line holds all of the words.
std::vector<pid_t> processes_with(const std::vector<std::string>& words)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator{"/proc"})
    {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file{entry.path() / "cmdline"};
        std::vector<std::string> arguments;
        for (std::string word; std::getline(file, word, '\0');)
            arguments.push_back(word);
        const bool all = std::all_of(
            words.begin(), words.end(),
            [&](const std::string& word)
            { return std::find(arguments.begin(), arguments.end(), word) != arguments.end(); });
        if (all)
            found.push_back(std::stoi(name));
    }
    return found;
}

class DaemonMount : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        if (::geteuid() != 0)
            GTEST_SKIP() << "the daemon's compute service and mounts need root";
        index.emplace(server);

        // Idle pool workers are retired after a second instead of 30 s (or after what the test's
        // own environment says), so that a mount that depended on one would be seen to break.
        DaemonFixture::Options options;
        options.environment.emplace_back("KESTROVIA_POOL_EXPIRY_MS",
                                         std::to_string(pool_expiry_ms()));
        daemon.emplace(guest_daemon_options(*index, std::move(options)));
        write_guest_daemon_settings(*daemon, *index, {"local.privileged-mounts=true"});
        daemon->start();
        const auto version = daemon->run_client({"version"});
        ASSERT_EQ(version.exit_code, 0) << version.error;
    }

    void TearDown() override
    {
        if (HasFailure() && daemon)
            std::cerr << daemon->log_tail();
    }

    ProgramResult client(const std::vector<std::string>& arguments)
    {
        return daemon->run_client(arguments);
    }

    ProgramResult in_guest(const std::string& command)
    {
        return client({"exec", instance_name, "--", "sh", "-c", command});
    }

    std::vector<pid_t> mount_servers() const { return mount_servers_of(shared); }

    static std::vector<pid_t> mount_servers_of(const fs::path& source)
    {
        return processes_with(
            {(daemon_program().parent_path() / "sftp_mountd").string(), source.string()});
    }

    static int pool_expiry_ms()
    {
        const char* configured = std::getenv("KESTROVIA_POOL_EXPIRY_MS");
        return configured && *configured ? std::stoi(configured) : 1000;
    }

    // Long enough for the pool to retire every worker that the last call used.
    static std::chrono::milliseconds past_pool_expiry()
    {
        return std::chrono::milliseconds{pool_expiry_ms()} + 4s;
    }

    // Launches the instance, with `more` arguments to the launch (its mounts, say).
    void launch_instance(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> arguments{"launch",   "default", "--name",    instance_name,
                                           "--memory", "1G",      "--timeout", readiness_seconds};
        arguments.insert(arguments.end(), more.begin(), more.end());
        const auto launched = client(arguments);
        ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;
    }

    // Makes the host folder `shared` with the one file that the tests read through the mount.
    void make_shared_folder()
    {
        shared = daemon->folder() / "shared";
        fs::create_directories(shared);
        write_text(shared / "hello.txt", "written on the host\n");
    }

    // A file of the host folder as the guest reads it through the mount at `point`.
    std::string served(const std::string& point, const std::string& file = "hello.txt")
    {
        const auto read = in_guest("cat " + point + "/" + file);
        return read.exit_code == 0 ? read.output : "(" + read.error + ")";
    }

    // The kernel's read-ahead of the mount at `point` in the guest, as it reads it.
    std::string read_ahead_kb(const std::string& point = mount_point)
    {
        const auto read =
            in_guest("cat \"/sys/class/bdi/$(mountpoint -d " + point + ")/read_ahead_kb\"");
        return read.exit_code == 0 ? read.output : "(" + read.error + ")";
    }

    // Whether the mount at `point` soon reads ahead 1 MiB, not the kernel's 128 KiB: the instance
    // raises it just after the mount appears.
    bool reads_ahead_a_mebibyte(const std::string& point = mount_point)
    {
        return eventually([&] { return read_ahead_kb(point) == "1024\n"; }, 30s, 500ms);
    }

    // A reader of `whole` in the instance that was cut off part of the way ("cat ... >
    // /tmp/copy", its status `status`) failed, and what it copied is the file's beginning.
    void expect_cut_off_reader(const std::string& status, const std::string& whole)
    {
        const auto copied = in_guest("stat -c %s /tmp/copy");
        ASSERT_EQ(copied.exit_code, 0) << copied.error;
        const auto size = std::stoull(copied.output);
        ASSERT_LT(size, whole.size()) << "the reader was done before it was cut off";
        EXPECT_NE(status, "0\n") << "a reader cut off after " << size << " of " << whole.size()
                                 << " bytes ended as if the file were whole";
        const auto fetched = client({"transfer", instance_name + std::string{":/tmp/copy"},
                                     (daemon->folder() / "copied").string()});
        ASSERT_EQ(fetched.exit_code, 0) << fetched.error;
        EXPECT_TRUE(read_text(daemon->folder() / "copied") == whole.substr(0, size))
            << "the reader got bytes that are not the file's";
    }

    HttpsServer server;
    std::optional<ImageIndex> index;
    std::optional<DaemonFixture> daemon;
    fs::path shared;
};

TEST_F(DaemonMount, aHostFolderIsServedIntoTheInstanceUntilItIsUnmounted)
{
    ASSERT_NO_FATAL_FAILURE(launch_instance());
    make_shared_folder();
    fs::create_symlink("/etc/shadow", shared / "shadow");

    const auto mounted =
        client({"mount", shared.string(), std::string{instance_name} + ":" + mount_point});
    ASSERT_EQ(mounted.exit_code, 0) << mounted.output << mounted.error;
    EXPECT_EQ(mount_servers().size(), 1u);

    auto read = in_guest(std::string{"cat "} + mount_point + "/hello.txt");
    EXPECT_EQ(read.exit_code, 0) << read.error;
    EXPECT_EQ(read.output, "written on the host\n");
    EXPECT_TRUE(reads_ahead_a_mebibyte()) << read_ahead_kb();

    // Written in the guest by its user, owned on the host by the user the map names (this
    // client's own account).
    const auto written =
        in_guest(std::string{"echo written in the guest > "} + mount_point + "/from-guest.txt");
    EXPECT_EQ(written.exit_code, 0) << written.error;
    EXPECT_EQ(read_text(shared / "from-guest.txt"), "written in the guest\n");
    struct stat info
    {
    };
    ASSERT_EQ(::lstat((shared / "from-guest.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_EQ(info.st_gid, ::getgid());

    // Nothing outside the folder, through a link on the host or one made in the guest.
    const auto shadow = read_text("/etc/shadow");
    for (const auto& command :
         {std::string{"cat "} + mount_point + "/shadow",
          std::string{"echo x > "} + mount_point + "/shadow",
          std::string{"ln -s /etc/shadow "} + mount_point + "/planted",
          std::string{"ln -s ../../../../../../etc/shadow "} + mount_point + "/climbing"})
        EXPECT_NE(in_guest(command).exit_code, 0) << command;
    EXPECT_EQ(read_text("/etc/shadow"), shadow);
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "planted")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(shared / "climbing")));

    // Listed by info, and back after a stop and a start.
    const auto info_text = client({"info", instance_name});
    EXPECT_EQ(info_text.exit_code, 0) << info_text.error;
    EXPECT_THAT(info_text.output, HasSubstr(shared.string()));
    EXPECT_THAT(info_text.output, HasSubstr(mount_point));

    const auto stopped = client({"stop", instance_name});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.error;
    EXPECT_TRUE(eventually([this] { return mount_servers().empty(); }, 60s, 500ms))
        << "the stop leaves sftp_mountd running";
    const auto started = client({"start", instance_name, "--timeout", readiness_seconds});
    ASSERT_EQ(started.exit_code, 0) << started.output << started.error;
    read = in_guest(std::string{"cat "} + mount_point + "/hello.txt");
    EXPECT_EQ(read.exit_code, 0) << read.error;
    EXPECT_EQ(read.output, "written on the host\n");
    EXPECT_TRUE(reads_ahead_a_mebibyte()) << "after the start: " << read_ahead_kb();

    // umount ends the mount and its server; a second one finds nothing to unmount.
    const auto unmounted = client({"umount", std::string{instance_name} + ":" + mount_point});
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.error;
    EXPECT_THAT(mount_servers(), IsEmpty());
    EXPECT_TRUE(eventually(
        [this] { return in_guest(std::string{"findmnt "} + mount_point).exit_code != 0; }, 60s,
        500ms));
    const auto again = client({"umount", std::string{instance_name} + ":" + mount_point});
    EXPECT_EQ(again.exit_code, 2);
    EXPECT_THAT(again.error, HasSubstr("path \"/mnt/x\" is not mounted in 'mount-one'"));
    EXPECT_THAT(client({"info", instance_name}).output, Not(HasSubstr(shared.string())));

    // Bad input is refused with a clear message and loses nothing.
    const auto missing = client({"mount", (daemon->folder() / "missing").string(), instance_name});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_THAT(missing.error, HasSubstr("does not exist"));
    const auto forbidden =
        client({"mount", shared.string(), std::string{instance_name} + ":/proc"});
    EXPECT_EQ(forbidden.exit_code, 2);
    EXPECT_THAT(forbidden.error, HasSubstr("unable to mount to \"/proc\""));
    EXPECT_EQ(read_text(shared / "hello.txt"), "written on the host\n");
}
} // namespace

namespace
{
// Mounts live as long as the instance: one made at launch and one made by mount still serve long
// after the workers that brought the instance up again have been retired, and a mount server that
// dies is started again.
TEST_F(DaemonMount, mountsServeAfterRestartsAndComeBackWhenTheirServerDies)
{
    const auto at_launch = daemon->folder() / "at-launch";
    const auto later = daemon->folder() / "later";
    for (const auto& folder : {at_launch, later})
    {
        fs::create_directories(folder);
        write_text(folder / "hello.txt", folder.filename().string() + "\n");
    }

    const auto launched =
        client({"launch", "default", "--name", instance_name, "--memory", "1G", "--timeout",
                readiness_seconds, "--mount", at_launch.string() + ":/mnt/a"});
    ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;
    const auto mounted = client({"mount", later.string(), std::string{instance_name} + ":/mnt/b"});
    ASSERT_EQ(mounted.exit_code, 0) << mounted.output << mounted.error;
    EXPECT_EQ(served("/mnt/a"), "at-launch\n");
    EXPECT_EQ(served("/mnt/b"), "later\n");

    const auto restarted = client({"restart", instance_name, "--timeout", readiness_seconds});
    ASSERT_EQ(restarted.exit_code, 0) << restarted.output << restarted.error;
    std::this_thread::sleep_for(past_pool_expiry());
    EXPECT_EQ(served("/mnt/a"), "at-launch\n") << "after restart";
    EXPECT_EQ(served("/mnt/b"), "later\n") << "after restart";
    EXPECT_EQ(mount_servers_of(at_launch).size(), 1u);

    ASSERT_EQ(client({"stop", instance_name}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return mount_servers_of(later).empty(); }, 60s, 500ms));
    const auto started = client({"start", instance_name, "--timeout", readiness_seconds});
    ASSERT_EQ(started.exit_code, 0) << started.output << started.error;
    std::this_thread::sleep_for(past_pool_expiry());
    EXPECT_EQ(served("/mnt/a"), "at-launch\n") << "after stop and start";
    EXPECT_EQ(served("/mnt/b"), "later\n") << "after stop and start";

    // A server that dies while the instance runs is replaced within seconds.
    const auto servers = mount_servers_of(later);
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);
    EXPECT_TRUE(eventually(
        [&]
        {
            const auto now = mount_servers_of(later);
            return now.size() == 1u && now[0] != servers[0] && served("/mnt/b") == "later\n";
        },
        60s, 500ms))
        << "the killed mount server was not replaced";
    EXPECT_THAT(daemon->log(), HasSubstr("Starting the server of mount \"/mnt/b\" in instance "
                                         "'mount-one' again"));
    EXPECT_EQ(served("/mnt/a"), "at-launch\n");
    const auto info_text = client({"info", instance_name});
    EXPECT_THAT(info_text.output, HasSubstr("/mnt/b"));
    EXPECT_THAT(info_text.output, Not(HasSubstr("(down)")));
}

// A mount outlives its instance's emulator: killed, the instance started again (at whatever
// address its endpoint has now), the mount's server dials the instance where it is and the guest
// reads the folder again, without an umount and a mount, as soon as the start has answered.
TEST_F(DaemonMount, aMountServesAgainAfterItsEmulatorDiedAndTheInstanceStarted)
{
    make_shared_folder();
    ASSERT_NO_FATAL_FAILURE(launch_instance({"--mount", shared.string() + ":" + mount_point}));
    ASSERT_EQ(served(mount_point), "written on the host\n");
    // What the first boot wrote (the guest's host key among it) is on its disk before the kill,
    // as it is in a guest that has run for a while.
    ASSERT_EQ(in_guest("sync").exit_code, 0);

    std::vector<pid_t> emulators;
    for (const auto& entry : fs::recursive_directory_iterator{daemon->folder() / "compute"})
        if (entry.path().filename() == "qemu.pid")
            emulators.push_back(std::atoi(read_text(entry.path()).c_str()));
    ASSERT_EQ(emulators.size(), 1u);
    ASSERT_GT(emulators[0], 1);
    ASSERT_EQ(::kill(emulators[0], SIGKILL), 0);
    EXPECT_TRUE(eventually(
        [&]
        {
            const auto listed = client({"list"});
            return listed.output.find("Running") == std::string::npos;
        },
        60s, 500ms))
        << "the instance is still listed as running";

    const auto started = client({"start", instance_name, "--timeout", readiness_seconds});
    ASSERT_EQ(started.exit_code, 0) << started.output << started.error;
    EXPECT_EQ(served(mount_point), "written on the host\n");
    EXPECT_EQ(mount_servers().size(), 1u);
    EXPECT_THAT(client({"info", instance_name}).output, Not(HasSubstr("(down)")));
}

// A forced stop unmounts nothing in the instance, yet no server of its mounts stays once it is
// off; the next start brings each mount up once, and it serves. A purge ends it for good.
TEST_F(DaemonMount, aForcedStopLeavesNoServerAndTheStartServesTheMountOnce)
{
    make_shared_folder();
    ASSERT_NO_FATAL_FAILURE(launch_instance({"--mount", shared.string() + ":" + mount_point}));
    ASSERT_EQ(served(mount_point), "written on the host\n");
    ASSERT_EQ(mount_servers().size(), 1u);

    const auto stopped = client({"stop", "--force", instance_name});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.output << stopped.error;
    EXPECT_TRUE(eventually([this] { return mount_servers().empty(); }, 30s, 500ms))
        << "a forced stop leaves sftp_mountd running for an instance that is off";

    const auto started = client({"start", instance_name, "--timeout", readiness_seconds});
    ASSERT_EQ(started.exit_code, 0) << started.output << started.error;
    EXPECT_EQ(served(mount_point), "written on the host\n");
    const auto mounts = in_guest(std::string{"findmnt -n -o TARGET --mountpoint "} + mount_point);
    EXPECT_EQ(mounts.output, std::string{mount_point} + "\n") << mounts.error;
    EXPECT_EQ(mount_servers().size(), 1u);
    EXPECT_THAT(client({"info", instance_name}).output, Not(HasSubstr("(down)")));

    // A purge takes the mount's server with the instance.
    const auto purged = client({"delete", "--purge", instance_name});
    ASSERT_EQ(purged.exit_code, 0) << purged.output << purged.error;
    EXPECT_THAT(mount_servers(), IsEmpty());
}

// A failed activation ends the call with its error and leaves nothing that a retry would trip
// over; links in the share read as their text; mounts over the folders the guest runs from are
// refused, however the target is spelt.
TEST_F(DaemonMount, failedActivationsCanBeRetriedAndNeededFoldersAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(launch_instance());
    make_shared_folder();
    fs::create_symlink("no-such-target", shared / "dangling");
    fs::create_symlink("/etc/shadow", shared / "outside");

    // Without sshfs in the guest: neither the package's nor one on the search path.
    const auto where = in_guest("command -v sshfs");
    ASSERT_EQ(where.exit_code, 0) << where.error;
    const auto sshfs = where.output.substr(0, where.output.find('\n'));
    const auto hidden = in_guest(
        "sudo mv /usr/bin/tolv /usr/bin/tolv.real && printf '%s\\n' '#!/bin/sh' "
        "'[ \"$1\" = run ] && exit 1' 'exec /usr/bin/tolv.real \"$@\"' | sudo tee /usr/bin/tolv "
        ">/dev/null && sudo chmod 755 /usr/bin/tolv && sudo mv " +
        sshfs + " " + sshfs + ".away");
    ASSERT_EQ(hidden.exit_code, 0) << hidden.error;
    const auto target = std::string{instance_name} + ":" + mount_point;
    const auto missing = client({"mount", shared.string(), target});
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_THAT(missing.error, HasSubstr("Error enabling mount support in 'mount-one'"));
    EXPECT_THAT(mount_servers(), IsEmpty());
    EXPECT_THAT(client({"info", instance_name}).output, Not(HasSubstr(shared.string())));

    ASSERT_EQ(
        in_guest("sudo mv /usr/bin/tolv.real /usr/bin/tolv && sudo mv " + sshfs + ".away " + sshfs)
            .exit_code,
        0);
    const auto retried = client({"mount", shared.string(), target});
    ASSERT_EQ(retried.exit_code, 0) << retried.output << retried.error;
    EXPECT_EQ(served(mount_point), "written on the host\n");

    // A link's text, whether or not it leads anywhere; following one out is still refused.
    const auto dangling = in_guest(std::string{"readlink "} + mount_point + "/dangling");
    EXPECT_EQ(dangling.exit_code, 0) << dangling.error;
    EXPECT_EQ(dangling.output, "no-such-target\n");
    EXPECT_NE(in_guest(std::string{"cat "} + mount_point + "/outside").exit_code, 0);

    // Folders the guest needs, by name, by a path that leads there, or by a link in the guest.
    for (const auto& [spelt, resolved] : std::vector<std::pair<std::string, std::string>>{
             {"/mnt/../etc", "/etc"}, {"/usr/", "/usr"}, {"~", "/home/orlena"}, {"/var", "/var"}})
    {
        const auto refused =
            client({"mount", shared.string(), std::string{instance_name} + ":" + spelt});
        EXPECT_EQ(refused.exit_code, 2) << spelt;
        EXPECT_THAT(refused.error, HasSubstr("unable to mount to \"" + resolved + "\"")) << spelt;
    }
    ASSERT_EQ(in_guest("ln -s /etc ~/config-link").exit_code, 0);
    const auto linked = client(
        {"mount", shared.string(), std::string{instance_name} + ":/home/orlena/config-link"});
    EXPECT_NE(linked.exit_code, 0);
    EXPECT_THAT(linked.error, HasSubstr("it is \"/etc\" in the instance"));
    // The guest's logins still work: nothing was mounted over /etc.
    EXPECT_EQ(in_guest("ls /etc/passwd").exit_code, 0);
    EXPECT_EQ(served(mount_point), "written on the host\n");
}
} // namespace
} // namespace kestrovia::test

namespace kestrovia::test
{
namespace
{
// sshfs in the guest, killed, leaves its mount dead until its server mounts it again. One folder
// mounted at two places is served by two servers: each death takes only its own mount down, and
// each mount comes back, also one that a link in the guest leads elsewhere.
TEST_F(DaemonMount, anSshfsKilledInTheGuestTakesOnlyItsOwnMountDown)
{
    ASSERT_NO_FATAL_FAILURE(launch_instance());
    make_shared_folder();
    ASSERT_EQ(in_guest("mkdir -p /tmp/real && ln -s /tmp/real ~/linked").exit_code, 0);
    const std::string linked = "/home/orlena/linked";
    for (const auto& point : {std::string{mount_point}, linked})
    {
        const auto mounted = client({"mount", shared.string(), instance_name + (":" + point)});
        ASSERT_EQ(mounted.exit_code, 0) << mounted.output << mounted.error;
        ASSERT_EQ(served(point), "written on the host\n") << point;
    }
    const auto server_of = [this](const std::string& point)
    {
        return processes_with(
            {(daemon_program().parent_path() / "sftp_mountd").string(), shared.string(), point});
    };
    const auto servers = std::vector{server_of(mount_point), server_of(linked)};
    ASSERT_EQ(servers[0].size(), 1u);
    ASSERT_EQ(servers[1].size(), 1u);

    // The guest's sshfs of the mount at `place` (where links lead), killed.
    const auto kill_sshfs = [this](const std::string& place)
    {
        const auto killed =
            in_guest("for p in $(pgrep -x sshfs); do tr '\\0' ' ' < /proc/$p/cmdline | grep -q ' " +
                     place + " $' && sudo kill -9 $p && echo killed; done");
        EXPECT_EQ(killed.output, "killed\n") << killed.error;
    };
    const auto mounted_places = [this]
    { return in_guest("findmnt -n -o TARGET -t fuse.sshfs | sort").output; };

    kill_sshfs(mount_point);
    EXPECT_TRUE(
        eventually([&] { return served(mount_point) == "written on the host\n"; }, 120s, 1s))
        << served(mount_point);
    EXPECT_EQ(server_of(linked), servers[1]) << "the other mount of the folder was left alone";
    EXPECT_EQ(server_of(mount_point), servers[0]) << "its own server mounted it again";
    EXPECT_EQ(served(linked), "written on the host\n");

    kill_sshfs("/tmp/real");
    EXPECT_TRUE(eventually([&] { return served(linked) == "written on the host\n"; }, 120s, 1s))
        << served(linked);
    EXPECT_EQ(mounted_places(), "/mnt/x\n/tmp/real\n") << "nothing dead is left under a mount";
    EXPECT_EQ(count_of(daemon->log(), "Starting the server of mount"), 0u)
        << "no server had to be started again";
    EXPECT_THAT(client({"info", instance_name}).output, Not(HasSubstr("(down)")));

    const auto unmounted = client({"umount", instance_name});
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.error;
    EXPECT_TRUE(eventually([&] { return mounted_places().empty(); }, 60s, 1s)) << mounted_places();
}

// A mount made again is a new mount in the instance, whose device starts at the kernel's
// read-ahead: whatever made it again (sshfs killed in the instance, its sftp_mountd
// killed, the instance's SSH server killed with every connection to it), it reads ahead as the
// first mount did, and nothing of the old one is left.
TEST_F(DaemonMount, aMountMadeAgainReadsAheadAsTheFirstDid)
{
    make_shared_folder();
    ASSERT_NO_FATAL_FAILURE(launch_instance({"--mount", shared.string() + ":" + mount_point}));
    ASSERT_EQ(served(mount_point), "written on the host\n");
    EXPECT_TRUE(reads_ahead_a_mebibyte()) << read_ahead_kb();
    // A new mount's device may bear the numbers of the one before: a mount is known by its sshfs.
    const auto sshfs = [this] { return in_guest("pgrep -x sshfs").output; };

    struct Remount
    {
        std::string what;
        std::function<void()> cause;
    };
    const std::vector<Remount> remounts{
        {"sshfs killed in the instance",
         [this] { EXPECT_EQ(in_guest("sudo pkill -9 -x sshfs").exit_code, 0); }},
        {"sftp_mountd killed",
         [this]
         {
             const auto servers = mount_servers();
             ASSERT_EQ(servers.size(), 1u);
             EXPECT_EQ(::kill(servers[0], SIGKILL), 0);
         }},
        // The listener and every session: the one of this command too, so it is done a moment
        // after the command has returned.
        {"the SSH server killed with its connections",
         [this]
         {
             EXPECT_EQ(in_guest("sudo setsid sh -c 'sleep 1; kill -9 $(pidof sshd); "
                                "exec /usr/sbin/sshd' </dev/null >/dev/null 2>&1 &")
                           .exit_code,
                       0);
         }},
    };
    for (const auto& remount : remounts)
    {
        SCOPED_TRACE(remount.what);
        const auto before = sshfs();
        ASSERT_THAT(before, Not(IsEmpty()));
        remount.cause();
        EXPECT_TRUE(eventually(
            [&]
            {
                const auto now = sshfs();
                return !now.empty() && now != before &&
                       served(mount_point) == "written on the host\n";
            },
            180s, 1s))
            << served(mount_point);
        EXPECT_TRUE(reads_ahead_a_mebibyte()) << read_ahead_kb();
        EXPECT_EQ(in_guest("findmnt -n -o TARGET -t fuse.sshfs").output,
                  std::string{mount_point} + "\n")
            << "nothing of the old mount is left";
        EXPECT_EQ(mount_servers().size(), 1u);
    }
}

// sftp_mountd killed while the instance reads a large file from the mount and writes another to
// it: the daemon says that the mount's server stopped and starts it again; the reader and a
// writer that were cut off hear of it (neither ends as if its file were whole, and the reader has
// only the file's own bytes); and umount then mount of the same target works, leaving nothing of
// the old mount in the instance or on the host.
TEST_F(DaemonMount, aServerKilledInTheMiddleOfAWriteIsToldAndTheMountCanBeMadeAgain)
{
    make_shared_folder();
    std::string big;
    for (int i = 0; big.size() < (48u << 20); ++i)
        big += std::to_string(i) + "\n";
    write_text(shared / "big", big);
    ASSERT_NO_FATAL_FAILURE(launch_instance({"--mount", shared.string() + ":" + mount_point}));
    ASSERT_EQ(served(mount_point), "written on the host\n");

    const auto started =
        in_guest(std::string{"setsid sh -c 'cat "} + mount_point +
                 "/big > /tmp/copy; echo $? > /tmp/read.status' </dev/null >/dev/null 2>&1 & "
                 "setsid sh -c 'seq 1 8000000 > " +
                 mount_point + "/out; echo $? > /tmp/write.status' </dev/null >/dev/null 2>&1 &");
    ASSERT_EQ(started.exit_code, 0) << started.error;
    const auto size_in_guest = [this](const std::string& file)
    {
        const auto size = in_guest("stat -c %s " + file);
        return size.exit_code == 0 ? std::stoull(size.output) : 0ull;
    };
    ASSERT_TRUE(eventually(
        [&]
        {
            std::error_code error;
            return size_in_guest("/tmp/copy") > (1u << 20) &&
                   fs::file_size(shared / "out", error) > (1u << 20);
        },
        120s, 500ms));
    const auto servers = mount_servers();
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);

    const auto status_of = [this](const std::string& file)
    {
        std::string status;
        eventually(
            [&]
            {
                status = in_guest("cat " + file).output;
                return !status.empty();
            },
            300s, 1s);
        return status;
    };
    const auto read_status = status_of("/tmp/read.status");
    const auto copied = size_in_guest("/tmp/copy");
    std::cout << "[ reader   ] status " << read_status << " after " << copied << " of "
              << big.size() << " bytes\n";
    expect_cut_off_reader(read_status, big);
    const auto write_status = status_of("/tmp/write.status");
    std::error_code error;
    const auto written = fs::file_size(shared / "out", error);
    const auto whole = in_guest("seq 1 8000000 | wc -c").output;
    std::cout << "[ writer   ] status " << write_status << " after " << written << " of " << whole
              << " bytes on the host\n";
    if (write_status == "0\n")
    {
        EXPECT_EQ(std::to_string(written) + "\n", whole)
            << "a writer cut off was told its file was whole";
    }

    EXPECT_THAT(daemon->log(), HasSubstr("Mount \"/mnt/x\" in instance 'mount-one' has stopped "
                                         "unsuccessfully"));
    EXPECT_TRUE(
        eventually([&] { return served(mount_point) == "written on the host\n"; }, 120s, 1s));
    EXPECT_EQ(mount_servers().size(), 1u);

    const auto target = std::string{instance_name} + ":" + mount_point;
    const auto unmounted = client({"umount", target});
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.error;
    EXPECT_TRUE(eventually([this] { return mount_servers().empty(); }, 30s, 500ms));
    EXPECT_EQ(in_guest("findmnt -n -t fuse.sshfs; pgrep -x sshfs").output, "")
        << "the instance keeps something of the mount";
    const auto mounted = client({"mount", shared.string(), target});
    EXPECT_EQ(mounted.exit_code, 0) << mounted.error;
    EXPECT_EQ(served(mount_point), "written on the host\n");
    EXPECT_EQ(mount_servers().size(), 1u);
    EXPECT_EQ(in_guest("findmnt -n -o TARGET -t fuse.sshfs").output,
              std::string{mount_point} + "\n");
}

// One host folder mounted at two targets: written through both at once, each file lands whole;
// removed and made again on the host, both serve the new folder and write into it. A mount in use
// when its instance is suspended serves again once the instance is resumed; its reader, whose
// server the suspend ended, fails with only the file's own bytes read.
TEST_F(DaemonMount, twoMountsOfAFolderFollowItAndAMountInUseGoesThroughASuspend)
{
    make_shared_folder();
    std::string big;
    for (int i = 0; big.size() < (48u << 20); ++i)
        big += std::to_string(i) + "\n";
    write_text(shared / "big", big);
    ASSERT_NO_FATAL_FAILURE(launch_instance(
        {"--mount", shared.string() + ":/mnt/a", "--mount", shared.string() + ":/mnt/b"}));
    ASSERT_EQ(served("/mnt/a"), "written on the host\n");
    ASSERT_EQ(served("/mnt/b"), "written on the host\n");

    const auto wrote = in_guest("seq 1 2000000 > /mnt/a/from-a & seq 2 2000001 > /mnt/b/from-b & "
                                "seq 1 300000 > /mnt/a/same & seq 1 300000 > /mnt/b/same & wait");
    EXPECT_EQ(wrote.exit_code, 0) << wrote.error;
    const auto numbers = [](int first, int last)
    {
        std::string text;
        for (int i = first; i <= last; ++i)
            text += std::to_string(i) + "\n";
        return text;
    };
    for (const auto& [file, text] :
         {std::pair{"from-a", numbers(1, 2000000)}, std::pair{"from-b", numbers(2, 2000001)},
          std::pair{"same", numbers(1, 300000)}})
    {
        const auto landed = read_text(shared / file);
        EXPECT_TRUE(landed == text)
            << file << ": " << landed.size() << " of " << text.size() << " bytes";
    }

    const auto moved = daemon->folder() / "moved";
    fs::rename(shared, moved);
    fs::create_directories(shared);
    write_text(shared / "hello.txt", "made again\n");
    write_text(shared / "big", big);
    for (const auto* point : {"/mnt/a", "/mnt/b"})
    {
        EXPECT_TRUE(eventually([&] { return served(point) == "made again\n"; }, 60s, 1s))
            << point << ": " << served(point);
        const auto written = in_guest(std::string{"echo from "} + point + " > " + point + "/new");
        EXPECT_EQ(written.exit_code, 0) << written.error;
    }
    EXPECT_EQ(read_text(shared / "new"), "from /mnt/b\n");
    EXPECT_FALSE(fs::exists(moved / "new"));

    const auto started = in_guest("setsid sh -c 'cat /mnt/a/big > /tmp/copy; echo $? > "
                                  "/tmp/read.status' </dev/null >/dev/null 2>&1 &");
    ASSERT_EQ(started.exit_code, 0) << started.error;
    ASSERT_TRUE(eventually(
        [&]
        {
            const auto size = in_guest("stat -c %s /tmp/copy");
            return size.exit_code == 0 && std::stoull(size.output) > (1u << 20);
        },
        120s, 500ms));
    const auto suspended = client({"suspend", instance_name});
    ASSERT_EQ(suspended.exit_code, 0) << suspended.error;
    const auto resumed = client({"start", instance_name, "--timeout", readiness_seconds});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.output << resumed.error;
    std::string status;
    EXPECT_TRUE(eventually(
        [&]
        {
            status = in_guest("cat /tmp/read.status").output;
            return !status.empty();
        },
        300s, 1s));
    std::cout << "[ reader   ] status " << status << " after "
              << in_guest("stat -c %s /tmp/copy").output << " bytes\n";
    expect_cut_off_reader(status, big);
    EXPECT_TRUE(eventually([&] { return served("/mnt/a") == "made again\n"; }, 120s, 1s));
    EXPECT_EQ(served("/mnt/b"), "made again\n");
}

// A reader in the instance is never cut off half-way by an umount: the instance does not let go
// of a mount in use, the umount says so and the mount goes on serving the reader to the file's
// end; once nothing uses it, the umount ends it.
TEST_F(DaemonMount, anUmountLeavesAMountInUseServing)
{
    ASSERT_NO_FATAL_FAILURE(launch_instance());
    shared = daemon->folder() / "shared";
    fs::create_directories(shared);
    std::string big;
    for (int i = 0; big.size() < (32u << 20); ++i)
        big += std::to_string(i) + "\n";
    write_text(shared / "big", big);
    const auto target = std::string{instance_name} + ":" + mount_point;
    const auto mounted = client({"mount", shared.string(), target});
    ASSERT_EQ(mounted.exit_code, 0) << mounted.output << mounted.error;

    // A copy whose writer waits, so that its reader holds the file open through the umount.
    const auto copying = in_guest(std::string{"nohup sh -c 'cat "} + mount_point +
                                  "/big | { touch /tmp/reading; sleep 8; cat > /tmp/big; }; "
                                  "touch /tmp/copied' >/dev/null 2>&1 &");
    ASSERT_EQ(copying.exit_code, 0) << copying.error;
    ASSERT_TRUE(
        eventually([&] { return in_guest("test -e /tmp/reading").exit_code == 0; }, 60s, 200ms));
    std::this_thread::sleep_for(1s);

    const auto refused = client({"umount", target});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_THAT(refused.error, HasSubstr("failed to unmount \"/mnt/x\" from 'mount-one': it is in "
                                         "use in the instance"));
    EXPECT_THAT(client({"info", instance_name}).output, HasSubstr(mount_point));

    ASSERT_TRUE(
        eventually([&] { return in_guest("test -e /tmp/copied").exit_code == 0; }, 300s, 1s));
    const auto compared = in_guest(std::string{"cmp /tmp/big "} + mount_point + "/big");
    EXPECT_EQ(compared.exit_code, 0) << compared.output << compared.error;
    EXPECT_EQ(mount_servers().size(), 1u);

    const auto unmounted = client({"umount", target});
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.error;
    EXPECT_THAT(mount_servers(), IsEmpty());
    EXPECT_NE(in_guest(std::string{"findmnt "} + mount_point).exit_code, 0);
    EXPECT_THAT(client({"info", instance_name}).output, Not(HasSubstr(shared.string())));
}
} // namespace
} // namespace kestrovia::test
