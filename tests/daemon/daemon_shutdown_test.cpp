#include "daemon_test_fixture.h"
#include "mocks/mock_mount_handler.h"

#include <kestrovia/virtual_machine_exceptions.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
        vm->state = State::running;
        ON_CALL(*vm, ssh_exec)
            .WillByDefault(
                [this](const std::string& command, bool)
                {
                    sent.push_back(command);
                    return std::string{};
                });
        mount = std::make_shared<NiceMock<kt::MockMountHandler>>();
        daemon->mount_handlers["vm1"]["/home/orlena/data"] = mount;
        mount->start({}, 1s);
    }

    kt::MockVirtualMachine* vm;
    std::shared_ptr<NiceMock<kt::MockMountHandler>> mount;
    std::vector<std::string> sent;
};

// A delay shorter than a minute runs out at the first tick: the users are told, the mounts stop,
// the instance is asked to power down and the timer leaves the table.
TEST_F(DaemonShutdownTest, aDelayedShutdownFires)
{
    InSequence order;
    EXPECT_CALL(*mount, stop_impl(true));
    EXPECT_CALL(*vm, shutdown(Policy::Powerdown));

    EXPECT_TRUE(daemon->shutdown_vm(*vm, 50ms).ok());
    EXPECT_TRUE(daemon->delayed_shutdowns.contains("vm1"));
    EXPECT_EQ(vm->state.load(), State::delayed_shutdown);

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
    daemon->shutdown_vm(*vm, 10min);

    EXPECT_TRUE(daemon->cancel_delayed_shutdown(*vm).ok());

    EXPECT_FALSE(daemon->delayed_shutdowns.contains("vm1"));
    EXPECT_EQ(vm->state.load(), State::running);
    EXPECT_EQ(sent.back(), cancelled);
    EXPECT_TRUE(mount->is_active());
    kt::spin_for(100ms);
}

TEST_F(DaemonShutdownTest, cancellingWithoutAPendingShutdownOnlyLogs)
{
    EXPECT_TRUE(daemon->cancel_delayed_shutdown(*vm).ok());
    EXPECT_TRUE(
        log->contains(Level::debug, "daemon", "no delayed shutdown to cancel on instance \"vm1\""));
    EXPECT_THAT(sent, IsEmpty());
}

TEST_F(DaemonShutdownTest, aSecondDelayedStopReplacesTheFirst)
{
    daemon->shutdown_vm(*vm, 10min);
    daemon->shutdown_vm(*vm, 20min);

    EXPECT_THAT(sent,
                ElementsAre(HasSubstr("in 10 minutes"), cancelled, HasSubstr("in 20 minutes")));
    EXPECT_EQ(vm->state.load(), State::delayed_shutdown);
}

// At the end of the countdown the instance may refuse to go down: the refusal is logged under
// its name and never reaches the event loop, which goes on serving.
TEST_F(DaemonShutdownTest, aFailingShutdownIsLoggedAndNotThrownIntoTheEventLoop)
{
    EXPECT_CALL(*vm, shutdown(Policy::Powerdown))
        .WillOnce(Throw(kv::VMStateInvalidException{"Cannot shut down suspended instance vm1."}));

    daemon->shutdown_vm(*vm, 50ms);
    ASSERT_TRUE(kt::spin_until([&] { return !daemon->delayed_shutdowns.contains("vm1"); }));

    EXPECT_TRUE(log->contains(Level::error, "vm1", "Cannot shut down suspended instance vm1."));
    bool served = false;
    QTimer::singleShot(0, [&] { served = true; });
    EXPECT_TRUE(kt::spin_until([&] { return served; }));
}

TEST_F(DaemonShutdownTest, aRefusedImmediateShutdownReachesTheCaller)
{
    EXPECT_CALL(*vm, shutdown)
        .WillOnce(Throw(kv::VMStateInvalidException{"Cannot shut down suspended instance vm1."}));
    EXPECT_THROW(daemon->shutdown_vm(*vm, 0ms), kv::VMStateInvalidException);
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

    daemon->shutdown_vm(*vm, 0ms);

    EXPECT_TRUE(log->contains(Level::warning, "daemon", "busy"));
    EXPECT_TRUE(independent->is_active());
}
} // namespace
