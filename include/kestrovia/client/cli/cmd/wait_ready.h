// `wait-ready`: waits until the daemon answers that it is ready, trying again every half second
// while it cannot be reached.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class WaitReady final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);

    WaitReadyRequest request;
};
} // namespace cmd
} // namespace kestrovia
