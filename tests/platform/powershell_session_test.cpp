#include "support/capturing_logger.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/powershell_session.h>

#include <QString>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

// Readable failure messages for Qt text.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

using namespace kestrovia;
using namespace std::chrono_literals;
using logging::Level;

namespace
{
constexpr auto category = "shell test";

bool process_exists(qint64 pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool wait_for_file(const std::filesystem::path& path)
{
    for (int i = 0; i < 600 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(50ms);
    return std::filesystem::exists(path);
}

QString q(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}
} // namespace

TEST(PowerShellSession, RunsCommandsAndReportsSuccessAndFailure)
{
    test::ScopedCapturingLogger logger;
    PowerShellSession session{category};

    QString output, error_output;
    EXPECT_TRUE(session.run({"echo", "hi"}, &output, &error_output));
    EXPECT_EQ(output, "hi");
    EXPECT_EQ(error_output, "");

    EXPECT_FALSE(
        session.run({"echo", "partial;", "echo", "oops", ">&2;", "false"}, &output, &error_output));
    EXPECT_EQ(output, "partial");
    EXPECT_EQ(error_output, "oops\n");
    EXPECT_TRUE(logger->contains(Level::warning, category, "stderr: oops"));

    EXPECT_TRUE(session.run({"true"}, &output));
    EXPECT_EQ(output, "");
    EXPECT_TRUE(session.run({}, &output)); // an empty line is a command that does nothing
    EXPECT_TRUE(logger->contains(Level::debug, category, "Command exit status is 'false'"));

    EXPECT_NO_THROW(session.run_or_throw({"true"}, "never"));
    EXPECT_THROW(
        {
            try
            {
                session.run_or_throw({"false"}, "the command failed");
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "the command failed");
                throw;
            }
        },
        std::runtime_error);
}

TEST(PowerShellSession, KeepsStateBetweenCommands)
{
    PowerShellSession session{category};
    QString output;
    ASSERT_TRUE(session.run({"x=42;", "cd", "/tmp"}));
    ASSERT_TRUE(session.run({"echo", "\"$x $PWD\""}, &output));
    EXPECT_EQ(output, "42 /tmp");
}

// Output that holds the marker text, or a command that tries to read the status line from the
// session's input, cannot make a failure look like success.
TEST(PowerShellSession, OutputCannotForgeTheStatus)
{
    PowerShellSession session{category};
    QString output;

    EXPECT_FALSE(session.run(
        {"echo", "'cmdlet status is True';", "echo", "'cmdlet status is';", "false"}, &output));
    EXPECT_EQ(output, "cmdlet status is True\ncmdlet status is");

    // Its standard input is empty, so cat ends at once and sees nothing of the protocol.
    EXPECT_TRUE(session.run({"cat;", "false", "||", "true"}, &output));
    EXPECT_EQ(output, "");
    EXPECT_FALSE(session.run({"read", "line;", "echo", "\"$line\";", "false"}, &output));
    EXPECT_EQ(output, "");

    EXPECT_TRUE(session.run({"echo", "still here"}, &output));
    EXPECT_EQ(output, "still here");
}

TEST(PowerShellSession, EndsAHungCommandAtItsDeadline)
{
    test::ScopedCapturingLogger logger;
    PowerShellSession session{category, 1s};
    QString shell_pid;
    ASSERT_TRUE(session.run({"echo", "$$"}, &shell_pid));

    const auto started = std::chrono::steady_clock::now();
    QString output = "untouched";
    EXPECT_FALSE(session.run({"echo", "before;", "sleep", "1000"}, &output));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(output, "untouched"); // no status was recognised
    EXPECT_TRUE(logger->contains(Level::warning, category, "did not finish within 1000 ms"));
    EXPECT_FALSE(process_exists(shell_pid.toLongLong()));

    // The session stays usable through one-shot interpreters.
    EXPECT_TRUE(session.run({"echo", "again"}, &output));
    EXPECT_EQ(output, "again");
    EXPECT_TRUE(
        logger->contains(Level::trace, category,
                         "Dispatching through exec (reason: persistent process not running)"));
}

TEST(PowerShellSession, AnotherThreadRunsInAOneShotInterpreter)
{
    test::ScopedCapturingLogger logger;
    PowerShellSession session{category};
    ASSERT_TRUE(session.run({"x=owner"}));

    QString output;
    bool result = false;
    std::thread other{[&] { result = session.run({"echo", "\"other:$x\""}, &output); }};
    other.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(output, "other:"); // not the session's interpreter
    EXPECT_TRUE(logger->contains(Level::trace, category, "reason: foreign thread"));

    ASSERT_TRUE(session.run({"echo", "$x"}, &output));
    EXPECT_EQ(output, "owner");
}

TEST(PowerShellSession, HidesSecretsInEveryLogLine)
{
    test::ScopedCapturingLogger logger;
    const QString secret = "hunter2-s3cret";
    QString output, error_output;
    {
        PowerShellSession session{category};
        EXPECT_TRUE(session.run({"echo", secret + ";", "echo", secret, ">&2"}, &output,
                                &error_output, false, {secret}));
        EXPECT_TRUE(PowerShellSession::exec({"echo", secret + ";", "echo", secret, ">&2"}, category,
                                            nullptr, nullptr, {secret}));
        // A leftover of a run is logged when the next run discards it: masked as well.
        test::TempDir dir;
        ASSERT_TRUE(
            session.run({"(while", "[", "!", "-e", q(dir / "go"), "];", "do", "sleep", "0.05;",
                         "done;", "echo", secret + ";", "touch", q(dir / "done") + ")", "&"},
                        nullptr, nullptr, false, {secret}));
        std::filesystem::create_directory(dir / "go");
        ASSERT_TRUE(wait_for_file(dir / "done"));
        EXPECT_TRUE(session.run({"echo", "next"}, &output));
        EXPECT_EQ(output, "next");
    }
    EXPECT_EQ(output, "next");
    EXPECT_EQ(error_output, secret + "\n");

    const auto lines = logger->snapshot();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        EXPECT_EQ(line.message.find(secret.toStdString()), std::string::npos)
            << "[" << line.category << "] " << line.message;
    EXPECT_TRUE(logger->contains(Level::trace, category, "Discarded stale stdout: <hidden>"));
}

TEST(PowerShellSession, DestructionEndsTheInterpreter)
{
    QString pid;
    {
        PowerShellSession session{category};
        ASSERT_TRUE(session.run({"echo", "$$"}, &pid));
        ASSERT_TRUE(process_exists(pid.toLongLong()));
    }
    EXPECT_FALSE(process_exists(pid.toLongLong()));
}

TEST(PowerShellSession, ExecRunsOneCommandToItsEnd)
{
    test::ScopedCapturingLogger logger;
    QString output = "earlier text", error_output = "earlier error";
    EXPECT_TRUE(
        PowerShellSession::exec({"echo", "'  one shot  '"}, category, &output, &error_output));
    EXPECT_EQ(output, "one shot");
    EXPECT_EQ(error_output, "");

    EXPECT_FALSE(PowerShellSession::exec({"echo", "e", ">&2;", "exit", "1"}, category, &output,
                                         &error_output));
    EXPECT_EQ(error_output, "e\n");
    EXPECT_TRUE(logger->contains(Level::warning, category,
                                 "Shell finished abnormally: Process returned exit code: 1"));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(PowerShellSession::exec({"sleep", "1000"}, category, &output, nullptr, {}, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_TRUE(logger->contains(Level::warning, category, "Process failed"));
}
