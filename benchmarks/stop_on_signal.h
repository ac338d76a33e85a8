// How a benchmark that runs a guest and helper programs ends when it is told to stop (SIGINT,
// SIGTERM, SIGHUP): the handler kills, with SIGKILL, the processes and process groups that the
// benchmark registered (the guest's emulator, the program run at the moment), which ends every
// wait of the benchmark on them soon; the benchmark then sees `requested()`, leaves its loops and
// returns, so that its destructors take down what is left and remove its temporary folders.
//
// Only kill(2) and atomics run in the handler, both safe there.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <sys/types.h>

namespace kestrovia::benchmark
{
class StopOnSignal
{
public:
    static constexpr std::size_t slots = 8;

    StopOnSignal()
    {
        struct sigaction action
        {
        };
        action.sa_handler = &StopOnSignal::handle;
        sigemptyset(&action.sa_mask);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            ::sigaction(signal, &action, nullptr);
    }
    ~StopOnSignal()
    {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP})
            ::signal(signal, SIG_DFL);
        for (auto& slot : targets)
            slot.store(0);
    }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;

    // Kills `pid` (a process group for a negative one) at a signal, until forgotten. A signal
    // that came already kills it at once.
    static void watch(pid_t pid)
    {
        if (pid == 0 || pid == -1)
            return;
        for (auto& slot : targets)
        {
            pid_t expected = 0;
            if (slot.compare_exchange_strong(expected, pid))
            {
                if (requested())
                    ::kill(pid, SIGKILL);
                return;
            }
        }
    }
    static void forget(pid_t pid)
    {
        for (auto& slot : targets)
        {
            pid_t expected = pid;
            slot.compare_exchange_strong(expected, 0);
        }
    }

    // The signal that asked the benchmark to stop, or 0.
    static int requested() { return received.load(); }

private:
    static void handle(int signal)
    {
        received.store(signal);
        for (auto& slot : targets)
            if (const auto pid = slot.load(); pid != 0)
                ::kill(pid, SIGKILL);
    }

    static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
    static inline std::atomic<pid_t> targets[slots]{};
    static inline std::atomic<int> received{0};
};
// A process that StopOnSignal kills, watched from watch() until this goes.
class WatchedProcess
{
public:
    WatchedProcess() = default;
    ~WatchedProcess()
    {
        if (pid != 0)
            StopOnSignal::forget(pid);
    }
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;

    void watch(pid_t process)
    {
        pid = process;
        StopOnSignal::watch(pid);
    }

private:
    pid_t pid = 0;
};
} // namespace kestrovia::benchmark
