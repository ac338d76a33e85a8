// `launch`: asks the daemon to create and boot a new instance, shows its progress, and once the
// instance runs makes the aliases and workspaces the daemon asks for and mounts the requested
// host folders (and, for the primary instance, the user's home folder) into it.
//
// The command line is checked here (sizes, CPUs, mounts, networks, first-boot data); names and size
// minimums are left to the daemon. Folders are mounted by running the `mount` command in the same
// process (cmd::run_cmd), and aliases made with cmd::define_alias. A workspace the daemon names
// must be a plain folder name below "~/kestrovia".
#pragma once

#include <kestrovia/client/cli/cmd/animated_spinner.h>
#include <kestrovia/client/cli/command.h>
#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/utils/timer.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
// One --network specification ("key=value,..." with the keys name, mode and mac, or a bare
// network name); throws ValidationException for a malformed one.
LaunchRequest::NetworkOptions parse_network_spec(const std::string& spec);

class Launch final : public Command
{
public:
    Launch(Rpc::StubInterface& stub, Terminal* term, const AliasDict& aliases);

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    ParseCode parse_args(ArgParser* parser);
    ReturnCode send_launch_request(ArgParser* parser);
    ReturnCode on_success(ArgParser* parser, const LaunchReply& reply);
    ReturnCode on_failure(ArgParser* parser, const grpc::Status& status, const LaunchReply& reply);
    void on_reply(const LaunchReply& reply);
    void create_aliases(const LaunchReply& reply);
    void create_workspaces(ArgParser* parser, const LaunchReply& reply);
    bool confirm_bridging(const LaunchReply& reply);
    ReturnCode mount_into_instance(ArgParser* parser, const std::string& source,
                                   const std::string& target);

    LaunchRequest request;
    std::string primary_name;
    std::unique_ptr<AnimatedSpinner> spinner;
    std::unique_ptr<utils::Timer> timer;
    // (source, target) pairs, mounted in order once the instance runs.
    std::vector<std::pair<std::string, std::string>> mount_routes;
    std::string instance_name;
    AliasDict aliases;
};
} // namespace cmd
} // namespace kestrovia
