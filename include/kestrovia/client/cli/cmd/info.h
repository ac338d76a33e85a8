// `info`: the daemon's detailed description of instances and snapshots, in the chosen format.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;
class Formatter;

namespace cmd
{
class Info final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);

    InfoRequest request;
    Formatter* chosen_formatter{nullptr};
};
} // namespace cmd
} // namespace kestrovia
