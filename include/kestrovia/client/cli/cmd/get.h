// `get`: the value of one settings key, or the keys there are, through the settings registry
// (daemon-side keys reach the daemon through the remote settings handler).
#pragma once

#include <kestrovia/client/cli/command.h>

#include <QString>

#include <string>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class Get final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);
    void print_value() const;
    void print_keys() const;

    QString key;
    bool raw_output{false};
    bool keys_option{false};
};
} // namespace cmd
} // namespace kestrovia
