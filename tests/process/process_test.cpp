/*
 * Runs real child processes, mostly short sh scripts, and compares what a Process reports with
 * what the script did. ProcessFactory builds a process from a command or from a ProcessSpec, and
 * execute, or start followed by the waits, runs it. The outcome comes back as a ProcessState,
 * where an exit code and an error are separate optional parts, and some tests also take it from
 * signals. Tests that look at the log create their LoggerCapture before the process, so that
 * records from its whole life are held.
 */
#include "support/recording_logger.h"

#include <kestrovia/process/process_factory.h>

#include <QDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpl = kestrovia::logging;
using kestrovia::ProcessFactory;
using kestrovia::ProcessState;
using namespace testing;

namespace
{
// An upper limit for execute and the waits, not a delay: a child that ends early does not use it
// up.
constexpr int generous = 30000;

// The whole script travels as one argument after -c, so sh itself interprets its quotes,
// redirections and semicolons.
std::unique_ptr<kestrovia::Process> shell(const QString& script)
{
    return ProcessFactory::instance().create_process("sh", {"-c", script});
}

// Each value given here leaves a trace that the test can observe: the script prints its directory
// and the variable, and writes one line to standard error.
struct SpecWithEverything : kestrovia::ProcessSpec
{
    QString program() const override { return "sh"; }
    QStringList arguments() const override
    {
        return {"-c", "pwd; echo \"$ONLY_HERE\"; echo complaint >&2"};
    }
    QProcessEnvironment environment() const override
    {
        // The object starts empty and takes over nothing from the parent's environment, so PATH
        // has to be inserted beside the marker variable.
        QProcessEnvironment env;
        env.insert("ONLY_HERE", "present");
        env.insert("PATH", "/usr/bin:/bin");
        return env;
    }
    QString working_directory() const override { return "/tmp"; }
    // Differs from warning, the level at which the plain sh command's standard error is logged, so
    // the test can tell that the override took effect.
    mpl::Level error_log_level() const override { return mpl::Level::info; }
    QString apparmor_profile() const override { return {}; }
};
} // namespace

TEST(ProcessStateTest, judgesOutcome)
{
    const auto state = [](std::optional<int> exit_code, std::optional<ProcessState::Error> error)
    {
        ProcessState result;
        result.exit_code = exit_code;
        result.error = std::move(error);
        return result;
    };
    struct Case
    {
        ProcessState state;
        bool success;
        QString message;
    };
    // Success needs an exit code of 0 and no error. With neither part set the outcome is no
    // success, yet the message is empty. An error outranks the exit code: 0 together with a
    // Timedout error "late" fails with the message "late".
    const std::vector<Case> cases{
        {state(std::nullopt, std::nullopt), false, ""},
        {state(0, std::nullopt), true, ""},
        {state(3, std::nullopt), false, "Process returned exit code: 3"},
        {state(-1, std::nullopt), false, "Process returned exit code: -1"},
        {state(std::nullopt, ProcessState::Error{QProcess::Crashed, "program: x; error: boom"}),
         false, "program: x; error: boom"},
        {state(0, ProcessState::Error{QProcess::Timedout, "late"}), false, "late"},
    };
    for (const auto& [outcome, success, message] : cases)
    {
        EXPECT_EQ(outcome.completed_successfully(), success);
        EXPECT_EQ(outcome.failure_message(), message);
    }
}

TEST(ProcessTest, missingProgramFailsToStartAndLogsOneError)
{
    kestrovia::test::LoggerCapture logs;
    auto process = ProcessFactory::instance().create_process("/nonexistent/program");
    std::vector<QProcess::ProcessError> reported;
    // Connected before execute, because the failure is signalled while that call runs.
    QObject::connect(process.get(), &kestrovia::Process::error_occurred,
                     [&](QProcess::ProcessError error, const QString& text)
                     {
                         reported.push_back(error);
                         EXPECT_THAT(text.toStdString(),
                                     StartsWith("program: /nonexistent/program; error: "));
                     });

    const auto state = process->execute(generous);

    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->state, QProcess::FailedToStart);
    EXPECT_THAT(state.error->message.toStdString(), StartsWith("program: /nonexistent/program"));
    EXPECT_FALSE(state.exit_code);
    EXPECT_THAT(reported, ElementsAre(QProcess::FailedToStart));
    EXPECT_EQ(process->process_id(), 0);

    const auto records = logs->snapshot();
    // A single record also means that no debug line about a start was written for a program that
    // never ran. The assertion guards the index below.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, mpl::Level::error);
    EXPECT_EQ(records[0].category, "/nonexistent/program");
}

TEST(ProcessTest, nonZeroExitIsReportedWithStderrLoggedAndStillReadable)
{
    kestrovia::test::LoggerCapture logs;
    auto process = shell("echo oops >&2; exit 3");
    std::optional<ProcessState> finished;
    QObject::connect(process.get(), &kestrovia::Process::finished,
                     [&](const ProcessState& state) { finished = state; });

    const auto state = process->execute(generous);

    // A non-zero code is a normal end of the child: it fails the run but leaves the error part
    // empty.
    EXPECT_EQ(state.exit_code, 3);
    EXPECT_FALSE(state.error);
    EXPECT_FALSE(state.completed_successfully());
    EXPECT_EQ(state.failure_message(), "Process returned exit code: 3");
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->exit_code, 3);
    EXPECT_EQ(process->read_all_standard_error(), "oops\n");

    // Joining the records keeps the check independent of how many pieces the text was logged in.
    // That the text was logged does not use it up for read_all_standard_error above.
    std::string stderr_logged;
    for (const auto& record : logs->snapshot())
        if (record.category == "sh" && record.level == mpl::Level::warning)
            stderr_logged += record.message;
    EXPECT_EQ(stderr_logged, "oops\n");
}

TEST(ProcessTest, startIsLoggedWithPidProgramAndArguments)
{
    kestrovia::test::LoggerCapture logs;
    auto process = shell("exit 0");
    ASSERT_TRUE(process->execute(generous).completed_successfully());

    // The arguments are joined with plain spaces and no quotes, so the script "exit 0" looks like
    // two words. The pid is asked for after the child has ended and must still be the one logged.
    const auto expected = fmt::format("[{}] started: sh -c exit 0", process->process_id());
    EXPECT_THAT(logs->messages(mpl::Level::debug), Contains(expected));
}

TEST(ProcessTest, processIdAndStateFollowTheChildsLife)
{
    // The read blocks the child until a line arrives, which keeps it alive while the checks on the
    // running state are made.
    auto process = shell("read line; exit 0");
    EXPECT_EQ(process->process_id(), 0);
    // Nothing ran yet, so there is no outcome: QProcess alone would report a clean exit here.
    auto state = process->process_state();
    EXPECT_FALSE(state.exit_code);
    EXPECT_FALSE(state.error);

    process->start();
    ASSERT_TRUE(process->wait_for_started(generous));
    const auto pid = process->process_id();
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(process->running());
    state = process->process_state();
    EXPECT_FALSE(state.exit_code);
    EXPECT_FALSE(state.error);

    // This line completes the script's read and lets it go on to exit 0.
    process->write("go\n");
    process->close_write_channel();
    ASSERT_TRUE(process->wait_for_finished(generous));
    EXPECT_FALSE(process->running());
    // QProcess gives 0 as the id once its program has ended; here the id of the last run has to
    // stay available.
    EXPECT_EQ(process->process_id(), pid);
    EXPECT_TRUE(process->process_state().completed_successfully());
}

TEST(ProcessTest, crashCarriesErrorAndNoExitCode)
{
    // The shell replaces $$ with its own pid and so kills itself by signal, which QProcess counts
    // as a crash and not as an exit.
    auto process = shell("kill -9 $$");
    std::optional<ProcessState> finished;
    QObject::connect(process.get(), &kestrovia::Process::finished,
                     [&](const ProcessState& state) { finished = state; });

    const auto state = process->execute(generous);

    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->state, QProcess::Crashed);
    EXPECT_FALSE(state.exit_code);
    // The left operand protects the right one: finished is empty if the signal never came.
    ASSERT_TRUE(finished && finished->error);
    EXPECT_EQ(finished->error->state, QProcess::Crashed);
    EXPECT_FALSE(finished->exit_code);
}

TEST(ProcessTest, executeTimeoutLeavesChildRunning)
{
    auto process = shell("sleep 1000");
    // The limit is far shorter than the sleep, so execute gives up first. Timedout describes the
    // wait and not the child, which is why running() still holds afterwards.
    const auto state = process->execute(200);
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->state, QProcess::Timedout);
    EXPECT_TRUE(process->running());
}

TEST(ProcessTest, specGivesEnvironmentDirectoryAndStderrLevel)
{
    kestrovia::test::LoggerCapture logs;
    auto process =
        ProcessFactory::instance().create_process(std::make_unique<SpecWithEverything>());
    // The spec's values can be read from the process before it is started.
    EXPECT_EQ(process->working_directory(), "/tmp");
    EXPECT_EQ(process->process_environment().value("ONLY_HERE"), "present");

    ASSERT_TRUE(process->execute(generous).completed_successfully());

    // The canonical path is used because /tmp can be a symbolic link, in which case pwd prints its
    // target. Where it is a plain directory the expected text is "/tmp\npresent\n".
    EXPECT_EQ(process->read_all_standard_output(),
              QDir{"/tmp"}.canonicalPath().toUtf8() + "\npresent\n");
    EXPECT_THAT(logs->messages(mpl::Level::info), Contains("complaint\n"));
    EXPECT_THAT(logs->messages(mpl::Level::warning), IsEmpty());
}

TEST(ProcessTest, commandOverloadMakesSimpleSpec)
{
    kestrovia::test::LoggerCapture logs;
    auto process = ProcessFactory::instance().create_process("true");
    EXPECT_EQ(process->program(), "true");
    EXPECT_THAT(process->arguments(), IsEmpty());
    ASSERT_TRUE(process->execute(generous).completed_successfully());
    // The program name serves as the log category, whatever the level of the record.
    for (const auto& record : logs->snapshot())
        EXPECT_EQ(record.category, "true");
}

TEST(ProcessSpecTest, apparmorProfileName)
{
    // The profile name is joined with dots from "kestrovia", the identifier and the last component
    // of the program's path.
    struct NamedSpec : kestrovia::ProcessSpec
    {
        // In id{std::move(id)} the outer name is the member and the inner one the parameter.
        NamedSpec(QString program, QString id) : cmd{std::move(program)}, id{std::move(id)} {}
        QString program() const override { return cmd; }
        QString apparmor_profile() const override { return {}; }
        QString identifier() const override { return id; }
        QString cmd, id;
    };

    EXPECT_EQ(NamedSpec("/opt/k/bin/sftp_mountd", "primary.0a1b2c3d").apparmor_profile_name(),
              "kestrovia.primary.0a1b2c3d.sftp_mountd");
    // An empty identifier drops out together with its dot, so no "kestrovia..qemu-img" arises. A
    // program without a directory gives the same name.
    EXPECT_EQ(NamedSpec("/usr/bin/qemu-img", QString{}).apparmor_profile_name(),
              "kestrovia.qemu-img");
    EXPECT_EQ(NamedSpec("qemu-img", QString{}).apparmor_profile_name(), "kestrovia.qemu-img");
}

TEST(ProcessTest, aSpecCanKeepStandardErrorOutOfTheLog)
{
    struct Quiet : kestrovia::ProcessSpec
    {
        QString program() const override { return "sh"; }
        QStringList arguments() const override
        {
            // printf joins "the" and "secret" only when it runs. The arguments are logged at
            // start, so writing "the-secret" here in one piece would put it in the log and fail
            // the last check for the wrong reason.
            return {"-c", "printf '%s-%s\\n' the secret >&2"};
        }
        bool logs_standard_error() const override { return false; }
        QString apparmor_profile() const override { return {}; }
    };

    kestrovia::test::LoggerCapture logs;
    auto process = ProcessFactory::instance().create_process(std::make_unique<Quiet>());
    ASSERT_TRUE(process->execute(generous).completed_successfully());
    // Keeping the text out of the log does not discard it: the caller can still read it.
    EXPECT_EQ(process->read_all_standard_error(), "the-secret\n");
    for (const auto& record : logs->snapshot())
        EXPECT_THAT(record.message, Not(HasSubstr("the-secret")));
}
