// The kestrovia program as a user runs it: its command line, an unreachable daemon, a call over
// mutual TLS on a unix socket with the client's identity made on first use, exit codes, and the
// terminal put back after an interactive session is killed (under a pseudo-terminal of tmux).
#include "e2e/client_process.h"
#include "support/file_text.h"
#include "support/qt_application.h"
#include "support/sshd_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrovia::test::eventually;
using kestrovia::test::has_word;
using kestrovia::test::terminal_mode;
using kestrovia::test::Tmux;
using kestrovia::test::tool;
using testing::HasSubstr;
using testing::StartsWith;

namespace
{
using ClientCoreTest = kestrovia::test::ClientProcessTest;

// Both streams and the exit code are pinned for each kind of bad command line: a parser's error
// goes to stderr, while the usage and the unknown-command message go to stdout.
TEST_F(ClientCoreTest, ABadOptionGetsTheParsersErrorAndTheUsageAndIsACommandLineError)
{
    const auto bad = run(KESTROVIA_CLIENT, {"--bogus"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "Unknown option 'bogus'.\n\n");
    EXPECT_THAT(bad.out, StartsWith("Usage: kestrovia [options] <command>\n"
                                    "Create, control and connect to cloud instances.\n"));

    // A command's own option error ends in one newline; the top-level one above ends in two. Both
    // are compared whole, so extra output on stderr fails the test.
    const auto bad_in_command = run(KESTROVIA_TEST_CLIENT, {"stream", "--bogus"});
    EXPECT_EQ(bad_in_command.exit_code, 1);
    EXPECT_EQ(bad_in_command.err, "Unknown option 'bogus'.\n");

    // Giving no command lists the commands but still counts as a failure, with 2, unlike an
    // explicit --help, which ends with 0.
    const auto nothing = run(KESTROVIA_CLIENT, {});
    EXPECT_EQ(nothing.exit_code, 2);
    EXPECT_THAT(nothing.out, HasSubstr("Available commands:"));
    EXPECT_EQ(run(KESTROVIA_CLIENT, {"--help"}).exit_code, 0);

    const auto unknown = run(KESTROVIA_CLIENT, {"frobnicate"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "Error: Unknown command or alias 'frobnicate' (try \"kestrovia help\" "
                           "or \"kestrovia aliases\")\n");
}

TEST_F(ClientCoreTest, WithoutADaemonTheUserIsToldWhatToCheckAndTheExitCodeIsThree)
{
    // Nothing in this test creates or listens on this path, so the connection cannot succeed.
    const auto socket = dir / "no-daemon.socket";
    environment.insert("KESTROVIA_SERVER_ADDRESS",
                       QString::fromStdString("unix:" + socket.string()));

    const auto result = run(KESTROVIA_TEST_CLIENT, {"stream"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.err, "stream failed: cannot connect to the kestrovia socket\n");
}

TEST_F(ClientCoreTest, ACallStreamsItsRepliesOverMutualTlsWithAnIdentityMadeOnFirstUse)
{
    service.on_list =
        [](grpc::ServerReaderWriter<kestrovia::ListReply, kestrovia::ListRequest>* stream)
    {
        kestrovia::ListRequest request;
        stream->Read(&request);
        // Each reply carries both a log line and an instance name, so the checks below can tell
        // what the client does with every reply from what it does with the last.
        for (const auto* name : {"first", "second", "third"})
        {
            kestrovia::ListReply reply;
            reply.set_log_line(std::string{"[daemon] listing "} + name + "\n");
            reply.mutable_instance_list()->add_instances()->set_name(name);
            stream->Write(reply);
        }
        return grpc::Status::OK;
    };
    // The folder has to be absent before the first call, or the test would not show that the call
    // made the identity.
    const auto identity = dir / "data" / "kestrovia-client-certificate";
    ASSERT_FALSE(fs::exists(identity));

    const auto result = run(KESTROVIA_TEST_CLIENT, {"stream"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Only the last reply's instance reaches stdout, while the log lines of all three reach stderr
    // in order.
    EXPECT_EQ(result.out, "third\n");
    EXPECT_EQ(result.err,
              "[daemon] listing first\n[daemon] listing second\n[daemon] listing third\n");

    const auto certificate = kestrovia::test::read_text(identity / "kestrovia_cert.pem");
    EXPECT_THAT(certificate, StartsWith("-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(service.caller_certificate, certificate);
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat key
    {
    };
    ASSERT_EQ(stat((identity / "kestrovia_cert_key.pem").c_str(), &key), 0);
    // The mask keeps the permission bits of group and others: 0600 & 077 is 0 and passes, 0640 &
    // 077 is 040 and fails.
    EXPECT_EQ(key.st_mode & 077, 0u) << std::oct << key.st_mode;

    // The second call presents the same identity.
    EXPECT_EQ(run(KESTROVIA_TEST_CLIENT, {"stream"}).exit_code, 0);
    // A client that made a new identity at each start would still exit with 0, but would differ
    // here from the certificate read after the first call.
    EXPECT_EQ(kestrovia::test::read_text(identity / "kestrovia_cert.pem"), certificate);
    EXPECT_EQ(service.caller_certificate, certificate);
}

TEST_F(ClientCoreTest, TheExitCodeIsTheCommandsAndAnEscapedExceptionIsLoggedAsOne)
{
    EXPECT_EQ(run(KESTROVIA_TEST_CLIENT, {"exit-status", "5"}).exit_code, 5);

    const auto thrown = run(KESTROVIA_TEST_CLIENT, {"throw"});
    EXPECT_EQ(thrown.exit_code, 1);
    EXPECT_THAT(thrown.err, HasSubstr("[error] [client] Caught an unhandled exception: deliberate "
                                      "failure\n"));
}

// The name is kept without its SIG prefix because it serves three uses: kill's option (-TERM), the
// test's name suffix, and PrintTo, which adds the prefix.
struct Killing
{
    const char* signal;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Killing.
void PrintTo(const Killing& killing, std::ostream* os)
{
    *os << "SIG" << killing.signal;
}

class ClientConsoleTest : public ClientCoreTest, public testing::WithParamInterface<Killing>
{
};

TEST_P(ClientConsoleTest, TheTerminalIsPutBackAfterASessionIsKilledMidway)
{
    kestrovia::test::SshdServer sshd;
    Tmux tmux{dir / "tmux.socket"};
    const auto after_file = dir / "after";

    // A user's shell in a pane runs the client, which is killed in the middle of its session;
    // the shell then looks at its terminal.
    auto command = env_prefix() + " " + KESTROVIA_TEST_CLIENT + " ssh --host " + sshd.host() +
                   " --port " + std::to_string(sshd.port()) + " --user " + sshd.user() +
                   " --key-file " + sshd.client_private_key_file().string() +
                   " -- sh -c 'stty size; echo ready; exec sleep 600'";
    // The stream is a temporary, closed at the end of the statement, so the script is complete
    // before tmux runs it. The stty output is moved into place when finished, so the file's
    // existence means it can be read whole. The last sleep keeps the shell, and with it the pane,
    // alive.
    const auto script = dir / "session.sh";
    std::ofstream{script} << command << "\nstty -a > " << after_file.string() << ".tmp\nmv "
                          << after_file.string() << ".tmp " << after_file.string()
                          << "\nexec sleep 600\n";

    ASSERT_TRUE(tmux.tmux({"new-session", "-d", "-s", "console", "-x", "100", "-y", "30",
                           QString::fromStdString("sh " + script.string())})
                    .first);
    const auto tty = tmux.query("#{pane_tty}");
    const auto shell = tmux.query("#{pane_pid}");
    ASSERT_THAT(tty, StartsWith("/dev/"));

    // The remote side sees the window's size; the local terminal is raw meanwhile.
    std::string screen;
    // The shell does not echo the script's commands, so "ready" can only be the remote command's
    // output. It is printed after stty size, so the size is on the screen by then too.
    ASSERT_TRUE(eventually(
        [&]
        {
            screen = tmux.screen();
            return screen.find("ready") != std::string::npos;
        }))
        << screen;
    // stty prints rows before columns, so the pane of -x 100 and -y 30 reads "30 100".
    EXPECT_THAT(screen, HasSubstr("30 100"));
    const auto raw = terminal_mode(tty);
    EXPECT_TRUE(has_word(raw, "-icanon")) << raw;
    EXPECT_TRUE(has_word(raw, "-echo")) << raw;

    // The client is the shell's one child.
    auto client = kestrovia::test::read_text("/proc/" + shell + "/task/" + shell + "/children");
    // The kernel puts a space after each process id: "4242 " becomes "4242", which kill accepts as
    // a number.
    while (!client.empty() && client.back() == ' ')
        client.pop_back();
    ASSERT_FALSE(client.empty());
    ASSERT_TRUE(
        tool("kill", {QStringLiteral("-%1").arg(GetParam().signal), QString::fromStdString(client)})
            .first);

    // The shell runs its commands in turn, so the file appears only after the killed client has
    // ended and stty has looked at the same terminal.
    ASSERT_TRUE(eventually([&] { return fs::exists(after_file); }));
    const auto after = kestrovia::test::read_text(after_file);
    EXPECT_TRUE(has_word(after, "icanon")) << after;
    EXPECT_TRUE(has_word(after, "echo")) << after;
    EXPECT_TRUE(has_word(after, "isig")) << after;
}

// The signal's name becomes the end of the test's name, as in
// TheTerminalIsPutBackAfterASessionIsKilledMidway/TERM, so it must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Signals, ClientConsoleTest,
                         testing::Values(Killing{"TERM"}, Killing{"HUP"}, Killing{"INT"}),
                         [](const auto& info) { return std::string{info.param.signal}; });
} // namespace
