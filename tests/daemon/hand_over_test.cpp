#include <kestrovia/utils/hand_over.h>

#include <QThreadPool>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kv = kestrovia;
using namespace testing;

namespace
{
struct GuestUnreachable : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Plain data, no lock, no atomic: only the hand-overs order the writes before the reads, which a
// thread sanitizer build reports if the helpers do not tell it so.
TEST(HandOver, aTaskSeesWhatItsStarterWroteAndItsTakerWhatItWrote)
{
    QThreadPool own_pool;
    own_pool.setMaxThreadCount(2);
    for (auto* pool : {QThreadPool::globalInstance(), &own_pool})
        for (int round = 0; round < 20; ++round)
        {
            std::vector<int> before(64, round);
            std::vector<int> written;
            int token = 0;
            auto future = kv::hand_over::run(*pool, &token,
                                             [&before, &written]
                                             {
                                                 for (const auto value : before)
                                                     written.push_back(value + 1);
                                                 return std::string{"done"};
                                             });
            future.waitForFinished();
            kv::hand_over::acquire(&token);
            EXPECT_EQ(future.result(), "done");
            EXPECT_THAT(written, SizeIs(64));
            EXPECT_THAT(written, Each(round + 1));
        }
}

// A failure comes as it was thrown, type and text, not wrapped: the daemon's completions tell
// the client the text of the worker's own exception.
TEST(HandOver, aTaskThatFailsRaisesItsOwnException)
{
    int token = 0;
    auto failed = kv::hand_over::run(&token, []() -> int { throw GuestUnreachable{"no route"}; });
    auto failed_void = kv::hand_over::run(&token, [] { throw GuestUnreachable{"still none"}; });

    try
    {
        failed.waitForFinished();
        FAIL() << "no exception";
    }
    catch (const GuestUnreachable& e)
    {
        kv::hand_over::acquire(&token);
        EXPECT_STREQ(e.what(), "no route");
    }
    EXPECT_THROW(failed_void.waitForFinished(), GuestUnreachable);
    EXPECT_TRUE(failed.isFinished());
}

// The functor form, as a pool's task or a queued call takes it: copied into the pool's storage
// after it was made, then run, then its writes taken back under the token.
TEST(HandOver, aCarriedCallSeesItsPosterAndIsSeenByWhoeverTakesItsToken)
{
    QThreadPool pool;
    std::string posted = "a query of the guest";
    std::string answered;
    int token = 0;
    pool.start(kv::hand_over::carried(&token, [&] { answered = posted + ": answered"; }));
    pool.waitForDone();
    kv::hand_over::acquire(&token);
    EXPECT_EQ(answered, "a query of the guest: answered");

    // Without a token of the caller's: the call still sees its poster.
    std::vector<int> copies(16, 7);
    int sum = 0;
    pool.start(kv::hand_over::carried(
        [copies, &sum]
        {
            for (const auto value : copies)
                sum += value;
            kv::hand_over::release(&sum);
        }));
    pool.waitForDone();
    kv::hand_over::acquire(&sum);
    EXPECT_EQ(sum, 112);
}
} // namespace
