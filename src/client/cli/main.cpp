#include <kestrovia/client/cli/client_platform.h>
#include <kestrovia/client/cli/cmd/command_set.h>

namespace
{
void open_standard_streams(int, char**, char**)
{
    kestrovia::cli::platform::open_missing_standard_streams();
}

// Before the initialisers of any library: some of them open files of their own, and the first
// would take the number of a closed standard stream.
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const open_streams_first)(int, char**, char**) = &open_standard_streams;
} // namespace

int main(int argc, char* argv[])
{
    return kestrovia::client::client_main(argc, argv, kestrovia::cmd::all_commands());
}
