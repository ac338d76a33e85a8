// The spine of the command-line client: one object per process that owns the daemon's stub,
// every command and the user's aliases, and runs exactly one command line.
#pragma once

#include <kestrovia/client/cli/command.h>
#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/client/common/return_code.h>
#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrovia
{
class CertProvider;
class SettingsHandler;
class Terminal;

// What the client needs to reach the daemon.
struct ClientConfig
{
    const std::string server_address;
    std::unique_ptr<CertProvider> cert_provider;
    Terminal* term;
};

// What the program's commands give the client core: one object of every command (those that
// deal with aliases take a copy of the dictionary), and the handler that serves the daemon-side
// settings under a key prefix for the length of one run.
struct CommandSet
{
    std::function<std::vector<cmd::Command::UPtr>(Rpc::StubInterface& stub, Terminal* term,
                                                  const AliasDict& aliases)>
        make_commands;
    // May be empty. Run once the dictionary is loaded and before the commands get their copies
    // of it: what an interrupted run left unfinished in it is finished there.
    std::function<void(Rpc::StubInterface& stub, Terminal* term, AliasDict& aliases)>
        settle_aliases;
    // May be empty: no daemon-side settings are then served.
    std::function<std::unique_ptr<SettingsHandler>(
        const QString& key_prefix, Rpc::StubInterface& stub, Terminal* term, int verbosity)>
        make_remote_settings_handler;
};

class Client
{
public:
    // Opens the channel (nothing connects yet), loads the alias dictionary and builds the
    // commands, sorted by name. The address and the certificate provider are not kept.
    Client(ClientConfig& config, const CommandSet& command_set);
    virtual ~Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The command line, program name first; called once.
    ReturnCodeVariant run(const QStringList& arguments);

private:
    // Destroyed last to first: the dictionary, then the commands (a changed copy of the
    // dictionary in one of them writes the alias file), then the stub.
    std::unique_ptr<Rpc::StubInterface> stub;
    std::vector<cmd::Command::UPtr> commands;
    Terminal* term;
    AliasDict aliases;
    decltype(CommandSet::make_remote_settings_handler) make_remote_settings_handler;
};

namespace client
{
// The whole client process: libraries, terminal, settings, connection, the command line and its
// result as the exit code. Nothing escapes: what a command throws is logged and gives 1.
// The Client is built from a ClientConfig (the daemon's address and the client's identity,
// common/client_settings.h) and a CommandSet, cmd::all_commands(), which also gives the handler of
// the daemon-side "local." settings that Client::run registers for each run. Exit codes are the
// ReturnCode values or the exit status of a program in an instance.
int client_main(int argc, char* argv[], const CommandSet& command_set);
} // namespace client
} // namespace kestrovia
