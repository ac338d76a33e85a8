// `shell`: an interactive shell in an instance over SSH, with the user's terminal attached. A
// stopped instance is started first, and a missing primary instance launched, in this process.
#pragma once

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/command.h>

#include <QString>

#include <string>
#include <vector>

namespace kestrovia::cmd
{
class Shell final : public Command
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

    SSHInfoRequest request;
    // client.primary-name; empty when the primary instance is disabled.
    QString primary_name;
};
} // namespace kestrovia::cmd
