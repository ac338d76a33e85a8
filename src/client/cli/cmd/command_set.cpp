#include <kestrovia/client/cli/cmd/command_set.h>

namespace kestrovia::cmd
{
CommandSet all_commands()
{
    CommandSet set;
    // One entry per command class; the client sorts them by name.
    set.make_commands = [](Rpc::StubInterface&, Terminal*, const AliasDict&)
    { return std::vector<Command::UPtr>{}; };
    return set;
}
} // namespace kestrovia::cmd
