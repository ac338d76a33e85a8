// `exec`: one command line in an instance over SSH, with the user's terminal attached; its exit
// status becomes the client's. It runs in the instance-side folder of the host's current one
// when that lies in a mounted folder, unless told otherwise; aliases run through it too.
#pragma once

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/command.h>

#include <QString>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia
{
class Terminal;

namespace cmd
{
class Exec final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

    // Runs the command words in the first instance of the reply, in `working_directory` when
    // one is given; the remote exit status, or 255 when the session fails.
    static ReturnCodeVariant exec_success(const SSHInfoReply& reply,
                                          const std::optional<std::string>& working_directory,
                                          const std::vector<std::string>& args, Terminal* term);

private:
    ParseCode parse_args(ArgParser* parser);
    std::optional<std::string> mapped_working_directory(const ArgParser* parser,
                                                        const std::string& instance_name);

    SSHInfoRequest ssh_info_request;
    InfoRequest info_request;
};

// The instance-side path of the host folder `host_directory` (absolute, links resolved): the
// mount whose source holds it, compared component by component, gives its target followed by
// "/" and the rest of the path. Mounts are tried in order, each against what earlier matches
// left. Nothing when no mount holds the folder.
std::optional<std::string> instance_path_of(const std::filesystem::path& host_directory,
                                            const MountInfo& mounts);
} // namespace cmd
} // namespace kestrovia
