// The quit watchdog over signals: SIGINT and SIGTERM stand for the console's Ctrl+C and
// Ctrl+Break. The handler only writes to an eventfd, which the waiter polls.
#include <kestrovia/platform/platform.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrovia::platform
{
namespace
{
// Replaced by each make_quit_watchdog and never closed, as the handler may still be writing to it.
std::atomic<int> quit_event{-1};
// The number of the last signal that asked to quit.
std::atomic<int> quit_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void quit_signal_handler(int signal)
{
    const auto saved_errno = errno;
    quit_signal.store(signal);
    if (const int fd = quit_event.load(); fd >= 0)
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    }
    errno = saved_errno;
}

void reset(int fd)
{
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) > 0)
    {
    }
}
} // namespace

QuitWatchdog make_quit_watchdog(std::chrono::milliseconds timeout)
{
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error{"Unable to create signal object\n"};
    quit_event.store(fd);

    struct sigaction action
    {
    };
    action.sa_handler = quit_signal_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    return [timeout, fd](const std::function<bool()>& condition) -> std::optional<int>
    {
        reset(fd);
        for (;;)
        {
            if (!condition())
                return std::nullopt;

            pollfd event{fd, POLLIN, 0};
            const auto ready = ::poll(&event, 1, static_cast<int>(timeout.count()));
            if (ready == 0 || (ready < 0 && errno == EINTR))
                continue;
            return quit_signal.load();
        }
    };
}
} // namespace kestrovia::platform
