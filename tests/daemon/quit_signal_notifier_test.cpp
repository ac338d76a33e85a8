/*
 * Raises real signals in the test process and checks that QuitSignalNotifier hands them to its
 * callback by way of the event loop, and that destroying it restores the earlier handlers. SIGUSR1
 * starts with a handler of the test's own and SIGUSR2 with the default action, so both kinds of
 * restoring are covered.
 */
#include "daemon/daemon_event_loop.h"
#include "quit_signal_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

namespace kestrovia
{
namespace
{
extern "C" void ignore_signal(int) {}

TEST(QuitSignalNotifier, signalsReachTheEventLoopAndThePreviousHandlersComeBack)
{
    struct sigaction before
    {
    };
    before.sa_handler = ignore_signal;
    sigemptyset(&before.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &before, nullptr), 0);

    std::vector<int> received;
    {
        daemon::QuitSignalNotifier notifier{{SIGUSR1, SIGUSR2},
                                            [&](int number) { received.push_back(number); }};
        // From another thread, as a signal may arrive on any of the daemon's threads.
        std::thread{[]
                    {
                        ::raise(SIGUSR2);
                        ::raise(SIGUSR1);
                    }}
            .join();
        ASSERT_TRUE(test::spin_until([&] { return received.size() == 2; }));
        EXPECT_THAT(received, testing::UnorderedElementsAre(SIGUSR1, SIGUSR2));

        // A second notifier is refused while the first is alive, even for a signal the first
        // already handles.
        EXPECT_THROW((daemon::QuitSignalNotifier{{SIGUSR1}, [](int) {}}), std::logic_error);
    }

    struct sigaction after
    {
    };
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, &ignore_signal);
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}
} // namespace
} // namespace kestrovia
