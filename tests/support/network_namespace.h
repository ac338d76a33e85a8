// Runs a test inside a network namespace of its own, so that it can make links, addresses and
// neighbour entries without touching the host's. The test calls rerun_in_network_namespace() and
// returns when inside_network_namespace() is false; the same test then runs again in a child
// process inside a fresh network and mount namespace (with its own /sys), after `setup` (shell
// commands such as "ip link add ...") has run there. The child's failures fail the test.
#pragma once

#include <string>

namespace kestrovia::test
{
bool inside_network_namespace();

void rerun_in_network_namespace(const std::string& setup);
} // namespace kestrovia::test
