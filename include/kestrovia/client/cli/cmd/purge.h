// `purge`: removes every deleted instance for good, with the aliases that ran in them.
#pragma once

#include <kestrovia/client/cli/command.h>
#include <kestrovia/client/common/alias_dict.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class Purge final : public Command
{
public:
    Purge(Rpc::StubInterface& stub, Terminal* term, const AliasDict& aliases);

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);

    AliasDict aliases;
};
} // namespace cmd
} // namespace kestrovia
