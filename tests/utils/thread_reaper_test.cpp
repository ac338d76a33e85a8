#include <kestrovia/utils/thread_reaper.h>

#include <gtest/gtest.h>

#include <chrono>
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
} // namespace
