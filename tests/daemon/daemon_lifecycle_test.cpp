#include "handler_test_fixture.h"

#include <kestrovia/rpc/error_list.h>
#include <kestrovia/rpc/status_details.h>
#include <kestrovia/ssh/instance_commands.h>
#include <kestrovia/ssh/ssh_exception.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/virtual_machine_exceptions.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using namespace std::chrono_literals;
using State = kv::VirtualMachine::State;
using Level = kv::logging::Level;
using StartCall = kt::HandlerCall<kv::StartRequest, kv::StartReply>;
using StopCall = kt::HandlerCall<kv::StopRequest, kv::StopReply>;
using SuspendCall = kt::HandlerCall<kv::SuspendRequest, kv::SuspendReply>;
using RestartCall = kt::HandlerCall<kv::RestartRequest, kv::RestartReply>;

namespace
{
template <typename Request>
void name_instances(Request& request, const std::vector<std::string>& names)
{
    for (const auto& name : names)
        request.mutable_instance_names()->add_instance_name(name);
}

struct LifecycleTest : kt::HandlerTest
{
    grpc::Status start(const std::vector<std::string>& names, StartCall& call)
    {
        name_instances(call.request, names);
        daemon->start(&call.request, &call.stream, &call.context);
        return call.status();
    }
    grpc::Status stop(const std::vector<std::string>& names,
                      const std::function<void(kv::StopRequest&)>& options = {})
    {
        StopCall call;
        name_instances(call.request, names);
        if (options)
            options(call.request);
        daemon->stop(&call.request, &call.stream, &call.context);
        return call.status();
    }
    grpc::Status restart(const std::vector<std::string>& names, RestartCall& call)
    {
        name_instances(call.request, names);
        daemon->restart(&call.request, &call.stream, &call.context);
        return call.status();
    }
};

TEST_F(LifecycleTest, startWithoutNamesStartsWhatIsNotRunningAndWaitsForIt)
{
    start_with({{"off-one", State::off}, {"up", State::running}, {"paused", State::suspended}});
    EXPECT_CALL(instance("up"), start).Times(0);
    EXPECT_CALL(instance("up"), wait_until_ssh_up).Times(0);
    EXPECT_CALL(instance("off-one"), wait_until_ssh_up(Eq(300s)));
    EXPECT_CALL(instance("paused"), wait_until_ssh_up(Eq(300s)));

    StartCall call;
    const auto status = start({}, call);

    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(instance("off-one").state(), State::running);
    EXPECT_EQ(instance("paused").state(), State::running);
    ASSERT_EQ(call.replies().size(), 1u);
    EXPECT_TRUE(call.replies()[0].has_update_info());
}

TEST_F(LifecycleTest, startNamingMissingOrDeletedInstancesStartsNothing)
{
    start_with({{"stopped", State::stopped}, {"removed", State::stopped, true}});
    EXPECT_CALL(instance("stopped"), start).Times(0);

    StartCall call;
    const auto status = start({"stopped", "ghost", "removed"}, call);

    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(status.error_message(), "instance(s) missing");
    const auto error = kv::parse_status_details<kv::StartError>(status);
    ASSERT_TRUE(error);
    EXPECT_THAT(error->instance_errors(),
                UnorderedElementsAre(Pair("ghost", kv::StartError::DOES_NOT_EXIST),
                                     Pair("removed", kv::StartError::INSTANCE_DELETED)));
    EXPECT_THAT(call.replies(), IsEmpty());

    // Many refusals: the details name the first of them, the deleted one first, and the message
    // counts the others.
    std::vector<std::string> names{"stopped"};
    for (int i = 1; i <= 30; ++i)
        names.push_back(fmt::format("ghost{}", i));
    names.push_back("removed");
    StartCall many;
    const auto bounded = start(names, many);
    EXPECT_EQ(bounded.error_message(),
              fmt::format("instance(s) missing (... and {} more)", 31 - kv::max_listed_errors));
    const auto listed = kv::parse_status_details<kv::StartError>(bounded);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->instance_errors_size(), static_cast<int>(kv::max_listed_errors));
    EXPECT_EQ(listed->instance_errors().at("removed"), kv::StartError::INSTANCE_DELETED);
    EXPECT_EQ(listed->instance_errors().at("ghost1"), kv::StartError::DOES_NOT_EXIST);
    EXPECT_EQ(listed->instance_errors().count("ghost30"), 0u);
}

// Instances that cannot start are listed line by line; the others are started all the same, and
// one whose shutdown is pending simply keeps running.
TEST_F(LifecycleTest, startListsTheInstancesItCannotStart)
{
    start_with({{"saving1", State::suspending},
                {"saving2", State::suspending},
                {"lost", State::unknown},
                {"away", State::unavailable},
                {"fine", State::stopped},
                {"leaving", State::running}});
    instance("leaving").change_state(State::running);
    ASSERT_TRUE(daemon->lifecycle_requests->shutdown_vm(instance("leaving"), 10min).ok());
    ASSERT_EQ(instance("leaving").state(), State::delayed_shutdown);
    EXPECT_CALL(instance("fine"), start);
    EXPECT_CALL(instance("leaving"), wait_until_ssh_up).Times(0);

    StartCall call;
    const auto status = start({"saving1", "saving2", "lost", "away", "fine", "leaving"}, call);

    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(),
              "The following errors occurred:\n"
              "Cannot start the instance 'saving1' while suspending.\n"
              "Cannot start the instance 'saving2' while suspending.\n"
              "Instance 'lost' is already running, but in an unknown state.\nTry to stop it "
              "first.\n"
              "Cannot start the instance 'away' while unavailable.");
    EXPECT_TRUE(log->contains(Level::warning, "daemon", "Instance 'lost' is already running"));
    EXPECT_FALSE(daemon->delayed_shutdowns.contains("leaving"));
    EXPECT_EQ(instance("leaving").state(), State::running);
}

// What an instance reports of its start (a saved state given up, say) reaches the client as a
// warning line, unless the client asked for warnings, which then come through the call's log.
TEST_F(LifecycleTest, startPassesOnWhatTheInstanceReportsOfItsStart)
{
    start_with({{"cold", State::suspended}});
    EXPECT_CALL(instance("cold"), start_and_report)
        .Times(2)
        .WillRepeatedly(
            [this](std::vector<std::string>& notices)
            {
                notices.push_back("the saved state is discarded");
                instance("cold").change_state(State::starting);
            });
    for (const int verbosity : {0, 1})
    {
        StartCall call;
        call.request.set_verbosity_level(verbosity);
        instance("cold").change_state(State::suspended);
        EXPECT_TRUE(start({"cold"}, call).ok());
        std::vector<std::string> lines;
        for (const auto& reply : call.replies())
            if (!reply.log_line().empty())
                lines.push_back(reply.log_line());
        if (verbosity == 0)
            EXPECT_THAT(lines, ElementsAre(EndsWith("[warning] [cold] the saved state is "
                                                    "discarded\n")));
        else
            EXPECT_THAT(lines, IsEmpty());
    }
}

TEST_F(LifecycleTest, startFailsFirstOnAnUnusableHypervisor)
{
    start_with({{"stopped", State::stopped}});
    ON_CALL(factory(), hypervisor_health_check)
        .WillByDefault(Throw(std::runtime_error{"the hypervisor is not there"}));
    EXPECT_CALL(instance("stopped"), start).Times(0);
    StartCall call;
    const auto status = start({"ghost"}, call);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "the hypervisor is not there");
}

TEST_F(LifecycleTest, startSaysOnceThatMountsAreDisabled)
{
    start_with({{"one", State::stopped}, {"two", State::stopped}});
    ON_CALL(*settings, get(QString{"local.privileged-mounts"})).WillByDefault(Return("false"));
    for (const auto* name : {"one", "two"})
        daemon->instance_specs[name].mounts.emplace("/home/orlena/data", kv::VMMount{});

    StartCall call;
    EXPECT_TRUE(start({}, call).ok());
    EXPECT_THAT(log->messages(Level::error),
                ElementsAre("Mounts have been disabled on this instance of Kestrovia"));
}

TEST_F(LifecycleTest, stopChoosesOneWayForAllInstances)
{
    start_with({{"a", State::running}, {"b", State::running}});
    for (const auto* name : {"a", "b"})
        instance(name).change_state(State::running);

    // Cancelling wins over forcing, and needs no pending shutdown.
    EXPECT_CALL(instance("a"), shutdown).Times(0);
    EXPECT_TRUE(stop({"a"},
                     [](auto& r)
                     {
                         r.set_cancel_shutdown(true);
                         r.set_force_stop(true);
                     })
                    .ok());

    EXPECT_TRUE(stop({"a"}, [](auto& r) { r.set_time_minutes(5); }).ok());
    EXPECT_TRUE(daemon->delayed_shutdowns.contains("a"));
    EXPECT_EQ(instance("a").state(), State::delayed_shutdown);
    Mock::VerifyAndClearExpectations(&instance("a"));

    EXPECT_CALL(instance("a"), shutdown(kv::ShutdownPolicy::Poweroff));
    EXPECT_TRUE(stop({"a"}, [](auto& r) { r.set_force_stop(true); }).ok());
    EXPECT_FALSE(daemon->delayed_shutdowns.contains("a"));

    EXPECT_CALL(instance("b"), shutdown(kv::ShutdownPolicy::Powerdown));
    EXPECT_TRUE(stop({"b"}, [](auto& r) { r.set_time_minutes(-3); }).ok());
}

TEST_F(LifecycleTest, stopEndsAtTheFirstInstanceThatRefuses)
{
    start_with({{"first", State::running}, {"second", State::running}, {"third", State::running}});
    for (const auto* name : {"first", "second", "third"})
        instance(name).change_state(State::running);
    ON_CALL(instance("second"), shutdown)
        .WillByDefault(
            Throw(kv::VMStateInvalidException{"Cannot shut down suspended instance second."}));
    EXPECT_CALL(instance("third"), shutdown).Times(0);

    const auto refused = stop({"first", "second", "third"});
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(refused.error_message(), "Cannot shut down suspended instance second.");
    EXPECT_EQ(instance("first").state(), State::stopped);

    ON_CALL(instance("first"), shutdown).WillByDefault(Throw(std::runtime_error{"it broke"}));
    instance("first").change_state(State::running);
    const auto failed = stop({"first"}, [](auto& r) { r.set_force_stop(true); });
    EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(failed.error_message(), "it broke");
}

TEST_F(LifecycleTest, namesThatAreNotOperativeAreRefusedBeforeAnythingHappens)
{
    start_with({{"up", State::running}, {"removed", State::stopped, true}});
    instance("up").change_state(State::running);
    EXPECT_CALL(instance("up"), shutdown).Times(0);
    EXPECT_CALL(instance("up"), suspend).Times(0);

    const auto stopped = stop({"up", "removed"});
    EXPECT_EQ(stopped.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(stopped.error_message(),
              "The following errors occurred:\ninstance \"removed\" is deleted");

    SuspendCall suspend;
    suspend.request.mutable_instance_names()->add_instance_name("removed");
    suspend.request.mutable_instance_names()->add_instance_name("nobody");
    daemon->suspend(&suspend.request, &suspend.stream, &suspend.context);
    EXPECT_EQ(suspend.status().error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(suspend.status().error_message(),
              "The following errors occurred:\ninstance \"removed\" is deleted\ninstance "
              "\"nobody\" does not exist");

    RestartCall restart_call;
    EXPECT_EQ(restart({"nobody"}, restart_call).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(LifecycleTest, suspendStopsTheMountsFirstAndLeavesUnavailableInstancesAlone)
{
    start_with({{"up", State::running}, {"away", State::unavailable}});
    instance("up").change_state(State::running);
    auto mount = std::make_shared<NiceMock<kt::MockMountHandler>>();
    EXPECT_CALL(*mount, start_impl);
    mount->start(static_cast<kv::ServerStream<kv::StartReply, kv::StartRequest>*>(nullptr), 1s);
    daemon->mount_handlers["up"]["/home/orlena/mock"] = mount;
    {
        InSequence order;
        EXPECT_CALL(*mount, stop_impl(true));
        EXPECT_CALL(instance("up"), suspend);
    }
    EXPECT_CALL(instance("away"), suspend).Times(0);

    SuspendCall call;
    call.request.mutable_instance_names()->add_instance_name("up");
    call.request.mutable_instance_names()->add_instance_name("away");
    daemon->suspend(&call.request, &call.stream, &call.context);
    EXPECT_TRUE(call.status().ok()) << call.status().error_message();
    EXPECT_TRUE(
        log->contains(Level::info, "away", "Ignoring suspend since instance is unavailable."));
}

// A forced stop unmounts nothing in the instance, but once it is off the servers of its mounts
// end, so that none stays for an instance that is off and its next start brings them up afresh.
// A mount that the backend keeps whatever the instance's state is left alone.
TEST_F(LifecycleTest, aForcedStopEndsTheMountsOnceTheInstanceIsOff)
{
    start_with({{"up", State::running}});
    instance("up").change_state(State::running);
    const auto active_mount = [](bool independent)
    {
        auto mount = std::make_shared<NiceMock<kt::MockMountHandler>>();
        ON_CALL(*mount, is_instance_independent).WillByDefault(Return(independent));
        EXPECT_CALL(*mount, start_impl);
        mount->start(static_cast<kv::ServerStream<kv::StartReply, kv::StartRequest>*>(nullptr), 1s);
        return mount;
    };
    const auto classic = active_mount(false);
    const auto native = active_mount(true);
    daemon->mount_handlers["up"]["/home/orlena/classic"] = classic;
    daemon->mount_handlers["up"]["/home/orlena/native"] = native;
    {
        InSequence order;
        EXPECT_CALL(instance("up"), shutdown(kv::ShutdownPolicy::Poweroff));
        EXPECT_CALL(*classic, stop_impl(true));
    }
    EXPECT_CALL(*native, stop_impl).Times(0);

    EXPECT_TRUE(stop({"up"}, [](auto& r) { r.set_force_stop(true); }).ok());
    EXPECT_FALSE(classic->is_active());
    EXPECT_TRUE(native->is_active());
    // The mounts stay recorded, for the next start.
    EXPECT_TRUE(daemon->mount_handlers["up"].contains("/home/orlena/classic"));
}

// A suspend takes the instances in the order named and ends at the first that cannot be
// suspended, with the instance's own refusal: what was suspended before it stays suspended, and
// the instances after it are left as they were.
struct SuspendOrderTest : LifecycleTest
{
    grpc::Status suspend(const std::vector<std::string>& names)
    {
        // As a backend refuses an instance without a running machine.
        ON_CALL(instance("idle"), suspend)
            .WillByDefault(
                Throw(kv::VMStateInvalidException{"Cannot suspend instance idle while stopped."}));
        instance("up").change_state(State::running);
        SuspendCall call;
        name_instances(call.request, names);
        daemon->suspend(&call.request, &call.stream, &call.context);
        return call.status();
    }
};

TEST_F(SuspendOrderTest, aRunningInstanceNamedBeforeAStoppedOneIsSuspended)
{
    start_with({{"up", State::running}, {"idle", State::stopped}});
    EXPECT_CALL(instance("up"), suspend);
    EXPECT_CALL(instance("idle"), suspend);

    const auto status = suspend({"up", "idle"});

    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "Cannot suspend instance idle while stopped.");
    EXPECT_EQ(instance("up").state(), State::suspended);
}

TEST_F(SuspendOrderTest, aRunningInstanceNamedAfterAStoppedOneIsLeftRunning)
{
    start_with({{"idle", State::stopped}, {"up", State::running}});
    EXPECT_CALL(instance("idle"), suspend);
    EXPECT_CALL(instance("up"), suspend).Times(0);

    const auto status = suspend({"idle", "up"});

    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "Cannot suspend instance idle while stopped.");
    EXPECT_EQ(instance("up").state(), State::running);
}

// A restart asks the guest to reboot and waits until it answers again; a guest that drops the
// connection while it goes down has rebooted.
TEST_F(LifecycleTest, restartRebootsTheGuestAndWaitsForIt)
{
    start_with({{"up", State::running}, {"dropping", State::running}});
    for (const auto* name : {"up", "dropping"})
        instance(name).change_state(State::running);
    EXPECT_CALL(instance("dropping"), ssh_exec).Times(AnyNumber());
    {
        InSequence order;
        EXPECT_CALL(instance("up"), ssh_exec("sudo systemctl stop ssh", false))
            .WillOnce(Throw(kv::SSHExecFailure{"ssh is not a unit", 5}));
        EXPECT_CALL(instance("up"), ssh_exec("sudo reboot", false)).WillOnce(Return(""));
        EXPECT_CALL(instance("up"), wait_until_ssh_up(Eq(20s)));
    }
    EXPECT_CALL(instance("dropping"), ssh_exec("sudo reboot", false))
        .WillOnce(Throw(kv::SSHProcessExitError{"sudo reboot", "the connection was closed"}));
    EXPECT_CALL(instance("dropping"), wait_until_ssh_up(Eq(20s)));

    RestartCall call;
    call.request.set_timeout(20);
    const auto status = restart({"up", "dropping"}, call);
    EXPECT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(call.replies().size(), 1u);
    EXPECT_TRUE(log->contains(Level::debug, "daemon", "Rebooting up"));
}

TEST_F(LifecycleTest, restartRefusals)
{
    start_with({{"down", State::stopped}, {"lost", State::unknown}, {"failing", State::running}});
    instance("failing").change_state(State::running);
    EXPECT_CALL(instance("down"), wait_until_ssh_up).Times(0);
    ON_CALL(instance("failing"), ssh_exec("sudo reboot", false))
        .WillByDefault(Throw(kv::SSHExecFailure{"reboot: not permitted", 3}));
    struct Case
    {
        std::string name;
        std::string message;
        std::string details;
    };
    for (const auto& c : std::vector<Case>{
             {"down", "Instance 'down' is not running", ""},
             {"lost",
              "Instance 'lost' is already running, but in an unknown state.\nTry to stop and "
              "start it instead.",
              ""},
             {"failing", "Reboot command exited with code 3", "reboot: not permitted"}})
    {
        RestartCall call;
        const auto status = restart({c.name}, call);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << c.name;
        EXPECT_EQ(status.error_message(), c.message);
        EXPECT_EQ(status.error_details(), c.details);
        EXPECT_THAT(call.replies(), IsEmpty());
    }
}

TEST_F(LifecycleTest, restartCancelsAPendingShutdown)
{
    start_with({{"leaving", State::running}});
    instance("leaving").change_state(State::running);
    // Set before the countdown starts: its messages reach the guest from a worker at once, and a
    // mock's expectations may not change while another thread calls it.
    EXPECT_CALL(instance("leaving"), ssh_exec).Times(AnyNumber());
    EXPECT_CALL(instance("leaving"), ssh_exec("sudo reboot", false));
    ASSERT_TRUE(daemon->lifecycle_requests->shutdown_vm(instance("leaving"), 10min).ok());
    RestartCall call;
    EXPECT_TRUE(restart({"leaving"}, call).ok());
    EXPECT_FALSE(daemon->delayed_shutdowns.contains("leaving"));
}
// A guest that goes down on "sudo reboot" and answers again only once the test lets it: while it
// is down its commands fail as on a reset connection, and the waits for its SSH wait. It answers
// at the latest when this goes, also when the test fails on the way.
struct RebootingGuest
{
    explicit RebootingGuest(kt::MockVirtualMachine& vm) : back{answered.get_future().share()}
    {
        vm.change_state(State::running);
        ON_CALL(vm, ssh_exec)
            .WillByDefault(
                [this](const std::string&, bool) -> std::string
                {
                    if (going_down)
                        throw kv::SSHException{
                            "ssh connection failed: 'Socket error: Connection reset by peer'"};
                    return "";
                });
        EXPECT_CALL(vm, ssh_exec).Times(AnyNumber());
        EXPECT_CALL(vm, ssh_exec("sudo reboot", false))
            .WillOnce(
                [this](const std::string&, bool)
                {
                    going_down = true;
                    return std::string{};
                });
        EXPECT_CALL(vm, wait_until_ssh_up)
            .WillRepeatedly(
                [this](std::chrono::milliseconds)
                {
                    ++waits;
                    back.wait();
                    going_down = false;
                });
    }
    ~RebootingGuest() { let_answer(); }

    void let_answer()
    {
        std::call_once(once, [this] { answered.set_value(); });
    }

    std::atomic<bool> going_down{false};
    std::atomic<int> waits{0};
    std::promise<void> answered;
    std::shared_future<void> back;
    std::once_flag once;
};

// Two restarts of one instance at once: the second comes while the guest goes down after the
// first's reboot, and waits with the first for the guest to answer again rather than asking a
// guest that resets every connection to reboot.
TEST_F(LifecycleTest, aRestartDuringAnotherJoinsItsReboot)
{
    start_with({{"up", State::running}});
    auto& vm = instance("up");
    RebootingGuest guest{vm};

    RestartCall first;
    RestartCall second;
    name_instances(first.request, {"up"});
    daemon->restart(&first.request, &first.stream, &first.context);
    ASSERT_TRUE(kt::spin_until([&guest] { return guest.waits > 0; }));
    name_instances(second.request, {"up"});
    daemon->restart(&second.request, &second.stream, &second.context);
    // The second takes the instance's turn and, whatever it does in it, gives it back.
    ASSERT_TRUE(kt::spin_until([this] { return daemon->instance_turns.idle(); }));
    EXPECT_FALSE(second.done()) << second.status().error_message();

    guest.let_answer();
    const auto first_status = first.status();
    const auto second_status = second.status();
    EXPECT_TRUE(first_status.ok()) << first_status.error_message();
    EXPECT_TRUE(second_status.ok()) << second_status.error_message();
    EXPECT_EQ(second.replies().size(), 1u);
    EXPECT_EQ(vm.state(), State::running);

    // Once the guest is back, a restart reboots it again.
    EXPECT_CALL(vm, ssh_exec("sudo reboot", false)).WillOnce(Return(""));
    RestartCall third;
    EXPECT_TRUE(restart({"up"}, third).ok());
}

// A start that comes while a restart's guest reboots finds it running, as its emulator does, but
// answers only once the guest does, with the restart: it neither boots the instance nor asks it
// to reboot again. Once the reboot is over, a start of the running instance waits for nothing.
TEST_F(LifecycleTest, aStartDuringARebootWaitsForTheGuestWithTheRestart)
{
    start_with({{"up", State::running}});
    auto& vm = instance("up");
    RebootingGuest guest{vm};
    EXPECT_CALL(vm, start).Times(0);

    RestartCall restarting;
    name_instances(restarting.request, {"up"});
    daemon->restart(&restarting.request, &restarting.stream, &restarting.context);
    ASSERT_TRUE(kt::spin_until([&guest] { return guest.waits > 0; }));
    StartCall starting;
    name_instances(starting.request, {"up"});
    daemon->start(&starting.request, &starting.stream, &starting.context);
    // An answer would come within a moment of the start's turn, which it does not wait past.
    ASSERT_TRUE(kt::spin_until([this] { return daemon->instance_turns.idle(); }));
    EXPECT_FALSE(kt::spin_until([&starting] { return starting.done(); }, 1s))
        << "answered while the guest reboots: " << starting.status().error_message();

    guest.let_answer();
    const auto start_status = starting.status();
    EXPECT_TRUE(start_status.ok()) << start_status.error_message();
    EXPECT_TRUE(restarting.status().ok()) << restarting.status().error_message();
    EXPECT_EQ(starting.replies().size(), 1u);

    const auto waits = guest.waits.load();
    StartCall again;
    EXPECT_TRUE(start({"up"}, again).ok());
    EXPECT_EQ(guest.waits, waits);
}

// A suspend ends a countdown to a stop: the instance resumed later runs as shown, and no stop
// asked before the suspend catches it unawares.
TEST_F(LifecycleTest, suspendCancelsAPendingShutdown)
{
    start_with({{"napping", State::running}});
    auto& vm = instance("napping");
    vm.change_state(State::running);
    EXPECT_CALL(vm, ssh_exec).Times(AnyNumber());
    ON_CALL(vm, suspend).WillByDefault([&vm] { vm.change_state(State::suspended); });
    EXPECT_CALL(vm, shutdown).Times(0);
    ASSERT_TRUE(daemon->lifecycle_requests->shutdown_vm(vm, 10min).ok());

    SuspendCall call;
    name_instances(call.request, {"napping"});
    daemon->suspend(&call.request, &call.stream, &call.context);
    EXPECT_TRUE(call.status().ok()) << call.status().error_message();
    EXPECT_FALSE(daemon->delayed_shutdowns.contains("napping"));
    EXPECT_EQ(vm.state(), State::suspended);
}
} // namespace
