// The terminal of a POSIX process: its standard streams, with liveness and echo from the
// terminal driver of the descriptors behind them.
#pragma once

#include <kestrovia/client/common/terminal.h>

namespace kestrovia
{
class PosixTerminal : public Terminal
{
public:
    // The descriptors behind standard input, output and error; tests pass others.
    PosixTerminal(int input_fd = 0, int output_fd = 1, int error_fd = 2);

    // A terminal in canonical (line) mode; redirected input, or a terminal already in raw mode,
    // is not live.
    bool input_is_live() const override;
    bool output_is_live() const override;
    // Through the terminal driver's ECHO flag; nothing happens when input is not a terminal.
    void set_input_echo(bool enable) override;
    std::unique_ptr<Console> create_console(ssh_channel channel) override;

    const int input_fd;
    const int output_fd;
    const int error_fd;
};
} // namespace kestrovia
