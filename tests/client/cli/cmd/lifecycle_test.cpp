#include "scripted_daemon_test.h"

#include <chrono>
#include <thread>

using namespace kestrovia;
using namespace kestrovia::test;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

namespace
{
std::vector<std::string> names_of(const InstanceNames& names)
{
    return {names.instance_name().begin(), names.instance_name().end()};
}

grpc::Status
start_failure(std::initializer_list<std::pair<std::string, StartError::ErrorCode>> errors)
{
    StartError error;
    for (const auto& [name, code] : errors)
        (*error.mutable_instance_errors())[name] = code;
    return start_error_status(error);
}

class LifecycleTest : public ScriptedDaemonTest
{
protected:
    LifecycleTest()
    {
        service.on_start = FakeRpcService::recording<StartReply, StartRequest>(starts);
        service.on_stop = FakeRpcService::recording<StopReply, StopRequest>(stops);
        service.on_suspend = FakeRpcService::recording<SuspendReply, SuspendRequest>(suspends);
        service.on_restart = FakeRpcService::recording<RestartReply, RestartRequest>(restarts);
        service.on_launch = FakeRpcService::recording<LaunchReply, LaunchRequest>(launches);
    }

    std::vector<StartRequest> starts;
    std::vector<StopRequest> stops;
    std::vector<SuspendRequest> suspends;
    std::vector<RestartRequest> restarts;
    std::vector<LaunchRequest> launches;
};

TEST_F(LifecycleTest, NamesAllOrThePrimaryInstanceWithTheirProgressText)
{
    struct Case
    {
        QStringList arguments;
        std::vector<std::string> names;
        std::string shown;
    };
    for (const auto& [arguments, names, shown] :
         {Case{{}, {"primary"}, "primary"}, Case{{"a"}, {"a"}, "a"},
          Case{{"a", "b"}, {"a", "b"}, "requested instances"},
          Case{{"--all"}, {}, "all instances"}})
    {
        const auto line = arguments.join(' ').toStdString();
        starts.clear();
        stops.clear();
        suspends.clear();
        restarts.clear();
        term.output.str("");

        EXPECT_EQ(run(QStringList{"start"} + arguments), 0) << line;
        EXPECT_EQ(run(QStringList{"stop"} + arguments), 0) << line;
        EXPECT_EQ(run(QStringList{"suspend"} + arguments), 0) << line;
        EXPECT_EQ(run(QStringList{"restart"} + arguments), 0) << line;

        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(names_of(starts[0].instance_names()), names) << line;
        EXPECT_EQ(starts[0].timeout(), -1);
        EXPECT_EQ(names_of(stops.at(0).instance_names()), names) << line;
        EXPECT_EQ(names_of(suspends.at(0).instance_names()), names) << line;
        EXPECT_EQ(names_of(restarts.at(0).instance_names()), names) << line;
        EXPECT_EQ(restarts[0].timeout(), -1);
        EXPECT_EQ(out(), "Starting " + shown + "\nStopping " + shown + "\nSuspending " + shown +
                             "\nRestarting " + shown + "\n");
    }
    EXPECT_THAT(err(), IsEmpty());
}

TEST_F(LifecycleTest, NamesWithAllOrNoNameWithoutAPrimaryAreRefusedBeforeAnyCall)
{
    struct Case
    {
        QStringList arguments;
        std::string primary;
        std::string error;
    };
    for (const auto& [arguments, primary, error] :
         {Case{{"a", "--all"}, "primary", "Cannot specify name when --all option set\n"},
          Case{{"a", "b", "--all"}, "primary", "Cannot specify names when --all option set\n"},
          Case{{},
               "",
               "Name argument or --all is required\nNote: the primary instance is disabled.\n"},
          Case{{"a", "--all"}, "", "Cannot specify name when --all option set\n"}})
    {
        set_primary_name(primary);
        for (const auto* command : {"start", "stop", "suspend", "restart"})
        {
            term.error.str("");
            EXPECT_EQ(run(QStringList{command} + arguments), 1) << command;
            EXPECT_EQ(err(), error) << command << " " << arguments.join(' ').toStdString();
        }
    }
    EXPECT_THAT(starts, IsEmpty());
    EXPECT_THAT(stops, IsEmpty());
    EXPECT_THAT(suspends, IsEmpty());
    EXPECT_THAT(restarts, IsEmpty());

    // Without a primary instance, names or --all work as usual.
    set_primary_name("");
    EXPECT_EQ(run({"start", "--all"}), 0);
    EXPECT_EQ(run({"stop", "a"}), 0);
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(stops.size(), 1u);
}

TEST_F(LifecycleTest, TimeoutsMustBePositiveWholeSecondsAndRestartChecksThemFirst)
{
    for (const auto* value : {"0", "-3", "abc", "1.5", "99999999999"})
        for (const auto* command : {"start", "restart", "wait-ready"})
        {
            term.error.str("");
            EXPECT_EQ(run({command, "--timeout", value}), 1) << command << " " << value;
            EXPECT_EQ(err(), "error: --timeout value has to be a positive integer\n");
        }

    term.error.str("");
    EXPECT_EQ(run({"restart", "a", "--all", "--timeout", "0"}), 1);
    EXPECT_EQ(err(), "error: --timeout value has to be a positive integer\n");
    term.error.str("");
    EXPECT_EQ(run({"start", "a", "--all", "--timeout", "0"}), 1);
    EXPECT_EQ(err(), "Cannot specify name when --all option set\n");

    EXPECT_EQ(run({"start", "--timeout", "120"}), 0);
    EXPECT_EQ(run({"restart", "--timeout", "60"}), 0);
    EXPECT_EQ(starts.at(0).timeout(), 120);
    EXPECT_EQ(restarts.at(0).timeout(), 60);
    EXPECT_THAT(launches, IsEmpty());
}

TEST_F(LifecycleTest, StopTimesAndTheirConflicts)
{
    struct Case
    {
        QStringList arguments;
        int minutes;
        bool cancel;
        bool force;
    };
    for (const auto& [arguments, minutes, cancel, force] :
         {Case{{}, 0, false, false}, Case{{"-t", "5"}, 5, false, false},
          Case{{"--time", "+5"}, 5, false, false}, Case{{"--time", ""}, 0, false, false},
          Case{{"--time", "2147483647"}, 2147483647, false, false},
          Case{{"--cancel"}, 0, true, false}, Case{{"--force"}, 0, false, true}})
    {
        stops.clear();
        EXPECT_EQ(run(QStringList{"stop", "vm"} + arguments), 0) << err();
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0].time_minutes(), minutes) << arguments.join(' ').toStdString();
        EXPECT_EQ(stops[0].cancel_shutdown(), cancel);
        EXPECT_EQ(stops[0].force_stop(), force);
    }

    struct Bad
    {
        QStringList arguments;
        std::string error;
    };
    for (const auto& [arguments, error] :
         {Bad{{"--time", "x", "--cancel"},
              "Cannot set 'time' and 'cancel' options at the same time\n"},
          Bad{{"--force", "--cancel"},
              "Cannot set 'force' along with 'time' or 'cancel' options at the same time\n"},
          Bad{{"--force", "-t", "3"},
              "Cannot set 'force' along with 'time' or 'cancel' options at the same time\n"},
          Bad{{"-t", "++5"}, "Time must be in digit form\n"},
          Bad{{"-t", "-1"}, "Time must be in digit form\n"},
          Bad{{"-t", "5m"}, "Time must be in digit form\n"},
          // Read as 0 it would be a shutdown at once.
          Bad{{"-t", "2147483648"}, "Time must be at most 2147483647 minutes\n"},
          Bad{{"-t", "99999999999999999999"}, "Time must be at most 2147483647 minutes\n"},
          // A names problem comes first.
          Bad{{"--all", "--force", "--cancel"}, "Cannot specify name when --all option set\n"}})
    {
        stops.clear();
        term.error.str("");
        EXPECT_EQ(run(QStringList{"stop", "vm"} + arguments), 1)
            << arguments.join(' ').toStdString();
        EXPECT_EQ(err(), error);
        EXPECT_THAT(stops, IsEmpty());
    }
}

TEST_F(LifecycleTest, FailedCallsPrintOneLineAndStopSuggestsForceOnAFailedPrecondition)
{
    service.on_stop = FakeRpcService::replies<StopReply, StopRequest>(
        {"[daemon] trying\n"},
        failure(grpc::StatusCode::FAILED_PRECONDITION, "cannot stop while suspending"));
    EXPECT_EQ(run({"stop", "vm"}), 2);
    EXPECT_EQ(err(), "[daemon] trying\nstop failed: cannot stop while suspending\nUse --force to "
                     "power it off.\n");

    term.error.str("");
    service.on_stop = FakeRpcService::replies<StopReply, StopRequest>(
        {}, failure(grpc::StatusCode::NOT_FOUND, "instance \"vm\" does not exist"));
    EXPECT_EQ(run({"stop", "vm"}), 2);
    EXPECT_EQ(err(), "stop failed: instance \"vm\" does not exist\n");

    // Details the daemon attaches are not shown.
    term.error.str("");
    service.on_suspend = FakeRpcService::replies<SuspendReply, SuspendRequest>(
        {}, {grpc::StatusCode::INVALID_ARGUMENT, "bad", "hidden details"});
    service.on_restart = FakeRpcService::replies<RestartReply, RestartRequest>(
        {}, {grpc::StatusCode::ABORTED, "aborted", "hidden details"});
    EXPECT_EQ(run({"suspend", "vm"}), 2);
    EXPECT_EQ(run({"restart", "vm"}), 2);
    EXPECT_EQ(err(), "suspend failed: bad\nrestart failed: aborted\n");
    EXPECT_THAT(launches, IsEmpty());
}

TEST_F(LifecycleTest, StartExplainsEveryInstanceThatFailed)
{
    service.on_start = [this](Stream<StartReply, StartRequest>* stream)
    {
        StartRequest request;
        stream->Read(&request);
        starts.push_back(request);
        return start_failure(
            {{"gone", StartError::INSTANCE_DELETED}, {"primary", StartError::DOES_NOT_EXIST}});
    };
    EXPECT_EQ(run({"start", "gone", "primary"}), 2);
    EXPECT_EQ(err(), "start failed: instance(s) missing\nInstance 'gone' is deleted. Use 'recover' "
                     "to recover it or 'purge' to permanently delete it.\n");

    term.error.str("");
    service.on_start = FakeRpcService::replies<StartReply, StartRequest>(
        {}, start_failure({{"nosuch", StartError::DOES_NOT_EXIST}}));
    EXPECT_EQ(run({"start", "nosuch"}), 2);
    EXPECT_EQ(err(), "start failed: instance(s) missing\nInstance 'nosuch' does not exist.\n");

    term.error.str("");
    service.on_start = FakeRpcService::replies<StartReply, StartRequest>(
        {}, start_failure({{"odd", StartError::OTHER}}));
    EXPECT_EQ(run({"start", "odd"}), 2);
    EXPECT_EQ(err(),
              "start failed: instance(s) missing\nInstance 'odd' failed in an unexpected way, "
              "check logs for more information.\n");
    EXPECT_THAT(launches, IsEmpty());
}

TEST_F(LifecycleTest, AMissingPrimaryInstanceIsLaunchedOnceAndStartedAgain)
{
    service.on_start = [this](Stream<StartReply, StartRequest>* stream)
    {
        StartRequest request;
        stream->Read(&request);
        starts.push_back(request);
        if (starts.size() == 1)
            return start_failure({{"primary", StartError::DOES_NOT_EXIST}});
        return grpc::Status::OK;
    };
    LaunchReply launched;
    launched.set_vm_instance_name("primary");
    service.on_launch = FakeRpcService::recording<LaunchReply, LaunchRequest>(launches, {launched});
    set_setting("local.privileged-mounts", "false");

    EXPECT_EQ(run({"start", "--timeout", "600"}), 0) << err();
    EXPECT_EQ(starts.size(), 2u);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].instance_name(), "primary");
    EXPECT_EQ(launches[0].timeout(), 600);
    EXPECT_EQ(out(), "Starting primary\nLaunched: primary\nSkipping mount due to disabled mounts "
                     "feature\nStarting primary\n");
}

TEST_F(LifecycleTest, APrimaryInstanceStillMissingAfterItsLaunchIsReportedNotLaunchedAgain)
{
    service.on_start = [this](Stream<StartReply, StartRequest>* stream)
    {
        StartRequest request;
        stream->Read(&request);
        starts.push_back(request);
        return start_failure({{"primary", StartError::DOES_NOT_EXIST}});
    };
    LaunchReply launched;
    launched.set_vm_instance_name("primary");
    service.on_launch = FakeRpcService::recording<LaunchReply, LaunchRequest>(launches, {launched});
    set_setting("local.privileged-mounts", "false");

    EXPECT_EQ(run({"start"}), 2);
    EXPECT_EQ(starts.size(), 2u);
    EXPECT_EQ(launches.size(), 1u);
    EXPECT_EQ(err(), "start failed: instance(s) missing\nInstance 'primary' does not exist.\n");
}

TEST_F(LifecycleTest, WithoutAPrimaryInstanceNothingIsLaunched)
{
    set_primary_name("");
    service.on_start = FakeRpcService::replies<StartReply, StartRequest>({}, start_failure({}));
    EXPECT_EQ(run({"start", "--all"}), 2);
    EXPECT_EQ(err(), "start failed: instance(s) missing\n");
    EXPECT_THAT(launches, IsEmpty());
}

TEST_F(LifecycleTest, APasswordRequestIsAnsweredOnTheSameCall)
{
    std::vector<StartRequest> answers;
    service.on_start = [&](Stream<StartReply, StartRequest>* stream)
    {
        StartRequest request;
        stream->Read(&request);
        starts.push_back(request);
        StartReply ask;
        ask.set_password_requested(true);
        ask.set_log_line("[daemon] mounts need your password\n");
        for (int i = 0; i < 2; ++i)
        {
            stream->Write(ask);
            StartRequest answer;
            if (stream->Read(&answer))
                answers.push_back(answer);
        }
        StartReply progress;
        progress.set_reply_message("Waiting for vm to start");
        stream->Write(progress);
        return grpc::Status::OK;
    };

    EXPECT_EQ(run({"start", "vm"}), 0);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers)
    {
        // Nobody to ask: an empty password, and nothing else.
        EXPECT_EQ(answer.password(), "");
        EXPECT_EQ(answer.instance_names().instance_name_size(), 0);
    }
    EXPECT_EQ(out(), "Starting vm\nWaiting for vm to start\n");
    EXPECT_EQ(err(), "[daemon] mounts need your password\n[daemon] mounts need your password\n");
}

TEST_F(LifecycleTest, TheUpdateNoticeIsForAPersonAtTheTerminalOnly)
{
    StartReply reply;
    reply.mutable_update_info()->set_version("9.9");
    reply.mutable_update_info()->set_title("Kestrovia 9.9");
    reply.mutable_update_info()->set_description("Faster");
    reply.mutable_update_info()->set_url("https://kestrovia.invalid/9.9");
    service.on_start = FakeRpcService::recording<StartReply, StartRequest>(starts, {reply});

    EXPECT_EQ(run({"start", "vm"}), 0);
    EXPECT_THAT(out(), testing::Not(HasSubstr("Kestrovia 9.9")));

    term.live = true;
    EXPECT_EQ(run({"start", "vm"}), 0);
    EXPECT_THAT(out(), HasSubstr("Kestrovia 9.9\nFaster\n\nGo here for more information: "
                                 "https://kestrovia.invalid/9.9\n"));
}

TEST_F(LifecycleTest, WaitReadyTriesAgainUntilTheDaemonAnswers)
{
    // No daemon at first: the address of a server that is not serving yet.
    RpcTestServer later{RpcTestServer::Options{}};
    ASSERT_TRUE(later.address().starts_with("unix:"));
    auto later_stub = later.stub();
    auto commands_later = cmd::all_commands().make_commands(*later_stub, &term, aliases);
    std::sort(commands_later.begin(), commands_later.end(),
              [](const auto& a, const auto& b) { return a->name() < b->name(); });

    FakeRpcService daemon;
    std::vector<WaitReadyRequest> waits;
    daemon.on_wait_ready = FakeRpcService::recording<WaitReadyReply, WaitReadyRequest>(waits);
    std::thread starter{[&]
                        {
                            std::this_thread::sleep_for(std::chrono::milliseconds{1500});
                            later.serve(daemon);
                        }};

    ArgParser parser{{"kestrovia", "wait-ready", "-vv"}, commands_later, term.cout(), term.cerr()};
    ASSERT_EQ(parser.parse(), ParseCode::Ok);
    const auto started = std::chrono::steady_clock::now();
    const auto result = parser.chosenCommand()->run(&parser);
    starter.join();

    EXPECT_EQ(result, ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{1000});
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].verbosity_level(), 2);
    EXPECT_EQ(out(), "Waiting for the Kestrovia daemon to be ready\n");
    EXPECT_EQ(err(), "");
}

TEST_F(LifecycleTest, WaitReadyEndsAtTheFirstOtherAnswer)
{
    int calls = 0;
    service.on_wait_ready = [&calls](Stream<WaitReadyReply, WaitReadyRequest>*)
    {
        ++calls;
        return failure(grpc::StatusCode::NOT_FOUND, "not here");
    };
    EXPECT_EQ(run({"wait-ready", "extra", "words"}), 2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(err(), "wait-ready failed: not here\n");
}
} // namespace
