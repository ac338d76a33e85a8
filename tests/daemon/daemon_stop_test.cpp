// The daemon's end cannot be held up for ever by work of its own that does not end: an operation
// whose worker never returns, a task of the shared pool that never finishes. Each waits only
// until its deadline, says what it waited for, and saves nothing over the work still under way.
#include "daemon_test_fixture.h"

#include <QtConcurrent>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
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

// A running instance saves itself as its object goes and reports the states that passes through,
// some on the event loop, some from the backend's own threads, which queue. Whatever it reports,
// and however late, the record says running by the time the save returns (a restart runs the
// program again right after it), and nothing the queue still holds changes it afterwards.
using DaemonSaveTest = kt::DaemonTest;

TEST_F(DaemonSaveTest, aRunningInstanceIsRecordedRunningWhateverItsSaveReports)
{
    struct Report
    {
        State state;
        bool from_own_thread;
    };
    struct Case
    {
        std::string name;
        const char* save;
        std::vector<Report> reports;
    };
    const std::vector<Case> cases{
        {"vm1",
         "paused from a callback, then marked running on the loop",
         {{State::suspended, true}, {State::running, false}}},
        {"vm2",
         "reported from its own threads only",
         {{State::suspended, true}, {State::running, true}}},
        {"vm3", "reports nothing", {}},
    };

    std::string database;
    for (std::size_t i = 0; i < cases.size(); ++i)
        database += (database.empty() ? "{" : ", ") + fmt::format(R"("{}": )", cases[i].name) +
                    record(fmt::format("52:54:00:00:00:0{}", i + 1), 1);
    write_database(database + "}");
    start_daemon();
    kv::VMStatusMonitor* monitor = daemon.get();
    for (const auto& [name, save, reports] : cases)
    {
        auto& vm = instance(name);
        // Running, and not yet written so: the record still says stopped.
        vm.change_state(State::running);
        vm.on_destruction = [monitor, name, reports](kt::MockVirtualMachine& gone)
        {
            for (const auto& [state, from_own_thread] : reports)
            {
                gone.change_state(state);
                if (from_own_thread)
                    std::thread{[monitor, &name, state] {
                        monitor->store_instance_state(name, state);
                    }}.join();
                else
                    monitor->store_instance_state(name, state);
            }
        };
    }

    ASSERT_TRUE(daemon->shut_down());
    for (const auto& [name, save, reports] : cases)
        EXPECT_EQ(persisted(name).at("state").as_int64(), 4)
            << name << ", " << save << ": written before the save returned";
    // What the daemon's end still turns of the event loop before it runs the program again.
    kt::spin_for(200ms);
    for (const auto& [name, save, reports] : cases)
        EXPECT_EQ(persisted(name).at("state").as_int64(), 4)
            << name << ", " << save << ": undone by a report still queued";
}

// The state an instance shows at the save may be one that passes: a countdown, a guest that did
// not answer in time, a suspend cut short. The record then says what the backend finds, so that
// an instance whose guest runs is resumed by the next daemon, and one that does not run is not.
TEST_F(DaemonSaveTest, aPassingStateIsRecordedAsWhatTheBackendFinds)
{
    struct Case
    {
        std::string name;
        State shown;
        std::optional<State> found; // what the backend says when asked; nothing: not to be asked
        State recorded;
    };
    const std::vector<Case> cases{
        {"counting", State::delayed_shutdown, State::running, State::running},
        {"countdown-kept", State::delayed_shutdown, State::delayed_shutdown, State::running},
        {"unanswered", State::unknown, State::running, State::running},
        {"unanswered-gone", State::unknown, State::stopped, State::stopped},
        {"suspending", State::suspending, State::running, State::running},
        {"suspending-done", State::suspending, State::suspended, State::suspended},
        {"running", State::running, std::nullopt, State::running},
        {"stopped", State::stopped, std::nullopt, State::stopped},
        {"suspended", State::suspended, std::nullopt, State::suspended},
        {"starting", State::starting, std::nullopt, State::starting},
    };

    std::string database;
    for (std::size_t i = 0; i < cases.size(); ++i)
        database += (database.empty() ? "{" : ", ") + fmt::format(R"("{}": )", cases[i].name) +
                    record(fmt::format("52:54:00:00:00:{:02x}", i + 1), 1);
    write_database(database + "}");
    start_daemon();
    for (const auto& [name, shown, found, recorded] : cases)
    {
        auto& vm = instance(name);
        vm.change_state(shown);
        if (found)
            EXPECT_CALL(vm, current_state)
                .WillRepeatedly(
                    [&vm, state = *found]
                    {
                        vm.change_state(state);
                        return state;
                    });
        else
            EXPECT_CALL(vm, current_state).Times(0);
    }

    ASSERT_TRUE(daemon->shut_down());
    for (const auto& [name, shown, found, recorded] : cases)
        EXPECT_EQ(persisted(name).at("state").as_int64(), static_cast<int>(recorded))
            << name << ": shown " << kv::to_string(shown);
}

TEST_F(DaemonSaveTest, anInstanceThatCannotBeAskedKeepsItsStateAndTheOthersAreSaved)
{
    write_database(R"({"vm1": )" + record("52:54:00:00:00:01", 1) + R"(, "vm2": )" +
                   record("52:54:00:00:00:02", 1) + "}");
    start_daemon();
    instance("vm1").change_state(State::unknown);
    EXPECT_CALL(instance("vm1"), current_state)
        .WillRepeatedly(Throw(std::runtime_error{"the service does not answer"}));
    instance("vm2").change_state(State::running);

    ASSERT_TRUE(daemon->shut_down());
    EXPECT_EQ(persisted("vm1").at("state").as_int64(), static_cast<int>(State::unknown));
    EXPECT_EQ(persisted("vm2").at("state").as_int64(), static_cast<int>(State::running));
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
