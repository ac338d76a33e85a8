// `list` (also `ls`): the instances, or the snapshots of every instance, in the chosen format.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>
#include <vector>

namespace kestrovia
{
enum class ParseCode;
class Formatter;

namespace cmd
{
class List final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    std::vector<std::string> aliases() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);

    ListRequest request;
    Formatter* chosen_formatter{nullptr};
};
} // namespace cmd
} // namespace kestrovia
