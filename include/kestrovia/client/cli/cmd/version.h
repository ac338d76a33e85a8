// `version`: the version of the client and, when the daemon answers, the daemon's version and its
// notice of an available update.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;
class Formatter;

namespace cmd
{
class Version final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);

    Formatter* chosen_formatter{nullptr};
};
} // namespace cmd
} // namespace kestrovia
