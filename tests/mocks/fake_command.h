// A client command for tests: its names and texts are given, and its run is a function the test
// supplies (by default: parse the command line and succeed).
#pragma once

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/command.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia::test
{
class FakeCommand : public cmd::Command
{
public:
    using Run = std::function<ReturnCodeVariant(ArgParser*, FakeCommand&)>;

    FakeCommand(Rpc::StubInterface& stub, Terminal* term, std::string command_name,
                Run run_function = {}, std::vector<std::string> extra_names = {})
        : Command{stub, term}, command_name{std::move(command_name)},
          run_function{std::move(run_function)}, extra_names{std::move(extra_names)}
    {
    }

    ReturnCodeVariant run(ArgParser* parser) override
    {
        ++runs;
        if (run_function)
            return run_function(parser, *this);
        if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
            return parser->returnCodeFrom(code);
        return ReturnCode::Ok;
    }
    std::string name() const override { return command_name; }
    std::vector<std::string> aliases() const override
    {
        auto names = Command::aliases();
        names.insert(names.end(), extra_names.begin(), extra_names.end());
        return names;
    }
    QString short_help() const override
    {
        return QString::fromStdString("Short help of " + command_name);
    }
    QString description() const override
    {
        return QString::fromStdString("Description of " + command_name + ".");
    }

    // What the base gives every command, for the test's run functions.
    Rpc::StubInterface& rpc() { return stub; }
    std::ostream& output() { return cout; }
    std::ostream& errors() { return cerr; }
    template <typename... Args>
    ReturnCodeVariant call(Args&&... args)
    {
        return dispatch(std::forward<Args>(args)...);
    }

    const std::string command_name;
    Run run_function;
    std::vector<std::string> extra_names;
    int runs{0};
};
} // namespace kestrovia::test
