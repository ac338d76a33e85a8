// `authenticate` (also `auth`): hands the daemon the passphrase that makes it accept this client
// from then on; typed without echo when not given.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>
#include <vector>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class Authenticate final : public Command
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

    // The passphrase lives here only, for the length of the run.
    AuthenticateRequest request;
};
} // namespace cmd
} // namespace kestrovia
