/*
 * Builds a copy of an instance's disks and snapshot metadata in a new directory, and removes that
 * directory again if the work isn't committed. The calls must come in the order stage(), verify(),
 * commit(). stage() plans a MigrationMapping of source to target paths, copies and compares the
 * disks, links copied children to copied parents and writes the snapshot files; verify() checks
 * the result against the same mapping. A manifest in the directory records the phase, staged and
 * then prepared, and rollback() consults it before deleting.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_target_transaction.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/utils/top_catch_all.h>

#include <QByteArrayView>
#include <QString>
#include <QUuid>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <istream>
#include <set>
#include <stdexcept>

namespace kestrovia::hyperv
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr auto category = "Hyper-V migration transaction";
constexpr std::uintmax_t free_space_margin = 536870912; // 512 MiB
constexpr auto seed_file_name = "bootquill-config.iso";
constexpr auto snapshot_count_file_name = "snapshot-count";
constexpr auto snapshot_head_file_name = "snapshot-head";

fs::path resolved(const fs::path& path)
{
    return FileOps::instance().resolve_weakly(fs::absolute(path));
}

void write_text(const fs::path& file, const std::string& text)
{
    FileOps::instance().write_transactionally(
        file, QByteArrayView{text.data(), static_cast<qsizetype>(text.size())});
}

std::uintmax_t disk_length(const fs::path& disk)
{
    std::error_code err;
    const auto length = FileOps::instance().file_size(disk, err);
    if (err)
        throw std::runtime_error{
            fmt::format("Could not read the length of '{}': {}", disk.string(), err.message())};
    return length;
}

// The form in which two names count as the same whatever their letter case.
std::string case_folded(const std::string& name)
{
    return QString::fromStdString(name).toCaseFolded().toStdString();
}

// Picks a file name not yet used in the flat target directory, ignoring letter case, and reserves
// it in taken. Disks from different source folders can share a name: once disk.vhdx is taken,
// Disk.vhdx becomes Disk-1.vhdx, and a further one Disk-2.vhdx. The number goes before the
// extension, which stays as it was.
std::string unique_disk_name(const fs::path& disk, std::set<std::string>& taken)
{
    const auto file_name = disk.filename();
    auto candidate = file_name.string();
    for (int n = 1; taken.contains(case_folded(candidate)); ++n)
        candidate =
            fmt::format("{}-{}{}", file_name.stem().string(), n, file_name.extension().string());
    taken.insert(case_folded(candidate));
    return candidate;
}

// Compares with same_disk() and not by text, since a parent path read from a disk may be spelled
// differently from the one in the layout. A disk outside the plan throws, so a copy can't be
// linked to a file that wasn't copied.
fs::path target_for(const MigrationMapping& mapping, const fs::path& source)
{
    for (const auto& [from, to] : mapping.copies)
        if (same_disk(from, source))
            return to;
    throw std::runtime_error{
        fmt::format("Disk '{}' is not part of the migration graph", source.string())};
}

// Compares path elements, not characters, after resolving both sides. A plain prefix test would
// take /t/vm10/a.vhdx to lie in /t/vm1; here the elements vm10 and vm1 differ and the result is
// false.
bool is_target_local(const fs::path& path, const MigrationMapping& mapping)
{
    const auto directory = resolved(mapping.target_directory);
    const auto candidate = resolved(path);
    auto inside = candidate.begin();
    for (const auto& element : directory)
    {
        if (inside == candidate.end() || *inside != element)
            return false;
        ++inside;
    }
    return true;
}

// Byte for byte, so that a copy that kept its length but not its content does not pass. Done
// right after the copy: relinking a copied child rewrites its header.
void check_same_content(const fs::path& source, const fs::path& copy)
{
    const auto& file_ops = FileOps::instance();
    const auto from = file_ops.open_read(source, std::ios_base::in | std::ios_base::binary);
    const auto to = file_ops.open_read(copy, std::ios_base::in | std::ios_base::binary);
    const auto mismatch = [&]
    {
        return std::runtime_error{
            fmt::format("Migrated disk '{}' does not match the content of '{}'", copy.string(),
                        source.string())};
    };
    if (!from || !to || from->fail() || to->fail())
        throw mismatch();

    constexpr std::size_t chunk = 1 << 20;
    std::vector<char> left(chunk);
    std::vector<char> right(chunk);
    while (true)
    {
        from->read(left.data(), chunk);
        to->read(right.data(), chunk);
        const auto got = from->gcount();
        // The counts are compared first, so a shorter copy fails here. std::equal then looks at no
        // more than the bytes just read, not at leftovers of the previous block.
        if (got != to->gcount() || !std::equal(left.begin(), left.begin() + got, right.begin()))
            throw mismatch();
        if (got == 0 || from->eof() || to->eof())
        {
            // Both streams must end together and without a read error. If the size is an exact
            // multiple of the block, one more round reads 0 bytes and ends here.
            if (from->eof() != to->eof() || from->bad() || to->bad())
                throw mismatch();
            return;
        }
    }
}

json::array interfaces_as_json(const std::vector<NetworkInterface>& interfaces)
{
    json::array array;
    for (const auto& each : interfaces)
        array.push_back(json::object{
            {"id", each.id}, {"mac_address", each.mac_address}, {"auto_mode", each.auto_mode}});
    return array;
}
} // namespace

// Gives nothing when there is no manifest file, and throws when there is one that can't be used:
// bad JSON, a missing field, a version other than 1, an empty id or name, or an unknown phase.
// rollback() relies on the difference: it goes on to delete its directory when the file is absent,
// but an exception stops it before that.
std::optional<MigrationTransactionManifest>
MigrationTransactionManifest::load(const fs::path& directory)
{
    const auto text = FileOps::instance().try_read_file(directory / migration_manifest_file_name);
    if (!text)
        return std::nullopt;

    const auto root = json::parse(*text);
    const auto& object = root.as_object();
    MigrationTransactionManifest manifest;
    manifest.version = object.at("version").to_number<std::int32_t>();
    if (manifest.version != 1)
        throw std::runtime_error{
            fmt::format("Unsupported migration transaction manifest version {}", manifest.version)};
    manifest.transaction_id = object.at("transaction_id").as_string();
    manifest.phase = object.at("phase").as_string();
    manifest.vm_name = object.at("vm_name").as_string();
    if (manifest.transaction_id.empty() || manifest.vm_name.empty())
        throw std::runtime_error{"Migration transaction manifest has empty identity fields"};
    if (manifest.phase != staged_phase && manifest.phase != prepared_phase)
        throw std::runtime_error{
            fmt::format("Unknown migration transaction phase '{}'", manifest.phase)};
    return manifest;
}

TargetMigrationTransaction::TargetMigrationTransaction(std::string vm_name,
                                                       fs::path target_directory)
    : transaction_id{QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString()},
      phase{staged_phase}, vm_name{std::move(vm_name)}, target_directory{
                                                            std::move(target_directory)}
{
}

// Undoes a staged but uncommitted copy, which is how a failure between stage() and commit() is
// cleaned up. An exception leaving a destructor would end the process, hence the wrapper around
// rollback().
TargetMigrationTransaction::~TargetMigrationTransaction()
{
    if (!owns_target_directory || committed)
        return;
    top_catch_all(category, [this] { rollback(); });
    owns_target_directory = false;
}

// Does the whole copy and returns the mapping that verify() and commit() need. Space and plan are
// checked before the directory is created, so those failures leave nothing behind; later ones
// leave a directory for the destructor to remove.
MigrationMapping TargetMigrationTransaction::stage(const LegacyDiskLayout& layout,
                                                   const fs::path& source_directory)
{
    if (owns_target_directory)
        throw std::runtime_error{"Migration transaction has already been staged"};
    check_free_space(layout);
    auto mapping = plan_disk_mapping(layout);

    const auto& file_ops = FileOps::instance();
    std::error_code err;
    if (!file_ops.create_directories(target_directory, err))
    {
        if (err)
            throw std::runtime_error{
                fmt::format("Could not create migration target directory '{}': {}",
                            target_directory.string(), err.message())};
        // Never take over a directory that this transaction did not make.
        throw std::runtime_error{fmt::format("Migration target directory already exists: '{}'",
                                             target_directory.string())};
    }
    // Set right after creation, so that a failure in a later step is rolled back. The manifest is
    // written before the disks, so that a process killed during the copy leaves a directory that
    // recovery can recognize as an unfinished migration.
    owns_target_directory = true;
    phase = staged_phase;
    write_manifest(target_directory);

    for (const auto& [source, target] : mapping.copies)
    {
        file_ops.copy(source, target, fs::copy_options::overwrite_existing);
        check_same_content(source, target);
    }
    // The copied children still name the source parents. Left so, the new instance would depend on
    // the original's disks. The links are changed once the copies are complete, since the new
    // parent must be in place.
    for (const auto& [child, parent] : mapping.reparents)
        if (const auto result =
                virtdisk::VirtDiskWrapper::instance().reparent_virtual_disk(child, parent);
            !result)
            throw std::runtime_error{fmt::format("Could not reparent '{}' onto '{}': {}",
                                                 child.string(), parent.string(), result)};

    file_ops.copy(source_directory / seed_file_name, target_directory / seed_file_name,
                  fs::copy_options::overwrite_existing);
    if (file_ops.exists(source_directory / snapshot_count_file_name))
        file_ops.copy(source_directory / snapshot_count_file_name,
                      target_directory / snapshot_count_file_name,
                      fs::copy_options::overwrite_existing);
    else if (!layout.snapshots.empty())
        throw std::runtime_error{
            fmt::format("Missing '{}' for an instance with snapshots", snapshot_count_file_name)};

    write_snapshot_bookkeeping(layout, source_directory);
    return mapping;
}

// Adds the disk lengths to a fixed margin: disks of 10 GiB and 1 GiB need 11.5 GiB. The parent
// directory is asked, because the target directory itself doesn't exist yet.
void TargetMigrationTransaction::check_free_space(const LegacyDiskLayout& layout) const
{
    std::uintmax_t need = free_space_margin;
    for (const auto& disk : layout.disks)
        need += disk_length(disk);

    const auto volume = target_directory.parent_path();
    std::error_code err;
    const auto space = FileOps::instance().space(volume, err);
    if (err)
        throw std::runtime_error{fmt::format("Could not determine free space on '{}': {}",
                                             volume.string(), err.message())};
    if (space.available < need)
        throw std::runtime_error{fmt::format(
            "Insufficient space to migrate '{}': need {} bytes, only {} bytes available on '{}'",
            vm_name, need, space.available, volume.string())};
}

// Decides target names and links without writing anything. A disk that belongs to a snapshot is
// named after the snapshot's index, such as 3.avhdx for index 3; others keep their name unless it
// is taken.
MigrationMapping TargetMigrationTransaction::plan_disk_mapping(const LegacyDiskLayout& layout) const
{
    if (layout.disks.empty())
        throw std::runtime_error{"Legacy disk layout has no disks to migrate"};

    // Snapshot names are reserved before the other disks are named. A base disk that happens to be
    // called 3.avhdx then becomes 3-1.avhdx instead of sharing a target with snapshot 3, where
    // overwrite_existing would let one copy replace the other.
    std::set<std::string> taken;
    for (const auto& snapshot : layout.snapshots)
        if (!taken.insert(case_folded(fmt::format("{}.avhdx", snapshot.index))).second)
            throw std::runtime_error{
                fmt::format("Multiple snapshots have index {}", snapshot.index)};

    MigrationMapping mapping;
    mapping.target_directory = target_directory;
    for (const auto& disk : layout.disks)
    {
        const auto snapshot = std::find_if(layout.snapshots.begin(), layout.snapshots.end(),
                                           [&](const LegacySnapshotDisk& each)
                                           { return same_disk(each.disk, disk); });
        const auto name = snapshot != layout.snapshots.end()
                              ? fmt::format("{}.avhdx", snapshot->index)
                              : unique_disk_name(disk, taken);
        mapping.copies.emplace_back(disk, target_directory / name);
    }
    mapping.active_disk_target = target_for(mapping, layout.active_disk);

    // A disk without a parent gets no link. For the rest the parent must be in the plan, or
    // target_for() throws.
    for (const auto& [source, target] : mapping.copies)
        if (const auto parent = virtdisk::get_virtual_disk_parent(source))
            mapping.reparents.emplace_back(target, target_for(mapping, *parent));
    // Called for its exception alone: a snapshot whose disk isn't among the copied ones ends the
    // plan here.
    for (const auto& snapshot : layout.snapshots)
        target_for(mapping, snapshot.disk);
    return mapping;
}

void TargetMigrationTransaction::write_snapshot_bookkeeping(const LegacyDiskLayout& layout,
                                                            const fs::path& source_directory) const
{
    const auto& file_ops = FileOps::instance();
    for (const auto& snapshot : layout.snapshots)
    {
        const auto name = fmt::format("{:04}.snapshot.json", snapshot.index);
        const auto text = file_ops.try_read_file(source_directory / name);
        if (!text)
            throw std::runtime_error{fmt::format("Could not read snapshot metadata '{}'", name)};

        auto document = json::parse(*text);
        auto& description = document.as_object().at("snapshot").as_object();
        // The index inside the file must agree with the one in its name, or the interfaces of one
        // snapshot would be written into another's metadata.
        if (description.at("index").to_number<std::int32_t>() != snapshot.index)
            throw std::runtime_error{
                fmt::format("Snapshot metadata index does not match '{}'", name)};
        description["extra_interfaces"] = interfaces_as_json(snapshot.extra_interfaces);
        write_text(target_directory / name, pretty_print(document));
    }

    if (const auto head = file_ops.try_read_file(source_directory / snapshot_head_file_name))
        write_text(target_directory / snapshot_head_file_name, *head);
    else if (!layout.snapshots.empty())
        throw std::runtime_error{
            fmt::format("Missing '{}' for an instance with snapshots", snapshot_head_file_name)};
}

void TargetMigrationTransaction::write_manifest(const fs::path& directory) const
{
    const json::object manifest{{"version", version},
                                {"transaction_id", transaction_id},
                                {"phase", phase},
                                {"vm_name", vm_name}};
    write_text(directory / migration_manifest_file_name, pretty_print(manifest));
}

// Rereads the finished files and changes nothing. Content was compared in stage(), before
// relinking; here the lengths must still match, and a relinked child must name the planned parent,
// which has to lie in the target directory.
void TargetMigrationTransaction::verify(const MigrationMapping& mapping) const
{
    for (const auto& [source, target] : mapping.copies)
    {
        if (!is_target_local(target, mapping))
            throw std::runtime_error{
                fmt::format("Migrated disk '{}' is not target-local", target.string())};
        const auto source_length = disk_length(source);
        const auto target_length = disk_length(target);
        if (source_length != target_length)
            throw std::runtime_error{
                fmt::format("Migrated disk '{}' length {} does not match source '{}' length {}",
                            target.string(), target_length, source.string(), source_length)};
    }
    for (const auto& [child, expected] : mapping.reparents)
    {
        const auto parent = virtdisk::get_virtual_disk_parent(child);
        if (parent && same_disk(*parent, expected))
        {
            if (!is_target_local(*parent, mapping))
                throw std::runtime_error{
                    fmt::format("Migrated disk '{}' points at a non-target-local parent '{}'",
                                child.string(), parent->string())};
            continue;
        }
        throw std::runtime_error{
            fmt::format("Migrated disk '{}' does not reopen onto its target-local parent '{}'",
                        child.string(), expected.string())};
    }
}

// Readies the directory for the record step by rewriting the manifest as prepared. It succeeds
// once, needs a staged directory and refuses a mapping made for another target.
void TargetMigrationTransaction::commit(const MigrationMapping& mapping)
{
    if (!owns_target_directory)
        throw std::runtime_error{"Migration transaction has nothing to commit"};
    if (committed)
        throw std::runtime_error{"Migration transaction has already been committed"};
    if (!same_disk(mapping.target_directory, target_directory))
        throw std::runtime_error{"Migration mapping does not belong to this transaction"};

    phase = prepared_phase;
    try
    {
        write_manifest(target_directory);
    }
    catch (...)
    {
        // What is on disk still says "staged", and so must this transaction.
        phase = staged_phase;
        throw;
    }
    committed = true;
}

// Deletes the target directory unless its manifest carries another id or name or is already
// prepared. The prepared case can arise when the write in commit() reports an error though the new
// file did reach the disk; the directory then stays for recovery to judge. Without a manifest it
// is removed, as this transaction created it.
void TargetMigrationTransaction::rollback()
{
    const auto& file_ops = FileOps::instance();
    std::error_code err;
    if (!file_ops.exists(target_directory, err))
        return;

    if (const auto manifest = MigrationTransactionManifest::load(target_directory))
    {
        if (manifest->transaction_id != transaction_id || manifest->vm_name != vm_name)
        {
            logging::log_warning(category, "Refusing to roll back unowned migration path '{}'",
                                 target_directory.string());
            return;
        }
        if (manifest->phase == prepared_phase)
        {
            logging::log_warning(category,
                                 "Refusing to roll back '{}' because it is already prepared",
                                 target_directory.string());
            return;
        }
    }
    file_ops.remove_all(target_directory, err);
    if (err)
        logging::log_warning(category, "Could not remove migration target directory '{}': {}",
                             target_directory.string(), err.message());
}
} // namespace kestrovia::hyperv
