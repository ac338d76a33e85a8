// A snapshot of an HCS instance: a frozen virtual disk. The instance's primary disk (the live
// disk) is the tip of a chain of differencing disks, and each snapshot owns one disk of the chain,
// "<index>.avhdx" beside the live disk. Taking a snapshot freezes the live disk under that name
// and puts a fresh child in its place; restoring replaces the live disk with a fresh child of the
// snapshot's disk; deleting folds the snapshot's disk into each disk that depends on it and checks
// the chain against the snapshot tree. The disks change only while no compute system uses them.
// The SSH host key pinned for the guest is kept with each snapshot and comes back with it, since
// the guest's host key lives on the disk.
//
// A take links the live disk under the snapshot's name, makes the new child as
// "<disk>.next.avhdx" and renames it over the live disk; a restore makes the snapshot's child as
// "<disk>.new.avhdx", keeps the old live disk under a second name "<disk>.old.avhdx" and renames
// the child over the live disk. The instance's construction removes what a step cut short left
// (`recover_interrupted_disk_steps`), as it recovers interrupted deletions from their journal.
// Take, restore, delete and a disk resize refuse while a compute system runs or is paused, or a
// saved memory image waits to be resumed: on Linux a file in use can be renamed and replaced.
#pragma once

#include <kestrovia/platform/backends/shared/base_snapshot.h>

#include <QString>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia
{
struct VirtualMachineDescription;
struct VMSpecs;
} // namespace kestrovia

namespace kestrovia::hyperv
{
class HCSVirtualMachine;
}

namespace kestrovia::hyperv::virtdisk
{
class VirtDiskSnapshot : public BaseSnapshot
{
public:
    // A new snapshot: nothing on disk changes until it is captured. `vm` and `desc` (the
    // instance's own description) must outlive it.
    VirtDiskSnapshot(const std::string& name, const std::string& comment,
                     const std::string& bootquill_instance_id, std::shared_ptr<Snapshot> parent,
                     const VMSpecs& specs, HCSVirtualMachine& vm, VirtualMachineDescription& desc);
    // A stored snapshot, read from its file.
    VirtDiskSnapshot(const QString& filename, HCSVirtualMachine& vm,
                     VirtualMachineDescription& desc);
    // A snapshot over a disk "<index>.avhdx" whose description was lost: `recovered` is written.
    VirtDiskSnapshot(const SnapshotDescription& recovered, std::shared_ptr<Snapshot> parent,
                     HCSVirtualMachine& vm, VirtualMachineDescription& desc);
    ~VirtDiskSnapshot() override;

    // Each disk step of a take or a restore leaves the old chain or the new one whole at every
    // moment; what a step cut short leaves beside them (a fresh child not yet in place, a second
    // name of the live disk) goes at the next start. Throws when a file cannot be removed.
    static void recover_interrupted_disk_steps(const std::filesystem::path& live_disk,
                                               const std::string& log_category);
    // The index of "<index>.avhdx", or 0 for any other name.
    static int snapshot_index_of_disk(const std::filesystem::path& disk);

protected:
    void capture_impl() override;
    void erase_impl() override;
    void apply_impl() override;
    // The live disk is still the empty child that the capture made: the snapshot's disk takes
    // its name back in one rename.
    void withdraw_impl() override;

private:
    std::filesystem::path snapshot_disk_path(const Snapshot& snapshot) const;
    std::filesystem::path instance_directory() const;
    // The instance's pin files (the pinned SSH host key, the renewal marker), each with the copy
    // that the snapshot keeps.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> host_key_files() const;
    void restore_host_key() const;
    void create_new_child_disk(const std::filesystem::path& parent,
                               const std::filesystem::path& child) const;
    std::vector<std::filesystem::path>
    get_children_of_disk(const std::filesystem::path& disk) const;
    void verify_parent_linkage() const;
    void check_disk_parent(const std::filesystem::path& disk, const Snapshot* expected) const;
    // Throws while a compute system could be using the disks.
    void require_disks_unused(const char* action) const;

    const std::filesystem::path live_disk_path;
    HCSVirtualMachine& vm;
    VirtualMachineDescription& description;
    // Whether the snapshot's disk is this snapshot's own: a stored snapshot's always is, a new
    // one's once its capture froze the live disk.
    bool holds_disk;
};
} // namespace kestrovia::hyperv::virtdisk
