// The migration's view of the HCS backend's store: where it keeps its instance database, its image
// records and its instance directories, the questions the migration asks per instance, the
// recording of a migrated instance in an order that every interruption leaves recoverable, and the
// clean-up of what an interrupted migration left behind.
#pragma once

#include <kestrovia/image_vault/vault_record.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/vm_specs.h>

#include <QString>
#include <boost/json/object.hpp>

#include <filesystem>
#include <string>

namespace kestrovia::hyperv
{
class HyperVMigrationTargetRecords : private DisabledCopyMove
{
public:
    // Loads the legacy image records, the HCS instance database and the HCS image records; throws
    // what a load throws.
    explicit HyperVMigrationTargetRecords(const QString& data_directory);

    // A missing or empty file is an empty object; one that holds anything but an object throws.
    static boost::json::object load_records(const std::filesystem::path& path);

    // Before the migration flag is taken: the store can be written. Throws std::runtime_error.
    void verify_target_store() const;
    // Creates the instances directory and recovers leftovers; throws MigrationAbortError.
    void prepare_target_store();
    void recover();

    bool is_name_taken(const std::string& name) const;
    // Throws InstanceMigrationError when the record is missing or does not read.
    VaultRecord source_image_record(const std::string& name) const;
    std::filesystem::path target_instance_directory(const std::string& name) const;
    // Image record first, instance record next, then the manifest goes; throws MigrationAbortError.
    void commit_target_records(const std::string& name, const VMSpecs& specs,
                               const VaultRecord& image_record);

    const std::filesystem::path& instance_database_file() const noexcept { return database_file; }
    const std::filesystem::path& image_records_file() const noexcept { return image_file; }
    const std::filesystem::path& instances_directory() const noexcept { return instances_dir; }

private:
    void write_image_records() const;
    void write_instance_database() const;

    std::filesystem::path root;
    std::filesystem::path database_file;
    std::filesystem::path image_file;
    std::filesystem::path instances_dir;
    boost::json::object source_image_records;
    boost::json::object target_instance_database;
    boost::json::object target_image_records;
};

// Removes the directory with everything in it; logs and answers false when that fails.
bool remove_target_directory(const std::filesystem::path& path);
} // namespace kestrovia::hyperv
