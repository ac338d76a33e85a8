// `restore`: brings a stopped instance back to one of its snapshots. Unless told to discard the
// current state, the daemon asks whether to keep it as a snapshot first; the user answers here.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class Restore final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);
    // True when the user wants the current state discarded without a snapshot.
    bool confirm_destruction();

    RestoreRequest request;
};
} // namespace cmd
} // namespace kestrovia
