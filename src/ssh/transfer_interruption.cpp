#include <kestrovia/ssh/transfer_interruption.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace kestrovia
{
namespace
{
constexpr std::array stopping_signals{SIGINT, SIGTERM, SIGHUP};
std::atomic<int> requested_signal{0};
std::array<struct sigaction, stopping_signals.size()> previous_actions{};

void note_signal(int signal_number)
{
    if (requested_signal.exchange(signal_number) != 0)
    {
        // The second one: the program ends as the signal ends it, once this handler returns.
        struct sigaction plain
        {
        };
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        sigaction(signal_number, &plain, nullptr);
        raise(signal_number);
        return;
    }
    constexpr char notice[] = "\nStopping the copy and removing what it wrote; interrupt again to "
                              "end at once\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, notice, sizeof notice - 1);
}

sigset_t stopping_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const auto signal_number : stopping_signals)
        sigaddset(&set, signal_number);
    return set;
}

// The thread that takes the signals while the copying thread blocks them: it only waits.
struct SignalTaker
{
    std::mutex mutex;
    std::condition_variable done;
    bool ending = false;
    std::thread thread;
};
SignalTaker* taker = nullptr;
sigset_t previous_mask;
} // namespace

TransferInterruption::TransferInterruption()
{
    requested_signal = 0;
    taker = new SignalTaker;
    // Made before this thread blocks the signals, the taker inherits a mask that lets them in.
    taker->thread = std::thread{[state = taker]
                                {
                                    std::unique_lock lock{state->mutex};
                                    state->done.wait(lock, [state] { return state->ending; });
                                }};
    struct sigaction action
    {
    };
    action.sa_handler = &note_signal;
    action.sa_mask = stopping_set();
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < stopping_signals.size(); ++i)
    {
        sigaction(stopping_signals[i], nullptr, &previous_actions[i]);
        // A signal the program was told to ignore (a hang-up under nohup) stays ignored.
        if (previous_actions[i].sa_handler != SIG_IGN)
            sigaction(stopping_signals[i], &action, nullptr);
    }
    const auto blocked = stopping_set();
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
}

TransferInterruption::~TransferInterruption()
{
    // A signal held for this thread is delivered to the handler as the mask opens.
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    for (std::size_t i = 0; i < stopping_signals.size(); ++i)
        sigaction(stopping_signals[i], &previous_actions[i], nullptr);
    {
        std::lock_guard lock{taker->mutex};
        taker->ending = true;
    }
    taker->done.notify_all();
    taker->thread.join();
    delete taker;
    taker = nullptr;
}

int TransferInterruption::requested() noexcept
{
    return requested_signal.load(std::memory_order_relaxed);
}

void TransferInterruption::end_as_requested()
{
    const int signal_number = requested();
    if (signal_number == 0)
        return;
    struct sigaction plain
    {
    };
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal_number, &plain, nullptr);
    const auto blocked = stopping_set();
    pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
    raise(signal_number);
}
} // namespace kestrovia
