// `kestrovia exec` and `shell` at the edges a user meets: input that never ends, a command that
// ends early or by a signal, input and output of sizes that memory would not like, a closed
// standard input, and a server that dies or stops in the middle. Against a fake daemon whose
// ssh_info hands out a real OpenSSH server on 127.0.0.1, beside OpenSSH's own ssh where the two
// should agree.
#include "e2e/client_process.h"
#include "support/file_text.h"
#include "support/sshd_server.h"
#include "support/sshd_ssh_info.h"

#include <QProcess>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace testing;

namespace kestrovia::test
{
namespace
{
using Clock = std::chrono::steady_clock;

class ExecFaultsTest : public ClientProcessTest
{
protected:
    ExecFaultsTest()
    {
        service.on_ssh_info = answer_with(sshd);
        service.on_info = answer_info_without_mounts();
    }

    // `script` run by a shell with the program as $0 and OpenSSH's ssh, set up for the same
    // server, as the function `ssh`; the run is cut at 60 s.
    ProgramRun via_shell(const std::string& script)
    {
        const auto ssh = fmt::format(
            "ssh() {{ /usr/bin/ssh -q -F /dev/null -i {} -p {} -o BatchMode=yes -o "
            "StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null {}@{} \"$@\"; }}\n",
            sshd.client_private_key_file().string(), sshd.port(), sshd.user(), sshd.host());
        return run("/usr/bin/timeout",
                   QStringList{"60", "/bin/sh", "-c", QString::fromStdString(ssh + script),
                               KESTROVIA_CLIENT});
    }

    SshdServer sshd;
};

// `text` as one word of a POSIX shell.
std::string quoted(const std::string& text)
{
    std::string word = "'";
    for (const char c : text)
        word += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
    return word + "'";
}

// A script's part that watches the process $p until it ends and then prints the largest resident
// size it reached, in KiB: the last high-water mark read.
constexpr auto print_peak_of_p =
    "peak=0; while kill -0 $p 2>/dev/null; do h=$(sed -n 's/^VmHWM:[^0-9]*\\([0-9]*\\) kB/\\1/p' "
    "/proc/$p/status 2>/dev/null); [ -n \"$h\" ] && peak=$h; sleep 0.05; done; wait; echo $peak";

TEST_F(ExecFaultsTest, AClosedStandardStreamIsNoFileOfTheProgramsOwn)
{
    // A stream closed by the caller must read as empty or swallow what is written, as with ssh:
    // never be the number of a socket that the program opens later.
    struct Case
    {
        std::string what;
        std::string command;
        std::string redirection;
        std::string out;
        std::string err;
        int exit_code;
    };
    for (const auto& c : std::vector<Case>{
             {"input", "cat", "<&-", "", "", 0},
             {"input of a shell", "", "<&-", "", "", 0},
             {"output", "sh -c 'echo out; echo err >&2; exit 4'", ">&-", "", "err\n", 4},
             {"error", "sh -c 'echo out; echo err >&2; exit 5'", "2>&-", "out\n", "", 5},
         })
    {
        SCOPED_TRACE(c.what);
        const auto program =
            c.command.empty() ? std::string{"\"$0\" shell t1"} : "\"$0\" exec t1 -- " + c.command;
        const auto ours = via_shell(program + " " + c.redirection);
        EXPECT_EQ(ours.exit_code, c.exit_code) << ours.err;
        EXPECT_EQ(ours.out, c.out);
        EXPECT_EQ(ours.err, c.err);
        if (c.command.empty())
            continue;
        const auto theirs = via_shell("ssh " + quoted(c.command) + " " + c.redirection);
        EXPECT_EQ(theirs.exit_code, c.exit_code);
        EXPECT_EQ(theirs.out, c.out);
    }
}

TEST_F(ExecFaultsTest, ACommandEndsTheRunWhateverStandardInputStillHolds)
{
    // The input stays open long after the command is gone; the run ends with the command.
    const auto start = Clock::now();
    const auto held_open = via_shell("(printf x; exec sleep 30) | { \"$0\" exec t1 -- head -c1; "
                                     "echo \" $?\"; kill $(ps -o pid= --ppid $$) 2>/dev/null; }");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds{20});
    EXPECT_EQ(held_open.out, "x 0\n") << held_open.err;

    const auto endless = via_shell("yes | \"$0\" exec t1 -- head -c2");
    EXPECT_EQ(endless.exit_code, 0) << endless.err;
    EXPECT_EQ(endless.out, "y\n");
}

TEST_F(ExecFaultsTest, TheEndOfTheOutputIsNeverLost)
{
    // The last packets and the end of the streams come together; a run that took the end for
    // the whole lost what came with it, in about every other run.
    for (int run = 0; run < 10; ++run)
    {
        SCOPED_TRACE(run);
        const auto out = via_shell(
            fmt::format("\"$0\" exec t1 -- sh -c 'head -c 300M /dev/zero; head -c 1M /dev/zero "
                        ">&2' 2>{0} | wc -c; wc -c <{0}",
                        (dir / "err").string()));
        EXPECT_EQ(out.out, "314572800\n1048576\n") << out.err;
    }
}

TEST_F(ExecFaultsTest, InputAndOutputOfAnySizeOrByteGoThroughInBoundedMemory)
{
    // NULs and one line of 30 MB with no line feed, byte for byte.
    const auto input = "(printf 'a\\0b'; head -c 30000000 /dev/zero | tr '\\0' x; printf '\\0') ";
    const auto ours = via_shell(input + std::string{"| \"$0\" exec t1 -- sha256sum"});
    const auto expected = via_shell(input + std::string{"| sha256sum"});
    EXPECT_EQ(ours.exit_code, 0) << ours.err;
    EXPECT_EQ(ours.out, expected.out);

    // A GiB each way; the program keeps no more than its buffers of it.
    const auto count = dir / "count";
    const auto fifo = dir / "fifo";
    const auto out = via_shell(fmt::format("mkfifo {0}; wc -c <{0} >{1} & \"$0\" exec t1 -- head "
                                           "-c 1G /dev/zero >{0} & p=$!; {2}",
                                           fifo.string(), count.string(), print_peak_of_p));
    EXPECT_EQ(read_text(count), "1073741824\n") << out.err;
    // Above a few MiB: the watch saw the program.
    EXPECT_THAT(std::stol(out.out), AllOf(Gt(4 * 1024), Lt(200 * 1024)));
    const auto in = via_shell(fmt::format("head -c 1G /dev/zero | \"$0\" exec t1 -- wc -c >{0} & "
                                          "p=$!; {1}",
                                          count.string(), print_peak_of_p));
    EXPECT_EQ(read_text(count), "1073741824\n") << in.err;
    EXPECT_THAT(std::stol(in.out), AllOf(Gt(4 * 1024), Lt(200 * 1024)));
}

TEST_F(ExecFaultsTest, OutputThatCannotBeWrittenFailsTheRunAndEndsTheCommand)
{
    // A full disk under either stream: the run fails, and the command is not left to write on
    // into nothing: its writes fail too, so the marker made after them never comes.
    const auto marker = dir / "written-on";
    for (const std::string redirection : {">/dev/full", "2>/dev/full"})
    {
        SCOPED_TRACE(redirection);
        const auto stream = redirection.starts_with('2') ? ">&2" : "";
        const auto full = via_shell(
            fmt::format("\"$0\" exec t1 -- sh -c 'head -c 20M /dev/zero {0} && touch {1}' {2}",
                        stream, marker.string(), redirection));
        EXPECT_EQ(full.exit_code, 255) << full.err;
        if (redirection.starts_with('>'))
        {
            EXPECT_THAT(full.err, HasSubstr("exec failed: [ssh client] could not write the output: "
                                            "No space left on device"));
        }
        std::this_thread::sleep_for(std::chrono::seconds{2});
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST_F(ExecFaultsTest, ACommandEndedByASignalGivesTheCodeSshGives)
{
    // A command killed itself has no exit status: 255, as with ssh, and the signal named. A
    // shell around it reports 128 + the signal's number as its status.
    struct Case
    {
        std::string command;
        int exit_code;
    };
    for (const auto& c : std::vector<Case>{{"sh -c 'kill -KILL $$'", 255},
                                           {"sh -c 'sh -c \"kill -TERM \\$\\$\"'", 143}})
    {
        SCOPED_TRACE(c.command);
        const auto ours = via_shell("\"$0\" exec t1 -- " + c.command);
        EXPECT_EQ(ours.exit_code, c.exit_code) << ours.err;
        const auto theirs = via_shell("ssh " + quoted(c.command));
        EXPECT_EQ(theirs.exit_code, c.exit_code) << theirs.err;
    }
    EXPECT_THAT(via_shell("\"$0\" exec t1 -- sh -c 'kill -KILL $$'").err,
                HasSubstr("Process terminated by signal: KILL"));
}

TEST_F(ExecFaultsTest, AServerThatDiesInTheMiddleEndsTheRunWithAnError)
{
    std::thread killer{[this]
                       {
                           std::this_thread::sleep_for(std::chrono::seconds{3});
                           sshd.kill_with_connections();
                       }};
    const auto start = Clock::now();
    const auto exec =
        via_shell("(printf x; exec sleep 30) | { \"$0\" exec t1 -- sleep 20; echo $?; "
                  "kill $(ps -o pid= --ppid $$) 2>/dev/null; }");
    killer.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds{15});
    EXPECT_EQ(exec.out, "255\n");
    EXPECT_THAT(exec.err, HasSubstr("exec failed: "));
}
} // namespace
} // namespace kestrovia::test
