// `alias`: defines "<name>" as a shortcut for a command line in an instance, so that typing the
// name (or running its script) runs `exec <instance> <command>` with the arguments that follow.
#pragma once

#include <kestrovia/client/cli/command.h>
#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/utils/alias_definition.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class Alias final : public Command
{
public:
    Alias(Rpc::StubInterface& stub, Terminal* term, const AliasDict& dict);

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);
    ParseCode check_instance(const std::string& instance);

    InfoRequest info_request;
    AliasDict aliases;
    std::string alias_name;
    AliasDefinition alias_definition;
};
} // namespace cmd
} // namespace kestrovia
