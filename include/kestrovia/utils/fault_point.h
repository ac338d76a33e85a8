// Named moments inside multi-step operations at which a test can have the process die at once, so
// that what the next start finds after a crash there is tried moment by moment: the process kills
// itself with SIGKILL at the point whose name KESTROVIA_FAULT_POINT holds; "name#N" dies at the
// N-th pass of the point, for an operation that passes it once per instance or per disk. With the
// variable unset (always, outside tests) a point costs one look-up of the environment.
//
// The points lie inside launch, start, resume, restart, set (and the write of a settings file),
// the write of the instance records, the image cache's pruning, mount, umount, snapshot,
// restore, snapshot deletion, clone, purge and suspend, and in every run of a host tool, while
// it runs: "<tool>-<first argument>.running" ("qemu-img-commit.running");
// there "<...>.killed" kills the tool instead of the process that runs it. In sftp_mountd,
// "sftp-read.fails" makes the reads of files fail from that pass on, as a disk that cannot be
// read there would. The crash tests are tables over them (tests/e2e/daemon_durability_test.cpp,
// tests/e2e/daemon_settings_crash_test.cpp,
// tests/platform/backends/hcs/virtdisk_snapshot_test.cpp).
#pragma once

#include <string_view>

namespace kestrovia::utils
{
void fault_point(std::string_view name);

// Whether the point is armed, and, for "name#N", passed for the N-th time: for a point at which
// the process has something other than itself killed.
bool fault_point_armed(std::string_view name);
} // namespace kestrovia::utils
