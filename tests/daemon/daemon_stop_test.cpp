// The daemon's end cannot be held up for ever by work of its own that does not end: an operation
// whose worker never returns, a task of the shared pool that never finishes. Each waits only
// until its deadline, says what it waited for, and saves nothing over the work still under way.
#include "daemon_test_fixture.h"

#include <QtConcurrent>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using namespace std::chrono_literals;
using Level = kv::logging::Level;

namespace
{
struct DaemonStopTest : kt::DaemonTest
{
    DaemonStopTest()
    {
        write_database(R"({"vm1": )" + record("52:54:00:00:00:01", 1) + "}");
        start_daemon();
    }

    ~DaemonStopTest() override
    {
        // Whatever a test held goes on, so that the fixture's own end finds nothing under way.
        release_held();
    }

    void release_held()
    {
        if (!released)
            release.set_value();
        released = true;
    }

    static kv::Daemon::Deadline in(std::chrono::milliseconds time)
    {
        return std::chrono::steady_clock::now() + time;
    }

    std::promise<void> release;
    std::shared_future<void> released_future{release.get_future().share()};
    bool released{false};
};

TEST_F(DaemonStopTest, anOperationThatDoesNotEndHoldsTheStopOnlyUntilItsDeadline)
{
    bool completed = false;
    auto* watcher = daemon->watch_async_operation([&completed](const auto&) { completed = true; });
    watcher->setFuture(QtConcurrent::run(
        [held = released_future]
        {
            held.wait();
            return kv::Daemon::AsyncOperationStatus{};
        }));

    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(daemon->shut_down(in(300ms)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(log->contains(Level::error, "daemon", "cannot wait any longer for 1 operation"))
        << "what it waited for is said";
    // Nothing was released under the operation still running: its instance is neither saved
    // nor gone, and the daemon's orderly end can still come.
    EXPECT_TRUE(daemon->operative_instances.contains("vm1"));
    EXPECT_FALSE(completed);

    release_held();
    EXPECT_TRUE(daemon->shut_down());
    EXPECT_TRUE(completed);
    EXPECT_TRUE(daemon->operative_instances.empty());
    EXPECT_TRUE(daemon->shut_down()) << "a second call does nothing more";
}

// After the instances are saved only workers are left; those still busy at the deadline are named
// by kind, and none is waited for past it.
TEST_F(DaemonStopTest, workersStillBusyAfterTheSaveAreNamedAndNotWaitedForPastTheDeadline)
{
    ASSERT_TRUE(daemon->shut_down());
    EXPECT_THAT(daemon->busy_workers(in(1s)), IsEmpty());

    QThreadPool::globalInstance()->start([held = released_future] { held.wait(); });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THAT(daemon->busy_workers(in(300ms)), ElementsAre("1 task of the shared pool"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);

    release_held();
    EXPECT_THAT(daemon->busy_workers(in(30s)), IsEmpty());
}
} // namespace
