#include "mocks/fake_terminal.h"
#include "support/pipe.h"

#include <kestrovia/client/common/posix_console.h>
#include <kestrovia/client/common/posix_terminal.h>
#include <kestrovia/ssh/libssh.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace kestrovia;
using testing::ElementsAre;

namespace
{
// A library whose channel calls are recorded instead of sent.
class RecordingLibssh : public Libssh
{
public:
    using Libssh::Libssh;

    ssh_session ssh_channel_get_session(ssh_channel) override { return nullptr; }
    socket_t ssh_get_fd(ssh_session) override { return -1; }
    int ssh_channel_request_pty_size(ssh_channel, const char* term, int cols, int rows) override
    {
        std::lock_guard lock{mutex};
        calls.push_back("pty " + std::string{term} + " " + std::to_string(cols) + "x" +
                        std::to_string(rows));
        return 0;
    }
    int ssh_channel_change_pty_size(ssh_channel, int cols, int rows) override
    {
        std::lock_guard lock{mutex};
        calls.push_back("size " + std::to_string(cols) + "x" + std::to_string(rows));
        return 0;
    }
    int ssh_channel_request_send_signal(ssh_channel, const char* signum) override
    {
        std::lock_guard lock{mutex};
        calls.push_back("signal " + std::string{signum});
        return 0;
    }
    int ssh_channel_write(ssh_channel, const void* data, uint32_t len) override
    {
        std::lock_guard lock{mutex};
        if (len > window)
            calls.push_back("write beyond the window");
        window -= std::min(window, len);
        if (keep_data)
            received.append(static_cast<const char*>(data), len);
        else
            calls.push_back("write " + std::string{static_cast<const char*>(data), len});
        write_sizes.push_back(len);
        return static_cast<int>(len);
    }
    uint32_t ssh_channel_window_size(ssh_channel) override
    {
        std::lock_guard lock{mutex};
        return window;
    }
    // What libssh holds of a stream, as its poll answers: bytes, the end, or nothing yet.
    int ssh_channel_poll_timeout(ssh_channel, int, int is_stderr) override
    {
        std::lock_guard lock{mutex};
        take_in(is_stderr != 0, false);
        const auto& held = streams[is_stderr != 0];
        if (!held.empty())
            return static_cast<int>(held.size());
        return remote_eof ? SSH_EOF : 0;
    }
    int ssh_channel_read_nonblocking(ssh_channel, void* dest, uint32_t count,
                                     int is_stderr) override
    {
        std::lock_guard lock{mutex};
        take_in(is_stderr != 0, is_stderr != 0);
        auto& held = streams[is_stderr != 0];
        if (held.empty())
            return remote_eof ? SSH_EOF : 0;
        const auto size = std::min<std::size_t>(held.size(), count);
        held.copy(static_cast<char*>(dest), size);
        held.erase(0, size);
        return static_cast<int>(size);
    }
    int ssh_channel_is_eof(ssh_channel) override
    {
        std::lock_guard lock{mutex};
        return remote_eof && streams[0].empty() && streams[1].empty();
    }
    int ssh_channel_is_open(ssh_channel) override { return 1; }

    // What the remote side sends, a packet at a time: data for one stream, or its end.
    struct Packet
    {
        int stream;
        std::string data;
        bool end;
        // It arrives just after a pass's read of standard output, so that the read of standard
        // error takes it in.
        bool late;
    };
    // The packets that the next reads take in, one per read; the connection shows none of them.
    void arrive(std::vector<Packet> packets)
    {
        std::lock_guard lock{mutex};
        arriving.assign(packets.begin(), packets.end());
        streams[0].clear();
        streams[1].clear();
        remote_eof = false;
    }

    void open_window(uint32_t size)
    {
        std::lock_guard lock{mutex};
        window = size;
    }
    std::string data()
    {
        std::lock_guard lock{mutex};
        return received;
    }
    std::vector<uint32_t> sizes()
    {
        std::lock_guard lock{mutex};
        return write_sizes;
    }

    // Written data go to data() rather than into the calls.
    bool keep_data = false;
    int ssh_channel_send_eof(ssh_channel) override
    {
        std::lock_guard lock{mutex};
        calls.push_back("eof");
        return 0;
    }

    std::vector<std::string> recorded()
    {
        std::lock_guard lock{mutex};
        return calls;
    }

private:
    // As libssh reads from the connection: only for a stream with nothing buffered.
    void take_in(bool for_error, bool error_read)
    {
        if (arriving.empty() || !streams[for_error].empty() || remote_eof ||
            (arriving.front().late && !error_read))
            return;
        const auto packet = arriving.front();
        arriving.pop_front();
        streams[packet.stream] += packet.data;
        remote_eof = remote_eof || packet.end;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    uint32_t window = std::numeric_limits<uint32_t>::max();
    std::string received;
    std::vector<uint32_t> write_sizes;
    std::string streams[2];
    std::deque<Packet> arriving;
    bool remote_eof = false;
};

struct Pty
{
    Pty(unsigned short rows, unsigned short columns)
    {
        winsize size{};
        size.ws_row = rows;
        size.ws_col = columns;
        if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
            throw std::runtime_error{"openpty failed"};
        tcgetattr(slave, &original);
    }
    ~Pty()
    {
        close(master);
        close(slave);
    }
    void resize(unsigned short rows, unsigned short columns) const
    {
        winsize size{};
        size.ws_row = rows;
        size.ws_col = columns;
        ioctl(master, TIOCSWINSZ, &size);
    }
    termios mode() const
    {
        termios current{};
        tcgetattr(slave, &current);
        return current;
    }
    bool as_original() const
    {
        const auto current = mode();
        return current.c_lflag == original.c_lflag && current.c_iflag == original.c_iflag &&
               current.c_oflag == original.c_oflag;
    }

    int master{-1};
    int slave{-1};
    termios original{};
};

class PosixConsoleTest : public testing::Test
{
protected:
    PosixConsoleTest() : lib{&Singleton<Libssh>::replace<RecordingLibssh>()} {}
    ~PosixConsoleTest() override { Singleton<Libssh>::reset(); }

    RecordingLibssh* lib;
    ssh_channel channel = reinterpret_cast<ssh_channel>(0x1);
};

TEST_F(PosixConsoleTest, OnATerminalAsksForAPtyOfItsSizeInRawModeAndPutsTheModeBack)
{
    Pty pty{30, 100};
    ASSERT_TRUE(pty.mode().c_lflag & ICANON);
    const PosixTerminal term{pty.slave, pty.slave, pty.slave};
    {
        PosixConsole console{channel, term};
        EXPECT_THAT(lib->recorded(), ElementsAre("pty xterm-256color 100x30"));
        EXPECT_FALSE(pty.mode().c_lflag & (ICANON | ECHO | ISIG));
        EXPECT_FALSE(term.input_is_live());

        console.finish();
        EXPECT_TRUE(pty.as_original());
    }
    EXPECT_TRUE(pty.as_original());

    // Destroyed without finish, after an error for instance.
    {
        PosixConsole console{channel, term};
        EXPECT_FALSE(pty.as_original());
    }
    EXPECT_TRUE(pty.as_original());
}

TEST_F(PosixConsoleTest, PassesKeysAndWindowSizeChangesOn)
{
    Pty pty{24, 80};
    const PosixTerminal term{pty.slave, pty.slave, pty.slave};
    PosixConsole console{channel, term};

    ASSERT_EQ(write(pty.master, "ls\r", 3), 3);
    console.forward_input();

    pty.resize(40, 132);
    raise(SIGWINCH);
    console.forward_input();
    // A signal that leaves the size as it was sends nothing.
    raise(SIGWINCH);
    ASSERT_EQ(write(pty.master, "x", 1), 1);
    console.forward_input();

    EXPECT_THAT(lib->recorded(),
                ElementsAre("pty xterm-256color 80x24", "write ls\r", "size 132x40", "write x"));
}

TEST_F(PosixConsoleTest, RedirectedOutputChangesNoModeAndTheEndOfInputIsSentOnce)
{
    int input[2];
    int output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    const PosixTerminal term{input[0], output[1], output[1]};
    {
        PosixConsole console{channel, term};
        ASSERT_EQ(write(input[1], "data", 4), 4);
        close(input[1]);
        console.forward_input();
        console.forward_input();
        // Once finished, input does not block.
        console.finish();
        console.forward_input();
    }
    EXPECT_THAT(lib->recorded(), ElementsAre("write data", "eof"));
    for (int fd : {input[0], output[0], output[1]})
        close(fd);
}

sighandler_t disposition(int signal_number)
{
    struct sigaction current
    {
    };
    sigaction(signal_number, nullptr, &current);
    return current.sa_handler;
}

// Without a pseudo-terminal, an interrupted client would leave its command running in the guest:
// the signal goes to the command instead, also after the input has ended; one that the process
// ignores is left alone, and the dispositions come back with the console.
TEST_F(PosixConsoleTest, WithoutAPtySignalsArePassedOnToTheCommand)
{
    test::Pipe input;
    test::Pipe output;
    const PosixTerminal term{input.read_end, output.write_end, output.write_end};
    ASSERT_EQ(disposition(SIGINT), SIG_DFL);
    std::signal(SIGHUP, SIG_IGN);
    {
        PosixConsole console{channel, term};
        EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
        input.close_write();
        console.forward_input();
        raise(SIGTERM);
        console.forward_input();
        EXPECT_THAT(lib->recorded(), ElementsAre("eof", "signal TERM"));
    }
    EXPECT_EQ(disposition(SIGINT), SIG_DFL);
    EXPECT_EQ(disposition(SIGTERM), SIG_DFL);
    EXPECT_EQ(disposition(SIGHUP), SIG_IGN);
    std::signal(SIGHUP, SIG_DFL);

    // A second signal, as when the command does not heed the first, ends the client at once.
    const auto child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        Singleton<Libssh>::replace<RecordingLibssh>();
        PosixConsole console{channel, term};
        raise(SIGINT);
        console.forward_input();
        raise(SIGINT);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

// A file given as a command's input goes out in large writes, never beyond the window that the
// remote side announced; while the window is closed the read input waits, and none of it is lost.
TEST_F(PosixConsoleTest, InputGoesOutInLargeWritesWithinTheRemoteWindow)
{
    std::string sent(3 * 1024 * 1024 + 123, ' ');
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>('a' + (i * 7919) % 26);
    char name[] = "/tmp/console-input-XXXXXX";
    const int input = mkstemp(name);
    ASSERT_GE(input, 0);
    unlink(name);
    ASSERT_EQ(write(input, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ASSERT_EQ(lseek(input, 0, SEEK_SET), 0);
    int output[2];
    ASSERT_EQ(pipe(output), 0);

    lib->keep_data = true;
    const PosixTerminal term{input, output[1], output[1]};
    {
        PosixConsole console{channel, term};
        // The window opens and closes as a busy remote side's would.
        const std::vector<uint32_t> windows{0, 100000, 1, 0, 2 * 1024 * 1024, 0, 1u << 30};
        // Until the end of the input is sent (or a write beyond the window is recorded).
        for (std::size_t pass = 0; pass < 2000 && lib->recorded().empty(); ++pass)
        {
            lib->open_window(windows[std::min(pass / 3, windows.size() - 1)]);
            console.forward_input();
        }
        console.finish();
    }

    EXPECT_EQ(lib->data(), sent);
    EXPECT_THAT(lib->recorded(), ElementsAre("eof"));
    // One write per read of 256 KiB, but where the window cut a read short.
    EXPECT_LE(lib->sizes().size(), sent.size() / (256 * 1024) + 10) << "many small writes";
    for (int fd : {input, output[0], output[1]})
        close(fd);
}

// Input waiting for a closed window does not hold up the end of the session.
TEST_F(PosixConsoleTest, FinishReleasesInputThatWaitsForTheWindow)
{
    int input[2];
    int output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    const PosixTerminal term{input[0], output[1], output[1]};
    lib->open_window(0);
    {
        PosixConsole console{channel, term};
        ASSERT_EQ(write(input[1], "data", 4), 4);
        console.forward_input();
        console.finish();
        const auto start = std::chrono::steady_clock::now();
        console.forward_input();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{1});
    }
    EXPECT_TRUE(lib->recorded().empty());
    for (int fd : {input[0], input[1], output[0], output[1]})
        close(fd);
}

// The end of a run and the last of its output often sit in libssh's buffers when a pass finds
// nothing to read: found by the pass's reads, or taken in for one stream by the read of the
// other. The socket, on which nothing more arrives, does not show them: the pass hands them on
// and the output ends without a wait.
TEST_F(PosixConsoleTest, OutputAndItsEndHeldByLibsshEndTheOutputWithoutAWait)
{
    using Packet = RecordingLibssh::Packet;
    struct Case
    {
        std::string what;
        std::vector<Packet> packets;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases{
        {"the end alone", {{0, "", true, false}}, "", ""},
        {"both streams' last bytes, then the end",
         {{0, "5242880\n", false, false}, {1, "warning\n", false, false}, {0, "", true, false}},
         "5242880\n",
         "warning\n"},
        {"output taken in by the read of the other stream, then the end",
         {{0, "last\r\n\001", false, true}, {0, "", true, false}},
         "last\r\n\001",
         ""},
        {"output and the end taken in by the read of the other stream",
         {{0, "tail", true, true}},
         "tail",
         ""},
    };
    const auto start = std::chrono::steady_clock::now();
    // A pass that waited on the socket would wait its full 100 ms at least once a run: ten
    // rounds of these runs would take five seconds.
    for (int round = 0; round < 10; ++round)
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.what);
            test::Pipe input;
            test::Pipe output;
            test::Pipe error;
            const PosixTerminal term{input.read_end, output.write_end, error.write_end};
            lib->arrive(c.packets);
            {
                PosixConsole console{channel, term};
                // As the output thread does: passes until the channel is at its end.
                int passes = 0;
                for (; passes < 10 && !lib->ssh_channel_is_eof(channel); ++passes)
                    console.forward_output();
                EXPECT_LE(passes, 3);
                console.finish();
            }
            EXPECT_EQ(output.drain(), c.out);
            EXPECT_EQ(error.drain(), c.err);
        }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{1});
}

enum class Ending
{
    terminated,
    hung_up,
    exited,
    quick_exited
};

void PrintTo(Ending ending, std::ostream* os)
{
    *os << static_cast<int>(ending);
}

// The mode comes back however the process that held it ends while a session runs.
class PosixConsoleEnding : public testing::TestWithParam<Ending>
{
};

TEST_P(PosixConsoleEnding, PutsTheTerminalBack)
{
    Pty pty{24, 80};
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);

    const auto child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        Singleton<Libssh>::replace<RecordingLibssh>();
        const PosixTerminal term{pty.slave, pty.slave, pty.slave};
        PosixConsole console{reinterpret_cast<ssh_channel>(0x1), term};
        [[maybe_unused]] auto written = write(ready[1], "r", 1);
        char what = 0;
        [[maybe_unused]] auto got = read(go[0], &what, 1);
        if (what == 'e')
            std::exit(0);
        if (what == 'q')
            std::quick_exit(0);
        pause();
        _exit(3);
    }

    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_FALSE(pty.mode().c_lflag & ICANON);

    const auto ending = GetParam();
    if (ending == Ending::terminated)
        kill(child, SIGTERM);
    else if (ending == Ending::hung_up)
        kill(child, SIGHUP);
    else
        ASSERT_EQ(write(go[1], ending == Ending::exited ? "e" : "q", 1), 1);

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (ending == Ending::terminated)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    else if (ending == Ending::hung_up)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);
    else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(pty.as_original());

    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Endings, PosixConsoleEnding,
                         testing::Values(Ending::terminated, Ending::hung_up, Ending::exited,
                                         Ending::quick_exited),
                         [](const auto& info)
                         {
                             switch (info.param)
                             {
                             case Ending::terminated:
                                 return "Terminated";
                             case Ending::hung_up:
                                 return "HungUp";
                             case Ending::exited:
                                 return "Exited";
                             case Ending::quick_exited:
                                 return "QuickExited";
                             }
                             return "Unknown";
                         });

TEST(Terminal, ReadsAllInputUnchanged)
{
    std::string data;
    for (int i = 0; i < 700; ++i)
        data += "line\r\n";
    data += std::string{"\0end", 4};
    test::FakeTerminal term{data};
    EXPECT_EQ(term.read_all_input(), data);
}

TEST(PosixTerminal, IsLiveOnlyWithATerminalInLineModeOnBothSides)
{
    Pty pty{24, 80};
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);

    EXPECT_TRUE((PosixTerminal{pty.slave, pty.slave, pty.slave}.is_live()));
    EXPECT_FALSE((PosixTerminal{pipe_fds[0], pty.slave, pty.slave}.is_live()));
    EXPECT_FALSE((PosixTerminal{pty.slave, pipe_fds[1], pty.slave}.is_live()));

    PosixTerminal term{pty.slave, pty.slave, pty.slave};
    term.set_input_echo(false);
    EXPECT_FALSE(pty.mode().c_lflag & ECHO);
    term.set_input_echo(true);
    EXPECT_TRUE(pty.mode().c_lflag & ECHO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}
} // namespace
