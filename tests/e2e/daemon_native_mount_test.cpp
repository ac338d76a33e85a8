// A native mount of the real daemon into the test guest, in the default (user) network mode: the
// kestrovia program's `mount -t native` asks for the password on its terminal, the guest mounts
// the daemon's share with its cifs client through its network's gateway, files go both ways, a
// wrong password is refused and forgotten, and umount ends the mount, the share and the server.
#include "support/daemon_fixture.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/guest_daemon.h"
#include "support/https_server.h"
#include "support/image_index.h"
#include "support/share_server.h"
#include "support/test_guest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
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

constexpr auto instance_name = "t1";
constexpr auto mount_point = "/mnt/w";
constexpr auto readiness_seconds = "600"; // TCG on a busy machine
constexpr auto password_prompt = "Please enter your user password to allow Windows mounts";

class DaemonNativeMount : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        if (::geteuid() != 0)
            GTEST_SKIP() << "the daemon's compute service and share server need root";
        for (const auto* tool : {"smbd", "smbpasswd", "pdbedit", "smbcontrol"})
            if (run_command("sh", {"-c", std::string{"command -v "} + tool}).exit_code != 0)
                GTEST_SKIP() << tool << " is not installed (scripts/setup installs samba)";
        index.emplace(server);
        daemon.emplace(guest_daemon_options(*index));
        write_guest_daemon_settings(*daemon, *index, {"local.privileged-mounts=true"});
        daemon->start();
        ASSERT_EQ(client({"version"}).exit_code, 0);
    }

    void TearDown() override
    {
        if (HasFailure() && daemon)
            std::cerr << daemon->log_tail();
        // The share server runs detached, as the host's would: a test that failed half-way
        // must not leave it, nor the folders it holds, behind. The daemon goes first, as it
        // would bring the server back.
        if (daemon)
        {
            if (daemon->running())
                daemon->stop();
            end_share_server(server_root());
        }
    }

    ProgramResult client(const std::vector<std::string>& arguments)
    {
        return daemon->run_client(arguments);
    }

    ProgramResult in_guest(const std::string& command, const std::string& name = instance_name)
    {
        return client({"exec", name, "--", "sh", "-c", command});
    }

    ProgramResult mount_natively(const std::string& password,
                                 const std::string& name = instance_name)
    {
        return daemon->run_client_on_terminal(
            {"mount", "-t", "native", shared.string(), name + ":" + mount_point},
            {{password_prompt, password}});
    }

    fs::path server_root() const { return daemon->storage() / "data" / "smb"; }

    // The daemon's share server while it runs.
    std::optional<pid_t> share_server_pid() const
    {
        if (!daemon)
            return std::nullopt;
        return kestrovia::test::share_server_pid(server_root());
    }

    // The encrypted password files that the daemon keeps in the instance's directory.
    std::vector<fs::path> stored_passwords() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator{daemon->storage()})
            if (const auto extension = entry.path().extension();
                extension == ".cifs" || extension == ".iv")
                found.push_back(entry.path());
        return found;
    }

    bool mounted_in_guest()
    {
        return in_guest(std::string{"findmnt -t cifs "} + mount_point).exit_code == 0;
    }

    HttpsServer server;
    std::optional<ImageIndex> index;
    std::optional<DaemonFixture> daemon;
    fs::path shared;
};

TEST_F(DaemonNativeMount, filesGoBothWaysWithTheAccountsPasswordUntilUnmounted)
{
    const auto launched = client({"launch", "default", "--name", instance_name, "--memory", "1G",
                                  "--timeout", readiness_seconds});
    ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;
    shared = daemon->folder() / "shared";
    fs::create_directories(shared);
    write_text(shared / "hello.txt", "written on the host\n");

    // The first password given becomes the account's; the terminal never shows it.
    const auto mounted = mount_natively("Right horse=battery");
    ASSERT_EQ(mounted.exit_code, 0) << mounted.output << mounted.error;
    EXPECT_THAT(mounted.output, HasSubstr(password_prompt));
    EXPECT_THAT(mounted.output, Not(HasSubstr("Right horse")));
    EXPECT_THAT(daemon->log(), Not(HasSubstr("Right horse")));
    EXPECT_EQ(stored_passwords().size(), 2u);

    // The guest dials its gateway; the server listens on the loopback address alone.
    const auto listing = in_guest(std::string{"findmnt -n -o SOURCE,FSTYPE "} + mount_point);
    EXPECT_EQ(listing.exit_code, 0) << listing.error;
    EXPECT_THAT(listing.output, HasSubstr("cifs"));
    const auto configuration = read_text(server_root() / "smb.conf");
    EXPECT_THAT(configuration, HasSubstr("interfaces = 127.0.0.1\n"));
    EXPECT_THAT(configuration, HasSubstr("bind interfaces only = yes"));

    auto read = in_guest(std::string{"cat "} + mount_point + "/hello.txt");
    EXPECT_EQ(read.exit_code, 0) << read.error;
    EXPECT_EQ(read.output, "written on the host\n");
    // The guest's user owns what it sees and writes there.
    const auto owner = in_guest(std::string{"stat -c %U "} + mount_point + "/hello.txt");
    EXPECT_EQ(owner.output, "orlena\n") << owner.error;
    const auto written =
        in_guest(std::string{"echo written in the guest > "} + mount_point + "/from-guest.txt");
    EXPECT_EQ(written.exit_code, 0) << written.error;
    EXPECT_EQ(read_text(shared / "from-guest.txt"), "written in the guest\n");
    write_text(shared / "later.txt", "written on the host later\n");
    read = in_guest(std::string{"cat "} + mount_point + "/later.txt");
    EXPECT_EQ(read.output, "written on the host later\n") << read.error;

    const auto info = client({"info", instance_name});
    EXPECT_THAT(info.output, HasSubstr(shared.string()));
    EXPECT_THAT(info.output, HasSubstr(mount_point));

    // umount ends the guest's mount, the share and, with the last share, the server.
    const auto unmounted = client({"umount", std::string{instance_name} + ":" + mount_point});
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.output << unmounted.error;
    EXPECT_FALSE(mounted_in_guest());
    EXPECT_EQ(read_text(server_root() / "shares.conf"), "");
    EXPECT_TRUE(eventually([&] { return !share_server_pid(); }, 60s, 200ms));
    EXPECT_THAT(client({"info", instance_name}).output, Not(HasSubstr(shared.string())));
    EXPECT_EQ(read_text(shared / "from-guest.txt"), "written in the guest\n");

    // A wrong password (asked for again once the stored one is gone, as for a new instance) is
    // refused by the server; nothing of it is kept and nothing is mounted or shared.
    for (const auto& file : stored_passwords())
        fs::remove(file);
    const auto refused = mount_natively("wrong");
    EXPECT_NE(refused.exit_code, 0) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("Permission denied"));
    EXPECT_THAT(stored_passwords(), IsEmpty());
    EXPECT_FALSE(mounted_in_guest());
    EXPECT_EQ(read_text(server_root() / "shares.conf"), "");
    EXPECT_THAT(client({"info", instance_name}).output, Not(HasSubstr(shared.string())));

    // The next attempt asks again, and the right password mounts.
    const auto again = mount_natively("Right horse=battery");
    ASSERT_EQ(again.exit_code, 0) << again.output << again.error;
    read = in_guest(std::string{"cat "} + mount_point + "/hello.txt");
    EXPECT_EQ(read.output, "written on the host\n") << read.error;
    EXPECT_EQ(client({"umount", std::string{instance_name} + ":" + mount_point}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return !share_server_pid(); }, 60s, 200ms));
}

// The share outlives a daemon killed while the mount is active, as the host's shares would. The
// daemon started again serves the same mount, and its umount ends the guest's mount, the share,
// the server and the hold on the folder; nothing written is lost.
TEST_F(DaemonNativeMount, aMountOutlivesTheDaemonsKillAndItsUmountLeavesNothingBehind)
{
    const auto launched = client({"launch", "default", "--name", instance_name, "--memory", "1G",
                                  "--timeout", readiness_seconds});
    ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;
    shared = daemon->folder() / "shared";
    fs::create_directories(shared);
    const auto mounted = mount_natively("pw");
    ASSERT_EQ(mounted.exit_code, 0) << mounted.output << mounted.error;
    ASSERT_EQ(in_guest(std::string{"echo before > "} + mount_point + "/before.txt").exit_code, 0);
    const auto server = share_server_pid();
    ASSERT_TRUE(server);

    daemon->stop(SIGKILL);
    EXPECT_EQ(share_server_pid(), server);
    daemon->start();
    ASSERT_EQ(client({"version"}).exit_code, 0);

    const auto written = in_guest(std::string{"echo after > "} + mount_point +
                                  "/after.txt && cat " + mount_point + "/before.txt");
    EXPECT_EQ(written.output, "before\n") << written.error;
    EXPECT_EQ(read_text(shared / "after.txt"), "after\n");
    EXPECT_THAT(client({"info", instance_name}).output, HasSubstr(mount_point));

    const auto unmounted = client({"umount", std::string{instance_name} + ":" + mount_point});
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.output << unmounted.error;
    EXPECT_FALSE(mounted_in_guest());
    EXPECT_EQ(read_text(server_root() / "shares.conf"), "");
    EXPECT_TRUE(eventually([&] { return !share_server_pid(); }, 60s, 200ms));
    EXPECT_FALSE(fs::exists(held_folders_place(server_root())));
    EXPECT_EQ(read_text(shared / "before.txt"), "before\n");
}

// The share server killed under an active mount is brought back by the daemon at once, with a
// warning, on its port: the guest's cifs client reconnects by itself, files go both ways again
// without anything asked of the user, and the umount ends the mount as always.
TEST_F(DaemonNativeMount, aKilledShareServerComesBackAndTheGuestsMountRecoversByItself)
{
    const auto launched = client({"launch", "default", "--name", instance_name, "--memory", "1G",
                                  "--timeout", readiness_seconds});
    ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;
    shared = daemon->folder() / "shared";
    fs::create_directories(shared);
    write_text(shared / "before.txt", "before\n");
    ASSERT_EQ(mount_natively("pw").exit_code, 0);
    const auto server = share_server_pid();
    ASSERT_TRUE(server);
    ASSERT_EQ(::kill(-*server, SIGKILL), 0);
    EXPECT_TRUE(eventually(
        [&]
        {
            const auto now = share_server_pid();
            return now && *now != *server;
        },
        60s, 200ms));
    EXPECT_THAT(daemon->log(), HasSubstr("ended while serving native mounts; starting it again"));

    const auto read = std::string{"cat "} + mount_point + "/before.txt";
    EXPECT_TRUE(eventually([&] { return in_guest(read).output == "before\n"; }, 180s, 2s))
        << in_guest(read).error;
    EXPECT_EQ(in_guest(std::string{"echo again > "} + mount_point + "/again.txt").exit_code, 0);
    EXPECT_EQ(read_text(shared / "again.txt"), "again\n");
    const auto unmounted = client({"umount", std::string{instance_name} + ":" + mount_point});
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.output << unmounted.error;
    EXPECT_FALSE(mounted_in_guest());
    EXPECT_TRUE(eventually([&] { return !share_server_pid(); }, 60s, 200ms));
}

// The shared folder removed on the host and made again at its path (a checkout made afresh) is
// what the guest's mount shows, lists and writes to from then on, without the mount asked for
// again, and the umount leaves nothing behind.
TEST_F(DaemonNativeMount, aFolderMadeAgainOnTheHostIsWhatTheGuestSeesAndWritesTo)
{
    const auto launched = client({"launch", "default", "--name", instance_name, "--memory", "1G",
                                  "--timeout", readiness_seconds});
    ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;
    shared = daemon->folder() / "shared";
    fs::create_directories(shared);
    write_text(shared / "old.txt", "old\n");
    ASSERT_EQ(mount_natively("pw").exit_code, 0);
    ASSERT_EQ(in_guest(std::string{"cat "} + mount_point + "/old.txt").output, "old\n");

    fs::remove_all(shared);
    fs::create_directories(shared);
    write_text(shared / "fresh.txt", "fresh\n");
    const auto read = std::string{"cat "} + mount_point + "/fresh.txt";
    EXPECT_TRUE(eventually([&] { return in_guest(read).output == "fresh\n"; }, 180s, 2s))
        << in_guest(read).error;
    const auto written = in_guest(std::string{"echo after > "} + mount_point + "/after.txt");
    EXPECT_EQ(written.exit_code, 0) << written.error;
    EXPECT_EQ(read_text(shared / "after.txt"), "after\n");
    // The mount's own folder too: its identity changed with the folder.
    const auto listed = in_guest(std::string{"ls "} + mount_point);
    EXPECT_EQ(listed.output, "after.txt\nfresh.txt\n") << listed.error;

    const auto unmounted = client({"umount", std::string{instance_name} + ":" + mount_point});
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.output << unmounted.error;
    EXPECT_FALSE(mounted_in_guest());
    EXPECT_TRUE(eventually([&] { return !share_server_pid(); }, 60s, 200ms));
    EXPECT_FALSE(fs::exists(held_folders_place(server_root())));
}

// Two instances that mount one folder at one target have shares of their own: both serve at
// once, an umount in one ends its share alone (the other instance's goes on, on the same
// server), and the server ends with the last.
TEST_F(DaemonNativeMount, twoInstancesMountingOneFolderAtOneTargetHaveSharesOfTheirOwn)
{
    const std::vector<std::string> names{instance_name, "t2"};
    shared = daemon->folder() / "shared";
    fs::create_directories(shared);
    for (const auto& name : names)
    {
        const auto launched = client({"launch", "default", "--name", name, "--memory", "1G",
                                      "--timeout", readiness_seconds});
        ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;
        const auto mounted = mount_natively("pw", name);
        ASSERT_EQ(mounted.exit_code, 0) << mounted.output << mounted.error;
    }
    const auto shares = read_text(server_root() / "shares.conf");
    EXPECT_EQ(std::count(shares.begin(), shares.end(), '['), 2) << shares;
    for (const auto& name : names)
    {
        const auto written =
            in_guest(std::string{"echo "} + name + " > " + mount_point + "/" + name + ".txt", name);
        EXPECT_EQ(written.exit_code, 0) << written.error;
    }
    for (const auto& name : names)
        EXPECT_EQ(in_guest(std::string{"cat "} + mount_point + "/t2.txt", name).output, "t2\n")
            << name;

    const auto server = share_server_pid();
    const auto unmounted = client({"umount", std::string{instance_name} + ":" + mount_point});
    EXPECT_EQ(unmounted.exit_code, 0) << unmounted.output << unmounted.error;
    EXPECT_FALSE(mounted_in_guest());
    EXPECT_EQ(share_server_pid(), server);
    const auto still = in_guest(std::string{"echo still > "} + mount_point + "/still.txt", "t2");
    EXPECT_EQ(still.exit_code, 0) << still.error;
    EXPECT_EQ(read_text(shared / "still.txt"), "still\n");

    EXPECT_EQ(client({"umount", "t2:" + std::string{mount_point}}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return !share_server_pid(); }, 60s, 200ms));
    EXPECT_FALSE(fs::exists(held_folders_place(server_root())));
    EXPECT_EQ(read_text(shared / "t1.txt"), "t1\n");
}
} // namespace
} // namespace kestrovia::test
