// `find`: lists the images that instances can be made from, all or those matching a search text.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;
class Formatter;

namespace cmd
{
class Find final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);

    FindRequest request;
    Formatter* chosen_formatter{nullptr};
};
} // namespace cmd
} // namespace kestrovia
