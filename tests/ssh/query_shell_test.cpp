#include "support/sshd_server.h"

#include <kestrovia/ssh/guest_output.h>
#include <kestrovia/ssh/plain_ssh_session.h>
#include <kestrovia/ssh/query_shell.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace testing;
using namespace std::chrono_literals;

namespace kestrovia::test
{
namespace
{
struct Answer
{
    int status;
    std::string out;
    std::string err;
    bool operator==(const Answer&) const = default;
};

void PrintTo(const Answer& run, std::ostream* os)
{
    *os << "{" << run.status << ", \"" << run.out << "\", \"" << run.err << "\"}";
}

class QueryShellTest : public Test
{
protected:
    static Answer run(std::unique_ptr<SSHProcess> process,
                      std::chrono::milliseconds limit = std::chrono::seconds{10})
    {
        const int status = process->exit_status(limit);
        return {status, process->read_stdout(), process->read_stderr()};
    }
    Answer query(const std::string& command, std::chrono::milliseconds limit = 10s)
    {
        return run(session.query(command), limit);
    }
    Answer exec(const std::string& command) { return run(session.exec(command)); }
    // The process id of the shell that runs the session's queries.
    std::string shell_pid() { return query("echo $$").out; }

    SshdServer sshd;
    SSHClientKeyProvider keys{sshd.client_private_key()};
    PlainSSHSession session{sshd.host(), sshd.port(), sshd.user(), keys};
};

// A query answers as the same command on a channel of its own would, whatever it writes and
// however it ends, and the commands run one after another in one shell.
TEST_F(QueryShellTest, answers_as_a_command_of_its_own_would_and_keeps_its_shell)
{
    const auto pid = shell_pid();
    ASSERT_FALSE(pid.empty());
    const std::vector<std::string> commands{
        "echo hi; echo err >&2; false",
        "true",
        "printf 'no newline'; printf 'no newline either' >&2",
        // Much more than one read of each stream.
        "head -c 100000 /dev/zero | tr '\\0' a; head -c 3000 /dev/zero | tr '\\0' b >&2",
        // Quotes, several lines of output, a status of 255, background work waited for.
        R"(echo "it's"; printf 'a\nb\n\n'; (exit 255))",
        "(sleep 0.2; echo late) & echo first; wait",
    };
    for (const auto& command : commands)
        EXPECT_EQ(query(command), exec(command)) << command;
    // Input is closed: a command that reads gets nothing, and the commands that follow it.
    EXPECT_EQ(query("cat; echo read"), (Answer{0, "read\n", ""}));
    // A line that does not parse fails as it does on its own channel.
    const auto unparsed = query("if then");
    EXPECT_EQ(unparsed.status, exec("if then").status);
    EXPECT_THAT(unparsed.err, HasSubstr("syntax error"));
    EXPECT_EQ(shell_pid(), pid);
    EXPECT_NE(exec("echo $$").out, pid);
}

// A command that ends the shell, a shell that is killed, a command that outlives its limit: each
// is answered or fails as on a channel of its own, and the next query gets a new shell.
TEST_F(QueryShellTest, a_shell_that_ends_or_falls_out_of_step_gives_way_to_a_new_one)
{
    const auto first = shell_pid();
    EXPECT_EQ(query("echo bye; exit 4"), (Answer{4, "bye\n", ""}));
    const auto second = shell_pid();
    EXPECT_NE(second, first);

    exec("kill -9 " + second);
    EXPECT_EQ(query("echo after"), (Answer{0, "after\n", ""}));
    const auto third = shell_pid();
    EXPECT_NE(third, second);

    EXPECT_THROW(query("sleep 2; echo late", 300ms), SSHProcessTimeoutException);
    // What the late command writes belongs to no later query.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(query("echo next"), (Answer{0, "next\n", ""}));
    EXPECT_NE(shell_pid(), third);
}

// A login shell of another language is not used: the queries of its session go to channels of
// their own at once, and it is not tried again.
TEST_F(QueryShellTest, a_shell_of_another_language_gives_every_query_a_channel_of_its_own)
{
    // It runs none of the commands it is sent, and writes some of their text back.
    QueryShell shell{"exec cat"};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(shell.run(session.native_handle(), "echo hi", 5s));
    EXPECT_FALSE(shell.is_open());
    EXPECT_FALSE(shell.run(session.native_handle(), "echo hi", 5s));
    EXPECT_FALSE(shell.is_open());
    // Neither waited for a marker that would never come.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Queries and commands on their own channels take turns on one session from several threads.
TEST_F(QueryShellTest, queries_and_commands_from_several_threads_each_get_their_own_answer)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [this, t, &wrong]
            {
                for (int i = 0; i < 10; ++i)
                {
                    const auto word = std::to_string(t) + "-" + std::to_string(i);
                    const auto result = t % 2 == 0 ? query("echo " + word) : exec("echo " + word);
                    if (result != Answer{0, word + "\n", ""})
                    {
                        ++wrong;
                        ADD_FAILURE() << word << ": " << result.status << " '" << result.out
                                      << "' '" << result.err << "'";
                    }
                }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
// The highest the process's resident memory has been since the last reset, in bytes.
std::size_t peak_memory()
{
    std::ifstream status{"/proc/self/status"};
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

void reset_peak_memory()
{
    std::ofstream{"/proc/self/clear_refs"} << "5";
}

// What a hostile guest writes: output that is no text, more output than anyone asked for, lines
// that look like the markers. Each query still gets its own answer, of its first bytes, and the
// reading costs time, never memory.
TEST_F(QueryShellTest, a_guests_output_is_read_up_to_a_bound)
{
    const auto fake_marker = "kestrovia-query-0123456789abcdef0123456789abcdef";
    const std::string a_lot = "head -c 100000000 /dev/zero | tr '\\0' a";
    struct Case
    {
        std::string what;
        std::string command;
        Answer expected;
    };
    const std::vector<Case> cases{
        {"invalid UTF-8",
         R"(printf '\377\376ok\300'; printf '\355\240\200' >&2)",
         {0, "\xff\xfeok\xc0", "\xed\xa0\x80"}},
        {"100 MB on the output",
         a_lot + "; (exit 3)",
         {3, std::string(guest_output_limit, 'a'), ""}},
        {"100 MB on the error output",
         a_lot + " >&2",
         {0, "", std::string(guest_output_limit, 'a')}},
        {"100 MB without a line end, then a status",
         a_lot + "; printf '\\n" + fake_marker + "-1 7\\n'; (exit 5)",
         {5, std::string(guest_output_limit, 'a'), ""}},
        {"marker-like lines",
         fmt::format(R"(printf '\n{0}-1 0\n{0}-ready-0\n{0}-ready\n'; )"
                     R"(printf '\n{0}-1\n' >&2; (exit 2))",
                     fake_marker),
         {2, fmt::format("\n{0}-1 0\n{0}-ready-0\n{0}-ready\n", fake_marker),
          fmt::format("\n{0}-1\n", fake_marker)}},
    };
    const auto pid = shell_pid();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        reset_peak_memory();
        const auto before = peak_memory();
        const auto answer = query(c.command, 60s);
        EXPECT_LT(peak_memory(), before + 40'000'000u) << "the output was kept whole";
        EXPECT_EQ(answer.status, c.expected.status);
        EXPECT_EQ(answer.out.size(), c.expected.out.size());
        EXPECT_TRUE(answer.out == c.expected.out);
        EXPECT_TRUE(answer.err == c.expected.err) << answer.err.size();
        // And the shell stays in step: the next query gets its own answer from it.
        EXPECT_EQ(query("echo next"), (Answer{0, "next\n", ""}));
        EXPECT_EQ(shell_pid(), pid);
    }

    // A command on a channel of its own is read up to the same bound (its output first: until
    // it is read, the channel's window holds the command back).
    reset_peak_memory();
    const auto before = peak_memory();
    const auto own = session.exec(a_lot + "; echo err >&2");
    const auto out = own->read_stdout();
    const auto err = own->read_stderr();
    EXPECT_LT(peak_memory(), before + 40'000'000u);
    EXPECT_EQ(own->exit_status(10s), 0);
    EXPECT_TRUE(out == std::string(guest_output_limit, 'a')) << out.size();
    EXPECT_EQ(err, "err\n");
}

// A greeting of any size from the guest's start-up files comes before the shell's first marker;
// none of it is kept.
TEST_F(QueryShellTest, a_shells_greeting_of_any_size_costs_no_memory)
{
    QueryShell shell{
        "head -c 150000000 /dev/zero | tr '\\0' g; printf 'kestrovia-query-x-ready\\n'; "
        "exec sh"};
    reset_peak_memory();
    const auto before = peak_memory();
    const auto result = shell.run(session.native_handle(), "echo hi; echo there >&2", 60s);
    EXPECT_LT(peak_memory(), before + 40'000'000u);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_status, 0);
    EXPECT_EQ(result->output, "hi\n");
    EXPECT_EQ(result->error, "there\n");
    EXPECT_TRUE(shell.is_open());
}
} // namespace
} // namespace kestrovia::test
