#include "authentication_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace kv = kestrovia;
using Throttle = kv::daemon::AuthenticationThrottle;
using namespace std::chrono_literals;

namespace
{
// A clock that the test moves.
struct FakeClock
{
    Throttle::Clock::time_point now{};
    Throttle throttle{[this] { return now; }};
};

// The first wrong guesses are free; each further one doubles the wait, up to a minute; the wait
// runs out with time, a right guess clears the account, and one client's guesses hold back no
// other.
TEST(AuthenticationThrottle, holdsBackAGuesserEverLongerAndNobodyElse)
{
    FakeClock clock;
    auto& throttle = clock.throttle;
    for (int i = 1; i <= Throttle::free_failures; ++i)
    {
        const auto failure = throttle.failed("guesser");
        EXPECT_EQ(failure.in_a_row, i);
        EXPECT_EQ(failure.hold_off, std::nullopt);
        EXPECT_EQ(throttle.hold_off("guesser"), std::nullopt);
    }

    const std::optional<std::chrono::seconds> waits[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (const auto& wait : waits)
    {
        EXPECT_EQ(throttle.failed("guesser").hold_off, wait);
        EXPECT_EQ(throttle.hold_off("guesser"), wait);
        EXPECT_EQ(throttle.hold_off("other"), std::nullopt);
        clock.now += *wait - 500ms;
        EXPECT_EQ(throttle.hold_off("guesser"), 1s);
        clock.now += 500ms;
        EXPECT_EQ(throttle.hold_off("guesser"), std::nullopt);
    }

    throttle.succeeded("guesser");
    EXPECT_EQ(throttle.failed("guesser").in_a_row, 1);
}

// Clients that stop guessing are forgotten, and no more than a bounded number are remembered.
TEST(AuthenticationThrottle, remembersABoundedNumberOfClients)
{
    FakeClock clock;
    auto& throttle = clock.throttle;
    for (std::size_t i = 0; i < Throttle::remembered_clients + 10; ++i)
    {
        const auto name = "client" + std::to_string(i);
        for (int n = 0; n <= Throttle::free_failures; ++n)
            throttle.failed(name);
        clock.now += 1ms;
    }
    EXPECT_EQ(throttle.hold_off("client0"), std::nullopt) << "the oldest went first";
    EXPECT_NE(throttle.hold_off("client" + std::to_string(Throttle::remembered_clients + 9)),
              std::nullopt);

    clock.now += 1h;
    throttle.failed("late");
    EXPECT_EQ(throttle.failed("client5").in_a_row, 1) << "an old account was forgotten";
}
} // namespace
