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
// runs out with time, a right guess clears the account, and one account's guesses hold back no
// other.
TEST(AuthenticationThrottle, holdsBackAGuesserEverLongerAndNobodyElse)
{
    FakeClock clock;
    auto& throttle = clock.throttle;
    const Throttle::Accounts guesser{"guesser"};
    for (int i = 1; i <= Throttle::free_failures; ++i)
    {
        const auto guess = throttle.guess(guesser);
        EXPECT_EQ(guess.wait, std::nullopt);
        EXPECT_EQ(guess.if_wrong.in_a_row, i);
        EXPECT_EQ(guess.if_wrong.hold_off, std::nullopt);
    }

    const std::optional<std::chrono::seconds> waits[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (const auto& wait : waits)
    {
        const auto heard = throttle.guess(guesser);
        EXPECT_EQ(heard.wait, std::nullopt);
        EXPECT_EQ(heard.if_wrong.hold_off, wait);
        EXPECT_EQ(throttle.guess(guesser).wait, wait);
        EXPECT_EQ(throttle.guess({"other"}).wait, std::nullopt);
        throttle.succeeded({"other"});
        clock.now += *wait - 500ms;
        EXPECT_EQ(throttle.guess(guesser).wait, 1s);
        clock.now += 500ms;
    }

    throttle.succeeded(guesser);
    EXPECT_EQ(throttle.guess(guesser).if_wrong.in_a_row, 1);
}

// A guess is heard only while none of its accounts must wait: a guesser that makes a new
// certificate for every guess is held back by the place it calls from, and the others are not.
TEST(AuthenticationThrottle, aGuessIsHeardOnlyWhileNoneOfItsAccountsWaits)
{
    FakeClock clock;
    auto& throttle = clock.throttle;
    for (int i = 0; i <= Throttle::free_failures; ++i)
        EXPECT_EQ(throttle.guess({"certificate " + std::to_string(i), "source here"}).wait,
                  std::nullopt)
            << i;
    EXPECT_EQ(throttle.guess({"certificate new", "source here"}).wait, 1s);
    EXPECT_EQ(throttle.guess({"certificate new", "source elsewhere"}).wait, std::nullopt);
}

// Guesses that were never judged (no passphrase set, a call that failed) cost nothing, nor do
// they take back the hold-off that judged ones earned.
TEST(AuthenticationThrottle, guessesNeverJudgedDoNotCount)
{
    FakeClock clock;
    auto& throttle = clock.throttle;
    const Throttle::Accounts client{"client"};
    for (int i = 0; i < 10; ++i)
    {
        ASSERT_EQ(throttle.guess(client).wait, std::nullopt) << i;
        throttle.not_judged(client);
    }
    for (int i = 0; i <= Throttle::free_failures; ++i)
        ASSERT_EQ(throttle.guess(client).wait, std::nullopt);
    // Held off now; a guess that began the hold-off and was never judged takes it back.
    throttle.not_judged(client);
    const auto heard = throttle.guess(client);
    EXPECT_EQ(heard.wait, std::nullopt);
    EXPECT_EQ(heard.if_wrong.in_a_row, Throttle::free_failures + 1);
    EXPECT_EQ(throttle.guess(client).wait, 1s);
}

// Accounts that stop guessing are forgotten, and no more than a bounded number are remembered.
TEST(AuthenticationThrottle, remembersABoundedNumberOfClients)
{
    FakeClock clock;
    auto& throttle = clock.throttle;
    for (std::size_t i = 0; i < Throttle::remembered_clients + 10; ++i)
    {
        const Throttle::Accounts name{"client" + std::to_string(i)};
        for (int n = 0; n <= Throttle::free_failures; ++n)
            throttle.guess(name);
        clock.now += 1ms;
    }
    EXPECT_EQ(throttle.guess({"client0"}).wait, std::nullopt) << "the oldest went first";
    EXPECT_NE(throttle.guess({"client" + std::to_string(Throttle::remembered_clients + 9)}).wait,
              std::nullopt);

    clock.now += 1h;
    throttle.guess({"late"});
    EXPECT_EQ(throttle.guess({"client5"}).if_wrong.in_a_row, 1) << "an old account was forgotten";
}
} // namespace
