// The SSH worker of a terminal session against a real OpenSSH server on 127.0.0.1.
#include "client/gui/gui_application.h"
#include "support/sshd_server.h"
#include "support/sshd_ssh_info.h"
#include "support/temp_dir.h"

#include <kestrovia/client/gui/screens/terminal/ssh_shell_worker.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <functional>

namespace kg = kestrovia::gui;
namespace kt = kestrovia::test;

namespace
{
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
    void TearDown() override
    {
        // Every worker of a test ends soon after its handle goes.
        EXPECT_TRUE(wait_until([] { return kg::SshShellWorker::live_workers() == 0; }));
    }

    kg::SshShellInfo info(int columns = 80, int rows = 24) const
    {
        return {columns, rows, kt::ssh_info_for(sshd), dir.path() / "host_key.pub"};
    }

    // Types a line and waits until the marker it prints shows.
    static void run(kg::SshShellWorker& worker, Transcript& transcript, const QString& line,
                    const QString& marker)
    {
        worker.send(line + "\n");
        ASSERT_TRUE(wait_until([&] { return transcript.output.contains(marker); }))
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
    kg::SshShellWorker worker{info(100, 30)};
    Transcript transcript{worker};
    run(worker, transcript, "stty size | sed 's/ /x/;s/^/size:/'", "size:30x100");

    // Lists that are not exactly four integers change nothing.
    worker.send(QVariantList{50, 20, 8});
    worker.send(QVariantList{50, 20, 8, "16"});
    worker.send(QVariantList{50, 20, 8.5, 16});
    worker.send(QVariant{42});
    run(worker, transcript, "stty size | sed 's/ /y/;s/^/size:/'", "size:30y100");

    worker.send(QVariantList{120, 40, 8, 16});
    run(worker, transcript, "stty size | sed 's/ /z/;s/^/size:/'", "size:40z120");
}

TEST_F(SshShellWorkerTest, decodesUtf8AcrossChunkBordersAndShowsInvalidBytesAsReplacement)
{
    kg::SshShellWorker worker{info()};
    Transcript transcript{worker};
    // The euro sign's three bytes arrive in two writes a moment apart.
    run(worker, transcript,
        R"(printf 'split:\342\202'; sleep 0.5; printf '\254:bad:\377:end%s\n' $((40+2)))", "end42");
    EXPECT_TRUE(transcript.output.contains(QString::fromUtf8("split:\u20ac:bad:\ufffd:end42")))
        << transcript.output.toStdString();

    run(worker, transcript, "echo still-$((1+1))", "still-2");
}

TEST_F(SshShellWorkerTest, aKilledWorkerSaysNothingMoreAndItsThreadEnds)
{
    kg::SshShellWorker worker{info()};
    Transcript transcript{worker};
    run(worker, transcript, "echo up-$((2+3))", "up-5");
    worker.kill();
    worker.send(QString{"echo never-$((3+4))\n"});
    EXPECT_TRUE(wait_until([] { return kg::SshShellWorker::live_workers() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(transcript.ended);
    EXPECT_FALSE(transcript.exited);
    EXPECT_FALSE(transcript.output.contains("never-7"));
}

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

TEST_F(SshShellWorkerTest, aServerThatChangesItsHostKeyIsRefused)
{
    {
        kg::SshShellWorker first{info()};
        Transcript transcript{first};
        run(first, transcript, "echo first-$((1+2))", "first-3");
    }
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
