// `stop`: shuts instances down (named, all, or the primary one), at once, after a delay in
// minutes, or by powering them off; or cancels a delayed shutdown.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class Stop final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);

    StopRequest request;
};
} // namespace cmd
} // namespace kestrovia
