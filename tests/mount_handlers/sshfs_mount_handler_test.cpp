// The classic mount's handler against a scripted instance (its SSH commands answered by the test)
// and a shell script in place of sftp_mountd, started through the real process layer with the
// command line and environment that the real program would get.
#include "mocks/fake_server_reader_writer.h"
#include "mocks/mock_ssh_key_provider.h"
#include "mocks/mock_ssh_session.h"
#include "mocks/mock_virtual_machine.h"
#include "support/capturing_logger.h"
#include "support/file_text.h"
#include "support/qt_application.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/process/process_factory.h>
#include <kestrovia/sshfs_mount_handler.h>

#include <QCoreApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace fs = std::filesystem;
namespace kt = kestrovia::test;
namespace mpl = kestrovia::logging;
using namespace kestrovia;
using namespace std::chrono_literals;
using testing::_;
using testing::HasSubstr;
using testing::NiceMock;
using testing::Return;

namespace
{
constexpr auto category = "sshfs-mount-handler";

// The program of a spec replaced by a script; its arguments and environment stay.
class ScriptSpec : public ProcessSpec
{
public:
    ScriptSpec(QString script, const ProcessSpec& original)
        : script{std::move(script)}, original_arguments{original.arguments()},
          original_environment{original.environment()}
    {
    }
    QString program() const override { return script; }
    QStringList arguments() const override { return original_arguments; }
    QProcessEnvironment environment() const override { return original_environment; }
    QString apparmor_profile() const override { return {}; }

private:
    QString script;
    QStringList original_arguments;
    QProcessEnvironment original_environment;
};

class ScriptProcessFactory : public ProcessFactory
{
public:
    using ProcessFactory::ProcessFactory;

    std::unique_ptr<Process> create_process(std::unique_ptr<ProcessSpec>&& spec) const override
    {
        std::lock_guard lock{mutex};
        programs.push_back(spec->program());
        arguments.push_back(spec->arguments());
        keys.push_back(spec->environment().value("KEY"));
        return ProcessFactory::create_process(std::make_unique<ScriptSpec>(script, *spec));
    }

    QString script;
    mutable std::mutex mutex;
    mutable std::vector<QString> programs;
    mutable std::vector<QStringList> arguments;
    mutable std::vector<QString> keys;
};

struct Answer
{
    int exit_status{0};
    std::string standard_error;
    bool times_out{false};
};

class SSHFSMountHandlerTest : public testing::Test
{
protected:
    SSHFSMountHandlerTest()
    {
        fs::create_directories(source);
        ON_CALL(vm, ssh_username).WillByDefault(Return("orlena"));
        ON_CALL(vm, ssh_hostname).WillByDefault(Return("127.0.0.1"));
        ON_CALL(vm, ssh_port).WillByDefault(Return(2222));
        ON_CALL(vm, new_ssh_session).WillByDefault([this] { return make_session(); });
        ON_CALL(key_provider, private_key_as_text).WillByDefault(Return("PRIVATE KEY TEXT"));
        mpl::set_logger(logger);
    }
    ~SSHFSMountHandlerTest() override
    {
        mpl::set_logger(nullptr);
        // Released processes are deleted by the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The script that stands in for sftp_mountd.
    void mountd_script(const std::string& body)
    {
        const auto path = dir / "sftp_mountd";
        kt::write_text(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms{0755});
        factory->script = QString::fromStdString(path.string());
    }

    std::unique_ptr<SSHSession> make_session()
    {
        auto session = std::make_unique<NiceMock<kt::MockSSHSession>>();
        ON_CALL(*session, exec)
            .WillByDefault(
                [this](const std::string& command, bool)
                {
                    commands.push_back(command);
                    const auto answer = answers.contains(command) ? answers[command] : Answer{};
                    auto process = std::make_unique<NiceMock<kt::MockSSHProcess>>();
                    ON_CALL(*process, exit_status)
                        .WillByDefault(
                            [answer, command](std::chrono::milliseconds limit)
                            {
                                if (answer.times_out)
                                    throw SSHProcessTimeoutException{command, limit};
                                return answer.exit_status;
                            });
                    ON_CALL(*process, read_stderr).WillByDefault(Return(answer.standard_error));
                    return process;
                });
        return session;
    }

    std::unique_ptr<SSHFSMountHandler> make_handler()
    {
        return std::make_unique<SSHFSMountHandler>(&vm, &key_provider, "/home/orlena/data",
                                                   VMMount{source.string(),
                                                           {{1000, 1000}, {0, 0}},
                                                           {{1000, -1}},
                                                           VMMount::MountType::Classic});
    }

    std::string start_error(SSHFSMountHandler& handler, ReplyChannel channel = ReplyChannel{})
    {
        try
        {
            handler.start(channel, 300000ms);
        }
        catch (const SSHFSMissingError& e)
        {
            return std::string{"missing: "} + e.what();
        }
        catch (const std::runtime_error& e)
        {
            return e.what();
        }
        return "";
    }

    kt::TempDir dir;
    const fs::path source{dir / "shared"};
    std::shared_ptr<kt::CapturingLogger> logger = std::make_shared<kt::CapturingLogger>();
    NiceMock<kt::MockVirtualMachine> vm{"vm1"};
    NiceMock<kt::MockSSHKeyProvider> key_provider;
    kt::ReplacedSingleton<ProcessFactory, ScriptProcessFactory> factory;
    std::map<std::string, Answer> answers;
    std::vector<std::string> commands;
};

TEST_F(SSHFSMountHandlerTest, startsTheServerWithItsCommandLineAndStopsItOnRequest)
{
    mountd_script("trap 'exit 0' TERM; echo Connected; while :; do sleep 0.1; done");
    auto handler = make_handler();
    EXPECT_TRUE(logger->contains(mpl::Level::info, category,
                                 "initializing mount " + source.string() +
                                     " => /home/orlena/data in 'vm1'"));

    kt::FakeServerReaderWriter<MountReply, MountRequest> stream;
    handler->start(&stream, 300000ms);
    EXPECT_TRUE(handler->is_active());

    // The package is there: nothing is installed and the client is told nothing.
    EXPECT_THAT(commands, testing::ElementsAre("which tolv", "sudo tolv list kestrovia-sshfs"));
    EXPECT_TRUE(stream.replies().empty());
    EXPECT_TRUE(logger->contains(mpl::Level::debug, category,
                                 "The kestrovia-sshfs tolv is already installed on 'vm1'"));

    ASSERT_EQ(factory->arguments.size(), 1u);
    EXPECT_TRUE(factory->programs[0].endsWith("/sftp_mountd"));
    const auto arguments = factory->arguments[0];
    ASSERT_EQ(arguments.size(), 8);
    EXPECT_EQ(arguments.mid(0, 7),
              (QStringList{"127.0.0.1", "2222", "orlena", QString::fromStdString(source.string()),
                           "/home/orlena/data", "1000:-1,", "1000:1000,0:0,"}));
    EXPECT_EQ(factory->keys[0], "PRIVATE KEY TEXT");
    for (const auto& line : logger->snapshot())
        EXPECT_THAT(line.message, testing::Not(HasSubstr("PRIVATE KEY TEXT")));

    handler->stop(false);
    EXPECT_FALSE(handler->is_active());
    EXPECT_TRUE(logger->contains(mpl::Level::info, category,
                                 "Stopping mount \"/home/orlena/data\" in instance 'vm1'"));
    EXPECT_TRUE(logger->contains(mpl::Level::info, category,
                                 "Mount \"/home/orlena/data\" in instance 'vm1' has stopped"));
    for (const auto& line : logger->snapshot())
        if (line.category == category)
            EXPECT_GT(line.level, mpl::Level::warning) << line.message;
}

TEST_F(SSHFSMountHandlerTest, aMissingPackageIsInstalledAfterTellingTheClient)
{
    mountd_script("echo Connected; exec sleep 30");
    answers["sudo tolv list kestrovia-sshfs"] = {1, ""};
    auto handler = make_handler();

    kt::FakeServerReaderWriter<MountReply, MountRequest> stream;
    EXPECT_EQ(start_error(*handler, &stream), "");
    EXPECT_THAT(commands,
                testing::ElementsAre("which tolv", "sudo tolv list kestrovia-sshfs", "[ -e /tolv ]",
                                     "sudo tolv install kestrovia-sshfs"));
    ASSERT_EQ(stream.replies().size(), 1u);
    EXPECT_EQ(stream.replies()[0].reply_message(), "Enabling support for mounting");
    handler->stop(true);
}

TEST_F(SSHFSMountHandlerTest, anInstanceThatCannotHaveSshfsFailsTheStart)
{
    mountd_script("echo Connected; exec sleep 30");
    struct Case
    {
        std::map<std::string, Answer> answers;
        std::string error;
        std::string log;
    };
    const std::vector<Case> cases{
        {{{"which tolv", {1, ""}}},
         "Tolv support needs to be installed in 'vm1' in order to support mounts.\nPlease see ",
         "Tolv support is not installed in 'vm1'"},
        {{{"sudo tolv list kestrovia-sshfs", {1, ""}}, {"[ -e /tolv ]", {1, ""}}},
         "Classic tolv support is not enabled for 'vm1'!\n\nPlease see ",
         "Classic tolv support symlink is needed in 'vm1'"},
        {{{"sudo tolv list kestrovia-sshfs", {1, ""}},
          {"sudo tolv install kestrovia-sshfs", {100, "E: no such package\n"}}},
         "missing: sshfs missing",
         "Failed to install 'kestrovia-sshfs': E: no such package"},
        {{{"sudo tolv list kestrovia-sshfs", {1, ""}},
          {"sudo tolv install kestrovia-sshfs", {0, "", true}}},
         "missing: sshfs missing",
         "Could not install 'kestrovia-sshfs' in 'vm1': "},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.error);
        answers = test.answers;
        auto handler = make_handler();
        EXPECT_THAT(start_error(*handler), testing::StartsWith(test.error));
        EXPECT_FALSE(handler->is_active());
        EXPECT_TRUE(factory->arguments.empty()) << "sftp_mountd is not started";
        const auto logged = logger->snapshot();
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                                [&](const auto& line) { return line.message.find(test.log) == 0; }))
            << test.log;
    }
}

TEST_F(SSHFSMountHandlerTest, aServerThatEndsBeforeConnectingFailsTheStart)
{
    auto handler = make_handler();

    mountd_script("echo 'SSHFS was not found on the host: 127.0.0.1' >&2; exit 9");
    EXPECT_EQ(start_error(*handler), "missing: sshfs missing");
    EXPECT_FALSE(handler->is_active());

    mountd_script("echo 'ssh connection failed' >&2; exit 1");
    EXPECT_EQ(start_error(*handler), "Process returned exit code: 1: ssh connection failed\n");
    EXPECT_TRUE(logger->contains(mpl::Level::warning, category,
                                 "Mount \"/home/orlena/data\" in instance 'vm1' has stopped "
                                 "unsuccessfully: Process returned exit code: 1"));

    // A program that cannot be run at all ends the wait at once.
    factory->script = QString::fromStdString((dir / "nowhere").string());
    EXPECT_THAT(start_error(*handler), HasSubstr("program: " + (dir / "nowhere").string()));
    EXPECT_TRUE(logger->contains(mpl::Level::error, category,
                                 "There was an error with sftp_mountd for instance 'vm1' with "
                                 "path \"/home/orlena/data\": FailedToStart - "));
    EXPECT_FALSE(handler->is_active());

    // A later start tries again.
    mountd_script("echo Connected; exec sleep 30");
    EXPECT_EQ(start_error(*handler), "");
    EXPECT_TRUE(handler->is_active());
}

TEST_F(SSHFSMountHandlerTest, aServerThatIgnoresTheRequestIsKeptWithoutForceAndKilledWithIt)
{
    mountd_script("trap '' TERM; echo Connected; while :; do sleep 0.1; done");
    auto handler = make_handler();
    handler->start(ReplyChannel{}, 300000ms);

    try
    {
        handler->stop(false);
        FAIL() << "the stop succeeded";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_THAT(e.what(),
                    testing::StartsWith("Failed to terminate SSHFS mount process gracefully: "));
    }
    EXPECT_TRUE(handler->is_active());

    handler->stop(true);
    EXPECT_FALSE(handler->is_active());
    EXPECT_TRUE(logger->contains(mpl::Level::warning, category,
                                 "Failed to gracefully stop mount \"/home/orlena/data\" in "
                                 "instance 'vm1': Failed to terminate SSHFS mount process "
                                 "gracefully: "));
    EXPECT_THAT(logger->messages(mpl::Level::warning),
                testing::Contains("Succeeded to forcefully stop mount \"/home/orlena/data\" in "
                                  "instance 'vm1': "));
}

TEST_F(SSHFSMountHandlerTest, aServerThatEndedByItselfIsLoggedAndStopsWithoutFuss)
{
    mountd_script("echo Connected; sleep 0.3; exit 0");
    auto handler = make_handler();
    handler->start(ReplyChannel{}, 300000ms);

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!logger->contains(mpl::Level::info, category,
                             "Mount \"/home/orlena/data\" in instance 'vm1' has stopped") &&
           std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_TRUE(logger->contains(mpl::Level::info, category,
                                 "Mount \"/home/orlena/data\" in instance 'vm1' has stopped"));
    EXPECT_TRUE(handler->is_active()) << "only a stop makes the handler inactive";

    // Nothing is left to stop: the umount of such a mount must not fail.
    handler->stop(false);
    EXPECT_FALSE(handler->is_active());
}

TEST_F(SSHFSMountHandlerTest, destroyingAnActiveHandlerEndsItsServer)
{
    mountd_script("trap 'exit 0' TERM; echo $$ > " + (dir / "pid").string() +
                  "; echo Connected; while :; do sleep 0.1; done");
    auto handler = make_handler();
    handler->start(ReplyChannel{}, 300000ms);
    const auto pid = std::stoi(kt::read_text(dir / "pid"));

    handler.reset();
    EXPECT_NE(::kill(pid, 0), 0) << "the server still runs";
    EXPECT_TRUE(logger->contains(mpl::Level::info, category,
                                 "Stopping mount \"/home/orlena/data\" in instance 'vm1'"));
}
} // namespace
