#include "support/process_watch.h"

#include <kestrovia/process/process_factory.h>

#include <QThreadPool>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using kestrovia::ProcessFactory;
using kestrovia::test::gone_within;
using kestrovia::test::process_gone;
using namespace std::chrono_literals;

extern char** environ;

namespace
{
constexpr int generous = 30000;

volatile std::sig_atomic_t terms_received = 0;

// Counts SIGTERMs reaching this test process for the lifetime of the guard.
class SigtermCounter
{
public:
    SigtermCounter()
    {
        terms_received = 0;
        struct sigaction action
        {
        };
        action.sa_handler = [](int) { terms_received = terms_received + 1; };
        sigaction(SIGTERM, &action, &previous);
    }
    ~SigtermCounter() { sigaction(SIGTERM, &previous, nullptr); }

private:
    struct sigaction previous
    {
    };
};
} // namespace

// Where the helper starts its child: on its main thread, or on a thread that ended at once.
class ChildOfAKilledParent : public ::testing::TestWithParam<const char*>
{
};

INSTANTIATE_TEST_SUITE_P(ProcessFactoryTest, ChildOfAKilledParent,
                         ::testing::Values("main", "thread"));

TEST_P(ChildOfAKilledParent, diesWithItsParent)
{
    // Orphans come to this test process, so it can see how the child ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(KESTROVIA_SPAWN_HELPER), const_cast<char*>(GetParam()),
                    nullptr};
    pid_t helper = 0;
    ASSERT_EQ(posix_spawn(&helper, KESTROVIA_SPAWN_HELPER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    FILE* from_helper = fdopen(out[0], "r");
    long long child = 0;
    ASSERT_EQ(std::fscanf(from_helper, "%lld", &child), 1);
    std::fclose(from_helper);
    ASSERT_GT(child, 0);
    // A child tied to the helper's ended thread would be dying by now.
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(process_gone(static_cast<pid_t>(child)));

    ASSERT_EQ(kill(helper, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);

    const auto end = std::chrono::steady_clock::now() + 30s;
    pid_t reaped = 0;
    while ((reaped = waitpid(static_cast<pid_t>(child), &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    if (reaped != child)
    {
        kill(static_cast<pid_t>(child), SIGKILL);
        waitpid(static_cast<pid_t>(child), nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);

    ASSERT_EQ(reaped, child) << "the child outlived its parent";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The kernel sends a child's death signal when the thread that forked it ends: a child started
// from a worker that the pool retires must live on all the same, until its owner ends it.
TEST(ProcessFactoryTest, childOutlivesTheThreadThatStartedIt)
{
    std::unique_ptr<kestrovia::Process> from_thread;
    std::thread{[&]
                {
                    from_thread = ProcessFactory::instance().create_process("sleep", {"1000"});
                    from_thread->start();
                    from_thread->wait_for_started(generous);
                }}
        .join();

    std::unique_ptr<kestrovia::Process> from_pool;
    // Held by the worker while it makes the process, and taken here after the pool's wait: the
    // order that the wait keeps, in a form the thread sanitizer sees.
    std::mutex made;
    {
        QThreadPool pool;
        pool.setExpiryTimeout(50);
        pool.start(
            [&]
            {
                const std::lock_guard lock{made};
                from_pool =
                    ProcessFactory::instance().create_process("sh", {"-c", "echo up; sleep 1000"});
                from_pool->start();
                from_pool->wait_for_ready_read(generous);
            });
        pool.waitForDone();
        const std::lock_guard lock{made};
        // Long past the expiry: the pool's thread has ended.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(pool.activeThreadCount(), 0);
    }

    ASSERT_TRUE(from_thread->running());
    ASSERT_TRUE(from_pool->running());
    const auto first = static_cast<pid_t>(from_thread->process_id());
    const auto second = static_cast<pid_t>(from_pool->process_id());
    EXPECT_FALSE(process_gone(first));
    EXPECT_FALSE(process_gone(second));
    // Still driven from here, by the thread that owns the object now.
    EXPECT_EQ(from_pool->read_all_standard_output(), "up\n");

    from_thread.reset();
    from_pool->kill();
    EXPECT_TRUE(from_pool->wait_for_finished(generous));
    EXPECT_TRUE(gone_within(first, 30s));
    EXPECT_TRUE(gone_within(second, 30s));
}

TEST(ProcessFactoryTest, terminateWithoutARunningChildSignalsNothing)
{
    SigtermCounter counter;

    auto never_started = ProcessFactory::instance().create_process("sleep", {"1000"});
    never_started->terminate();
    never_started->kill();
    EXPECT_FALSE(never_started->running());

    auto finished = ProcessFactory::instance().create_process("true");
    ASSERT_TRUE(finished->execute(generous).completed_successfully());
    finished->terminate();

    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(terms_received, 0);
}

TEST(ProcessFactoryTest, terminateAsksTheWholeGroupToEnd)
{
    // A shell that keeps a grandchild: SIGTERM must reach both.
    auto process =
        ProcessFactory::instance().create_process("sh", {"-c", "sleep 1000 & echo $!; wait"});
    process->start();
    ASSERT_TRUE(process->wait_for_started(generous));
    ASSERT_TRUE(process->wait_for_ready_read(generous));
    const auto grandchild = process->read_all_standard_output().trimmed().toInt();
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(getpgid(grandchild), process->process_id());

    process->terminate();

    ASSERT_TRUE(process->wait_for_finished(generous));
    EXPECT_TRUE(gone_within(grandchild, 30s));
}

TEST(ProcessFactoryTest, destroyingARunningProcessEndsItsGroup)
{
    pid_t grandchild = 0;
    {
        auto process = ProcessFactory::instance().create_process(
            "sh", {"-c", "trap '' TERM; sleep 1000 & echo $!; wait"});
        process->start();
        ASSERT_TRUE(process->wait_for_ready_read(generous));
        grandchild = process->read_all_standard_output().trimmed().toInt();
        ASSERT_GT(grandchild, 0);
    }
    EXPECT_TRUE(gone_within(grandchild, 30s));
}

TEST(ProcessFactoryTest, childLeadsItsOwnProcessGroup)
{
    auto process = ProcessFactory::instance().create_process("sh", {"-c", "ps -o pgid= -p $$"});
    ASSERT_TRUE(process->execute(generous).completed_successfully());
    EXPECT_EQ(process->read_all_standard_output().trimmed().toLongLong(), process->process_id());
    EXPECT_NE(process->process_id(), getpgrp());
}
