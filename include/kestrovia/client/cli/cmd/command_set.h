// Every command of the kestrovia program, for the client core to build and run.
#pragma once

#include <kestrovia/client/cli/client.h>

namespace kestrovia::cmd
{
CommandSet all_commands();
} // namespace kestrovia::cmd
