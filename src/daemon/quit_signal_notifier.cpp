/*
 * Turns Unix signals into calls of `on_signal` from the Qt event loop. The signal handler writes
 * the signal's number as one byte into a pipe, and a socket notifier on the read end calls
 * `read_signals`. The write end is a process-wide atomic, as a handler gets no object, so one
 * notifier can exist at a time.
 */
#include "quit_signal_notifier.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace kestrovia::daemon
{
namespace
{
std::atomic<int> signal_pipe_write_end{-1};

extern "C" void forward_signal(int signal_number)
{
    // The interrupted code may be about to read `errno`, which `write` can change.
    const auto saved_errno = errno;
    if (const int fd = signal_pipe_write_end.load(); fd >= 0)
    {
        const auto byte = static_cast<unsigned char>(signal_number);
        // A full pipe already holds enough requests to quit.
        [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}
} // namespace

QuitSignalNotifier::QuitSignalNotifier(std::initializer_list<int> handled_signals,
                                       std::function<void(int)> on_signal)
    : on_signal{std::move(on_signal)}
{
    int fds[2];
    // Non-blocking at both ends: the handler must not hang on a full pipe, and `read_signals` must
    // stop at an empty one.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error{errno, std::system_category(), "Cannot create the signal pipe"};
    read_end = fds[0];
    int expected = -1;
    // -1 means that no notifier exists.
    if (!signal_pipe_write_end.compare_exchange_strong(expected, fds[1]))
    {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::logic_error{"Only one quit signal notifier at a time"};
    }

    notifier = std::make_unique<QSocketNotifier>(read_end, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { read_signals(); });

    struct sigaction action
    {
    };
    action.sa_handler = forward_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : handled_signals)
    {
        struct sigaction previous
        {
        };
        // Only handlers that were installed are recorded for restoring.
        if (::sigaction(signal_number, &action, &previous) == 0)
            previous_actions.emplace_back(signal_number, previous);
    }
}

QuitSignalNotifier::~QuitSignalNotifier()
{
    // Handlers go first, so that new signals no longer reach the pipe closed below.
    for (const auto& [signal_number, previous] : previous_actions)
        ::sigaction(signal_number, &previous, nullptr);
    notifier.reset();
    const int write_end = signal_pipe_write_end.exchange(-1);
    ::close(write_end);
    ::close(read_end);
}

void QuitSignalNotifier::read_signals()
{
    unsigned char signal_number = 0;
    while (::read(read_end, &signal_number, 1) == 1)
        on_signal(signal_number);
}
} // namespace kestrovia::daemon
