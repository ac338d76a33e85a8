/*
 * Checks a one-shot timer that runs its callback on another thread and can be started, stopped,
 * paused, resumed and started again. The callbacks raise an atomic counter; tests poll it with a
 * generous limit when a firing is expected, and sleep past the duration when none is.
 */
#include <kestrovia/utils/timer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using kestrovia::utils::Timer;

namespace
{
// Waits generously: a loaded machine may run the timer late, never early.
bool fires_within(const std::atomic<int>& fired, int count, std::chrono::seconds limit = 30s)
{
    // The steady clock is unaffected by changes to the system time, which could otherwise shorten
    // or stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fired < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return fired >= count;
}

TEST(Timer, FiresOnceOnItsOwnThreadAfterItsDuration)
{
    std::atomic<int> fired{0};
    // A plain variable is enough: the callback writes it before raising the atomic counter, and
    // the test reads it after seeing the raised count.
    std::thread::id fired_on;
    const auto started = std::chrono::steady_clock::now();
    Timer timer{200ms, [&]
                {
                    fired_on = std::this_thread::get_id();
                    ++fired;
                }};
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fired, 0) << "fired before it was started";

    timer.start();
    ASSERT_TRUE(fires_within(fired, 1));
    // The clock was read before the 300ms sleep, so that sleep plus the timer's 200ms gives at
    // least 500ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_NE(fired_on, std::this_thread::get_id());
    // Longer than the duration, so a timer that repeated itself would show up as a second firing.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fired, 1);
}

TEST(Timer, StoppingOrDestroyingCancelsIt)
{
    // Declared outside the block, so a callback that ran after its timer's destruction would still
    // find a live counter.
    std::atomic<int> fired{0};
    {
        Timer timer{300ms, [&] { ++fired; }};
        timer.start();
        timer.stop();
        Timer destroyed{300ms, [&] { ++fired; }};
        destroyed.start();
    }
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(fired, 0);
}

TEST(Timer, TimeSpentPausedDoesNotCount)
{
    std::atomic<int> fired{0};
    Timer timer{300ms, [&] { ++fired; }};
    timer.start();
    timer.pause();
    // Far more than the 300ms duration, so a pause that let time run on would be noticed.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(fired, 0);

    timer.resume();
    EXPECT_TRUE(fires_within(fired, 1));
}

TEST(Timer, StartingAgainBeginsTheFullDurationAnew)
{
    std::atomic<int> fired{0};
    Timer timer{200ms, [&] { ++fired; }};
    timer.start();
    ASSERT_TRUE(fires_within(fired, 1));
    // A timer that has already fired can be used again without being rebuilt.
    timer.start();
    EXPECT_TRUE(fires_within(fired, 2));
}

TEST(Timer, TheCallbackMayStopItsOwnTimer)
{
    std::atomic<int> fired{0};
    Timer* self = nullptr;
    Timer timer{50ms, [&]
                {
                    // The callback runs on the timer's thread, so stop() must not wait for the
                    // callback to finish. If it did, the count below would not be reached and the
                    // test would time out.
                    self->stop();
                    ++fired;
                }};
    // Set before start(), so the callback cannot see the null pointer.
    self = &timer;
    timer.start();
    EXPECT_TRUE(fires_within(fired, 1));
}
} // namespace
