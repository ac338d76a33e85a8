// Starting sshfs, the handshake, the message loop with its keepalive and stop, and the recovery
// when sshfs ends.
#include "sftp_server_fixture.h"
#include "support/capturing_logger.h"
#include "support/exception_message.h"
#include "support/file_text.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

#include <kestrovia/ssh/ssh_exception.h>

#include <deque>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestrovia::test;
using testing::_;
using testing::HasSubstr;
using testing::Return;

namespace
{
class Loop : public SftpServerTest
{
protected:
    Loop()
    {
        ON_CALL(*libssh, ssh_channel_poll_timeout)
            .WillByDefault(
                [this](ssh_channel channel, int timeout, int is_stderr)
                {
                    EXPECT_EQ(channel, fake_channel());
                    EXPECT_EQ(is_stderr, 0);
                    // The look after an answer for a request already waiting: none is.
                    if (timeout == 0)
                        return 0;
                    EXPECT_EQ(timeout, 30000);
                    if (polls.empty())
                    {
                        ADD_FAILURE() << "polled more often than the test expects";
                        server->stop();
                        return -1;
                    }
                    auto next = std::move(polls.front());
                    polls.pop_front();
                    return next();
                });
        ON_CALL(*libssh, sftp_get_client_message)
            .WillByDefault(
                [this](sftp_session) -> sftp_client_message
                {
                    if (messages.empty())
                        return nullptr;
                    auto* msg = messages.front();
                    messages.pop_front();
                    return msg;
                });
    }

    void SetUp() override
    {
        on_start = [this](testing::NiceMock<MockSSHProcess>& process, const std::string& command)
        {
            if (command.starts_with("findmnt"))
                ON_CALL(process, read_stdout).WillByDefault(Return(mounted));
            if (command.starts_with("sudo umount"))
                ON_CALL(process, exit_status).WillByDefault(Return(0));
        };
        make_server_for_own_files();
    }

    // The instance's command that starts sshfs as root on `source_text`, with the shell around it
    // that its read-ahead needs.
    testing::Matcher<std::string> sshfs_command(const fs::path& source_text) const
    {
        return testing::AllOf(testing::StartsWith("sudo /bin/sh -c '"),
                              testing::EndsWith(std::string{"' sh "} + target +
                                                " sshfs -o slave :" + source_text.string() + " " +
                                                target));
    }

    // The first sshfs ends with a failure; the server recovers from it once, then is stopped.
    void run_past_a_failed_sshfs()
    {
        ON_CALL(*executed[0].process, exit_status).WillByDefault(testing::Return(1));
        polls = {[] { return -1; },
                 [this]
                 {
                     server->stop();
                     return -1;
                 }};
        server->run();
    }

    // The poll's answers, in order: a number, or a step that may stop the server first.
    std::deque<std::function<int()>> polls;
    std::deque<sftp_client_message> messages;
    std::string mounted;
};

TEST_F(Loop, startsSshfsInSlaveModeOnTheSessionAndShakesHands)
{
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_THAT(executed[0].command, sshfs_command(source()));
    EXPECT_CALL(*libssh, sftp_server_free(fake_sftp()));
    server.reset();
}

TEST_F(Loop, sshfsThatFailsAtOnceFailsTheServerWithItsError)
{
    on_start = [](testing::NiceMock<MockSSHProcess>& process, const std::string&)
    {
        ON_CALL(process, exit_status_known).WillByDefault(Return(true));
        ON_CALL(process, exit_status).WillByDefault(Return(1));
        ON_CALL(process, read_stderr).WillByDefault(Return("fuse: bad mount point"));
    };
    EXPECT_EQ(message_of([this] { make_server_for_own_files(); }), "fuse: bad mount point");
}

TEST_F(Loop, aFailedHandshakeSaysWhy)
{
    ON_CALL(*libssh, sftp_server_init).WillByDefault(Return(-1));
    EXPECT_CALL(*libssh, ssh_get_error(fake_session()))
        .WillOnce(Return("Packet read of type 5 instead of SSH_FXP_INIT"))
        .WillOnce(Return(""));
    EXPECT_EQ(message_of([this] { make_server_for_own_files(); }),
              "[sftp] server init failed: 'FATAL: Packet read of type 5 instead of SSH_FXP_INIT'");
    EXPECT_EQ(message_of([this] { make_server_for_own_files(); }),
              "[sftp] server init failed: 'Null client message'");
}

TEST_F(Loop, quietTimesSendKeepalivesUntilStopped)
{
    CapturingLogger logs;
    auto installed = std::shared_ptr<kestrovia::logging::Logger>(&logs, [](auto*) {});
    kestrovia::logging::set_logger(installed);
    polls = {[] { return 0; }, [] { return 0; },
             [this]
             {
                 server->stop();
                 return -1;
             }};
    EXPECT_CALL(*libssh, ssh_send_keepalive(fake_session())).Times(2);
    EXPECT_CALL(*executed[0].process, exit_status).Times(0);

    server->run();
    kestrovia::logging::set_logger(nullptr);

    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(logs.messages(kestrovia::logging::Level::trace),
              std::vector<std::string>(2, "no client activity for 30s, sending keepalive"));
}

TEST_F(Loop, aStopWhileWaitingEndsTheLoopWithoutKeepalive)
{
    polls = {[this]
             {
                 server->stop();
                 return 0;
             }};
    EXPECT_CALL(*libssh, ssh_send_keepalive).Times(0);
    server->run();
    EXPECT_EQ(executed.size(), 1u);
}

TEST_F(Loop, requestsAreAnsweredAndFreedUntilSshfsEndsNormally)
{
    write_text(source() / "file", "x");
    auto req = Request{SSH_FXP_STAT}.path(source() / "file");
    messages = {req.get()};
    polls = {[] { return 1; }, [] { return -1; }};
    ON_CALL(*executed[0].process, exit_status).WillByDefault(Return(0));
    EXPECT_CALL(*libssh, sftp_client_message_free(req.get()));

    server->run();

    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].kind, Reply::Kind::attrs);
    EXPECT_EQ(executed.size(), 1u) << "no recovery after a normal end";
}

TEST_F(Loop, anSshfsThatDiesIsUnmountedAndStartedAgain)
{
    write_text(source() / "file", "x");
    const auto old_handle = open(source() / "file", SSH_FXF_READ);
    mounted = std::string{target} + "\n";
    auto* const first = executed[0].process;
    ON_CALL(*first, exit_status).WillByDefault(Return(1));
    polls = {[] { return -1; },
             [this]
             {
                 server->stop();
                 return -1;
             }};
    // The new session is another one; the old one is freed when it is replaced.
    const auto second = reinterpret_cast<sftp_session>(0x5f8);
    EXPECT_CALL(*libssh, sftp_server_new(fake_session(), fake_channel())).WillOnce(Return(second));
    EXPECT_CALL(*libssh, sftp_server_init(second)).Times(1);
    EXPECT_CALL(*libssh, sftp_server_free(fake_sftp())).Times(1);

    CapturingLogger logs;
    kestrovia::logging::set_logger(
        std::shared_ptr<kestrovia::logging::Logger>(&logs, [](auto*) {}));
    server->run();
    kestrovia::logging::set_logger(nullptr);

    std::vector<std::string> commands;
    for (const auto& e : executed)
        commands.push_back(e.command);
    const auto resolved = fs::weakly_canonical(source());
    EXPECT_THAT(commands, testing::ElementsAre(
                              sshfs_command(source()),
                              "findmnt --source :" + resolved.string() + " -o TARGET -n",
                              std::string{"sudo umount "} + target, sshfs_command(resolved)));
    EXPECT_TRUE(logs.contains(kestrovia::logging::Level::error, "sftp server",
                              "sshfs in the instance appears to have exited unexpectedly.  Trying "
                              "to recover."));
    // The handles of the old session are gone with it.
    EXPECT_EQ(request(Request{SSH_FXP_READ}.handle(old_handle).length(1)).status,
              SSH_FX_BAD_MESSAGE);
}

// The same folder may be mounted at other places of the instance, each by a server of its own:
// only this server's dead mount goes, whichever way the mount table writes it.
TEST_F(Loop, aRecoveryUnmountsOnlyItsOwnMountPoint)
{
    mounted = "/home/user/other\n" + std::string{target} + "\n/home/user/mnt\\x0aold\n";
    run_past_a_failed_sshfs();

    std::vector<std::string> unmounted;
    for (const auto& e : executed)
        if (e.command.starts_with("sudo umount"))
            unmounted.push_back(e.command);
    EXPECT_THAT(unmounted, testing::ElementsAre(std::string{"sudo umount "} + target));
}

TEST_F(Loop, anSshfsWithoutStatusIsRecoveredToo)
{
    polls = {[] { return -1; },
             [this]
             {
                 server->stop();
                 return -1;
             }};
    server->run();
    ASSERT_EQ(executed.size(), 3u);
    EXPECT_THAT(executed[1].command, testing::StartsWith("findmnt"));
    EXPECT_THAT(executed[2].command, sshfs_command(fs::weakly_canonical(source())))
        << "nothing to unmount";
}

// What `script` printed, run by a shell as root in a mount and process namespace of its own.
std::string run_in_namespaces(const fs::path& dir, const std::string& script)
{
    const auto output = dir / "output";
    fs::remove(output);
    EXPECT_EQ(run_program({"/usr/bin/unshare", "--mount", "--propagation", "private", "--pid",
                           "--fork", "--mount-proc", "/bin/sh", "-c", script},
                          output),
              0);
    return read_text(output);
}

// What the instance makes of the command that starts sshfs, run by a shell here as the instance
// would run it, in a mount and process namespace of its own with scratch file systems over /home
// and sysfs's devices of read-ahead. Its sshfs is a stand-in that writes to the SFTP stream,
// mounts (optionally) a file system of its own at the target, whose read-ahead starts at 128 KiB,
// waits up to five seconds for that to change and ends with status 3; below it a mount that was
// at the target before (optionally). What the shell printed: the SFTP stream, sshfs's status,
// the processes left a while after, and the read-ahead of the mount below and of the one on top.
std::string run_in_instance(const fs::path& dir, const std::string& command, bool sshfs_mounts,
                            bool mounted_before)
{
    fs::create_directories(dir / "bin");
    write_text(dir / "bin" / "sshfs",
               "#!/bin/sh\n"
               "printf 'sftp stream'\n"
               "[ \"$STANDIN_MOUNTS\" = yes ] || exit 3\n"
               "for a; do t=$a; done\n"
               "mkdir -p /home/staging && mount -t tmpfs sshfs /home/staging\n"
               "d=/sys/class/bdi/$(mountpoint -d /home/staging)\n"
               "mkdir -p \"$d\" && echo 128 > \"$d/read_ahead_kb\"\n"
               "mount --move /home/staging \"$t\"\n"
               "i=0; while [ \"$(cat \"$d/read_ahead_kb\")\" = 128 ] && [ $i -lt 50 ]; do\n"
               "  i=$((i+1)); sleep 0.1; done\n"
               "exit 3\n");
    fs::permissions(dir / "bin" / "sshfs", fs::perms::owner_all);
    const auto read_ahead = [](const std::string& device)
    { return "$(cat /sys/class/bdi/" + device + "/read_ahead_kb)"; };
    const std::string at_target = "$(mountpoint -d /home/user/mnt)";
    const auto script =
        std::string{"mount -t tmpfs home /home && mkdir -p /home/user/mnt && "
                    "mount -t tmpfs bdi /sys/class/bdi && echo none > /home/below || exit 99\n"} +
        (mounted_before ? "mount -t tmpfs below /home/user/mnt && d=" + at_target +
                              " && mkdir /sys/class/bdi/$d && echo 128 > /sys/class/bdi/$d/"
                              "read_ahead_kb && echo $d > /home/below || exit 99\n"
                        : "") +
        "STANDIN_MOUNTS=" + (sshfs_mounts ? "yes" : "no") + " PATH=" + (dir / "bin").string() +
        ":$PATH " + command.substr(command.find(' ') + 1) +
        "\necho \" status $?\"\n"
        "i=0; while set -- /proc/[0-9]*; [ $# -gt 1 ] && [ $i -lt 50 ]; do i=$((i+1)); "
        "sleep 0.1; done; echo \"processes $#\"\n"
        "b=$(cat /home/below); [ $b = none ] || echo \"below " +
        read_ahead("$b") +
        "\"\nt=$(mountpoint -d /home/user/mnt 2>/dev/null) || t=none; "
        "[ \"$t\" = \"$b\" ] || echo \"top " +
        read_ahead("$t") + "\"\n";
    return run_in_namespaces(dir, script);
}

// Every mount that sshfs makes, the first and one made again after sshfs died, reads ahead 1 MiB:
// the mount that sshfs made, no other, and nothing of it reaches the SFTP stream, sshfs's status
// or outlives sshfs.
TEST_F(Loop, everyMountThatSshfsMakesReadsAheadOneMebibyte)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the instance's shell is run in namespaces of its own, which needs root";
    run_past_a_failed_sshfs();
    ASSERT_EQ(executed.size(), 3u);
    ASSERT_THAT(executed[2].command, sshfs_command(fs::weakly_canonical(source())));

    struct Case
    {
        bool sshfs_mounts;
        bool mounted_before;
        std::string printed;
    };
    const std::vector<Case> cases{
        {true, false, "sftp stream status 3\nprocesses 1\ntop 1024\n"},
        {true, true, "sftp stream status 3\nprocesses 1\nbelow 128\ntop 1024\n"},
        {false, true, "sftp stream status 3\nprocesses 1\nbelow 128\n"},
        {false, false, "sftp stream status 3\nprocesses 1\n"},
    };
    kestrovia::test::TempDir dir;
    for (const auto& started : {executed[0].command, executed[2].command})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(started.substr(started.rfind(" :")));
            SCOPED_TRACE(std::string{c.sshfs_mounts ? "sshfs mounts" : "sshfs ends"} +
                         (c.mounted_before ? " over a mount" : ""));
            EXPECT_EQ(run_in_instance(dir.path(), started, c.sshfs_mounts, c.mounted_before),
                      c.printed);
        }
}

// What is left at the target once the instance's SSH server of sshfs's connection ends, the
// command that starts sshfs run here as in run_in_instance, below a stand-in of that server. Its
// sshfs mounts a FUSE file system there that nothing serves, as one whose server has gone, and
// waits; below it a mount that was at the target before (optionally), above it one that a newer
// sshfs made over it meanwhile (optionally). What is left: each mount's source and type, the
// lowest first.
std::string left_when_the_connection_ends(const fs::path& dir, const std::string& command,
                                          bool mounted_before, bool newer_on_top)
{
    const auto bin = dir / "bin";
    fs::create_directories(bin);
    const std::string fuse_mount = "exec 7<>/dev/fuse; mount -i -t fuse.sshfs -o "
                                   "fd=7,rootmode=40000,user_id=0,group_id=0";
    write_text(bin / "sshfs", "#!/bin/sh\n"
                              "for a; do t=$a; done\n" +
                                  fuse_mount +
                                  " ours \"$t\" || exit 3\n"
                                  "exec sleep 60\n");
    fs::permissions(bin / "sshfs", fs::perms::owner_all);
    fs::copy_file("/bin/sh", bin / "sshd", fs::copy_options::overwrite_existing);
    write_text(dir / "connection", command.substr(command.find(' ') + 1) + "\n:\n");

    const std::string mounts = "findmnt -n -r -o SOURCE,FSTYPE --mountpoint /home/user/mnt";
    const auto wait_until = [](const std::string& condition)
    { return "i=0; until " + condition + " || [ $i -ge 100 ]; do i=$((i+1)); sleep 0.1; done\n"; };
    const auto fuse_mounts = [&](int count)
    { return "[ \"$(" + mounts + " | grep -c fuse.sshfs)\" = " + std::to_string(count) + " ]"; };
    // The watcher is the process of the connection that holds sshfs's input as its fd 4; it
    // waits for the connection's end in tail once it has found the SSH server above it. The
    // server is killed only then: before, a busy machine lets it end before the watcher looks,
    // and the watcher finds no server to watch.
    const std::string watcher_waits = "pgrep -x tail >/dev/null";
    const std::string watcher_ended = "! (for p in /proc/[0-9]*; do grep -qsa STANDIN_CONNECTION=1 "
                                      "$p/environ && [ -e $p/fd/4 ] && exit 0; done; exit 1)";
    const auto script =
        std::string{"mount -t tmpfs home /home && mkdir -p /home/user/mnt && "
                    "mount -t tmpfs bdi /sys/class/bdi || exit 99\n"} +
        (mounted_before ? "mount -t tmpfs below /home/user/mnt || exit 99\n" : "") +
        "STANDIN_CONNECTION=1 PATH=" + bin.string() + ":$PATH " + (bin / "sshd").string() + " " +
        (dir / "connection").string() + " & s=$!\n" + wait_until(fuse_mounts(1)) +
        (newer_on_top ? "(" + fuse_mount + " newer /home/user/mnt && exec sleep 60) & n=$!\n" +
                            wait_until(fuse_mounts(2))
                      : "") +
        wait_until(watcher_waits) + "{ kill -9 $s; wait $s; } 2>/dev/null\n" +
        wait_until(watcher_ended) + mounts + "\n[ -z \"$n\" ] || kill -9 $n\n";
    return run_in_namespaces(dir, script);
}

// Once the connection ends, the watcher takes away the dead mount of its sshfs, which leaves
// what was at the target before; never a newer mount that covers it.
TEST_F(Loop, theEndOfTheConnectionTakesAwayOnlyItsOwnDeadMount)
{
    if (::geteuid() != 0 || !fs::exists("/dev/fuse"))
        GTEST_SKIP() << "the instance's shell mounts FUSE file systems in namespaces of its own, "
                        "which needs root and /dev/fuse";
    struct Case
    {
        bool mounted_before;
        bool newer_on_top;
        std::string left;
    };
    const std::vector<Case> cases{
        {false, false, ""},
        {true, false, "below tmpfs\n"},
        {false, true, "ours fuse.sshfs\nnewer fuse.sshfs\n"},
    };
    kestrovia::test::TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string{c.mounted_before ? "over a mount" : "over a folder"} +
                     (c.newer_on_top ? ", a newer mount on top" : ""));
        EXPECT_EQ(left_when_the_connection_ends(dir.path(), executed[0].command, c.mounted_before,
                                                c.newer_on_top),
                  c.left);
    }
}

TEST_F(Loop, aRecoveryThatFailsEndsTheLoopWithItsError)
{
    polls = {[] { return -1; }};
    on_start = [](testing::NiceMock<MockSSHProcess>& process, const std::string& command)
    {
        if (!command.starts_with("sudo /bin/sh"))
            return;
        ON_CALL(process, exit_status_known).WillByDefault(Return(true));
        ON_CALL(process, exit_status).WillByDefault(Return(1));
        ON_CALL(process, read_stderr).WillByDefault(Return("mount point busy"));
    };
    EXPECT_EQ(message_of([this] { server->run(); }), "mount point busy");
}
} // namespace
