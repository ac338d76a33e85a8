// `unalias`: removes the named aliases (a name may be "<context>.<alias>"), or with --all every
// alias of the active context, and their scripts; the daemon is not asked.
#pragma once

#include <kestrovia/client/cli/command.h>
#include <kestrovia/client/common/alias_dict.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class Unalias final : public Command
{
public:
    Unalias(Rpc::StubInterface& stub, Terminal* term, const AliasDict& dict);

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);

    AliasDict aliases;
    // (context, alias), in the order given; a pair may come twice.
    std::vector<std::pair<std::string, std::string>> aliases_to_remove;
};
} // namespace cmd
} // namespace kestrovia
