// The SSH worker of a terminal session against a real OpenSSH server on 127.0.0.1.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"
#include "client/gui/terminal_test_support.h"
#include "support/sshd_server.h"
#include "support/sshd_ssh_info.h"
#include "support/temp_dir.h"

#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/screens/terminal/ssh_shell_worker.h>
#include <kestrovia/client/gui/screens/terminal/terminal_session.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <functional>

namespace kg = kestrovia::gui;
namespace kt = kestrovia::test;

namespace
{
// Runs the event loop until the condition holds. The condition is tested before the deadline, so
// one that became true in the last round still counts. The 20 ms bound on a round keeps a steady
// stream of events from holding off the deadline.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 30000)
{
    QDeadlineTimer deadline{timeout_ms};
    while (!condition())
    {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// What one worker said, in order.
struct Transcript
{
    // The connections capture this, so a transcript has to stay where it was built. An orderly end
    // sets both ended and exited; a failure before the shell opens sets error and exited but not
    // ended; a killed worker sets none of them.
    explicit Transcript(kg::SshShellWorker& worker)
    {
        QObject::connect(&worker, &kg::SshShellWorker::output,
                         [this](const QString& text) { output += text; });
        QObject::connect(&worker, &kg::SshShellWorker::ended, [this] { ended = true; });
        QObject::connect(&worker, &kg::SshShellWorker::failed,
                         [this](const QString& text, const QString&) { error = text; });
        QObject::connect(&worker, &kg::SshShellWorker::exited, [this] { exited = true; });
    }
    QString output;
    bool ended = false;
    bool exited = false;
    QString error;
};

class SshShellWorkerTest : public ::testing::Test
{
protected:
    // The count is shared by all workers of the process, so a thread left over from one test would
    // disturb the next one's count. The server is a member and still runs while this waits.
    void TearDown() override
    {
        // Every worker of a test ends soon after its handle goes.
        EXPECT_TRUE(wait_until([] { return kg::SshShellWorker::live_workers() == 0; }));
    }

    // Columns come first here, while stty prints rows first. The host key file lies in the test's
    // own folder, so each test starts without a known key, and workers within one test share it.
    kg::SshShellInfo info(int columns = 80, int rows = 24) const
    {
        return {columns, rows, kt::ssh_info_for(sshd), dir.path() / "host_key.pub"};
    }

    // Types a line and waits until the marker it prints shows. The caller asserts the result, so
    // that a shell which never shows it ends the test there.
    static testing::AssertionResult run(kg::SshShellWorker& worker, Transcript& transcript,
                                        const QString& line, const QString& marker)
    {
        // The terminal echoes the typed line, so the marker must not occur in the line itself:
        // "echo up-$((2+3))" shows "up-5" only once the shell has computed it. The search covers
        // the whole output so far, so each call in a test also needs a marker of its own.
        worker.send(line + "\n");
        if (wait_until([&] { return transcript.output.contains(marker); }))
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "no \"" << marker.toStdString() << "\" in:\n"
                                           << transcript.output.toStdString();
    }

    kt::SshdServer sshd;
    kt::TempDir dir;
};

TEST_F(SshShellWorkerTest, relaysTypingAndOutputAndEndsWhenTheShellExits)
{
    kg::SshShellWorker worker{info()};
    Transcript transcript{worker};
    // Typed before the shell is open: kept until it is.
    worker.send(QString{"echo $TERM-$((6*7))\n"});
    ASSERT_TRUE(wait_until([&] { return transcript.output.contains("xterm-256color-42"); }))
        << transcript.output.toStdString() << transcript.error.toStdString();

    worker.send(QString{"exit\n"});
    ASSERT_TRUE(wait_until([&] { return transcript.exited; }));
    EXPECT_TRUE(transcript.ended);
    EXPECT_TRUE(transcript.error.isEmpty());
}

TEST_F(SshShellWorkerTest, opensThePseudoTerminalAtTheStartSizeAndFollowsResizes)
{
    // The separators x, y and z tell the three answers apart. With a single one, the second check
    // would be met by the first answer and prove nothing about the lists sent in between.
    kg::SshShellWorker worker{info(100, 30)};
    Transcript transcript{worker};
    ASSERT_TRUE(run(worker, transcript, "stty size | sed 's/ /x/;s/^/size:/'", "size:30x100"));

    // Lists that are not exactly four integers change nothing.
    worker.send(QVariantList{50, 20, 8});
    // A string that reads as a number, a fraction and a bare integer are refused like a list of
    // the wrong length. Had one been taken, stty would report 20 rows and 50 columns.
    worker.send(QVariantList{50, 20, 8, "16"});
    worker.send(QVariantList{50, 20, 8.5, 16});
    worker.send(QVariant{42});
    ASSERT_TRUE(run(worker, transcript, "stty size | sed 's/ /y/;s/^/size:/'", "size:30y100"));

    // Columns precede rows in the list, so 120, 40 comes back from stty as "40 120".
    worker.send(QVariantList{120, 40, 8, 16});
    ASSERT_TRUE(run(worker, transcript, "stty size | sed 's/ /z/;s/^/size:/'", "size:40z120"));
}

TEST_F(SshShellWorkerTest, decodesUtf8AcrossChunkBordersAndShowsInvalidBytesAsReplacement)
{
    // The euro sign is E2 82 AC, in octal 342 202 254. The pause splits it after the second byte,
    // so the decoder has to keep two bytes until the third arrives. 377 is FF, which no UTF-8 text
    // contains. The raw string hands the backslashes to the shell's printf untouched.
    kg::SshShellWorker worker{info()};
    Transcript transcript{worker};
    // The euro sign's three bytes arrive in two writes a moment apart.
    ASSERT_TRUE(
        run(worker, transcript,
            R"(printf 'split:\342\202'; sleep 0.5; printf '\254:bad:\377:end%s\n' $((40+2)))",
            "end42"));
    EXPECT_TRUE(transcript.output.contains(QString::fromUtf8("split:\u20ac:bad:\ufffd:end42")))
        << transcript.output.toStdString();

    ASSERT_TRUE(run(worker, transcript, "echo still-$((1+1))", "still-2"));
}

TEST_F(SshShellWorkerTest, aKilledWorkerSaysNothingMoreAndItsThreadEnds)
{
    kg::SshShellWorker worker{info()};
    Transcript transcript{worker};
    ASSERT_TRUE(run(worker, transcript, "echo up-$((2+3))", "up-5"));
    worker.kill();
    worker.send(QString{"echo never-$((3+4))\n"});
    // The worker object is still alive here, so the thread ends because of kill() and not because
    // of the destructor.
    EXPECT_TRUE(wait_until([] { return kg::SshShellWorker::live_workers() == 0; }));
    // Gives any signal still queued the chance to arrive; without this round, a late one would go
    // unnoticed by the checks below.
    QCoreApplication::processEvents();
    EXPECT_FALSE(transcript.ended);
    EXPECT_FALSE(transcript.exited);
    EXPECT_FALSE(transcript.output.contains("never-7"));
}

// Each case takes a fresh, valid set of connection data and spoils one field, so the error can
// come from that field alone. The three stop at different stages: reading the key, connecting and
// logging in.
TEST_F(SshShellWorkerTest, failuresBeforeTheShellOpensEndTheWorkerWithTheirError)
{
    struct Case
    {
        const char* what;
        std::function<void(kg::SshShellInfo&)> spoil;
        const char* error_part;
    };
    const Case cases[] = {
        {"bad key", [](auto& info) { info.ssh.set_priv_key_base64("not a key"); }, "private key"},
        {"refused connection", [&](auto& info) { info.ssh.set_port(1); }, "ssh connection failed"},
        {"refused login", [](auto& info) { info.ssh.set_username("nobody-here"); }, "authenticate"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto start = info();
        c.spoil(start);
        kg::SshShellWorker worker{start};
        Transcript transcript{worker};
        ASSERT_TRUE(wait_until([&] { return transcript.exited; }));
        EXPECT_FALSE(transcript.ended);
        EXPECT_TRUE(transcript.error.contains(c.error_part)) << transcript.error.toStdString();
    }
}

// The first connection stores the server's key in the file, and the second, using the same file,
// finds another key. The inner scope ends the first worker before the server restarts.
TEST_F(SshShellWorkerTest, aServerThatChangesItsHostKeyIsRefused)
{
    {
        kg::SshShellWorker first{info()};
        Transcript transcript{first};
        ASSERT_TRUE(run(first, transcript, "echo first-$((1+2))", "first-3"));
    }
    // Without a stored key the second connection would have nothing to compare with, so the test
    // stops here if the file is missing.
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "host_key.pub"));

    sshd.restart(/*new_host_key=*/true);
    kg::SshShellWorker second{info()};
    Transcript transcript{second};
    ASSERT_TRUE(wait_until([&] { return transcript.exited; }));
    EXPECT_FALSE(transcript.error.isEmpty());
    EXPECT_FALSE(transcript.ended);
    EXPECT_TRUE(transcript.output.isEmpty());
}
} // namespace

// --- the session holder of a tab, over the fake daemon and the same server

namespace
{
using kestrovia::InstanceStatus;

// Lines are joined with a newline, so a marker that wraps at the right edge would not be found;
// markers have to be short.
QString screen_text(const kg::TerminalEmulator& terminal)
{
    QStringList lines;
    for (int line = 0; line < terminal.line_count(); ++line)
        lines << terminal.line_text(line);
    return lines.join('\n');
}

// Types as the keyboard would: a line ends with Return.
void type(kg::TerminalEmulator& terminal, const QString& text)
{
    for (const auto c : text)
    {
        // A newline is sent as Return with a carriage return as its text. Other characters go with
        // key code 0, so the terminal has to take them from the text.
        const bool enter = c == '\n';
        QKeyEvent key{QEvent::KeyPress, enter ? Qt::Key_Return : 0, Qt::NoModifier,
                      enter ? QString{"\r"} : QString{c}};
        terminal.key_press(key);
    }
}

class TerminalNotifierTest : public kt::ShellFixture
{
protected:
    // The members exist before this body runs, so the server can already be handed to the fake
    // daemon. The state is declared after the server and therefore destroyed first, while the
    // server its sessions use is still there.
    TerminalNotifierTest()
    {
        state.set_host_key_folder(folder.path() / "host-keys");
        serve_instances(
            info_reply({{"a", InstanceStatus::RUNNING}, {"b", InstanceStatus::STOPPED}}));
        daemon.on_ssh_info = kt::ssh_info_of(sshd);
    }
    void SetUp() override { poll_once(); }
    void TearDown() override
    {
        EXPECT_TRUE(wait_until([] { return kg::SshShellWorker::live_workers() == 0; }));
    }

    // Each call makes a new object, and tabs are told apart by the object, not by the number: two
    // calls with number 1 give two tabs.
    static kg::ShellIdPtr shell(int number, bool autostart)
    {
        return std::make_shared<const kg::ShellId>(kg::ShellId{number, autostart});
    }
    // Waits for the holder's terminal and for the shell to answer in it.
    std::shared_ptr<kg::TerminalEmulator> live_terminal(kg::TerminalNotifier& holder)
    {
        // The returned type rules out ASSERT here, so a missing terminal is recorded and comes
        // back as null for the caller to assert. A terminal whose shell does not answer is
        // recorded too but still returned.
        EXPECT_TRUE(wait_until([&] { return holder.terminal().get() != nullptr; }));
        auto terminal = holder.terminal().get();
        if (!terminal)
            return nullptr;
        type(*terminal, "echo ready-$((20+1))\n");
        EXPECT_TRUE(wait_until([&] { return screen_text(*terminal).contains("ready-21"); }))
            << screen_text(*terminal).toStdString();
        return terminal;
    }
    int shells_of(const QString& name) { return container.running_shells(name)->get(); }

    kt::SshdServer sshd;
    kg::TerminalState state{container};
};

TEST_F(TerminalNotifierTest, anAutostartedShellRunsUntilExitAndTheCountFollowsIt)
{
    auto shells = container.running_shells("a");
    auto holder = state.terminal(shell(1, true), "a");
    auto terminal = live_terminal(*holder);
    ASSERT_TRUE(terminal);
    EXPECT_EQ(shells->get(), 1);
    EXPECT_EQ(daemon.arrivals("ssh_info").size(), 1u);

    // Starting a live session answers it: no second connection.
    kt::settled(holder->start());
    EXPECT_EQ(holder->terminal().get(), terminal);
    EXPECT_EQ(daemon.arrivals("ssh_info").size(), 1u);
    EXPECT_EQ(shells->get(), 1);

    type(*terminal, "exit\n");
    ASSERT_TRUE(wait_until([&] { return holder->terminal().get() == nullptr; }));
    EXPECT_EQ(shells->get(), 0);
    EXPECT_TRUE(wait_until([] { return kg::SshShellWorker::live_workers() == 0; }));

    // A new start opens a new connection with an empty terminal.
    kt::settled(holder->start());
    auto again = live_terminal(*holder);
    ASSERT_TRUE(again);
    // The test still holds the old terminal, so its address cannot have been reused and the
    // comparison is meaningful.
    EXPECT_NE(again, terminal);
    EXPECT_EQ(shells->get(), 1);
    EXPECT_FALSE(screen_text(*again).contains("exit"));
}

// Autostart is off, so the two calls are the only starts. No event is processed between them, so
// the second meets the first still pending and has to get the same result back.
TEST_F(TerminalNotifierTest, twoStartsAtOnceOpenOneSession)
{
    auto holder = state.terminal(shell(1, false), "a");
    const auto first = holder->start();
    const auto second = holder->start();
    EXPECT_EQ(first, second);
    kt::settled(second);
    ASSERT_TRUE(holder->terminal().get());
    EXPECT_EQ(daemon.arrivals("ssh_info").size(), 1u);
    EXPECT_EQ(shells_of("a"), 1);
}

TEST_F(TerminalNotifierTest, startsThatFindNoSessionToOpenLeaveTheTabWithout)
{
    // Not running: the daemon is not asked.
    auto stopped = state.terminal(shell(1, true), "b");
    kt::settled(stopped->start());
    EXPECT_FALSE(stopped->terminal().get());
    EXPECT_TRUE(daemon.arrivals("ssh_info").empty());

    // Autostart off: nothing until asked.
    auto manual = state.terminal(shell(1, false), "a");
    // An autostart would run from the event loop, so one round is given before the request count
    // is read.
    QCoreApplication::processEvents();
    EXPECT_TRUE(daemon.arrivals("ssh_info").empty());

    // No entry for the instance in the reply: no session, no notice.
    serve_instances(
        info_reply({{"a", InstanceStatus::RUNNING}, {"ghost", InstanceStatus::RUNNING}}));
    poll_once();
    auto ghost = state.terminal(shell(1, false), "ghost");
    kt::settled(ghost->start());
    EXPECT_FALSE(ghost->terminal().get());
    EXPECT_TRUE(container.notifications().list().get().empty());
    EXPECT_EQ(shells_of("ghost"), 0);

    // A failed request: the error notice.
    daemon.on_ssh_info = [](const auto&, auto*) {
        return grpc::Status{grpc::StatusCode::NOT_FOUND, "instance \"a\" does not exist"};
    };
    kt::settled(manual->start());
    EXPECT_FALSE(manual->terminal().get());
    const auto& notices = container.notifications().list().get();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices.front()->describe().text,
              "Failed to get SSH information: instance \"a\" does not exist");
}

TEST_F(TerminalNotifierTest, anInstanceThatStopsEndsEveryShellOfIt)
{
    auto one = state.terminal(shell(1, true), "a");
    auto two = state.terminal(shell(2, true), "a");
    ASSERT_TRUE(live_terminal(*one));
    ASSERT_TRUE(live_terminal(*two));
    EXPECT_EQ(shells_of("a"), 2);

    serve_instances(info_reply({{"a", InstanceStatus::STOPPED}}));
    poll_once();
    // Read straight after the poll without waiting: the new status has to end the sessions while
    // it is being taken in.
    EXPECT_FALSE(one->terminal().get());
    EXPECT_FALSE(two->terminal().get());
    EXPECT_EQ(shells_of("a"), 0);
}

// The holder lives as long as its users: the state hands out the same one for the same id but does
// not keep it alive. Dropping the last reference ends the session, even though the test still
// holds the terminal.
TEST_F(TerminalNotifierTest, aDiscardedHolderEndsItsSessionAndANewOneStartsAfresh)
{
    auto id = shell(1, true);
    auto holder = state.terminal(id, "a");
    auto terminal = live_terminal(*holder);
    ASSERT_TRUE(terminal);
    EXPECT_EQ(state.terminal(id, "a"), holder) << "one holder per tab";
    EXPECT_NE(state.terminal(shell(1, true), "a"), holder) << "a reused number is another tab";
    holder.reset();
    EXPECT_FALSE(state.find_terminal(id, "a"));
    EXPECT_EQ(shells_of("a"), 0);
    EXPECT_TRUE(wait_until([] { return kg::SshShellWorker::live_workers() == 0; }));
}

TEST_F(TerminalNotifierTest, theTerminalResizesTheRemotePseudoTerminal)
{
    auto holder = state.terminal(shell(1, true), "a");
    auto terminal = live_terminal(*holder);
    ASSERT_TRUE(terminal);
    terminal->resize(120, 40, 8, 16);
    type(*terminal, "stty size | sed 's/ /x/;s/^/size:/'\n");
    EXPECT_TRUE(wait_until([&] { return screen_text(*terminal).contains("size:40x120"); }))
        << screen_text(*terminal).toStdString();
}
} // namespace
