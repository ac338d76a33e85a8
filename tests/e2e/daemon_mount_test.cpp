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
#include <filesystem>
#include <fstream>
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

        daemon.emplace(guest_daemon_options(*index));
        write_guest_daemon_settings(*daemon, *index, {"local.privileged-mounts=true"});
        daemon->start();
        const auto version = daemon->run_client({"version"});
        ASSERT_EQ(version.exit_code, 0) << version.error;
    }

    void TearDown() override
    {
        if (HasFailure() && daemon)
        {
            const auto log = daemon->log();
            std::cerr << "---- daemon log (end) ----\n"
                      << log.substr(log.size() > 30000 ? log.size() - 30000 : 0) << "\n";
        }
    }

    ProgramResult client(const std::vector<std::string>& arguments)
    {
        return daemon->run_client(arguments);
    }

    ProgramResult in_guest(const std::string& command)
    {
        return client({"exec", instance_name, "--", "sh", "-c", command});
    }

    std::vector<pid_t> mount_servers() const
    {
        return processes_with(
            {(daemon_program().parent_path() / "sftp_mountd").string(), shared.string()});
    }

    HttpsServer server;
    std::optional<ImageIndex> index;
    std::optional<DaemonFixture> daemon;
    fs::path shared;
};

TEST_F(DaemonMount, aHostFolderIsServedIntoTheInstanceUntilItIsUnmounted)
{
    const auto launched = client({"launch", "default", "--name", instance_name, "--memory", "1G",
                                  "--timeout", readiness_seconds});
    ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;

    shared = daemon->folder() / "shared";
    fs::create_directories(shared);
    write_text(shared / "hello.txt", "written on the host\n");
    fs::create_symlink("/etc/shadow", shared / "shadow");

    const auto mounted =
        client({"mount", shared.string(), std::string{instance_name} + ":" + mount_point});
    ASSERT_EQ(mounted.exit_code, 0) << mounted.output << mounted.error;
    EXPECT_EQ(mount_servers().size(), 1u);

    auto read = in_guest(std::string{"cat "} + mount_point + "/hello.txt");
    EXPECT_EQ(read.exit_code, 0) << read.error;
    EXPECT_EQ(read.output, "written on the host\n");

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
} // namespace kestrovia::test
