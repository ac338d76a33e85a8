#include "daemon_event_loop.h"
#include "idle_heap_trim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace std::chrono_literals;

namespace
{
constexpr auto quiet = 40ms;

struct IdleHeapTrimTest : testing::Test
{
    std::atomic<int> releases{0};
    kv::IdleHeapTrim trim{quiet, [this] { ++releases; }};
};

TEST_F(IdleHeapTrimTest, releasesNothingWhileNoWorkWasDone)
{
    kt::spin_for(quiet * 5);
    EXPECT_EQ(releases, 0);
}

// One release per burst, however long the quiet after it lasts; the next burst brings the next.
TEST_F(IdleHeapTrimTest, releasesOnceAfterEachBurst)
{
    for (int burst = 1; burst <= 2; ++burst)
    {
        trim.note_work();
        trim.note_work();
        ASSERT_TRUE(kt::spin_until([&] { return releases == burst; }, 10s));
        kt::spin_for(quiet * 5);
        EXPECT_EQ(releases, burst);
    }
}

// Work that goes on for many quiet intervals holds the release back until it ends, whatever
// thread notes it.
TEST_F(IdleHeapTrimTest, waitsForTheLastWorkOfAnyThread)
{
    std::atomic<bool> working{true};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back(
            [&]
            {
                while (working)
                {
                    trim.note_work();
                    std::this_thread::sleep_for(1ms);
                }
            });
    // The workers' notes come far more often than the quiet interval; only a worker held off
    // the processor for a whole interval would let a release through, so none is expected.
    kt::spin_for(quiet * 10);
    working = false;
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(releases, 0);
    ASSERT_TRUE(kt::spin_until([&] { return releases == 1; }, 10s));
    kt::spin_for(quiet * 5);
    EXPECT_EQ(releases, 1);
}

long anonymous_resident_kib()
{
    std::ifstream status{"/proc/self/status"};
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("RssAnon:"))
            return std::atol(line.c_str() + 8);
    return -1;
}

// What a burst leaves: many small blocks freed below one that lives on, so that nothing lies at
// the top of the heap for the allocator to give back by itself.
TEST(ReleaseFreeHeapPages, givesBackThePagesOfFreedBlocks)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's allocator serves malloc: there is no C library heap "
                    "to trim";
#endif
    constexpr std::size_t block = 2048, blocks = 32 * 1024; // 64 MiB
    std::vector<char*> allocated;
    allocated.reserve(blocks);
    for (std::size_t i = 0; i < blocks; ++i)
    {
        auto* memory = static_cast<char*>(std::malloc(block));
        ASSERT_NE(memory, nullptr);
        std::memset(memory, static_cast<int>(i), block);
        allocated.push_back(memory);
    }
    auto* const survivor = static_cast<char*>(std::malloc(block));
    std::memset(survivor, 1, block);
    for (auto* memory : allocated)
        std::free(memory);

    const auto held = anonymous_resident_kib();
    kv::release_free_heap_pages();
    const auto after = anonymous_resident_kib();
    std::free(survivor);
    EXPECT_LT(after, held - 48 * 1024) << "held " << held << " KiB, after " << after << " KiB";
}
} // namespace
