// The HCS copy of one Hyper-V instance on disk, built as a transaction: a new instance directory,
// marked by a manifest, receives copies of all the instance's disks relinked to each other, the
// seed image and the snapshot files. The copies are verified before the commit, and a transaction
// destroyed before its commit removes the directory it created. The source is only read.
// Copies are compared byte for byte as they are made (relinking rewrites a child's header
// afterwards), then verified by length and reopened parents; a transaction dropped before its
// commit removes its own "staged" directory and never a foreign or "prepared" one.
#pragma once

#include <kestrovia/platform/backends/hyperv_migration/hyperv_disk_layout.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia::hyperv
{
inline constexpr auto migration_manifest_file_name = "migration-transaction.json";
inline constexpr auto staged_phase = "staged";
inline constexpr auto prepared_phase = "prepared";

// "migration-transaction.json": which transaction made a target directory, for which instance,
// and how far it got.
struct MigrationTransactionManifest
{
    std::int32_t version{1};
    std::string transaction_id;
    std::string phase;
    std::string vm_name;

    // None when the directory holds no manifest. Throws std::runtime_error for a manifest of
    // another version, with an empty identity or an unknown phase, and the JSON library's or the
    // file layer's error for one that does not read.
    static std::optional<MigrationTransactionManifest> load(const std::filesystem::path& directory);
};

struct MigrationMapping
{
    std::filesystem::path target_directory;
    std::filesystem::path active_disk_target;
    // (source disk, its copy), in the order of the layout's disks.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> copies;
    // (copied child, copied parent), for every copy whose source has a parent.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> reparents;
};

class TargetMigrationTransaction : private DisabledCopyMove
{
public:
    // Touches no file.
    TargetMigrationTransaction(std::string vm_name, std::filesystem::path target_directory);
    // Removes the target directory when this transaction created it and did not commit; never
    // throws.
    ~TargetMigrationTransaction();

    MigrationMapping stage(const LegacyDiskLayout& layout,
                           const std::filesystem::path& source_directory);
    // Throws when a copy is not where it belongs, differs in length from its source or does not
    // reopen onto its copied parent. Reads only.
    void verify(const MigrationMapping& mapping) const;
    // Marks the target directory "prepared": from then on no rollback removes it.
    void commit(const MigrationMapping& mapping);

    void write_snapshot_bookkeeping(const LegacyDiskLayout& layout,
                                    const std::filesystem::path& source_directory) const;
    void write_manifest(const std::filesystem::path& directory) const;

    const std::string& id() const noexcept { return transaction_id; }
    const std::filesystem::path& directory() const noexcept { return target_directory; }

private:
    void check_free_space(const LegacyDiskLayout& layout) const;
    MigrationMapping plan_disk_mapping(const LegacyDiskLayout& layout) const;
    void rollback();

    std::int32_t version{1};
    std::string transaction_id;
    std::string phase;
    std::string vm_name;
    std::filesystem::path target_directory;
    bool owns_target_directory{false};
    bool committed{false};
};
} // namespace kestrovia::hyperv
