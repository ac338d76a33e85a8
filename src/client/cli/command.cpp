#include <kestrovia/client/cli/command.h>
#include <kestrovia/client/common/terminal.h>

namespace kestrovia::cmd
{
Command::Command(Rpc::StubInterface& stub, Terminal* term)
    : stub{stub}, term{term}, cout{term->cout()}, cerr{term->cerr()}
{
}

std::vector<std::string> Command::aliases() const
{
    return {name()};
}
} // namespace kestrovia::cmd
