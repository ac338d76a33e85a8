// `start`: starts stopped or suspended instances (named, all, or the primary one), launching the
// primary instance first when it is the only one missing.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;
class AnimatedSpinner;

namespace cmd
{
class Start final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);
    ReturnCode on_failure(ArgParser* parser, AnimatedSpinner& spinner, const grpc::Status& status);

    StartRequest request;
    std::string primary_name;
    // The primary instance is launched at most once per run.
    bool launched_primary{false};
};
} // namespace cmd
} // namespace kestrovia
