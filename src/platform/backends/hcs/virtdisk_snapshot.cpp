#include "rollback_guard.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/operation_result.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_chain_rebuild.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_snapshot_error.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/backends/hcs/hcs_virtual_machine.h>
#include <kestrovia/platform/backends/hcs/virtdisk_snapshot.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/ssh/known_host_key.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/virtual_machine_description.h>

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace kestrovia::hyperv::virtdisk
{
namespace
{
namespace fs = std::filesystem;
namespace lg = kestrovia::logging;

fs::path with_extension(fs::path path, const char* extension)
{
    return path.replace_extension(extension);
}

// As the disk wrapper reports parents: absolute, with the existing part resolved.
fs::path normalised(const fs::path& path)
{
    return FileOps::instance().resolve_weakly(fs::absolute(path));
}

std::error_code errc(std::errc condition)
{
    return std::make_error_code(condition);
}

// A rename inside a rollback: a failure is logged and the rollback goes on.
void logged_rename(const fs::path& from, const fs::path& to, const std::string& category)
{
    top_catch_all(category, [&] { FileOps::instance().rename(from, to); });
}

// Beside the live disk, a take builds the new live disk and a restore the snapshot's fresh child
// under these names, and a restore keeps the old live disk under a second name until it is done.
fs::path next_live_disk(const fs::path& live)
{
    return with_extension(live, ".next.avhdx");
}
fs::path staged_live_disk(const fs::path& live)
{
    return with_extension(live, ".new.avhdx");
}
fs::path previous_live_disk(const fs::path& live)
{
    return with_extension(live, ".old.avhdx");
}

// A second name for the file, on the same file system: the file itself is not copied.
void hard_link(const fs::path& existing, const fs::path& link)
{
    std::error_code error;
    fs::create_hard_link(existing, link, error);
    if (error)
        throw VirtdiskSnapshotError{error, "Could not link `{}` to `{}`", link.string(),
                                    existing.string()};
}

bool same_file(const fs::path& a, const fs::path& b)
{
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}
} // namespace

VirtDiskSnapshot::VirtDiskSnapshot(const std::string& name, const std::string& comment,
                                   const std::string& bootquill_instance_id,
                                   std::shared_ptr<Snapshot> parent, const VMSpecs& specs,
                                   HCSVirtualMachine& vm, VirtualMachineDescription& desc)
    : BaseSnapshot{name, comment, bootquill_instance_id, std::move(parent), specs, vm},
      live_disk_path{desc.image.path}, vm{vm}, description{desc}, holds_disk{false}
{
}

VirtDiskSnapshot::VirtDiskSnapshot(const QString& filename, HCSVirtualMachine& vm,
                                   VirtualMachineDescription& desc)
    : BaseSnapshot{filename, vm, desc}, live_disk_path{desc.image.path}, vm{vm}, description{desc},
      holds_disk{true}
{
}

VirtDiskSnapshot::VirtDiskSnapshot(const SnapshotDescription& recovered,
                                   std::shared_ptr<Snapshot> parent, HCSVirtualMachine& vm,
                                   VirtualMachineDescription& desc)
    : BaseSnapshot{recovered, std::move(parent), vm}, live_disk_path{desc.image.path}, vm{vm},
      description{desc}, holds_disk{true}
{
}

VirtDiskSnapshot::~VirtDiskSnapshot() = default;

int VirtDiskSnapshot::snapshot_index_of_disk(const fs::path& disk)
{
    const auto name = disk.filename().string();
    constexpr std::string_view suffix = ".avhdx";
    if (name.size() <= suffix.size() || !name.ends_with(suffix) || name.size() > suffix.size() + 4)
        return 0;
    int index = 0;
    for (const char c : std::string_view{name}.substr(0, name.size() - suffix.size()))
    {
        if (c < '0' || c > '9')
            return 0;
        index = index * 10 + (c - '0');
    }
    return index;
}

void VirtDiskSnapshot::recover_interrupted_disk_steps(const fs::path& live_disk,
                                                      const std::string& log_category)
{
    const auto& files = FileOps::instance();
    const auto remove = [&](const fs::path& path, const char* what)
    {
        std::error_code error;
        if (!files.exists(path, error))
            return;
        lg::log_warning(log_category, "Removing {} `{}` of an interrupted snapshot step", what,
                        path.string());
        files.remove(path);
    };

    // A restore whose old live disk is still here under its second name: the swap either
    // happened (the live disk is the new one) or not; the second name goes in both cases, and
    // takes the live disk's place only if that is missing (left by an older daemon).
    const auto previous = previous_live_disk(live_disk);
    std::error_code error;
    if (files.exists(previous, error) && !files.exists(live_disk, error))
    {
        lg::log_warning(log_category, "Putting back the live disk `{}` of an interrupted restore",
                        live_disk.string());
        files.rename(previous, live_disk);
    }
    remove(previous, "the previous live disk");
    remove(staged_live_disk(live_disk), "the unused restored disk");
    remove(next_live_disk(live_disk), "the unused new live disk");

    // A take cut short before its new live disk replaced the old one left a second name of the
    // live disk where the snapshot's disk would be: the take did not happen.
    const auto directory = live_disk.parent_path();
    const auto entries = files.dir_iterator(directory, error);
    std::vector<fs::path> doubles;
    while (!error && entries->hasNext())
    {
        const auto& entry = entries->next();
        if (snapshot_index_of_disk(entry.path()) && same_file(entry.path(), live_disk))
            doubles.push_back(entry.path());
    }
    for (const auto& path : doubles)
        remove(path, "the second name of the live disk");
}

fs::path VirtDiskSnapshot::snapshot_disk_path(const Snapshot& snapshot) const
{
    return live_disk_path.parent_path() / fmt::format("{}.avhdx", snapshot.get_index());
}

fs::path VirtDiskSnapshot::instance_directory() const
{
    return platform::Platform::instance().qstring_to_path(vm.instance_directory().absolutePath());
}

std::vector<std::pair<fs::path, fs::path>> VirtDiskSnapshot::host_key_files() const
{
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (const auto* name :
         {KnownHostKey::file_name, HCSVirtualMachine::host_key_renewal_file_name})
        pairs.emplace_back(instance_directory() / name,
                           instance_directory() / fmt::format("{}.{}", get_index(), name));
    return pairs;
}

void VirtDiskSnapshot::require_disks_unused(const char* action) const
{
    // Files in use can be renamed and replaced here, so a running or paused compute system, or a
    // saved memory image that a start resumes, would see its disks change underneath.
    if (const auto blocking = vm.state_blocking_disk_changes())
        throw VirtdiskSnapshotError{errc(std::errc::device_or_resource_busy),
                                    "Cannot {} a snapshot of instance `{}` while it is {}; stop it "
                                    "first",
                                    action, vm.vm_name(), *blocking};
}

void VirtDiskSnapshot::create_new_child_disk(const fs::path& parent, const fs::path& child) const
{
    lg::log_debug(vm.vm_name(), "create_new_child_disk() -> parent: {}, child: {}", parent.string(),
                  child.string());
    const auto& files = FileOps::instance();
    if (!files.exists(parent))
        throw VirtdiskSnapshotError{errc(std::errc::no_such_file_or_directory),
                                    "Parent disk `{}` does not exist", parent.string()};
    if (files.exists(child))
        throw VirtdiskSnapshotError{errc(std::errc::file_exists), "Child disk `{}` already exists",
                                    child.string()};

    const auto result =
        VirtDiskWrapper::instance().create_virtual_disk({0, child, ParentPathParameters{parent}});
    if (!result)
        throw VirtdiskSnapshotError{
            std::error_code{result.code, hresult_category()},
            "Could not create child differencing disk `{}` from parent `{}`: {}", child.string(),
            parent.string(), disk_failure_reason(result, child)};
    lg::log_debug(vm.vm_name(), "Successfully created the child disk: `{}`", child.string());
}

void VirtDiskSnapshot::capture_impl()
{
    require_disks_unused("take");
    const auto snapshot_disk = snapshot_disk_path(*this);
    lg::log_debug(vm.vm_name(), "capture_impl() -> live_disk_path: {}, snapshot_path: {}",
                  live_disk_path.string(), snapshot_disk.string());

    const auto& files = FileOps::instance();
    if (!files.exists(live_disk_path))
        throw VirtdiskSnapshotError{errc(std::errc::no_such_file_or_directory),
                                    "Live disk `{}` does not exist", live_disk_path.string()};
    if (files.exists(snapshot_disk))
        throw VirtdiskSnapshotError{errc(std::errc::file_exists),
                                    "Snapshot disk `{}` already exists", snapshot_disk.string()};

    // The guest's SSH host key lives on the disk: the key pinned for it now (and whether it is due
    // for renewal) is what a guest restored to this disk shows again.
    const auto host_key = host_key_files();
    for (const auto& [live, kept] : host_key)
    {
        files.remove(kept);
        if (files.exists(live))
            files.copy(live, kept, fs::copy_options::none);
    }

    // The live disk gets its snapshot's name as a second name first, then the new live disk
    // (its child) is made beside it and replaces the live disk's name in one rename: at every
    // moment the live disk is whole under its own name, and a crash leaves the old chain or the
    // new one.
    const auto next = next_live_disk(live_disk_path);
    bool replaced = false;
    RollbackGuard rollback{vm.vm_name(), [&]
                           {
                               std::error_code ignored;
                               for (const auto& kept : host_key)
                                   FileOps::instance().remove(kept.second, ignored);
                               FileOps::instance().remove(next, ignored);
                               if (replaced)
                                   logged_rename(snapshot_disk, live_disk_path, vm.vm_name());
                               else if (same_file(snapshot_disk, live_disk_path))
                                   FileOps::instance().remove(snapshot_disk, ignored);
                           }};
    files.remove(next);
    hard_link(live_disk_path, snapshot_disk);
    utils::fault_point("snapshot.linked");
    create_new_child_disk(snapshot_disk, next);
    utils::fault_point("snapshot.child-made");
    files.rename(next, live_disk_path);
    replaced = true;
    utils::fault_point("snapshot.child-in-place");
    rollback.dismiss();
    holds_disk = true;
}

void VirtDiskSnapshot::apply_impl()
{
    require_disks_unused("restore");
    const auto snapshot_disk = snapshot_disk_path(*this);
    const auto& files = FileOps::instance();
    if (!files.exists(live_disk_path))
        throw VirtdiskSnapshotError{errc(std::errc::no_such_file_or_directory),
                                    "Live disk `{}` does not exist", live_disk_path.string()};

    // Leftovers of an interrupted restore go first.
    const auto staged = staged_live_disk(live_disk_path);
    const auto backup = previous_live_disk(live_disk_path);
    files.remove(staged);
    files.remove(backup);

    create_new_child_disk(snapshot_disk, staged);
    utils::fault_point("restore.staged");

    // The fresh child replaces the live disk in one rename; until the restore is done, the old
    // live disk keeps a second name to come back under.
    const auto saved_description = description;
    bool swapped = false;
    RollbackGuard rollback{vm.vm_name(), [&]
                           {
                               std::error_code ignored;
                               FileOps::instance().remove(staged, ignored);
                               if (swapped)
                                   logged_rename(backup, live_disk_path, vm.vm_name());
                               else
                                   FileOps::instance().remove(backup, ignored);
                               top_catch_all(get_name(), [&] { description = saved_description; });
                           }};
    hard_link(live_disk_path, backup);
    files.rename(staged, live_disk_path);
    swapped = true;
    utils::fault_point("restore.swapped");

    description.num_cores = get_num_cores();
    description.mem_size = get_mem_size();
    description.disk_space = get_disk_space();
    description.extra_interfaces = get_extra_interfaces();
    rollback.dismiss();

    std::error_code error;
    files.remove(backup, error);
    if (error)
        lg::log_warning(vm.vm_name(),
                        "Applied snapshot but could not remove old live disk `{}`: {}",
                        backup.string(), error.message());
    restore_host_key();
    lg::log_debug(vm.vm_name(), "apply_impl() -> new live disk from {} -> {}",
                  snapshot_disk.string(), live_disk_path.string());
}

std::vector<fs::path> VirtDiskSnapshot::get_children_of_disk(const fs::path& disk) const
{
    std::vector<fs::path> children;
    const auto snapshots = vm.view_snapshots(
        [this, &disk](const Snapshot& snapshot)
        {
            return &snapshot != static_cast<const Snapshot*>(this) &&
                   is_virtual_disk_child_of(snapshot_disk_path(snapshot), disk);
        });
    for (const auto& snapshot : snapshots)
        children.push_back(snapshot_disk_path(*snapshot));
    if (is_virtual_disk_child_of(live_disk_path, disk))
        children.push_back(live_disk_path);
    return children;
}

void VirtDiskSnapshot::erase_impl()
{
    // A capture that failed has put everything back: a file of that name is not this snapshot's.
    if (!holds_disk)
    {
        lg::log_debug(vm.vm_name(), "erase_impl() -> snapshot `{}` holds no disk", get_name());
        return;
    }
    require_disks_unused("delete");
    const auto snapshot_disk = snapshot_disk_path(*this);

    const auto children = get_children_of_disk(snapshot_disk);
    std::vector<VirtDiskChainRebuild::PathPair> grandchildren;
    for (const auto& child : children)
        for (const auto& grandchild : get_children_of_disk(child))
            grandchildren.emplace_back(grandchild, child);

    VirtDiskChainRebuild rebuild{snapshot_disk, children, std::move(grandchildren), vm.vm_name()};
    rebuild.stash_snapshot_disk();
    RollbackGuard rollback{vm.vm_name(), [&rebuild] { rebuild.restore_backup(); }};
    rebuild.merge_children();
    utils::fault_point("snapshot-delete.merged");
    rebuild.swap_in_rebuilt_children();
    utils::fault_point("snapshot-delete.swapped");
    rebuild.reparent_grandchildren();
    verify_parent_linkage();
    rollback.dismiss();
    rebuild.commit();
    holds_disk = false;
    std::error_code error;
    for (const auto& kept : host_key_files())
        FileOps::instance().remove(kept.second, error);
}

void VirtDiskSnapshot::withdraw_impl()
{
    if (!holds_disk)
        return;
    const auto snapshot_disk = snapshot_disk_path(*this);
    // Only over the child that the capture put in place: anything else may hold the guest's
    // writes, and the erase folds them in instead.
    if (get_virtual_disk_parent(live_disk_path) != normalised(snapshot_disk))
    {
        erase_impl();
        return;
    }
    FileOps::instance().rename(snapshot_disk, live_disk_path);
    holds_disk = false;
    std::error_code error;
    for (const auto& kept : host_key_files())
        FileOps::instance().remove(kept.second, error);
}

void VirtDiskSnapshot::restore_host_key() const
{
    // The guest now shows the key of the snapshot's disk: the pin taken with the snapshot, or,
    // for a snapshot of a guest never reached, whatever key the next first connection sees.
    const auto& files = FileOps::instance();
    for (const auto& [live, kept] : host_key_files())
    {
        // Written by a rename over the name, never through a link that stands there.
        std::string failure;
        try
        {
            if (!files.exists(kept))
            {
                if (std::error_code error; !files.remove(live, error) && error)
                    failure = error.message();
            }
            else if (const auto text = files.try_read_file(kept))
                files.write_transactionally(
                    live, QByteArrayView{text->data(), static_cast<qsizetype>(text->size())});
            else
                failure = fmt::format("cannot read {}", kept.string());
        }
        catch (const std::exception& e)
        {
            failure = e.what();
        }
        if (!failure.empty())
            lg::log_warning(vm.vm_name(), "Could not restore the pinned SSH host key `{}`: {}",
                            live.string(), failure);
    }
}

void VirtDiskSnapshot::check_disk_parent(const fs::path& disk, const Snapshot* expected) const
{
    const auto actual = get_virtual_disk_parent(disk);
    const auto wanted = expected
                            ? std::optional<fs::path>{normalised(snapshot_disk_path(*expected))}
                            : std::nullopt;
    if (actual == wanted)
        return;
    throw VirtdiskSnapshotError{errc(std::errc::state_not_recoverable),
                                "Virtual disk parent mismatch for `{}`: Kestrovia expects `{}`, "
                                "but VHDX reports `{}`",
                                disk.string(), wanted ? wanted->string() : "<none>",
                                actual ? actual->string() : "<none>"};
}

void VirtDiskSnapshot::verify_parent_linkage() const
{
    for (const auto& snapshot : vm.view_snapshots({}))
    {
        if (snapshot.get() == static_cast<const Snapshot*>(this))
            continue;
        check_disk_parent(snapshot_disk_path(*snapshot), snapshot->get_parent().get());
    }
    check_disk_parent(live_disk_path, vm.get_head_snapshot().get());
}
} // namespace kestrovia::hyperv::virtdisk
