#include "raw_terminal_mode.h"

#include <array>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <termios.h>
#include <unistd.h>

namespace kestrovia
{
namespace
{
// Process-wide, because the signal handlers and the exit handler reach them.
int saved_fd = -1;
termios saved_mode{};
volatile std::sig_atomic_t raw_active = 0;

constexpr std::array ending_signals{SIGTERM, SIGINT, SIGHUP, SIGQUIT};
std::array<struct sigaction, ending_signals.size()> previous_actions{};

void restore_saved_mode() noexcept
{
    if (!raw_active)
        return;
    raw_active = 0;
    tcsetattr(saved_fd, TCSANOW, &saved_mode);
}

extern "C" void restore_and_deliver(int signal_number)
{
    const auto saved_errno = errno;
    restore_saved_mode();
    for (std::size_t i = 0; i < ending_signals.size(); ++i)
        if (ending_signals[i] == signal_number)
            sigaction(signal_number, &previous_actions[i], nullptr);
    // Delivered once this handler returns, with the disposition the process had before.
    raise(signal_number);
    errno = saved_errno;
}

extern "C" void restore_at_exit()
{
    restore_saved_mode();
}

void install_signal_handlers()
{
    struct sigaction action
    {
    };
    action.sa_handler = restore_and_deliver;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < ending_signals.size(); ++i)
        sigaction(ending_signals[i], &action, &previous_actions[i]);
}

void remove_signal_handlers()
{
    for (std::size_t i = 0; i < ending_signals.size(); ++i)
    {
        struct sigaction current
        {
        };
        sigaction(ending_signals[i], nullptr, &current);
        // A handler that already ran put the previous action back itself.
        if (current.sa_handler == restore_and_deliver)
            sigaction(ending_signals[i], &previous_actions[i], nullptr);
    }
}
} // namespace

RawTerminalMode::RawTerminalMode(int fd)
{
    termios mode{};
    if (tcgetattr(fd, &mode) != 0)
        return;

    static std::once_flag exit_handler;
    std::call_once(exit_handler,
                   []
                   {
                       std::atexit(restore_at_exit);
                       std::at_quick_exit(restore_at_exit);
                   });

    engaged = true;
    saved_fd = fd;
    saved_mode = mode;
    install_signal_handlers();
    raw_active = 1;

    cfmakeraw(&mode);
    if (tcsetattr(fd, TCSANOW, &mode) != 0)
        restore();
}

RawTerminalMode::~RawTerminalMode()
{
    restore();
}

void RawTerminalMode::restore() noexcept
{
    if (!engaged)
        return;
    engaged = false;
    restore_saved_mode();
    remove_signal_handlers();
    saved_fd = -1;
}

bool RawTerminalMode::active() const noexcept
{
    return engaged && raw_active != 0;
}
} // namespace kestrovia
