#include "daemon_event_loop.h"
#include "mocks/mock_virtual_machine.h"
#include "support/capturing_logger.h"

#include <kestrovia/daemon/delayed_shutdown_timer.h>
#include <kestrovia/ssh/ssh_exception.h>
#include <kestrovia/utils/shell_escape.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace std::chrono_literals;
using namespace testing;
using State = kv::VirtualMachine::State;
using Policy = kv::VirtualMachine::ShutdownPolicy;

namespace
{
// One minute of the countdown lasts this long here.
constexpr std::chrono::milliseconds minute{20};

std::string announcement(int minutes, const std::string& name = "vm1")
{
    return fmt::format("wall \"The system is going down for poweroff in {} minute{}, use "
                       "'kestrovia stop --cancel {}' to cancel the shutdown.\"",
                       minutes, minutes == 1 ? "" : "s", name);
}

const std::string now = "wall The system is going down for poweroff now";
const std::string cancelled = "wall The system shutdown has been cancelled";

struct DelayedShutdownTimerTest : Test
{
    DelayedShutdownTimerTest()
    {
        vm.change_state(State::running);
        ON_CALL(vm, ssh_exec)
            .WillByDefault(
                [this](const std::string& command, bool quiet)
                {
                    EXPECT_FALSE(quiet);
                    std::lock_guard lock{mutex};
                    commands.push_back(command);
                    if (on_command)
                        on_command();
                    return std::string{};
                });
        ON_CALL(vm, shutdown)
            .WillByDefault(
                [this](Policy policy)
                {
                    std::lock_guard lock{mutex};
                    EXPECT_EQ(policy, Policy::Powerdown);
                    commands.push_back("<shutdown>");
                });
    }

    std::unique_ptr<kv::DelayedShutdownTimer> make_timer()
    {
        auto timer = std::make_unique<kv::DelayedShutdownTimer>(
            vm,
            [this](const std::string& name)
            {
                std::lock_guard lock{mutex};
                commands.push_back("<stop mounts of " + name + ">");
            },
            minute);
        QObject::connect(timer.get(), &kv::DelayedShutdownTimer::finished, [this] { ++finished; });
        return timer;
    }

    std::vector<std::string> seen()
    {
        std::lock_guard lock{mutex};
        return commands;
    }

    NiceMock<kt::MockVirtualMachine> vm{"vm1"};
    std::mutex mutex;
    std::vector<std::string> commands;
    std::function<void()> on_command;
    int finished{0};
    kt::ScopedCapturingLogger logger;
};

TEST_F(DelayedShutdownTimerTest, aCountdownAnnouncesAtTheStartEveryFiveMinutesAndEachOfTheLastFive)
{
    struct Case
    {
        int minutes;
        std::vector<std::string> announced;
    };
    const std::vector<Case> cases{
        {1, {announcement(1), now}},
        {10,
         {announcement(10), announcement(5), announcement(4), announcement(3), announcement(2),
          announcement(1), now}},
        {20,
         {announcement(20), announcement(15), announcement(10), announcement(5), announcement(4),
          announcement(3), announcement(2), announcement(1), now}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.minutes);
        commands.clear();
        finished = 0;
        vm.change_state(State::running);
        auto timer = make_timer();

        timer->start(c.minutes * minute);
        EXPECT_EQ(vm.state(), State::delayed_shutdown);
        ASSERT_TRUE(kt::spin_until([this] { return finished > 0; }));

        auto expected = c.announced;
        expected.push_back("<stop mounts of vm1>");
        expected.push_back("<shutdown>");
        EXPECT_EQ(seen(), expected);
        EXPECT_EQ(finished, 1);
        EXPECT_TRUE(logger->contains(kv::logging::Level::info, "vm1",
                                     fmt::format("Shutdown request delayed for {} minute{}",
                                                 c.minutes, c.minutes == 1 ? "" : "s")));
    }
}

TEST_F(DelayedShutdownTimerTest, noDelayShutsDownAtOnceWithoutCountingDown)
{
    auto timer = make_timer();
    timer->start(0ms);

    EXPECT_EQ(seen(), (std::vector<std::string>{now, "<stop mounts of vm1>", "<shutdown>"}));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(vm.state(), State::running);
    EXPECT_FALSE(logger->contains("Shutdown request delayed"));
}

TEST_F(DelayedShutdownTimerTest, anInstanceThatIsOffOrStoppedIsLeftAlone)
{
    for (const auto state : {State::off, State::stopped})
    {
        vm.change_state(state);
        auto timer = make_timer();
        timer->start(2 * minute);
        timer->start(0ms);
        timer.reset();
    }
    EXPECT_THAT(seen(), IsEmpty());
    EXPECT_EQ(finished, 0);
}

TEST_F(DelayedShutdownTimerTest, destroyingACountingTimerCancelsTheShutdown)
{
    auto timer = make_timer();
    timer->start(10 * minute);
    timer.reset();

    EXPECT_EQ(seen(), (std::vector<std::string>{announcement(10), cancelled}));
    EXPECT_EQ(vm.state(), State::running);
    EXPECT_TRUE(logger->contains(kv::logging::Level::info, "vm1", "Cancelling delayed shutdown"));
    kt::spin_for(3 * minute);
    EXPECT_EQ(finished, 0);
}

TEST_F(DelayedShutdownTimerTest, aTimerThatFinishedBroadcastsNothingWhenDestroyed)
{
    auto timer = make_timer();
    timer->start(minute);
    ASSERT_TRUE(kt::spin_until([this] { return finished > 0; }));
    const auto before = seen();
    timer.reset();
    EXPECT_EQ(seen(), before);
}

TEST_F(DelayedShutdownTimerTest, aGuestThatRefusesSshStillShutsDown)
{
    ON_CALL(vm, ssh_exec).WillByDefault(Throw(kv::SSHException{"connection refused"}));
    EXPECT_CALL(vm, shutdown(Policy::Powerdown));
    auto timer = make_timer();

    timer->start(2 * minute);
    ASSERT_TRUE(kt::spin_until([this] { return finished > 0; }));
    EXPECT_TRUE(logger->contains(kv::logging::Level::info, "vm1",
                                 "Could not broadcast shutdown message in VM: connection refused"));
}

TEST_F(DelayedShutdownTimerTest, theTimeRemainingChangesOnlyAtTheTicks)
{
    std::vector<std::chrono::seconds> at_announcements;
    auto timer = make_timer();
    on_command = [&] { at_announcements.push_back(timer->get_time_remaining()); };

    timer->start(3 * minute);
    EXPECT_EQ(timer->get_time_remaining(), 180s);
    ASSERT_TRUE(kt::spin_until([this] { return finished > 0; }));

    // The first announcement comes before the countdown starts; then 2 and 1 minutes, and now.
    EXPECT_THAT(at_announcements, ElementsAre(0s, 120s, 60s, 0s));
}

// At the end of a countdown the instance may refuse (it was suspended meanwhile): that is logged
// under its name and never reaches the event loop; the countdown is over all the same.
TEST_F(DelayedShutdownTimerTest, aRefusedShutdownAtTheEndOfTheCountdownIsLogged)
{
    EXPECT_CALL(vm, shutdown)
        .WillOnce(Throw(std::runtime_error{"Cannot shut down suspended instance vm1."}));
    auto timer = make_timer();

    timer->start(minute);
    ASSERT_TRUE(kt::spin_until([this] { return finished > 0; }));
    EXPECT_TRUE(logger->contains(kv::logging::Level::error, "vm1",
                                 "Cannot shut down suspended instance vm1."));
    timer.reset();
    EXPECT_THAT(seen(), Not(Contains(cancelled)));
}

TEST_F(DelayedShutdownTimerTest, aRefusedImmediateShutdownReachesTheCaller)
{
    EXPECT_CALL(vm, shutdown).WillOnce(Throw(std::runtime_error{"refused"}));
    auto timer = make_timer();
    EXPECT_THROW(timer->start(0ms), std::runtime_error);
    EXPECT_EQ(finished, 0);
}

TEST_F(DelayedShutdownTimerTest, aNameThatFailsTheHostNameCheckReachesTheGuestAsOneWord)
{
    NiceMock<kt::MockVirtualMachine> odd{"x\";reboot;\""};
    odd.change_state(State::running);
    std::vector<std::string> sent;
    ON_CALL(odd, ssh_exec)
        .WillByDefault(
            [&sent](const std::string& command, bool)
            {
                sent.push_back(command);
                return std::string{};
            });
    kv::DelayedShutdownTimer timer{odd, [](const std::string&) {}, minute};

    timer.start(2 * minute);

    ASSERT_THAT(sent, SizeIs(1));
    EXPECT_EQ(sent[0], "wall " + kv::utils::shell_escape(
                                     "The system is going down for poweroff in 2 minutes, use "
                                     "'kestrovia stop --cancel x\";reboot;\"' to cancel the "
                                     "shutdown."));
}
} // namespace
