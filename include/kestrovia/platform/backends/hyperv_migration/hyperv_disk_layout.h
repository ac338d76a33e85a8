// The virtual disks that make up a stopped Hyper-V instance: the disk it runs on, the disk of each
// checkpoint and every parent down to the base image, checked against the instance's own snapshot
// records before the migration copies them. Nothing here changes a file, a disk or Hyper-V.
#pragma once

#include <kestrovia/network_interface.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrovia
{
class VirtualMachine;
}

namespace kestrovia::hyperv
{
// One snapshot of the instance and the disk of its Hyper-V checkpoint.
struct LegacySnapshotDisk
{
    std::int32_t index{0};
    std::filesystem::path disk;
    std::vector<NetworkInterface> extra_interfaces;
};

struct LegacyDiskLayout
{
    std::filesystem::path active_disk;
    // One per snapshot of the instance, by ascending index.
    std::vector<LegacySnapshotDisk> snapshots;
    // Each disk once: the active disk's chain down to its base, then what the snapshot disks'
    // chains add, in the order the instance lists its snapshots.
    std::vector<std::filesystem::path> disks;
};

// Throws std::runtime_error when Hyper-V cannot be asked, or when what it reports does not agree
// with the instance's snapshots and the parents recorded in the disks.
LegacyDiskLayout discover_legacy_disk_layout(const std::string& vm_name, VirtualMachine& vm);

// Whether two paths name one disk: their resolved absolute forms are equal, element by element.
bool same_disk(const std::filesystem::path& first, const std::filesystem::path& second);
} // namespace kestrovia::hyperv
