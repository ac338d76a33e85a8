// The console of an interactive SSH session on a POSIX terminal. When output goes to a terminal
// it puts input into raw mode and asks for a pseudo-terminal of the window's size on the
// channel, and passes every later change of that size on; input is sent to the channel as it
// comes, in reads of up to 256 KiB and no faster than the remote side's window opens, and the
// channel's output and error streams go to their own descriptors byte for byte.
//
// Input goes as far as the remote side's window takes it without waiting inside libssh, so the
// output thread keeps draining while a slow guest reads; output goes in passes of 64 KiB. The
// terminal comes back out of raw mode on every way out: at the end of the session, on destruction,
// at exit and quick exit, and on SIGTERM, SIGINT, SIGHUP and SIGQUIT (the signal then takes its
// course). A `--timeout` that runs out ends the process with std::quick_exit(5).
//
// Without a pseudo-terminal nothing in the guest would end the remote command when the client
// goes, so there SIGINT, SIGTERM and SIGHUP are passed on to it over the channel, and the session
// ends as the command does; a second such signal ends the client at once. Signals that the
// process ignores stay ignored.
#pragma once

#include <kestrovia/client/common/console.h>
#include <kestrovia/utils/unique_fd.h>

#include <libssh/libssh.h>

#include <memory>
#include <mutex>
#include <vector>

namespace kestrovia
{
class PosixTerminal;
class RawTerminalMode;

class PosixConsole : public Console
{
public:
    // The channel and the terminal must outlive the console.
    PosixConsole(ssh_channel channel, const PosixTerminal& terminal);
    // Restores the terminal if finish has not.
    ~PosixConsole() override;

    void forward_input() override;
    void forward_output() override;
    void finish() override;
    void prepare() override;
    std::string output_failure() const override;

private:
    void change_window_size();
    void pass_signal_on();
    void on_input_end();
    // Reads what the input holds, up to one read's worth; false when nothing is to be sent.
    bool read_input();
    // Sends as much of the input read as the remote side's window takes, without waiting.
    void send_pending();

    const bool interactive;
    const int input_fd;
    const int output_fd;
    const int error_fd;
    ssh_channel channel;
    const int session_socket;
    int rows{0};
    int columns{0};
    std::mutex channel_mutex;

    std::unique_ptr<RawTerminalMode> raw_mode;
    // Written by finish, so that a forward_input blocked on input returns.
    utils::UniqueFd wake_up_read;
    utils::UniqueFd wake_up_write;
    // Written by the handler of SIGWINCH while the console is interactive.
    utils::UniqueFd resize_read;
    utils::UniqueFd resize_write;
    // Written by the handler of SIGINT, SIGTERM and SIGHUP while the console is not interactive:
    // the signal to pass on.
    utils::UniqueFd signal_read;
    utils::UniqueFd signal_write;
    bool input_ended{false};
    // The error of the write that failed; the output thread writes it, and it is read after that
    // thread was joined.
    int output_error{0};
    // Input read and not yet sent, from `sent` on; only the input thread touches it.
    std::vector<char> pending;
    std::size_t sent{0};
};
} // namespace kestrovia
