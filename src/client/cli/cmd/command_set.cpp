#include "purge_note.h"

#include <kestrovia/client/cli/cmd/alias.h>
#include <kestrovia/client/cli/cmd/aliases.h>
#include <kestrovia/client/cli/cmd/authenticate.h>
#include <kestrovia/client/cli/cmd/clone.h>
#include <kestrovia/client/cli/cmd/command_set.h>
#include <kestrovia/client/cli/cmd/delete.h>
#include <kestrovia/client/cli/cmd/exec.h>
#include <kestrovia/client/cli/cmd/find.h>
#include <kestrovia/client/cli/cmd/get.h>
#include <kestrovia/client/cli/cmd/help.h>
#include <kestrovia/client/cli/cmd/info.h>
#include <kestrovia/client/cli/cmd/launch.h>
#include <kestrovia/client/cli/cmd/list.h>
#include <kestrovia/client/cli/cmd/mount.h>
#include <kestrovia/client/cli/cmd/networks.h>
#include <kestrovia/client/cli/cmd/prefer.h>
#include <kestrovia/client/cli/cmd/purge.h>
#include <kestrovia/client/cli/cmd/recover.h>
#include <kestrovia/client/cli/cmd/remote_settings_handler.h>
#include <kestrovia/client/cli/cmd/restart.h>
#include <kestrovia/client/cli/cmd/restore.h>
#include <kestrovia/client/cli/cmd/set.h>
#include <kestrovia/client/cli/cmd/shell.h>
#include <kestrovia/client/cli/cmd/snapshot.h>
#include <kestrovia/client/cli/cmd/start.h>
#include <kestrovia/client/cli/cmd/stop.h>
#include <kestrovia/client/cli/cmd/suspend.h>
#include <kestrovia/client/cli/cmd/transfer.h>
#include <kestrovia/client/cli/cmd/umount.h>
#include <kestrovia/client/cli/cmd/unalias.h>
#include <kestrovia/client/cli/cmd/version.h>
#include <kestrovia/client/cli/cmd/wait_ready.h>
#include <kestrovia/client/cli/cmd/zones.h>
#include <kestrovia/client/cli/cmd/zones_state_command.h>
#include <kestrovia/client/common/terminal.h>

namespace kestrovia::cmd
{
CommandSet all_commands()
{
    CommandSet set;
    set.settle_aliases = [](Rpc::StubInterface& stub, Terminal* term, AliasDict& aliases)
    { settle_interrupted_purges(stub, aliases, term->cerr()); };
    // One entry per command class; the client sorts them by name.
    set.make_commands = [](Rpc::StubInterface& stub, Terminal* term, const AliasDict& aliases)
    {
        std::vector<Command::UPtr> commands;
        commands.push_back(std::make_unique<Alias>(stub, term, aliases));
        commands.push_back(std::make_unique<Aliases>(stub, term, aliases));
        commands.push_back(std::make_unique<Authenticate>(stub, term));
        commands.push_back(std::make_unique<Clone>(stub, term));
        commands.push_back(std::make_unique<Delete>(stub, term, aliases));
        commands.push_back(std::make_unique<DisableZones>(stub, term));
        commands.push_back(std::make_unique<EnableZones>(stub, term));
        commands.push_back(std::make_unique<Exec>(stub, term));
        commands.push_back(std::make_unique<Find>(stub, term));
        commands.push_back(std::make_unique<Get>(stub, term));
        commands.push_back(std::make_unique<Help>(stub, term));
        commands.push_back(std::make_unique<Info>(stub, term));
        commands.push_back(std::make_unique<Launch>(stub, term, aliases));
        commands.push_back(std::make_unique<List>(stub, term));
        commands.push_back(std::make_unique<Mount>(stub, term));
        commands.push_back(std::make_unique<Networks>(stub, term));
        commands.push_back(std::make_unique<Prefer>(stub, term, aliases));
        commands.push_back(std::make_unique<Purge>(stub, term, aliases));
        commands.push_back(std::make_unique<Recover>(stub, term));
        commands.push_back(std::make_unique<Restart>(stub, term));
        commands.push_back(std::make_unique<Restore>(stub, term));
        commands.push_back(std::make_unique<Set>(stub, term));
        commands.push_back(std::make_unique<Shell>(stub, term));
        commands.push_back(std::make_unique<Snapshot>(stub, term));
        commands.push_back(std::make_unique<Start>(stub, term));
        commands.push_back(std::make_unique<Stop>(stub, term));
        commands.push_back(std::make_unique<Suspend>(stub, term));
        commands.push_back(std::make_unique<Transfer>(stub, term));
        commands.push_back(std::make_unique<Umount>(stub, term));
        commands.push_back(std::make_unique<Unalias>(stub, term, aliases));
        commands.push_back(std::make_unique<Version>(stub, term));
        commands.push_back(std::make_unique<WaitReady>(stub, term));
        commands.push_back(std::make_unique<Zones>(stub, term));
        return commands;
    };
    set.make_remote_settings_handler = [](const QString& key_prefix, Rpc::StubInterface& stub,
                                          Terminal* term,
                                          int verbosity) -> std::unique_ptr<SettingsHandler>
    { return std::make_unique<RemoteSettingsHandler>(key_prefix, stub, term, verbosity); };
    return set;
}
} // namespace kestrovia::cmd
