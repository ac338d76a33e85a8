/*
 * Works out which virtual disk files a Hyper-V machine uses and proves that they agree with the
 * snapshots Kestrovia has recorded. Hyper-V's answer, a JSON text, supplies the active disk and
 * one disk per checkpoint; the chain of parent disks behind each is then read and compared with
 * the snapshot tree and the recorded head. A mismatch throws, so a layout is returned only when
 * all the checks have passed.
 */
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_disk_layout.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_host.h>
#include <kestrovia/snapshot.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/virtual_machine.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace kestrovia::hyperv
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;

struct DiscoveredVM
{
    fs::path active_disk;
    std::map<std::string, fs::path> checkpoints;
};

// Expects an object with an "ActiveDisk" string and a "Snapshots" array of objects that have
// "Name" and "Path". An empty array is valid and gives no checkpoints.
DiscoveredVM query_hyperv(const std::string& vm_name)
{
    QString output;
    QString error;
    if (!HyperVMigrationHost::instance().query_disk_layout(vm_name, output, error))
        throw std::runtime_error{fmt::format("Could not inspect Hyper-V disk layout for '{}': {}",
                                             vm_name, error.toStdString())};

    // Standard JSON only; a member that is missing or of another kind fails in the reader.
    const auto root = json::parse(output.toStdString());
    // Refers into root, which therefore has to stay alive until the loop is done.
    const auto& object = root.as_object();
    DiscoveredVM discovered;
    discovered.active_disk = fs::path{std::string{object.at("ActiveDisk").as_string()}};
    for (const auto& element : object.at("Snapshots").as_array())
    {
        const auto& checkpoint = element.as_object();
        const auto& path = checkpoint.at("Path").as_string();
        std::string name{checkpoint.at("Name").as_string()};
        // Checkpoints are later looked up by name, so a second one of the same name would be
        // ambiguous; emplace leaves the first in place and reports the clash.
        if (!discovered.checkpoints.emplace(std::move(name), fs::path{std::string{path}}).second)
            throw std::runtime_error{"Hyper-V contains duplicate checkpoint names"};
    }
    return discovered;
}

// The chain runs from the given disk to its base: the front is the disk itself, [1] its direct
// parent and back() the base image. It is never empty on return, so callers may use back()
// unchecked.
std::vector<fs::path> inspect_disk_chain(const fs::path& disk)
{
    // Paths keep their native separators here: the disk layer reads them as they are.
    std::vector<fs::path> chain;
    if (const auto result =
            virtdisk::VirtDiskWrapper::instance().list_virtual_disk_chain(disk, chain);
        !result)
        throw std::runtime_error{fmt::format("Could not inspect virtual disk chain for '{}': {}",
                                             disk.string(), result)};
    if (chain.empty())
        throw std::runtime_error{
            fmt::format("Virtual disk chain for '{}' is empty", disk.string())};
    return chain;
}

// Appends the disks of a chain that are not listed yet. With [active, s2, base] in the list, the
// chain [s1, base] adds only s1.
void collect_disks(std::vector<fs::path>& disks, const std::vector<fs::path>& chain)
{
    for (const auto& disk : chain)
    {
        // Also for disks listed already: a file deleted since must not pass.
        if (!FileOps::instance().exists(disk))
            throw std::runtime_error{
                fmt::format("Virtual disk '{}' does not exist", disk.string())};
        const bool listed =
            std::any_of(disks.begin(), disks.end(),
                        [&](const fs::path& each) { return same_disk(each, disk); });
        if (!listed)
            disks.push_back(disk);
    }
}

// Made absolute first, so that a relative and an absolute spelling of one file compare equal.
fs::path resolved(const fs::path& path)
{
    return FileOps::instance().resolve_weakly(fs::absolute(path));
}
} // namespace

bool same_disk(const fs::path& first, const fs::path& second)
{
    return resolved(first) == resolved(second);
}

LegacyDiskLayout discover_legacy_disk_layout(const std::string& vm_name, VirtualMachine& vm)
{
    auto discovered = query_hyperv(vm_name);
    if (discovered.active_disk.empty())
        throw std::runtime_error{"Hyper-V returned an empty active disk path"};

    const auto snapshots = vm.view_snapshots({});
    // Equal counts, together with a distinct checkpoint found for each snapshot below, make the
    // match one to one: no checkpoint can be left over unnoticed.
    if (snapshots.size() != discovered.checkpoints.size())
        throw std::runtime_error{fmt::format(
            "Hyper-V checkpoint count ({}) does not match Kestrovia snapshot count ({})",
            discovered.checkpoints.size(), snapshots.size())};

    LegacyDiskLayout layout;
    layout.active_disk = discovered.active_disk;
    std::map<int, fs::path> disk_of_index;
    for (const auto& snapshot : snapshots)
    {
        // Checkpoints are matched by a name built from the snapshot index, so index 3 looks for
        // "@s3".
        const auto checkpoint_name = fmt::format("@s{}", snapshot->get_index());
        const auto checkpoint = discovered.checkpoints.find(checkpoint_name);
        if (checkpoint == discovered.checkpoints.end())
            throw std::runtime_error{
                fmt::format("Could not find Hyper-V checkpoint '{}'", checkpoint_name)};
        const auto disk = checkpoint->second;
        for (const auto& matched : layout.snapshots)
            if (same_disk(matched.disk, disk))
                throw std::runtime_error{
                    fmt::format("Multiple Hyper-V checkpoints reference disk '{}'", disk.string())};

        disk_of_index[snapshot->get_index()] = disk;
        layout.snapshots.push_back({snapshot->get_index(), disk, snapshot->get_extra_interfaces()});
        // A matched checkpoint is used up, so a second snapshot with the same index would find
        // none and throw.
        discovered.checkpoints.erase(checkpoint);
    }

    const auto active_chain = inspect_disk_chain(layout.active_disk);
    // The active chain goes in first, so the list starts with the active disk and runs down to its
    // base; disks found only through snapshots follow.
    collect_disks(layout.disks, active_chain);

    // layout.snapshots still has the order of snapshots here, one entry for each, which is what
    // lets the same index i serve both.
    for (std::size_t i = 0; i < snapshots.size(); ++i)
    {
        const auto& snapshot = *snapshots[i];
        const auto chain = inspect_disk_chain(layout.snapshots[i].disk);
        collect_disks(layout.disks, chain);
        if (!same_disk(chain.back(), active_chain.back()))
            throw std::runtime_error{fmt::format(
                "Snapshot '{}' does not share the active disk's base image", snapshot.get_name())};

        // Hyper-V's parent disk must be the disk of Kestrovia's parent snapshot: if snapshot 2 has
        // parent 1, chain[1] of its disk must be the disk of @s1. A snapshot without a parent is
        // held only to the shared base above.
        if (const auto parent = snapshot.get_parent())
        {
            const auto parent_disk = disk_of_index.find(parent->get_index());
            if (chain.size() < 2 || parent_disk == disk_of_index.end() ||
                !same_disk(chain[1], parent_disk->second))
                throw std::runtime_error{
                    fmt::format("Snapshot '{}' is not directly attached to its Kestrovia parent",
                                snapshot.get_name())};
        }
    }

    const auto head_file =
        fs::path{vm.instance_directory().absolutePath().toStdString()} / "snapshot-head";
    // A missing head file is acceptable only for a machine without snapshots; otherwise the
    // position of the active disk could not be verified.
    if (const auto head_text = FileOps::instance().try_read_file(head_file))
    {
        // The standard decimal conversion: leading blanks and a sign pass, the first other
        // character ends the number, and no number at all or one beyond 32 bits throws.
        const auto head = std::stoi(*head_text);
        // Head 0 refers to no snapshot, so there is no disk to compare with. Any other head must
        // name a known snapshot whose disk is the direct parent of the active one.
        if (head != 0)
        {
            const auto head_disk = disk_of_index.find(head);
            if (head_disk == disk_of_index.end())
                throw std::runtime_error{
                    fmt::format("Snapshot head {} has no corresponding snapshot", head)};
            if (active_chain.size() < 2 || !same_disk(active_chain[1], head_disk->second))
                throw std::runtime_error{
                    fmt::format("Active disk is not directly attached to snapshot head {}", head)};
        }
    }
    else if (!snapshots.empty())
    {
        throw std::runtime_error{"Kestrovia snapshot head metadata is missing"};
    }

    // Sorting has to wait until the loop above is finished, because it breaks the pairing by
    // position with snapshots. The result is in ascending index order.
    std::sort(layout.snapshots.begin(), layout.snapshots.end(),
              [](const auto& a, const auto& b) { return a.index < b.index; });
    return layout;
}
} // namespace kestrovia::hyperv
