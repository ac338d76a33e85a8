// `snapshot`: takes a snapshot of a stopped instance, under a chosen name or one the daemon
// picks, and prints its full name.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class Snapshot final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);

    SnapshotRequest request;
};
} // namespace cmd
} // namespace kestrovia
