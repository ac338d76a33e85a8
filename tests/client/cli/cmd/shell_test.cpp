#include "command_test.h"

using namespace testing;

namespace kestrovia::test
{
namespace
{
using ShellTest = CommandTest;

TEST_F(ShellTest, TheRemoteShellReadsTheUsersInputAndItsExitStatusIsTheClients)
{
    for (const auto* word : {"shell", "sh", "connect"})
    {
        SCOPED_TRACE(word);
        PipeTerminal term{"echo from-the-shell\nexit 7\n"};
        EXPECT_EQ(run({word, "vm"}, term), ReturnCodeVariant{VMReturnCode{7}}) << term.err();
        EXPECT_EQ(term.console_output(), "from-the-shell\n");
    }
    EXPECT_EQ(ssh_info_calls().size(), 3u);
    EXPECT_THAT(names_in(ssh_info_calls()[0]), ElementsAre("vm"));
}

TEST_F(ShellTest, WithoutANameThePrimaryInstanceIsTheOneAndItsNameIsInTheHelp)
{
    PipeTerminal term{"exit\n"};
    EXPECT_EQ(run({"shell", "-vv"}, term), ReturnCodeVariant{VMReturnCode{0}}) << term.err();
    ASSERT_EQ(ssh_info_calls().size(), 1u);
    EXPECT_THAT(names_in(ssh_info_calls()[0]), ElementsAre("primary"));
    EXPECT_EQ(ssh_info_calls()[0].verbosity_level(), 2);

    primary_name = "main-box";
    PipeTerminal help;
    EXPECT_EQ(run({"shell", "--help"}, help), ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_THAT(help.out(), HasSubstr("'main-box' (the configured primary instance name)"));
    EXPECT_THAT(help.out(), HasSubstr("[<name>]"));

    primary_name = "";
    PipeTerminal disabled_help;
    EXPECT_EQ(run({"shell", "--help"}, disabled_help), ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_THAT(disabled_help.out(), HasSubstr("Name of instance to open a shell on."));
}

TEST_F(ShellTest, CommandLineErrorsAreReportedBeforeAnyCall)
{
    struct Case
    {
        QStringList words;
        QString primary;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"shell", "a", "b"}, "primary", "Too many arguments given\n"},
        {{"shell"}, "", "The primary instance is disabled, please provide an instance name.\n"},
        {{"shell", "vm", "--timeout", "0"},
         "primary",
         "error: --timeout value has to be a positive integer\n"},
        {{"shell", "--timeout", "soon"},
         "primary",
         "error: --timeout value has to be a positive integer\n"},
        {{"shell", "--bogus"}, "primary", "Unknown option 'bogus'.\n"},
    };
    for (const auto& [words, primary, error] : cases)
    {
        SCOPED_TRACE(words.join(' ').toStdString());
        primary_name = primary;
        PipeTerminal term;
        EXPECT_EQ(run(words, term), ReturnCodeVariant{ReturnCode::CommandLineError});
        EXPECT_EQ(term.err(), error);
    }
    EXPECT_THAT(ssh_info_calls(), IsEmpty());
}

TEST_F(ShellTest, AMissingPrimaryIsLaunchedAndAStoppedInstanceStartedWithTheTimeout)
{
    struct Case
    {
        QStringList words;
        grpc::StatusCode code;
        QStringList nested;
    };
    const std::vector<Case> cases{
        {{"shell"}, grpc::StatusCode::NOT_FOUND, {"launch", "--name", "primary"}},
        {{"shell", "primary", "--timeout", "600"},
         grpc::StatusCode::NOT_FOUND,
         {"launch", "--name", "primary", "--timeout", "600"}},
        {{"shell", "vm"}, grpc::StatusCode::ABORTED, {"start", "vm"}},
        {{"shell", "--timeout", "600"},
         grpc::StatusCode::ABORTED,
         {"start", "primary", "--timeout", "600"}},
    };
    for (const auto& [words, code, nested] : cases)
    {
        SCOPED_TRACE(words.join(' ').toStdString());
        nested_lines.clear();
        const auto calls = ssh_info_calls().size();
        // The daemon answers once with the failure, then with the details.
        ssh_info_statuses.resize(calls);
        ssh_info_statuses.emplace_back(code, "not there yet");

        PipeTerminal term{"exit 5\n"};
        EXPECT_EQ(run(words, term), ReturnCodeVariant{VMReturnCode{5}}) << term.err();
        EXPECT_THAT(nested_lines, ElementsAre(nested));
        EXPECT_EQ(ssh_info_calls().size(), calls + 2);
    }
}

TEST_F(ShellTest, ANestedCommandThatFailsEndsTheShellWithItsCode)
{
    ssh_info_statuses = {{grpc::StatusCode::ABORTED, "not running"}};
    nested_result = ReturnCode::Timeout;
    PipeTerminal term;
    EXPECT_EQ(run({"shell", "vm"}, term), ReturnCodeVariant{ReturnCode::Timeout});
    EXPECT_EQ(ssh_info_calls().size(), 1u);
}

TEST_F(ShellTest, OnlyThePrimaryIsLaunchedAndOtherFailuresAreReported)
{
    ssh_info_statuses = {{grpc::StatusCode::NOT_FOUND, "instance \"other\" does not exist"},
                         {grpc::StatusCode::PERMISSION_DENIED, "no"}};
    PipeTerminal term;
    EXPECT_EQ(run({"shell", "other"}, term), ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_EQ(run({"shell"}, term), ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_EQ(term.err(), "shell failed: instance \"other\" does not exist\nshell failed: no\n");
    EXPECT_THAT(nested_lines, IsEmpty());
}

TEST_F(ShellTest, AnUnreachableDaemonIsReportedAndLaunchesNothing)
{
    stub = Rpc::NewStub(grpc::CreateChannel("unix:" + (server.folder() / "no-daemon").string(),
                                            grpc::InsecureChannelCredentials()));
    PipeTerminal term;
    EXPECT_EQ(run({"shell"}, term), ReturnCodeVariant{ReturnCode::DaemonFail});
    EXPECT_THAT(term.err(), StartsWith("shell failed: cannot connect to the kestrovia socket\n"));
    EXPECT_THAT(nested_lines, IsEmpty());
}

TEST_F(ShellTest, AFailedSessionIsReportedWith255AndNoDetailsEndQuietly)
{
    unreachable = {"vm"};
    PipeTerminal term;
    EXPECT_EQ(run({"shell", "vm"}, term), ReturnCodeVariant{VMReturnCode{255}});
    EXPECT_THAT(term.err(), MatchesRegex("\\[daemon\\] looking up\nshell failed: .+\n"));

    empty_ssh_info = true;
    PipeTerminal quiet;
    EXPECT_EQ(run({"shell", "vm"}, quiet), ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_EQ(quiet.console_output(), "");
}

TEST_F(ShellTest, ARemoteExitStatusOfFourIsNotARetry)
{
    PipeTerminal term{"exit 4\n"};
    EXPECT_EQ(run({"shell", "vm"}, term), ReturnCodeVariant{VMReturnCode{4}});
    EXPECT_EQ(ssh_info_calls().size(), 1u);
}
} // namespace
} // namespace kestrovia::test
