// Named moments inside multi-step operations at which a test can have the process die at once, so
// that what the next start finds after a crash there is tried moment by moment: the process kills
// itself with SIGKILL at the point whose name KESTROVIA_FAULT_POINT holds. With the variable unset
// (always, outside tests) a point costs one look-up of the environment.
//
// The points lie inside launch, start, resume, restart, set, mount, snapshot, restore, snapshot
// deletion, clone, purge and suspend. The crash tests are tables over them
// (tests/e2e/daemon_durability_test.cpp, tests/platform/backends/hcs/virtdisk_snapshot_test.cpp).
#pragma once

#include <string_view>

namespace kestrovia::utils
{
void fault_point(std::string_view name);
} // namespace kestrovia::utils
