#include "handler_test_fixture.h"

#include <kestrovia/virtual_machine_exceptions.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using namespace std::chrono_literals;
using State = kv::VirtualMachine::State;
using Policy = kv::ShutdownPolicy;
using Level = kv::logging::Level;

namespace
{
const std::string cancelled = "wall The system shutdown has been cancelled";

struct DaemonShutdownTest : kt::DaemonTest
{
    DaemonShutdownTest()
    {
        write_database(R"({"vm1": )" + record("52:54:00:00:00:01", 1) + "}");
        start_daemon();
        vm = &instance("vm1");
        vm->change_state(State::running);
        // The messages go from the pool.
        ON_CALL(*vm, ssh_exec)
            .WillByDefault(
                [this](const std::string& command, bool)
                {
                    if (hold_first)
                    {
                        hold_first = false;
                        held.set_value();
                        release.get_future().wait();
                    }
                    std::lock_guard lock{mutex};
                    sent.push_back(command);
                    return std::string{};
                });
        mount = std::make_shared<NiceMock<kt::MockMountHandler>>();
        daemon->mount_handlers["vm1"]["/home/orlena/data"] = mount;
        mount->start({}, 1s);
    }

    std::vector<std::string> sent_so_far()
    {
        std::lock_guard lock{mutex};
        return sent;
    }
    // Turns the event loop until the guest was told this many messages.
    std::vector<std::string> sent_when(std::size_t count)
    {
        EXPECT_TRUE(kt::spin_until([&] { return sent_so_far().size() >= count; }))
            << "the guest was told " << sent_so_far().size() << " messages";
        return sent_so_far();
    }

    kt::MockVirtualMachine* vm;
    std::shared_ptr<NiceMock<kt::MockMountHandler>> mount;
    std::mutex mutex;
    std::vector<std::string> sent;
    // The first message waits in the guest's SSH until `release`.
    std::atomic_bool hold_first{false};
    std::promise<void> held;
    std::promise<void> release;
};

// A delay shorter than a minute runs out at the first tick: the users are told, the mounts stop,
// the instance is asked to power down and the timer leaves the table.
TEST_F(DaemonShutdownTest, aDelayedShutdownFires)
{
    InSequence order;
    EXPECT_CALL(*mount, stop_impl(true));
    EXPECT_CALL(*vm, shutdown(Policy::Powerdown));

    EXPECT_TRUE(daemon->lifecycle_requests->shutdown_vm(*vm, 50ms).ok());
    EXPECT_TRUE(daemon->delayed_shutdowns.contains("vm1"));
    EXPECT_EQ(vm->state(), State::delayed_shutdown);

    // The shutdown itself waits for the guest on a worker, in the instance's turn.
    ASSERT_TRUE(kt::spin_until(
        [&]
        { return !daemon->delayed_shutdowns.contains("vm1") && daemon->instance_turns.idle(); }));
    EXPECT_THAT(sent, Contains("wall The system is going down for poweroff now"));
    EXPECT_FALSE(mount->is_active());
}

TEST_F(DaemonShutdownTest, aDelayedShutdownCanBeCancelled)
{
    EXPECT_CALL(*vm, shutdown).Times(0);
    daemon->lifecycle_requests->shutdown_vm(*vm, 10min);

    EXPECT_TRUE(daemon->lifecycle_requests->cancel_delayed_shutdown(*vm).ok());

    EXPECT_FALSE(daemon->delayed_shutdowns.contains("vm1"));
    EXPECT_EQ(vm->state(), State::running);
    EXPECT_EQ(sent_when(2).back(), cancelled);
    EXPECT_TRUE(mount->is_active());
    kt::spin_for(100ms);
}

TEST_F(DaemonShutdownTest, cancellingWithoutAPendingShutdownOnlyLogs)
{
    EXPECT_TRUE(daemon->lifecycle_requests->cancel_delayed_shutdown(*vm).ok());
    EXPECT_TRUE(
        log->contains(Level::debug, "daemon", "no delayed shutdown to cancel on instance \"vm1\""));
    EXPECT_THAT(sent_so_far(), IsEmpty());
}

// A guest slow to take a message holds up the messages after it, in their order, and nothing
// else: the event loop goes on while the first one hangs.
TEST_F(DaemonShutdownTest, messagesToASlowGuestKeepTheirOrderAndHoldNothingUp)
{
    hold_first = true;
    daemon->lifecycle_requests->shutdown_vm(*vm, 10min);
    held.get_future().wait();
    EXPECT_TRUE(daemon->lifecycle_requests->cancel_delayed_shutdown(*vm).ok());
    daemon->lifecycle_requests->shutdown_vm(*vm, 20min);
    EXPECT_EQ(vm->state(), State::delayed_shutdown);
    kt::spin_for(50ms);
    EXPECT_THAT(sent_so_far(), IsEmpty());

    release.set_value();
    EXPECT_THAT(sent_when(3),
                ElementsAre(HasSubstr("in 10 minutes"), cancelled, HasSubstr("in 20 minutes")));
}

// Once the daemon goes down, what waits for the guest is dropped; the message in flight ends
// before the daemon does, and the guest, which keeps running, learns that its countdown is off.
TEST_F(DaemonShutdownTest, theDaemonGoingDownDropsWhatWaitsAndCancelsTheCountdown)
{
    hold_first = true;
    daemon->lifecycle_requests->shutdown_vm(*vm, 10min);
    held.get_future().wait();
    daemon->lifecycle_requests->shutdown_vm(*vm, 20min);
    const auto messages = daemon->shutdown_messages.at("vm1");
    std::thread releaser{[&]
                         {
                             while (!messages->is_closed())
                                 std::this_thread::sleep_for(1ms);
                             release.set_value();
                         }};
    daemon.reset();
    releaser.join();
    EXPECT_TRUE(messages->idle());
    EXPECT_THAT(sent_so_far(), ElementsAre(HasSubstr("in 10 minutes"), cancelled));
}

// A deleted instance is told nothing after its deletion: its countdown's cancellation reaches it
// before it goes down, a later message never.
TEST_F(DaemonShutdownTest, aDeletedInstanceIsToldNothingAfterItsDeletion)
{
    daemon->lifecycle_requests->shutdown_vm(*vm, 10min);
    const auto messages = daemon->shutdown_messages.at("vm1");
    kt::HandlerCall<kv::DeleteRequest, kv::DeleteReply> call;
    call.request.add_instance_snapshot_pairs()->set_instance_name("vm1");
    daemon->delet(&call.request, &call.stream, &call.context);
    EXPECT_TRUE(call.status().ok()) << call.status().error_message();
    EXPECT_TRUE(daemon->deleted_instances.contains("vm1"));
    EXPECT_THAT(sent_so_far(), ElementsAre(HasSubstr("in 10 minutes"), cancelled));
    // Closed, and gone from the table with the hold they had on the instance object.
    EXPECT_TRUE(messages->is_closed());
    EXPECT_FALSE(daemon->shutdown_messages.contains("vm1"));
    messages->post("wall too late");
    messages->flush();
    kt::spin_for(20ms);
    EXPECT_THAT(sent_so_far(), SizeIs(2));
}

TEST_F(DaemonShutdownTest, aSecondDelayedStopReplacesTheFirst)
{
    daemon->lifecycle_requests->shutdown_vm(*vm, 10min);
    daemon->lifecycle_requests->shutdown_vm(*vm, 20min);

    EXPECT_THAT(sent_when(3),
                ElementsAre(HasSubstr("in 10 minutes"), cancelled, HasSubstr("in 20 minutes")));
    EXPECT_EQ(vm->state(), State::delayed_shutdown);
}

// At the end of the countdown the instance may refuse to go down: the refusal is logged under
// its name and never reaches the event loop, which goes on serving.
TEST_F(DaemonShutdownTest, aFailingShutdownIsLoggedAndNotThrownIntoTheEventLoop)
{
    EXPECT_CALL(*vm, shutdown(Policy::Powerdown))
        .WillOnce(Throw(kv::VMStateInvalidException{"Cannot shut down suspended instance vm1."}));

    daemon->lifecycle_requests->shutdown_vm(*vm, 50ms);
    // The shutdown comes on a worker, after the guest was told.
    ASSERT_TRUE(kt::spin_until(
        [&]
        { return !daemon->delayed_shutdowns.contains("vm1") && daemon->instance_turns.idle(); }));

    EXPECT_TRUE(log->contains(Level::error, "vm1", "Cannot shut down suspended instance vm1."));
    bool served = false;
    QTimer::singleShot(0, [&] { served = true; });
    EXPECT_TRUE(kt::spin_until([&] { return served; }));
}

TEST_F(DaemonShutdownTest, aRefusedImmediateShutdownReachesTheCaller)
{
    EXPECT_CALL(*vm, shutdown)
        .WillOnce(Throw(kv::VMStateInvalidException{"Cannot shut down suspended instance vm1."}));
    EXPECT_THROW(daemon->lifecycle_requests->shutdown_vm(*vm, 0ms), kv::VMStateInvalidException);
}

// Mounts that the backend keeps alive itself are left alone when the instance goes down.
TEST_F(DaemonShutdownTest, onlyMountsThatFollowTheInstanceAreStopped)
{
    auto independent = std::make_shared<NiceMock<kt::MockMountHandler>>();
    ON_CALL(*independent, is_instance_independent).WillByDefault(Return(true));
    independent->start({}, 1s);
    daemon->mount_handlers["vm1"]["/mnt/native"] = independent;
    EXPECT_CALL(*independent, stop_impl).Times(0);
    EXPECT_CALL(*mount, stop_impl(true)).WillOnce(Throw(std::runtime_error{"busy"}));

    daemon->lifecycle_requests->shutdown_vm(*vm, 0ms);

    EXPECT_TRUE(log->contains(Level::warning, "daemon", "busy"));
    EXPECT_TRUE(independent->is_active());
}
} // namespace
