#include <kestrovia/client/cli/cmd/command_set.h>
#include <kestrovia/client/cli/cmd/exec.h>
#include <kestrovia/client/cli/cmd/shell.h>
#include <kestrovia/client/cli/cmd/transfer.h>

namespace kestrovia::cmd
{
CommandSet all_commands()
{
    CommandSet set;
    // One entry per command class; the client sorts them by name.
    set.make_commands = [](Rpc::StubInterface& stub, Terminal* term, const AliasDict&)
    {
        std::vector<Command::UPtr> commands;
        commands.push_back(std::make_unique<Exec>(stub, term));
        commands.push_back(std::make_unique<Shell>(stub, term));
        commands.push_back(std::make_unique<Transfer>(stub, term));
        return commands;
    };
    return set;
}
} // namespace kestrovia::cmd
