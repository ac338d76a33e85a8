// The user's terminal: the streams every command, prompt and message goes through, whether a
// person sits at it, and the console that an interactive SSH session uses.
#pragma once

#include <kestrovia/client/common/console.h>

#include <libssh/libssh.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace kestrovia
{
class Terminal
{
public:
    virtual ~Terminal() = default;

    virtual std::istream& cin();
    virtual std::ostream& cout();
    virtual std::ostream& cerr();

    virtual bool input_is_live() const = 0;
    virtual bool output_is_live() const = 0;

    // Everything standard input holds until its end, unchanged.
    virtual std::string read_all_input();
    virtual void set_input_echo(bool enable) = 0;
    virtual std::unique_ptr<Console> create_console(ssh_channel channel) = 0;

    // A person can be prompted: input and then output are both live.
    bool is_live() const;

    // The process's terminal.
    static std::unique_ptr<Terminal> create();
};
} // namespace kestrovia
