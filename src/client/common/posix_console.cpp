#include "raw_terminal_mode.h"

#include <kestrovia/client/common/posix_console.h>
#include <kestrovia/client/common/posix_terminal.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/ssh/libssh.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <system_error>
#include <unistd.h>

namespace kestrovia
{
namespace
{
constexpr auto category = "posix console";
// Output is handed on as libssh has it; input is taken in reads this large, so that a file piped
// into a command goes out in full-sized packets, one write through the channel for each read
// rather than one for every few kilobytes.
constexpr std::size_t output_pass_size = 64 * 1024;
constexpr std::size_t input_read_size = 256 * 1024;
// libssh may take channel data into its own buffers while the input side writes, where a wait
// on the socket cannot see it; so no wait for the socket lasts longer than this.
constexpr int socket_wait_ms = 100;
// While the remote side's window is closed, input that was read waits this long at most before
// the window is looked at again (the output thread reads the packet that opens it).
constexpr int window_wait_ms = 10;

volatile int resize_fd = -1;
struct sigaction previous_resize_action
{
};

extern "C" void note_resize(int)
{
    const auto saved_errno = errno;
    if (resize_fd >= 0)
    {
        const char byte = 'w';
        [[maybe_unused]] auto written = ::write(resize_fd, &byte, 1);
    }
    errno = saved_errno;
}

// The signals passed on to a command that runs without a pseudo-terminal, with their names in
// the protocol, and the actions they had before.
constexpr std::array passed_signals{SIGINT, SIGTERM, SIGHUP};
constexpr std::array passed_signal_names{"INT", "TERM", "HUP"};
std::array<struct sigaction, passed_signals.size()> previous_passed_actions{};
std::array<bool, passed_signals.size()> passed_signal_taken{};
volatile int passed_signal_fd = -1;
volatile std::sig_atomic_t signal_pending = 0;

void put_back_passed_signal(std::size_t i)
{
    if (!passed_signal_taken[i])
        return;
    sigaction(passed_signals[i], &previous_passed_actions[i], nullptr);
    passed_signal_taken[i] = false;
}

extern "C" void note_passed_signal(int signal_number)
{
    const auto saved_errno = errno;
    if (signal_pending || passed_signal_fd < 0)
    {
        // The second: the client ends as the signal ends it, once this handler returns.
        for (std::size_t i = 0; i < passed_signals.size(); ++i)
            if (passed_signals[i] == signal_number)
                sigaction(signal_number, &previous_passed_actions[i], nullptr);
        raise(signal_number);
    }
    else
    {
        signal_pending = 1;
        const auto byte = static_cast<char>(signal_number);
        [[maybe_unused]] auto written = ::write(passed_signal_fd, &byte, 1);
    }
    errno = saved_errno;
}

std::pair<utils::UniqueFd, utils::UniqueFd> make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error{errno, std::generic_category(), "Could not create a pipe"};
    return {utils::UniqueFd{fds[0]}, utils::UniqueFd{fds[1]}};
}

void drain(int fd)
{
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0)
        ;
}

// 0, or the error of the write that failed.
int write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const auto written = ::write(fd, data, size);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
            {
                pollfd wait{fd, POLLOUT, 0};
                poll(&wait, 1, -1);
                continue;
            }
            const auto error = errno;
            logging::log_warning(category, "Could not write console output: {}",
                                 std::strerror(error));
            return error;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

std::pair<int, int> window_size(int fd)
{
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0)
        return {0, 0};
    return {size.ws_row, size.ws_col};
}
} // namespace

PosixConsole::PosixConsole(ssh_channel channel, const PosixTerminal& terminal)
    : interactive{terminal.output_is_live()}, input_fd{terminal.input_fd},
      output_fd{terminal.output_fd}, error_fd{terminal.error_fd}, channel{channel},
      session_socket{
          Libssh::instance().ssh_get_fd(Libssh::instance().ssh_channel_get_session(channel))}
{
    std::tie(rows, columns) = window_size(output_fd);
    std::tie(wake_up_read, wake_up_write) = make_pipe();
    if (!interactive)
    {
        std::tie(signal_read, signal_write) = make_pipe();
        signal_pending = 0;
        passed_signal_fd = signal_write.get();
        struct sigaction action
        {
        };
        action.sa_handler = note_passed_signal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < passed_signals.size(); ++i)
        {
            sigaction(passed_signals[i], nullptr, &previous_passed_actions[i]);
            if (previous_passed_actions[i].sa_handler == SIG_IGN)
                continue;
            sigaction(passed_signals[i], &action, nullptr);
            passed_signal_taken[i] = true;
        }
        return;
    }

    std::tie(resize_read, resize_write) = make_pipe();
    resize_fd = resize_write.get();
    struct sigaction action
    {
    };
    action.sa_handler = note_resize;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, &previous_resize_action);

    raw_mode = std::make_unique<RawTerminalMode>(input_fd);
    // As the interactive session of any SSH client: the remote side answers for echo and line
    // editing, so its result needs no check.
    Libssh::instance().ssh_channel_request_pty_size(channel, "xterm-256color", columns, rows);
}

PosixConsole::~PosixConsole()
{
    if (signal_read)
    {
        for (std::size_t i = 0; i < passed_signals.size(); ++i)
            put_back_passed_signal(i);
        passed_signal_fd = -1;
    }
    if (raw_mode)
        raw_mode->restore();
    if (resize_read)
    {
        sigaction(SIGWINCH, &previous_resize_action, nullptr);
        resize_fd = -1;
    }
}

void PosixConsole::forward_input()
{
    // Input that was read and not sent yet is sent before any more is read: the remote side's
    // window paces the reads, so a fast source never piles up here.
    const bool holding = sent < pending.size();
    std::array<pollfd, 5> waits{{{wake_up_read.get(), POLLIN, 0},
                                 {resize_read ? resize_read.get() : -1, POLLIN, 0},
                                 {input_ended || holding ? -1 : input_fd, POLLIN, 0},
                                 {holding ? session_socket : -1, POLLIN, 0},
                                 {signal_read ? signal_read.get() : -1, POLLIN, 0}}};
    if (poll(waits.data(), waits.size(), holding ? window_wait_ms : -1) < 0)
    {
        if (errno != EINTR)
            logging::log_warning(category, "Could not read console input; error code: {}", errno);
        return;
    }

    // Finished: the session is over, whatever input is still waiting.
    if (waits[0].revents)
        return;

    if (waits[1].revents)
    {
        drain(resize_read.get());
        change_window_size();
    }

    if (waits[4].revents)
        pass_signal_on();

    if (!holding && waits[2].revents && !read_input())
        return;

    send_pending();
}

bool PosixConsole::read_input()
{
    pending.resize(input_read_size);
    sent = 0;
    const auto count = ::read(input_fd, pending.data(), pending.size());
    if (count <= 0)
    {
        pending.clear();
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            return false;
        if (count < 0)
            logging::log_warning(category, "Could not read console input; error code: {}", errno);
        on_input_end();
        return false;
    }
    pending.resize(static_cast<std::size_t>(count));
    return true;
}

void PosixConsole::send_pending()
{
    if (sent >= pending.size())
        return;
    auto& lib = Libssh::instance();
    std::lock_guard lock{channel_mutex};
    // No more than the window takes: a write beyond it would wait inside libssh, holding the
    // channel, while the output that the remote side must get rid of to read on piles up.
    auto window = lib.ssh_channel_window_size(channel);
    if (window == 0)
    {
        // The packet that opens the window may be waiting on the socket unread.
        lib.ssh_channel_poll_timeout(channel, 0, 1);
        window = lib.ssh_channel_window_size(channel);
    }
    if (window == 0)
        return;
    const auto count = std::min<std::size_t>(pending.size() - sent, window);
    const auto written =
        lib.ssh_channel_write(channel, pending.data() + sent, static_cast<uint32_t>(count));
    if (written < 0)
    {
        // The channel is broken; the output side sees it and ends the session.
        logging::log_warning(category, "Could not send console input");
        pending.clear();
        sent = 0;
        return;
    }
    sent += static_cast<std::size_t>(written);
    if (sent >= pending.size())
    {
        pending.clear();
        sent = 0;
    }
}

void PosixConsole::on_input_end()
{
    // The remote program sees the end of its input, as with any SSH client; the session goes on
    // until the remote side ends it.
    input_ended = true;
    std::lock_guard lock{channel_mutex};
    Libssh::instance().ssh_channel_send_eof(channel);
}

void PosixConsole::pass_signal_on()
{
    char byte = 0;
    if (::read(signal_read.get(), &byte, 1) != 1)
        return;
    for (std::size_t i = 0; i < passed_signals.size(); ++i)
    {
        if (passed_signals[i] != byte)
            continue;
        std::lock_guard lock{channel_mutex};
        if (Libssh::instance().ssh_channel_request_send_signal(channel, passed_signal_names[i]) !=
            SSH_OK)
            logging::log_warning(category, "Could not pass SIG{} on to the command",
                                 passed_signal_names[i]);
    }
}

void PosixConsole::change_window_size()
{
    const auto [new_rows, new_columns] = window_size(output_fd);
    if (new_rows == rows && new_columns == columns)
        return;
    rows = new_rows;
    columns = new_columns;

    std::lock_guard lock{channel_mutex};
    Libssh::instance().ssh_channel_change_pty_size(channel, columns, rows);
}

void PosixConsole::forward_output()
{
    auto& lib = Libssh::instance();
    char buffer[output_pass_size];
    int count = 0;
    int target = output_fd;
    {
        std::lock_guard lock{channel_mutex};
        count = lib.ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 0);
        // Nothing on standard output now, or its end: standard error may hold data.
        if (count == 0 || count == SSH_EOF)
        {
            const auto error_count =
                lib.ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 1);
            if (error_count > 0)
                target = error_fd;
            // The end of one stream is no end of the output: reading the other one may have taken
            // in more of the first along with the end, which the next pass hands on. The output
            // is over when the channel says that both are at their end and empty.
            count = error_count == SSH_EOF ? 0 : error_count;
        }

        // A broken connection ends the output as its end would, instead of being read again
        // and again.
        if (count == SSH_ERROR)
        {
            lib.ssh_channel_close(channel);
            return;
        }

        // Nothing to hand on. The socket shows only what libssh has not read yet: the end that
        // these reads found, or output that the read of standard error took in for standard
        // output, waits in libssh's buffers, and a wait on the socket would sit on it for its
        // full time (at the end of every run whose last packets came apart).
        if (count == 0 && lib.ssh_channel_poll_timeout(channel, 0, 0) != 0)
            return;
    }

    if (count > 0)
    {
        if (const auto error = write_all(target, buffer, static_cast<std::size_t>(count)))
        {
            // Nothing more can reach the user: the remote side is told by the close, as by the
            // end of a pipe, and the session ends with the failure.
            output_error = error;
            std::lock_guard lock{channel_mutex};
            lib.ssh_channel_close(channel);
        }
        return;
    }

    pollfd wait{session_socket, POLLIN, 0};
    poll(&wait, 1, socket_wait_ms);
}

void PosixConsole::finish()
{
    if (raw_mode)
        raw_mode->restore();
    const char byte = 'f';
    [[maybe_unused]] auto written = ::write(wake_up_write.get(), &byte, 1);
}

void PosixConsole::prepare() {}

std::string PosixConsole::output_failure() const
{
    return output_error != 0 ? std::strerror(output_error) : std::string{};
}
} // namespace kestrovia
