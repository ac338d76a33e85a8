// The instance's preparation (which sshfs, which options, the mount point, the user's
// identifiers) and the server thread of SshfsMount.
#include "mocks/mock_instance_commands.h"
#include "sftp_server_fixture.h"
#include "support/capturing_logger.h"
#include "support/exception_message.h"

#include <kestrovia/ssh/instance_commands.h>
#include <kestrovia/sshfs_mount/sshfs_missing_error.h>
#include <kestrovia/sshfs_mount/sshfs_mount.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace kestrovia::test;
using namespace std::chrono_literals;
using kestrovia::SshfsMount;
using testing::_;
using testing::HasSubstr;
using testing::Return;

namespace
{
// The leading space lets the tests append this text directly to an executable path. The first
// option doubles as a marker: the version check below cuts an expected command line at " -o slave"
// to get the bare executable back.
constexpr auto options =
    " -o slave -o transform_symlinks -o allow_other -o default_permissions -o Compression=no";
// Printed environment of the package. Of its three lines, the TOLV value and the LD_LIBRARY_PATH
// line turn up in the expected command; TOLV_NAME does not, although it begins with the same
// letters.
constexpr auto package_env = "TOLV=/tolv/kestrovia-sshfs/current\n"
                             "TOLV_NAME=kestrovia-sshfs\n"
                             "LD_LIBRARY_PATH=/tolv/kestrovia-sshfs/current/lib\n";
// What package_env has to become: the library path line is handed to env unchanged, and /bin/sshfs
// is added to the TOLV value.
constexpr auto package_sshfs =
    "env LD_LIBRARY_PATH=/tolv/kestrovia-sshfs/current/lib /tolv/kestrovia-sshfs/current/bin/sshfs";
// Both lines carry a version, but the FUSE one picks the cache options: 3.14.0 leads to "-o
// dir_cache=no".
constexpr auto fuse3 = "SSHFS version 3.7.3\nFUSE library version 3.14.0\n";

// The instance's side of the commands run through InstanceCommands: an output, or the failure of a
// command, chosen by the command's first words.
class Instance : public SftpServerTest
{
protected:
    Instance()
    {
        // The lambda reads the answers through this at the time of the call, so a test may fill or
        // replace them after the fixture has been built.
        ON_CALL(*commands_seam, run_over_ssh)
            .WillByDefault(
                [this](kestrovia::SSHSession&, const std::string& command, bool)
                {
                    // Recorded before an answer is looked up, so a command that fails is in the
                    // list as well.
                    commands.push_back(command);
                    // The first matching prefix wins. A narrow prefix such as "sudo which sshfs"
                    // must therefore stand before a wide one such as "sudo ".
                    for (const auto& [prefix, output] : answers)
                        if (command.starts_with(prefix))
                        {
                            if (output)
                                return *output;
                            // An answer without a value is a failing command with exit code 1. The
                            // message names the prefix, not the whole command, and the log checks
                            // rely on that.
                            throw kestrovia::SSHExecFailure{"failed: " + prefix, 1};
                        }
                    // A command that no prefix matches succeeds and prints nothing.
                    return std::string{};
                });
    }

    std::string compose()
    {
        auto session = make_session();
        return kestrovia::compose_sshfs_command(*session);
    }

    ReplacedSingleton<kestrovia::InstanceCommands, MockInstanceCommands> commands_seam;
    // Pairs of command prefix and output, searched in order; nullopt makes the command fail.
    std::vector<std::pair<std::string, std::optional<std::string>>> answers;
    std::vector<std::string> commands;
};

// One row of the command line table. The package and which fields become answers as they are, so
// an empty optional there is a failing command.
struct ComposeCase
{
    const char* what;
    std::optional<std::string> package;
    std::optional<std::string> which;
    std::string version;
    std::string expected;
};

TEST_F(Instance, theSshfsCommandLineFromThePackageOrTheSearchPath)
{
    // Package rows leave which empty, so their path can only come from the package. Without a
    // library path its place after env stays blank, hence the two spaces in "env
    // /tolv/x/bin/sshfs". Output without a TOLV line counts as no package and leads to the search
    // path. FUSE 3.0.0 gets dir_cache=no, while 2.9.9 gets nonempty and cache=no; with no version
    // after the label, neither set is added.
    const std::vector<ComposeCase> cases{
        {"package, FUSE 3",
         package_env,
         {},
         fuse3,
         std::string{package_sshfs} + options + " -o dir_cache=no"},
        {"package without a library path",
         std::string{"TOLV=/tolv/x\n"},
         {},
         fuse3,
         std::string{"env  /tolv/x/bin/sshfs"} + options + " -o dir_cache=no"},
        {"no package directory", std::string{"LD_LIBRARY_PATH=/l\n"},
         std::string{"/usr/bin/sshfs\n"}, fuse3,
         std::string{"/usr/bin/sshfs"} + options + " -o dir_cache=no"},
        {"no package", std::nullopt, std::string{"/usr/bin/sshfs\n"}, "FUSE library version: 3.0.0",
         std::string{"/usr/bin/sshfs"} + options + " -o dir_cache=no"},
        {"FUSE 2", std::nullopt, std::string{"/usr/bin/sshfs"}, "FUSE library version: 2.9.9\n",
         std::string{"/usr/bin/sshfs"} + options + " -o nonempty -o cache=no"},
        {"no FUSE version", std::nullopt, std::string{"/usr/bin/sshfs"}, "SSHFS version 3.7.3\n",
         std::string{"/usr/bin/sshfs"} + options},
        {"an empty FUSE version", std::nullopt, std::string{"/usr/bin/sshfs"},
         "FUSE library version \n", std::string{"/usr/bin/sshfs"} + options},
    };

    for (const auto& c : cases)
    {
        // The bare "sudo " answers the version question and has to come last, or it would also
        // answer "sudo which sshfs".
        answers = {{"tolv run kestrovia-sshfs.env", c.package},
                   {"sudo which sshfs", c.which},
                   {"sudo ", c.version}};
        // The rows share one fixture, so old commands must go before back() can speak for this
        // row.
        commands.clear();
        EXPECT_EQ(compose(), c.expected) << c.what;
        ASSERT_FALSE(commands.empty());
        // The version is asked of the very executable that will be used, as the last command. For
        // "/usr/bin/sshfs -o slave ..." the cut leaves "sudo /usr/bin/sshfs -V".
        EXPECT_EQ(commands.back(),
                  "sudo " + c.expected.substr(0, c.expected.find(" -o slave")) + " -V")
            << c.what;
    }
}

TEST_F(Instance, noSshfsAnywhereIsSshfsMissing)
{
    CapturingLogger logs;
    // The logger lives on the stack, so the shared pointer gets a deleter that does nothing. It
    // must be taken out again before logs goes out of scope.
    kestrovia::logging::set_logger(
        std::shared_ptr<kestrovia::logging::Logger>(&logs, [](auto*) {}));
    answers = {{"tolv run", std::nullopt}, {"sudo which sshfs", std::nullopt}};

    EXPECT_EQ(message_of<kestrovia::SSHFSMissingError>([this] { compose(); }), "sshfs missing");
    kestrovia::logging::set_logger(nullptr);
    // A missing package is only a debug message because the search path is still to be tried; a
    // failure there is a warning.
    EXPECT_TRUE(logs.contains(kestrovia::logging::Level::debug, "sshfs mount",
                              "'kestrovia-sshfs' tolv package is not installed: failed: tolv run"));
    EXPECT_TRUE(logs.contains(kestrovia::logging::Level::warning, "sshfs mount",
                              "Unable to determine if 'sshfs' is installed: failed: sudo which"));
}

TEST_F(Instance, aVersionThatIsNoVersionFailsThePreparation)
{
    // Text after the label that cannot be read as a version is an error, whereas an empty version
    // merely leaves the cache options out.
    answers = {{"tolv run", package_env}, {"sudo ", std::string{"FUSE library version 3.x\n"}}};
    EXPECT_THROW(compose(), std::invalid_argument);
}

TEST_F(Instance, aMissingMountPointIsMadeAndGivenToTheInstanceUser)
{
    // The P= script reports the part of the target that exists, here /home/user/ out of
    // /home/user/a/b. User and group differ so that a swapped pair would show in the chown. The
    // readlink script has no answer and prints nothing, and the mount then goes to the path as
    // given.
    answers = {{"tolv run", package_env},
               {"sudo env", fuse3},
               {"sudo /bin/bash -c P=", std::string{"/home/user/"}},
               {"id -u", std::string{"1000"}},
               {"id -g", std::string{"1001"}}};

    auto server =
        kestrovia::make_sftp_server(make_session(), source().string(), "/home/user/a/b", {}, {});

    // The checks below index up to 8, so a shorter list has to end the test here.
    ASSERT_GE(commands.size(), 9u);
    // What exists of the target is resolved in the instance before anything is made.
    EXPECT_THAT(commands[3], HasSubstr(R"(readlink\ -f\ /home/user/)"));
    EXPECT_EQ(commands[4], "echo ~");
    EXPECT_EQ(commands[5], "id -u");
    EXPECT_EQ(commands[6], "id -g");
    // The scripts reach bash as one quoted word.
    EXPECT_THAT(commands[7], HasSubstr(R"(mkdir\ -p\ --\ a/b)"));
    // Ownership starts at "a", the first folder that was made, and -R takes in a/b; the existing
    // /home/user is not part of it.
    EXPECT_THAT(commands[8], HasSubstr(R"(chown\ -R\ --\ 1000:1001\ a)"));
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_THAT(executed[0].command, testing::StartsWith("sudo /bin/sh -c '"));
    EXPECT_THAT(executed[0].command,
                testing::EndsWith(std::string{" "} + package_sshfs + options +
                                  " -o dir_cache=no :" + source().string() + " /home/user/a/b"));
}

TEST_F(Instance, anExistingMountPointIsLeftAsItIs)
{
    // The existing part is the whole target, so no folder remains to be made. The prefix "id -"
    // answers both the user and the group question.
    answers = {{"tolv run", package_env},
               {"sudo env", fuse3},
               {"sudo /bin/bash -c P=", std::string{"/home/user/mnt/"}},
               {"id -", std::string{"1000"}}};

    auto server =
        kestrovia::make_sftp_server(make_session(), source().string(), "/home/user/mnt", {}, {});

    for (const auto& command : commands)
        EXPECT_THAT(command, testing::Not(HasSubstr("mkdir"))) << command;
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_THAT(executed[0].command, testing::EndsWith(" /home/user/mnt"));
}

// A target that leads, through links of the instance, to a folder the instance runs from, or to
// its user's home, is refused before anything is made or mounted.
TEST_F(Instance, aTargetThatResolvesToANeededFolderIsRefused)
{
    struct Case
    {
        std::string resolved;
        std::string home;
        bool refused;
    };
    // The trailing slashes are deliberate: "/usr/" must be refused like "/usr", and "/home/user"
    // must match a home printed as "/home/user/".
    for (const auto& c :
         {Case{"/etc", "/home/user", true}, Case{"/usr/", "/home/user", true},
          Case{"/home/user", "/home/user/", true}, Case{"/srv/data", "/home/user", false}})
    {
        SCOPED_TRACE(c.resolved);
        answers = {{"tolv run", package_env},
                   {"sudo env", fuse3},
                   {"sudo /bin/bash -c P=", std::string{"/home/user/mnt/"}},
                   {"sudo /bin/bash -c readlink", c.resolved},
                   {"echo ~", c.home},
                   {"id -", std::string{"1000"}}};
        // Both lists belong to the fixture, and the checks on executed below count this row alone.
        commands.clear();
        executed.clear();
        const auto make = [this]
        {
            return kestrovia::make_sftp_server(make_session(), source().string(), "/home/user/mnt",
                                               {}, {});
        };
        if (!c.refused)
        {
            // Mounted where the links lead, the place the instance's mount table will name.
            EXPECT_NO_THROW(make());
            ASSERT_EQ(executed.size(), 1u);
            EXPECT_THAT(executed[0].command, testing::EndsWith(" " + c.resolved));
            continue;
        }
        // The message quotes the folder without trailing slashes, so "/usr/" is expected as
        // "/usr". The size check would keep a lone "/" intact.
        auto bare = c.resolved;
        while (bare.size() > 1 && bare.back() == '/')
            bare.pop_back();
        EXPECT_EQ(message_of<std::runtime_error>(make),
                  "unable to mount to \"/home/user/mnt\": it is \"" + bare +
                      "\" in the instance, which needs that folder as it is");
        EXPECT_TRUE(executed.empty()) << "sshfs is never started";
    }
}

TEST_F(Instance, anInstanceUserWithoutIdentifierFailsThePreparation)
{
    // "id -u" succeeds but prints nothing, which cannot be converted to a number.
    answers = {{"tolv run", package_env}, {"sudo env", fuse3}, {"id -u", std::string{}}};
    EXPECT_THROW(kestrovia::make_sftp_server(make_session(), source().string(), "/x", {}, {}),
                 std::invalid_argument);
    EXPECT_TRUE(executed.empty()) << "sshfs is never started";
}

// The server thread: it runs until sshfs ends or the mount is stopped, and says so.
class MountThread : public Instance
{
protected:
    MountThread()
    {
        answers = {{"tolv run", package_env},
                   {"sudo env", fuse3},
                   {"sudo /bin/bash -c P=", std::string{"/home/user/mnt/"}},
                   {"id -", std::string{"1000"}}};
        // The server thread blocks here until one of the two flags is set, which lets a test
        // decide when the wait ends. The predicate also covers a flag set before the wait begins
        // and wakeups without a cause.
        ON_CALL(*libssh, ssh_channel_poll_timeout)
            .WillByDefault(
                [this](ssh_channel, int, int)
                {
                    std::unique_lock lock{mutex};
                    changed.wait(lock, [this] { return stopped || sshfs_ended; });
                    return -1;
                });
    }

    void end_sshfs()
    {
        // The status is set before the flag because the server thread may ask for it as soon as it
        // wakes. Status 0 is an ordinary end; the failing test uses 1, which brings in recovery.
        // The mount must exist already, since executed[0] is its process.
        ON_CALL(*executed[0].process, exit_status).WillByDefault(Return(0));
        const std::lock_guard lock{mutex};
        sshfs_ended = true;
        changed.notify_all();
    }

    std::unique_ptr<SshfsMount> make_mount()
    {
        auto made = make_session();
        // Stopping reaches the blocked thread through this call: it sets the flag and wakes the
        // poll. It is installed before the mount takes the session and can start its thread.
        ON_CALL(*session, shutdown_socket)
            .WillByDefault(
                [this]
                {
                    const std::lock_guard lock{mutex};
                    stopped = true;
                    changed.notify_all();
                });
        return std::make_unique<SshfsMount>(std::move(made), source().string(), "/home/user/mnt",
                                            kestrovia::id_mappings{}, kestrovia::id_mappings{});
    }

    bool becomes_finished(const SshfsMount& mount)
    {
        // The state changes on another thread, so it is polled every 10 ms; the 30 second limit
        // turns a hang into a failed expectation.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (mount.state() != SshfsMount::State::finished)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Guards both flags, which the test and the server thread share.
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped{false};
    bool sshfs_ended{false};
};

TEST_F(MountThread, serversUntilStoppedThenFinishes)
{
    // Capturing has to begin before the mount exists, or "Connected" could be missed.
    testing::internal::CaptureStdout();
    auto mount = make_mount();
    EXPECT_NE(mount->state(), SshfsMount::State::finished);
    mount->stop();
    // No polling is needed here: the state must be finished by the time stop() returns.
    EXPECT_EQ(mount->state(), SshfsMount::State::finished);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connected\nStopped\n");
}

TEST_F(MountThread, anSshfsThatEndsFinishesTheMountByItself)
{
    testing::internal::CaptureStdout();
    auto mount = make_mount();
    end_sshfs();
    EXPECT_TRUE(becomes_finished(*mount));
    // Destroying a mount that has already finished must not print "Stopped" a second time.
    mount.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connected\nStopped\n");
}

TEST_F(MountThread, aFailingServerFinishesWithoutSayingStopped)
{
    CapturingLogger logs;
    kestrovia::logging::set_logger(
        std::shared_ptr<kestrovia::logging::Logger>(&logs, [](auto*) {}));
    testing::internal::CaptureStdout();
    auto mount = make_mount();
    // sshfs dies, and the one that recovery starts fails at once.
    on_start = [](testing::NiceMock<MockSSHProcess>& process, const std::string&)
    {
        ON_CALL(process, exit_status_known).WillByDefault(Return(true));
        ON_CALL(process, exit_status).WillByDefault(Return(1));
        // This text becomes the message of the exception that the server thread logs.
        ON_CALL(process, read_stderr).WillByDefault(Return("no fuse"));
    };
    ON_CALL(*executed[0].process, exit_status).WillByDefault(Return(1));
    {
        const std::lock_guard lock{mutex};
        sshfs_ended = true;
        changed.notify_all();
    }
    EXPECT_TRUE(becomes_finished(*mount));
    // The mount goes first, while the logger is still in place; the logger is removed next, before
    // logs is destroyed.
    mount.reset();
    kestrovia::logging::set_logger(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Connected\n");
    EXPECT_TRUE(logs.contains(kestrovia::logging::Level::error, "sshfs mount",
                              "Caught an unhandled exception: no fuse"));
}
} // namespace
