// The classic mount's handler against a scripted instance (its SSH commands answered by the test)
// and a shell script in place of sftp_mountd, started through the real process layer with the
// command line and environment that the real program would get.
#include "../../src/mount_handlers/mount_server.h"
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

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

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
    // What happens meanwhile, before the instance answers.
    std::function<void()> meanwhile;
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

    // A stand-in that serves until it is killed or stopped, its process id in dir/"pid".
    void serving_mountd_script()
    {
        mountd_script("trap 'exit 0' TERM; echo $$ > " + (dir / "pid").string() +
                      "; echo Connected; while :; do sleep 0.1; done");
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
                                if (answer.meanwhile)
                                    answer.meanwhile();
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

    // A started handler of the serving stand-in.
    std::unique_ptr<SSHFSMountHandler> start_serving_handler()
    {
        serving_mountd_script();
        auto handler = make_handler();
        handler->start(ReplyChannel{}, 300000ms);
        return handler;
    }

    // The servers made so far, while a server thread may be making another.
    std::size_t servers_made()
    {
        std::lock_guard lock{factory->mutex};
        return factory->arguments.size();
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
    {
        if (line.category == category)
        {
            EXPECT_GT(line.level, mpl::Level::warning) << line.message;
        }
    }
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

// A mount that the instance's users still use (a copy reading from it, a shell in it) is not
// pulled away under them: the instance is asked to unmount it first, and when it refuses, the
// stop fails with its reason and the mount goes on serving. A stop by force never asks.
TEST_F(SSHFSMountHandlerTest, aMountInUseInTheInstanceIsKeptUnlessForced)
{
    serving_mountd_script();
    const std::string unmount =
        "sudo /bin/sh -c 'umount -- \"$1\" || ! mountpoint -q -- \"$1\"' sh /home/orlena/data";
    answers[unmount] = {1, "umount: /home/orlena/data: target is busy.\n"};
    auto handler = make_handler();
    handler->start(ReplyChannel{}, 300000ms);
    const auto server = std::stoi(kt::read_text(dir / "pid"));

    try
    {
        handler->stop(false);
        FAIL() << "the stop succeeded";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string{e.what()}, "it is in use in the instance: umount: "
                                         "/home/orlena/data: target is busy.");
    }
    EXPECT_TRUE(handler->is_active());
    EXPECT_EQ(::kill(server, 0), 0) << "the server goes on";
    EXPECT_EQ(std::count(commands.begin(), commands.end(), unmount), 1);

    // Once the instance lets it go, the stop ends the server.
    answers[unmount] = {0, ""};
    handler->stop(false);
    EXPECT_FALSE(handler->is_active());
    EXPECT_EQ(std::count(commands.begin(), commands.end(), unmount), 2);

    // By force, whatever the instance's users do.
    answers[unmount] = {1, "umount: /home/orlena/data: target is busy.\n"};
    handler->start(ReplyChannel{}, 300000ms);
    handler->stop(true);
    EXPECT_FALSE(handler->is_active());
    EXPECT_EQ(std::count(commands.begin(), commands.end(), unmount), 2);
}

// What the instance cannot answer does not keep a mount: the server's end takes it down there.
TEST_F(SSHFSMountHandlerTest, anInstanceThatCannotBeAskedIsUnmountedAllTheSame)
{
    mountd_script("trap 'exit 0' TERM; echo Connected; while :; do sleep 0.1; done");
    const std::string unmount =
        "sudo /bin/sh -c 'umount -- \"$1\" || ! mountpoint -q -- \"$1\"' sh /home/orlena/data";
    auto handler = make_handler();
    handler->start(ReplyChannel{}, 300000ms);

    answers[unmount] = {0, "", true};
    handler->stop(false);
    EXPECT_FALSE(handler->is_active()) << "the instance did not answer in time";

    handler->start(ReplyChannel{}, 300000ms);
    EXPECT_CALL(vm, new_ssh_session)
        .WillOnce([]() -> std::unique_ptr<SSHSession>
                  { throw std::runtime_error{"no route to the instance"}; });
    handler->stop(false);
    EXPECT_FALSE(handler->is_active()) << "the instance could not be reached";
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
    auto handler = start_serving_handler();
    const auto pid = std::stoi(kt::read_text(dir / "pid"));

    handler.reset();
    EXPECT_NE(::kill(pid, 0), 0) << "the server still runs";
    EXPECT_TRUE(logger->contains(mpl::Level::info, category,
                                 "Stopping mount \"/home/orlena/data\" in instance 'vm1'"));
}
// Polls generously: the machine may be busy.
template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

int pid_in(const fs::path& file)
{
    try
    {
        return std::stoi(kt::read_text(file));
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

TEST_F(SSHFSMountHandlerTest, aServerThatNeverConnectsFailsWithinTheLimitAndLeavesNothing)
{
    mountd_script("echo $$ > " + (dir / "pid").string() + "; echo starting; exec sleep 1000");
    auto handler = make_handler();

    const auto before = std::chrono::steady_clock::now();
    try
    {
        handler->start(ReplyChannel{}, 700ms);
        FAIL() << "the start succeeded";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_THAT(e.what(),
                    testing::StartsWith("sftp_mountd did not connect within 0.7 seconds"));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    EXPECT_FALSE(handler->is_active());
    const auto pid = pid_in(dir / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the server that never connected still runs";

    // A retry works.
    mountd_script("trap 'exit 0' TERM; echo Connected; while :; do sleep 0.1; done");
    EXPECT_EQ(start_error(*handler), "");
    EXPECT_TRUE(handler->is_active());
    handler->stop(false);
}

// A server that ends while its instance runs is started again, and the mount counts as down
// until then; a stopped instance gets no new server, and a stop ends the care for it.
TEST_F(SSHFSMountHandlerTest, aServerThatEndsWhileTheInstanceRunsIsStartedAgain)
{
    vm.change_state(VirtualMachine::State::running);
    auto handler = start_serving_handler();
    const auto first = pid_in(dir / "pid");
    ASSERT_GT(first, 0);
    EXPECT_FALSE(handler->is_down());

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(within(10s, [&] { return handler->is_down(); }));
    ASSERT_TRUE(within(30s,
                       [&]
                       {
                           const auto pid = pid_in(dir / "pid");
                           return pid != first && pid > 0 && !handler->is_down();
                       }));
    const auto second = pid_in(dir / "pid");
    EXPECT_EQ(::kill(second, 0), 0);
    EXPECT_TRUE(handler->is_active());
    EXPECT_TRUE(logger->contains(mpl::Level::warning, category,
                                 "Starting the server of mount \"/home/orlena/data\" in instance "
                                 "'vm1' again (attempt 1, after 1000 ms)"));
    EXPECT_TRUE(logger->contains(mpl::Level::info, category,
                                 "Mount \"/home/orlena/data\" in instance 'vm1' serves again"));

    // Not while the instance is stopped.
    vm.change_state(VirtualMachine::State::stopped);
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    EXPECT_TRUE(within(10s, [&] { return handler->is_down(); }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(pid_in(dir / "pid"), second);

    handler->stop(false);
    EXPECT_FALSE(handler->is_active());
    EXPECT_FALSE(handler->is_down());
    EXPECT_EQ(factory->arguments.size(), 2u);
}

// The start of an instance that went down with its mounts, which stayed active, returns once each
// serves again: a server that is down is started again at once rather than after its pause; one
// that seems to serve while the instance has nothing mounted at the target serves a guest that
// has gone, and is replaced; one whose mount is there is left alone.
TEST_F(SSHFSMountHandlerTest, aStartOfAnActiveMountReturnsOnceItServesAgain)
{
    const std::string check = "sudo mountpoint -q -- /home/orlena/data";
    vm.change_state(VirtualMachine::State::running);
    auto handler = start_serving_handler();
    const auto first = pid_in(dir / "pid");
    ASSERT_GT(first, 0);

    EXPECT_EQ(start_error(*handler), "");
    EXPECT_EQ(servers_made(), 1u);
    EXPECT_THAT(commands, testing::Contains(check));

    // The instance went down, and its server with it.
    vm.change_state(VirtualMachine::State::off);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(within(10s, [&] { return handler->is_down(); }));
    vm.change_state(VirtualMachine::State::running);
    EXPECT_EQ(start_error(*handler), "");
    EXPECT_FALSE(handler->is_down()) << "the start returned before the mount served again";
    EXPECT_EQ(servers_made(), 2u);
    const auto second = pid_in(dir / "pid");
    EXPECT_NE(second, first);
    EXPECT_EQ(::kill(second, 0), 0);

    // A server that outlived its guest, which has nothing mounted.
    answers[check] = {32};
    EXPECT_EQ(start_error(*handler), "");
    EXPECT_FALSE(handler->is_down());
    EXPECT_EQ(servers_made(), 3u);
    const auto third = pid_in(dir / "pid");
    EXPECT_NE(third, second);
    EXPECT_NE(::kill(second, 0), 0) << "the server of the gone guest still runs";
    EXPECT_TRUE(handler->is_active());
    EXPECT_TRUE(logger->contains(mpl::Level::info, category,
                                 "Ending the server of mount \"/home/orlena/data\" in instance "
                                 "'vm1': it serves a guest that has gone"));
    handler->stop(false);
}

// A mount whose server does not come back fails the start with what keeps it down, and the
// handler stays as it was, active, for its caller to drop.
TEST_F(SSHFSMountHandlerTest, aStartOfAnActiveMountFailsWithWhatKeepsItsServerDown)
{
    struct Case
    {
        const char* what;
        std::string failing; // the server's script once its first run is over
        bool instance_runs;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"the server fails", "echo 'no route to host' >&2; exit 1", true, "no route to host"},
             {"no sshfs", "exit 9", true, "missing: "},
             {"the instance is down", "", false, "the instance does not run"}})
    {
        SCOPED_TRACE(c.what);
        const auto failing = dir / "failing";
        fs::remove(failing);
        mountd_script("if [ -e " + failing.string() + " ]; then . " + failing.string() +
                      "; fi; trap 'exit 0' TERM; echo $$ > " + (dir / "pid").string() +
                      "; echo Connected; while :; do sleep 0.1; done");
        vm.change_state(VirtualMachine::State::running);
        auto handler = make_handler();
        handler->start(ReplyChannel{}, 300000ms);

        if (!c.instance_runs)
            vm.change_state(VirtualMachine::State::off);
        kt::write_text(failing, c.failing + "\n");
        ASSERT_EQ(::kill(pid_in(dir / "pid"), SIGKILL), 0);
        ASSERT_TRUE(within(10s, [&] { return handler->is_down(); }));
        EXPECT_THAT(start_error(*handler), HasSubstr(c.error));
        EXPECT_TRUE(handler->is_active());
        handler->stop(true);
    }
}

// The instance's unmount ends sshfs there and with it the server, which may learn of it before
// the instance answers: while the unmount is under way, a server that ends is not started again,
// however long the instance takes, so that no new mount takes the place of the one let go of.
// An unmount that the instance refuses leaves the care as it was.
TEST_F(SSHFSMountHandlerTest, aServerThatEndsDuringTheUnmountIsNotStartedAgain)
{
    vm.change_state(VirtualMachine::State::running);
    serving_mountd_script();
    const std::string unmount =
        "sudo /bin/sh -c 'umount -- \"$1\" || ! mountpoint -q -- \"$1\"' sh /home/orlena/data";
    auto handler = make_handler();
    handler->start(ReplyChannel{}, 300000ms);
    // The server ends while the instance unmounts, which answers well after the first pause.
    const auto server_ends_meanwhile = [&]
    {
        ASSERT_EQ(::kill(pid_in(dir / "pid"), SIGTERM), 0);
        ASSERT_TRUE(within(10s, [&] { return handler->is_down(); }));
        std::this_thread::sleep_for(2s);
    };

    answers[unmount] = {1, "umount: /home/orlena/data: target is busy.\n", false,
                        server_ends_meanwhile};
    EXPECT_THROW(handler->stop(false), std::runtime_error);
    EXPECT_EQ(servers_made(), 1u) << "started again while the unmount was under way";
    EXPECT_TRUE(within(30s, [&] { return servers_made() == 2 && !handler->is_down(); }))
        << "the mount that stays is not looked after";

    answers[unmount] = {0, "", false, server_ends_meanwhile};
    handler->stop(false);
    EXPECT_FALSE(handler->is_active());
    EXPECT_EQ(servers_made(), 2u) << "started again while the unmount was under way";
}

// An instance that went down and came back at another address is dialed there: each server
// started asks the instance where it is, the server waits out no grown pause once the instance
// runs again, and an instance that has no address yet costs an attempt, not the process.
TEST_F(SSHFSMountHandlerTest, aServerStartedAgainDialsTheInstancesCurrentAddress)
{
    vm.change_state(VirtualMachine::State::running);
    std::mutex address_mutex;
    std::string address{"127.0.0.1"};
    ON_CALL(vm, ssh_hostname)
        .WillByDefault(
            [&]
            {
                std::lock_guard lock{address_mutex};
                if (address.empty())
                    throw std::runtime_error{"no address yet"};
                return address;
            });
    auto handler = start_serving_handler();
    const auto first = pid_in(dir / "pid");
    ASSERT_GT(first, 0);

    // The emulator dies: the instance is off and has no address for a while, longer than the
    // first pauses would have grown to.
    vm.change_state(VirtualMachine::State::off);
    {
        std::lock_guard lock{address_mutex};
        address.clear();
    }
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(within(10s, [&] { return handler->is_down(); }));
    std::this_thread::sleep_for(4s);

    // Started again elsewhere; the address is known before the instance counts as running.
    {
        std::lock_guard lock{address_mutex};
        address = "127.0.0.9";
    }
    vm.change_state(VirtualMachine::State::running);
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(within(30s, [&] { return !handler->is_down(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - back, 3s);

    std::lock_guard lock{factory->mutex};
    ASSERT_EQ(factory->arguments.size(), 2u);
    EXPECT_EQ(factory->arguments[0].value(0), "127.0.0.1");
    EXPECT_EQ(factory->arguments[1].value(0), "127.0.0.9");
    EXPECT_EQ(factory->arguments[1].value(1), "2222");
    EXPECT_TRUE(logger->contains(mpl::Level::warning, category,
                                 "Starting the server of mount \"/home/orlena/data\" in instance "
                                 "'vm1' again (attempt 1, after 1000 ms)"));
    handler->stop(false);
}

// An instance whose address cannot be told when its server is due is tried again later.
TEST(MountServerTest, aServerThatCannotBePreparedIsTriedAgain)
{
    kt::TempDir dir;
    const auto script = dir / "server";
    kt::write_text(script, "#!/bin/sh\necho Connected\nexec sleep 0.2\n");
    fs::permissions(script, fs::perms{0755});
    auto logger = std::make_shared<kt::CapturingLogger>();
    mpl::set_logger(logger);

    std::atomic<int> made{0};
    MountServer server{{[&]
                        {
                            if (made++ == 1)
                                throw std::runtime_error{"no address yet"};
                            return ProcessFactory::instance().create_process(
                                QString::fromStdString(script.string()));
                        },
                        [] { return true; }, [](bool) {}},
                       "/t",
                       "vm",
                       MountServer::Pauses{50ms, 100ms, 60s, 5s}};
    server.start(30s);
    EXPECT_TRUE(within(30s, [&] { return made.load() >= 4; }));
    server.stop(false);
    mpl::set_logger(nullptr);
    EXPECT_TRUE(logger->contains(mpl::Level::warning, category,
                                 "Mount \"/t\" in instance 'vm' is down; its server did not start "
                                 "again: the server could not be prepared: no address yet"));
}

// The pauses between restarts double up to their bound and start afresh after a steady run.
TEST(MountServerTest, pausesBetweenRestartsDoubleUpToTheirBound)
{
    kt::TempDir dir;
    const auto script = dir / "server";
    // Connects the first time only, then fails at once.
    kt::write_text(script, "#!/bin/sh\nif [ -e " + (dir / "ran").string() +
                               " ]; then exit 1; fi\n" + "touch " + (dir / "ran").string() +
                               "; echo Connected; exec sleep 0.2\n");
    fs::permissions(script, fs::perms{0755});
    auto logger = std::make_shared<kt::CapturingLogger>();
    mpl::set_logger(logger);

    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> attempts;
    MountServer server{{[&]
                        {
                            std::lock_guard lock{mutex};
                            attempts.push_back(std::chrono::steady_clock::now());
                            return ProcessFactory::instance().create_process(
                                QString::fromStdString(script.string()));
                        },
                        [] { return true; }, [](bool) {}},
                       "/t",
                       "vm",
                       MountServer::Pauses{100ms, 400ms, 60s, 5s}};
    server.start(30s);
    ASSERT_TRUE(within(30s,
                       [&]
                       {
                           std::lock_guard lock{mutex};
                           return attempts.size() >= 6;
                       }));
    server.stop(false);
    mpl::set_logger(nullptr);

    std::lock_guard lock{mutex};
    for (const auto& [attempt, pause] :
         std::vector<std::pair<int, std::string>>{{1, "100"}, {2, "200"}, {3, "400"}, {4, "400"}})
        EXPECT_TRUE(logger->contains(mpl::Level::warning, category,
                                     "Starting the server of mount \"/t\" in instance 'vm' again "
                                     "(attempt " +
                                         std::to_string(attempt) + ", after " + pause + " ms)"))
            << attempt;
    // Never sooner than the pause.
    EXPECT_GE(attempts[3] - attempts[2], 350ms);
}
} // namespace
