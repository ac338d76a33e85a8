// `mount`: mounts a host folder into instances, at the paths given or the default ones, with
// identifier maps and a mount type.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class Mount final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);

    MountRequest request;
};
} // namespace cmd
} // namespace kestrovia
