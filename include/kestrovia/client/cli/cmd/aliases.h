// `aliases`: every alias of every context in the chosen format; the daemon is not asked.
#pragma once

#include <kestrovia/client/cli/command.h>
#include <kestrovia/client/common/alias_dict.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;
class Formatter;

namespace cmd
{
class Aliases final : public Command
{
public:
    Aliases(Rpc::StubInterface& stub, Terminal* term, const AliasDict& dict);

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);

    AliasDict aliases;
    Formatter* chosen_formatter{nullptr};
};
} // namespace cmd
} // namespace kestrovia
