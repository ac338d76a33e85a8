/*
 * Runs SSHClient against the fixture's SshdServer and checks exit statuses, the bytes on each
 * output stream and the requests sent over the channel. The fixture swaps the Libssh singleton for
 * a recording subclass and builds a PosixTerminal on three pipes, so a test feeds input through
 * one pipe and drains the other two once exec or open_shell has returned. Sessions that must be
 * watched or timed while they run are started with std::async. The last test puts a real
 * pseudo-terminal in place of the pipes.
 */
#include "support/capturing_logger.h"
#include "support/pipe.h"
#include "support/sshd_server.h"

#include <kestrovia/client/cli/ssh_client.h>
#include <kestrovia/client/common/posix_terminal.h>
#include <kestrovia/ssh/libssh.h>
#include <kestrovia/ssh/ssh_exception.h>
#include <kestrovia/utils/shell_escape.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestrovia;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;
using kestrovia::test::Pipe;

namespace
{
// The real library, with the requests the client makes written down.
class RequestRecordingLibssh : public Libssh
{
public:
    using Libssh::Libssh;

    int ssh_channel_request_exec(ssh_channel channel, const char* cmd) override
    {
        // Recorded before the call is forwarded, so a request that the server refuses is in the
        // list too.
        record(std::string{"exec "} + cmd);
        return Libssh::ssh_channel_request_exec(channel, cmd);
    }
    int ssh_channel_request_shell(ssh_channel channel) override
    {
        record("shell");
        return Libssh::ssh_channel_request_shell(channel);
    }
    // With fake_signal set, the answer is that signal plus a core dump, without asking the
    // channel, and code stays unwritten. The name is duplicated because libssh leaves the string
    // for the caller to free.
    int ssh_channel_get_exit_state(ssh_channel channel, uint32_t* code, char** signal,
                                   int* core) override
    {
        if (fake_signal.empty())
            return Libssh::ssh_channel_get_exit_state(channel, code, signal, core);
        *signal = strdup(fake_signal.c_str());
        *core = 1;
        return SSH_OK;
    }

    std::vector<std::string> requests()
    {
        std::lock_guard lock{mutex};
        return recorded;
    }

    // Read without the mutex, so set it only while no session is running.
    std::string fake_signal;

private:
    void record(std::string text)
    {
        std::lock_guard lock{mutex};
        recorded.push_back(std::move(text));
    }

    std::mutex mutex;
    std::vector<std::string> recorded;
};

// Declaration order matters: lib comes first so that the recording library is in place before the
// other members are built, and term comes after the pipes whose descriptors it takes.
class SSHClientTest : public testing::Test
{
protected:
    SSHClientTest() : lib{&Singleton<Libssh>::replace<RequestRecordingLibssh>()} {}
    ~SSHClientTest() override { Singleton<Libssh>::reset(); }

    // A client whose console reads `input` and writes to the two pipes.
    std::unique_ptr<SSHClient> client_on(const PosixTerminal& term)
    {
        // The console factory keeps a reference to the terminal, which must therefore outlive the
        // returned client.
        return std::make_unique<SSHClient>(
            sshd.host(), sshd.port(), sshd.user(), sshd.client_private_key(),
            [&term](ssh_channel channel)
            { return const_cast<PosixTerminal&>(term).create_console(channel); });
    }

    RequestRecordingLibssh* lib;
    test::SshdServer sshd;
    Pipe input;
    Pipe output;
    Pipe error;
    const PosixTerminal term{input.read_end, output.write_end, error.write_end};
};

TEST_F(SSHClientTest, RedirectedOutputArrivesByteForByteOnItsOwnStreamsWithTheExitStatus)
{
    input.close_write();
    const auto client = client_on(term);

    // The remote printf turns the escapes into CR, LF and byte 1, six bytes in all with "out". A
    // pseudo-terminal would rewrite the line end and merge the two streams.
    const auto status =
        client->exec({{"sh", "-c", "printf 'out\\r\\n\\001'; printf 'err\\n' >&2; exit 3"}});

    EXPECT_EQ(status, 3);
    EXPECT_EQ(output.drain(), "out\r\n\001");
    EXPECT_EQ(error.drain(), "err\n");
}

TEST_F(SSHClientTest, CommandListsAreQuotedAndJoinedIntoOneLine)
{
    input.close_write();
    const std::vector<std::vector<std::string>> commands{{"echo", "a b"},
                                                         {"printf", "%s\\n", "x'y"}};
    EXPECT_EQ(client_on(term)->exec(commands), 0);

    EXPECT_EQ(output.drain(), "a b\nx'y\n");
    // Two lists make one exec request. An unquoted echo would print "a b" as well, so only this
    // comparison proves that its argument was quoted.
    EXPECT_THAT(lib->requests(), ElementsAre("exec " + utils::join_command_line(commands[0], true) +
                                             "&&" + utils::join_command_line(commands[1], true)));
}

TEST_F(SSHClientTest, AShellIsAShellRequestAndReadsTheUsersInput)
{
    const std::string typed = "echo from-the-shell\nexit 4\n";
    ASSERT_EQ(write(input.write_end, typed.data(), typed.size()),
              static_cast<ssize_t>(typed.size()));
    input.close_write();

    // The status comes from the typed "exit 4", which shows that the shell read beyond the first
    // line.
    EXPECT_EQ(client_on(term)->open_shell(), 4);
    EXPECT_THAT(output.drain(), HasSubstr("from-the-shell\n"));
    EXPECT_THAT(lib->requests(), ElementsAre("shell"));
}

TEST_F(SSHClientTest, TheEndOfTheUsersInputReachesTheRemoteProgram)
{
    ASSERT_EQ(write(input.write_end, "one\ntwo\n", 8), 8);
    input.close_write();

    // wc prints its count only at the end of its input, so without a forwarded end of file this
    // call would not return.
    EXPECT_EQ(client_on(term)->exec({{"wc", "-l"}}), 0);
    EXPECT_EQ(output.drain(), "2\n");
}

TEST_F(SSHClientTest, TheSessionEndsWhenTheRemoteSideDoesWhileTheUserTypesNothing)
{
    // The input stays open and silent.
    auto run = std::async(std::launch::async,
                          [this] {
                              return client_on(term)->exec({{"sleep", "1"}});
                          });
    // The limit is far above the one second that the command sleeps, so a slow machine does not
    // fail the test.
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
}

TEST_F(SSHClientTest, AProgramEndedByASignalIsLoggedAndHasNoExitStatus)
{
    input.close_write();
    test::ScopedCapturingLogger logger;

    // $$ is the shell's own process id: the shell itself dies of the signal, which leaves no exit
    // status to return.
    EXPECT_EQ(client_on(term)->exec({{"sh", "-c", "kill -TERM $$"}}), -1);
    EXPECT_TRUE(logger->contains(logging::Level::error, "ssh client",
                                 "Process terminated by signal: TERM"));
    EXPECT_FALSE(logger->contains(" (core dumped)"));

    // The program "true" exits normally; the faked exit state makes the core dump text independent
    // of whether the machine writes core files.
    lib->fake_signal = "SEGV";
    EXPECT_EQ(client_on(term)->exec({{"true"}}), -1);
    EXPECT_TRUE(logger->contains(logging::Level::error, "ssh client",
                                 "Process terminated by signal: SEGV (core dumped)"));
}

TEST_F(SSHClientTest, ARefusedKeyFailsTheConnection)
{
    // The key is the one the other tests log in with and only the user name differs. The
    // constructor itself has to throw.
    EXPECT_THROW(SSHClient(sshd.host(), sshd.port(), "nobody-here", sshd.client_private_key(),
                           [this](ssh_channel channel)
                           { return const_cast<PosixTerminal&>(term).create_console(channel); }),
                 SSHException);
}

// Reads the pty until the text appears (or a generous time has passed).
bool read_until(int fd, std::string& seen, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Text taken in by an earlier call stays in seen and is found without another read.
    while (seen.find(text) == std::string::npos)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd wait{fd, POLLIN, 0};
        // The 200 ms limit brings the loop back to the deadline check even when nothing arrives.
        if (poll(&wait, 1, 200) <= 0)
            continue;
        char buffer[1024];
        const auto n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

TEST_F(SSHClientTest, OnATerminalTheRemoteSideGetsAPtyOfTheWindowsSizeAndItsChanges)
{
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    termios before{};
    tcgetattr(slave, &before);
    const PosixTerminal pty_term{slave, slave, slave};

    auto run = std::async(std::launch::async,
                          [&] {
                              // The remote "read line" holds the session open between the two size
                              // reports until the test has resized the window.
                              return client_on(pty_term)->exec(
                                  {{"sh", "-c", "stty size; read line; stty size; exit 6"}});
                          });

    std::string seen;
    ASSERT_TRUE(read_until(master, seen, "30 100")) << seen;
    termios during{};
    tcgetattr(slave, &during);
    EXPECT_FALSE(during.c_lflag & ICANON);

    size.ws_row = 40;
    size.ws_col = 120;
    ioctl(master, TIOCSWINSZ, &size);
    // The pty is not this process's controlling terminal, so resizing it sends the process no
    // SIGWINCH; the test raises one itself.
    raise(SIGWINCH);
    // Sent after the resize, because this line is what lets the second stty run.
    ASSERT_EQ(write(master, "go\r", 3), 3);
    ASSERT_TRUE(read_until(master, seen, "40 120")) << seen;

    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(run.get(), 6);
    termios after{};
    // The client is a temporary inside the async lambda, so it is already destroyed here and the
    // modes must be back.
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    close(master);
    close(slave);
}
} // namespace
