// `prefer`: makes a context of the alias dictionary the active one, creating it when missing.
#pragma once

#include <kestrovia/client/cli/command.h>
#include <kestrovia/client/common/alias_dict.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class Prefer final : public Command
{
public:
    Prefer(Rpc::StubInterface& stub, Terminal* term, const AliasDict& dict);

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
