#include <kestrovia/client/cli/cmd/command_set.h>

int main(int argc, char* argv[])
{
    return kestrovia::client::client_main(argc, argv, kestrovia::cmd::all_commands());
}
