#include "support/capturing_logger.h"

#include <kestrovia/daemon/async_periodic_task.h>
#include <kestrovia/network/download_exception.h>

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace std::chrono_literals;

namespace
{
// Runs the event loop until the condition holds, or fails after a generous deadline.
void run_until(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!condition())
    {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(1ms);
    }
}
} // namespace

TEST(AsyncPeriodicTask, runsAgainAfterItsActionThrew)
{
    kt::ScopedCapturingLogger logger;
    std::atomic_int runs{0};
    kv::AsyncPeriodicTask task{"fetch manifest periodically", 50ms, 10ms,
                               [&runs]
                               {
                                   const auto run = ++runs;
                                   if (run == 1)
                                       throw std::runtime_error{"index unreadable"};
                                   if (run == 2)
                                       throw 42; // not even a standard exception
                               }};
    run_until([&runs] { return runs >= 4; });
    EXPECT_TRUE(logger->contains(kv::logging::Level::error, "async task",
                                 "Caught an unhandled exception: index unreadable"));
    EXPECT_TRUE(
        logger->contains(kv::logging::Level::error, "async task", "Caught an unknown exception"));
    EXPECT_TRUE(
        logger->contains(kv::logging::Level::debug, "async task", "fetch manifest periodically"));
}

TEST(AsyncPeriodicTask, downloadFailuresRetrySoonerThenTheDefaultPeriodReturns)
{
    kt::ScopedCapturingLogger logger;
    const auto default_interval = 60000ms;
    std::atomic_int runs{0};
    std::mutex mutex;
    std::vector<int> intervals_seen; // the timer's interval when each run after the first began
    kv::AsyncPeriodicTask* task_pointer = nullptr;
    std::atomic_bool started{false};

    kv::AsyncPeriodicTask task{"fetch", default_interval, 10ms,
                               [&]
                               {
                                   while (!started)
                                       std::this_thread::sleep_for(1ms);
                                   const auto run = ++runs;
                                   if (run > 1)
                                   {
                                       std::lock_guard lock{mutex};
                                       intervals_seen.push_back(task_pointer->interval());
                                   }
                                   if (run <= 3)
                                       throw kv::DownloadException{"https://x.invalid/", "refused"};
                               }};
    task_pointer = &task;
    started = true;

    run_until([&] { return runs >= 4 && task.interval() == default_interval.count(); });
    {
        std::lock_guard lock{mutex};
        EXPECT_EQ(intervals_seen, (std::vector<int>{10, 20, 40}));
    }
    EXPECT_EQ(task.interval(), default_interval.count());
    EXPECT_TRUE(logger->contains(kv::logging::Level::debug, "async task",
                                 "QFutureWatcher caught DownloadException"));
}

TEST(AsyncPeriodicTask, theRetryIntervalNeverExceedsTheDefault)
{
    std::atomic_int runs{0};
    kv::AsyncPeriodicTask task{"fetch", 25ms, 10ms,
                               [&runs]
                               {
                                   ++runs;
                                   throw kv::DownloadException{"https://x.invalid/", "refused"};
                               }};
    run_until([&runs] { return runs >= 4; });
    EXPECT_LE(task.interval(), 25);
}

TEST(AsyncPeriodicTask, runsNeverOverlap)
{
    std::atomic_int running{0}, most{0}, runs{0};
    kv::AsyncPeriodicTask task{"slow", 5ms, 5ms,
                               [&]
                               {
                                   const auto now = ++running;
                                   most = std::max(most.load(), now);
                                   std::this_thread::sleep_for(50ms);
                                   --running;
                                   ++runs;
                               }};
    run_until([&runs] { return runs >= 3; });
    EXPECT_EQ(most, 1);
}

TEST(AsyncPeriodicTask, destructionWaitsForTheRunInProgress)
{
    std::atomic_bool started{false}, finished{false};
    {
        kv::AsyncPeriodicTask task{"slow", 60000ms, 5000ms,
                                   [&]
                                   {
                                       started = true;
                                       std::this_thread::sleep_for(200ms);
                                       finished = true;
                                   }};
        run_until([&started] { return started.load(); });
    }
    EXPECT_TRUE(finished);
}
