#include <kestrovia/utils/thread_reaper.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace kv = kestrovia;
using namespace std::chrono_literals;

namespace
{
// A thread is joined where it is let go of, or, let go of on itself, handed to the reaper: no
// thread object is left joinable (which would end the process) and none is detached.
TEST(ThreadReaper, joinsAThreadHereAndTakesOneLetGoOfOnItself)
{
    std::thread elsewhere{[] {}};
    kv::utils::join_or_hand_over(elsewhere);
    EXPECT_FALSE(elsewhere.joinable());

    std::thread itself;
    std::promise<void> go;
    std::promise<void> let_go;
    itself = std::thread{[&itself, started = go.get_future().share(), &let_go]
                         {
                             started.wait();
                             kv::utils::join_or_hand_over(itself);
                             let_go.set_value();
                         }};
    go.set_value();
    ASSERT_EQ(let_go.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(itself.joinable());
    kv::utils::join_or_hand_over(itself);
}

// The reaper exists once a thread was handed to it; a child forked after that which exits runs
// the reaper's teardown without the reaper's thread, and must still end.
TEST(ThreadReaperDeathTest, aForkedChildThatExitsEndsWithItsCode)
{
    std::thread itself;
    std::promise<void> go;
    std::promise<void> handed;
    itself = std::thread{[&itself, started = go.get_future().share(), &handed]
                         {
                             started.wait();
                             kv::utils::join_or_hand_over(itself);
                             handed.set_value();
                         }};
    go.set_value();
    handed.get_future().wait();
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(std::exit(7), testing::ExitedWithCode(7), "");
}
} // namespace
