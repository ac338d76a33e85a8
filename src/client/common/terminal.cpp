#include <kestrovia/client/common/posix_console.h>
#include <kestrovia/client/common/posix_terminal.h>

#include <iostream>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace kestrovia
{
std::istream& Terminal::cin()
{
    return std::cin;
}

std::ostream& Terminal::cout()
{
    return std::cout;
}

std::ostream& Terminal::cerr()
{
    return std::cerr;
}

std::string Terminal::read_all_input()
{
    std::string input;
    char block[1024];
    auto& stream = cin();
    while (stream.read(block, sizeof block) || stream.gcount() > 0)
        input.append(block, static_cast<std::size_t>(stream.gcount()));
    return input;
}

bool Terminal::is_live() const
{
    return input_is_live() && output_is_live();
}

std::unique_ptr<Terminal> Terminal::create()
{
    return std::make_unique<PosixTerminal>();
}

PosixTerminal::PosixTerminal(int input_fd, int output_fd, int error_fd)
    : input_fd{input_fd}, output_fd{output_fd}, error_fd{error_fd}
{
}

bool PosixTerminal::input_is_live() const
{
    termios mode{};
    return tcgetattr(input_fd, &mode) == 0 && (mode.c_lflag & ICANON);
}

bool PosixTerminal::output_is_live() const
{
    return isatty(output_fd) == 1;
}

void PosixTerminal::set_input_echo(bool enable)
{
    termios mode{};
    if (tcgetattr(input_fd, &mode) != 0)
        return;
    if (enable)
        mode.c_lflag |= ECHO;
    else
        mode.c_lflag &= ~ECHO;
    tcsetattr(input_fd, TCSANOW, &mode);
}

std::unique_ptr<Console> PosixTerminal::create_console(ssh_channel channel)
{
    return std::make_unique<PosixConsole>(channel, *this);
}
} // namespace kestrovia
