// `umount`: removes one mount of an instance, or all of them.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>
#include <vector>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class Umount final : public Command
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

    UmountRequest request;
};
} // namespace cmd
} // namespace kestrovia
