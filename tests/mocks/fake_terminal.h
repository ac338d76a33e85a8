// A terminal over string streams for tests: what a command reads comes from `input`, what it
// writes lands in `output` and `error`; liveness is set by the test and echo changes are counted.
#pragma once

#include <kestrovia/client/common/terminal.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovia::test
{
class FakeTerminal : public Terminal
{
public:
    explicit FakeTerminal(std::string input_text = {}, bool live = true)
        : input{std::move(input_text)}, live{live}
    {
    }

    std::istream& cin() override { return input; }
    std::ostream& cout() override { return output; }
    std::ostream& cerr() override { return error; }
    bool input_is_live() const override { return live; }
    bool output_is_live() const override { return live; }
    void set_input_echo(bool enable) override
    {
        echo = enable;
        echo_changes.push_back(enable);
    }
    std::unique_ptr<Console> create_console(ssh_channel) override
    {
        throw std::logic_error{"FakeTerminal has no console"};
    }

    std::string out() const { return output.str(); }
    std::string err() const { return error.str(); }

    std::istringstream input;
    std::ostringstream output;
    std::ostringstream error;
    bool live;
    bool echo{true};
    std::vector<bool> echo_changes;
};
} // namespace kestrovia::test
