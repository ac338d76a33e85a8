// `set`: changes one settings key through the settings registry, the value taken from
// "<key>=<value>" (split at the first "=", so a value may hold "=") or asked for.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <QString>

#include <string>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class Set final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);
    ParseCode prompt_for_value();

    QString key;
    QString value;
};
} // namespace cmd
} // namespace kestrovia
