// Runs a test inside a network namespace of its own, so that it can make links, addresses and
// neighbour entries without touching the host's. The test calls rerun_in_network_namespace() and
// returns when inside_network_namespace() is false; the same test then runs again in a child
// process inside a fresh network and mount namespace (with its own /sys), after `setup` (shell
// commands such as "ip link add ...") has run there. The child's failures fail the test.
// With `own_processes` the child gets a process namespace as well: whatever it starts in the
// background (an emulator, a DHCP server) ends with it, however the test ends.
#pragma once

#include <string>

namespace kestrovia::test
{
bool inside_network_namespace();

void rerun_in_network_namespace(const std::string& setup, bool own_processes = false);
} // namespace kestrovia::test
