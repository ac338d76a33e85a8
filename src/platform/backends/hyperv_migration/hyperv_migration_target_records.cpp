/*
 * Keeps the records of the HCS side of a migration: the instance database, the image records and
 * the instance directories below the target root. The constructor loads the JSON files into
 * memory, and later checks and writes work on those objects. prepare_target_store() creates the
 * directories and has recover() tidy up what an interrupted run left behind.
 * commit_target_records() then enters one migrated instance, for which it needs the prepared
 * manifest written by TargetMigrationTransaction. A manifest in a target directory marks a
 * migration that isn't finished, so removing it is the last step.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_errors.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_target_records.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_target_transaction.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/directory_iterator.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/json_utils.h>

#include <QByteArrayView>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace kestrovia::hyperv
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr auto records_category = "Hyper-V migration records";
constexpr auto factory_category = "base factory";
constexpr auto hcs_directory = "hcs";
constexpr auto instance_database_name = "kestroviad-vm-instances.json";

// With the daemon's own rights, as the kernel will judge its writes.
bool accessible(const fs::path& path, int mode)
{
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

void write_object(const fs::path& file, const json::object& object)
{
    const auto text = pretty_print(object);
    FileOps::instance().write_transactionally(
        file, QByteArrayView{text.data(), static_cast<qsizetype>(text.size())});
}
} // namespace

// Throws if a record file exists but doesn't hold a JSON object. The source image records come
// from the data directory's own vault, the target ones from the vault below "hcs"; just the target
// objects are written back.
HyperVMigrationTargetRecords::HyperVMigrationTargetRecords(const QString& data_directory)
{
    const auto data = platform::Platform::instance().qstring_to_path(data_directory);
    root = data / hcs_directory;
    database_file = root / instance_database_name;
    image_file = root / "vault" / instance_image_records_file_name;
    instances_dir = root / "vault" / "instances";

    source_image_records = load_records(data / "vault" / instance_image_records_file_name);
    target_instance_database = load_records(database_file);
    target_image_records = load_records(image_file);
}

// A missing or empty file counts as an empty set of records, as on a first migration, while other
// content must parse as a JSON object. Treating a damaged file as empty would let the next write
// replace it and lose its records.
json::object HyperVMigrationTargetRecords::load_records(const fs::path& path)
{
    const auto text = FileOps::instance().try_read_file(path);
    if (!text || text->empty())
        return {};
    auto value = json::parse(*text);
    if (!value.is_object())
        throw std::runtime_error{fmt::format(
            "Migration record file '{}' does not contain a JSON object", path.string())};
    return std::move(value.as_object());
}

// Checks without creating anything. The target root may not exist yet, so the loop climbs to the
// nearest existing ancestor, the place where new directories would have to be made: with /data
// present and /data/hcs absent, it is /data that must be writable.
void HyperVMigrationTargetRecords::verify_target_store() const
{
    const auto& file_ops = FileOps::instance();
    for (auto location = root;;)
    {
        if (file_ops.exists(location))
        {
            std::error_code err;
            if (!file_ops.is_directory(location, err) || !accessible(location, W_OK | X_OK))
                throw std::runtime_error{fmt::format(
                    "Migration target location '{}' is not writable", location.string())};
            break;
        }
        auto parent = location.parent_path();
        // At the top of the file system parent_path() returns the path itself, and for a relative
        // path it ends up empty. Without this test the loop would not end.
        if (parent.empty() || parent == location)
            throw std::runtime_error{fmt::format(
                "Could not find an existing parent for migration path '{}'", root.string())};
        location = std::move(parent);
    }

    for (const auto& file : {database_file, image_file})
        if (file_ops.exists(file) && !accessible(file, R_OK | W_OK))
            throw std::runtime_error{fmt::format(
                "Migration target database '{}' is not readable and writable", file.string())};
}

// A failure here is a MigrationAbortError and not an instance error, since no instance could be
// stored without the directory. Recovery comes second because it lists that directory.
void HyperVMigrationTargetRecords::prepare_target_store()
{
    std::error_code err;
    FileOps::instance().create_directories(instances_dir, err);
    if (err)
        throw MigrationAbortError{
            fmt::format("Could not create target instances directory '{}': {}",
                        instances_dir.string(), err.message())};
    recover();
}

// Settles interrupted migrations by comparing each manifest with the loaded records. Without an
// instance record the migration never completed, so its image record and directory go. With both
// records and a prepared manifest, just the last step was missing, so the manifest goes. Other
// combinations are logged and left as they are. For example, a stop between the two writes of
// commit_target_records() leaves an image record without an instance record, and the instance is
// removed here.
void HyperVMigrationTargetRecords::recover()
{
    const auto& file_ops = FileOps::instance();
    std::error_code err;
    auto listing = file_ops.dir_iterator(instances_dir, err);
    if (err || !listing)
        throw MigrationAbortError{
            fmt::format("Could not enumerate target instances directory '{}': {}",
                        instances_dir.string(), err ? err.message() : "no iterator")};

    // The paths are gathered first, since the second loop deletes directories that the iterator
    // would still be walking.
    std::vector<fs::path> directories;
    while (listing->hasNext())
    {
        const auto& entry = listing->next();
        const auto& path = entry.path();
        if (path.filename() == "." || path.filename() == "..")
            continue;
        std::error_code inspect;
        const bool is_directory = file_ops.is_directory(path, inspect);
        if (inspect)
            throw MigrationAbortError{fmt::format("Could not inspect migration target '{}': {}",
                                                  path.string(), inspect.message())};
        if (is_directory)
            directories.push_back(path);
    }

    for (const auto& directory : directories)
    {
        const auto name = directory.filename().string();
        std::optional<MigrationTransactionManifest> manifest;
        try
        {
            manifest = MigrationTransactionManifest::load(directory);
        }
        catch (const std::exception& e)
        {
            // One unreadable manifest must not stop recovery of the others. The optional stays
            // empty, and the directory is passed over below.
            logging::log_warning(records_category,
                                 "Ignoring malformed migration manifest under '{}': {}",
                                 directory.string(), e.what());
        }
        // No manifest: an instance the HCS backend made itself, or one another name owns.
        if (!manifest || manifest->vm_name != name)
            continue;

        if (!target_instance_database.contains(name))
        {
            // stable_erase returns the number of removed members, so the file is rewritten only if
            // there was a record. It also keeps the order of the others, which a plain erase
            // doesn't.
            if (target_image_records.stable_erase(name) != 0)
                write_image_records();
            if (remove_target_directory(directory))
                logging::log_info(factory_category, "Removed pre-commit migration orphan '{}'",
                                  name);
            continue;
        }
        if (manifest->phase == prepared_phase && target_image_records.contains(name))
        {
            std::error_code removal;
            const bool removed = file_ops.remove(directory / migration_manifest_file_name, removal);
            if (removed && !removal)
                logging::log_info(factory_category, "Finalized committed migration target '{}'",
                                  name);
            else
                logging::log_warning(factory_category,
                                     "Could not remove stale migration manifest for '{}'", name);
            continue;
        }
        logging::log_warning(factory_category,
                             "Committed target '{}' has incomplete image or ownership state; "
                             "leaving its migration manifest in place for inspection",
                             name);
    }

    // Covers image records whose directory is gone, which the loop above can't see. Names are
    // collected first because erasing would invalidate the iterators of the running loop.
    std::vector<std::string> orphans;
    for (const auto& member : target_image_records)
    {
        const std::string name{member.key()};
        if (target_instance_database.contains(name))
            continue;
        std::error_code test;
        const bool exists = file_ops.exists(target_instance_directory(name), test);
        // If the test itself fails, the directory may still be there, so the record is kept.
        if (!exists && !test)
            orphans.push_back(name);
    }
    for (const auto& name : orphans)
    {
        target_image_records.stable_erase(name);
        write_image_records();
        logging::log_info(factory_category, "Removed orphan migration image record '{}'", name);
    }
}

// A directory on disk is enough to occupy the name, even with no record for it, as stage() refuses
// a directory that already exists.
bool HyperVMigrationTargetRecords::is_name_taken(const std::string& name) const
{
    std::error_code err;
    if (FileOps::instance().exists(target_instance_directory(name), err) && !err)
        return true;
    return target_instance_database.contains(name) || target_image_records.contains(name);
}

VaultRecord HyperVMigrationTargetRecords::source_image_record(const std::string& name) const
{
    const auto found = source_image_records.find(name);
    if (found == source_image_records.end())
        throw InstanceMigrationError{fmt::format("source image record for '{}' is missing", name)};
    try
    {
        return json::value_to<VaultRecord>(found->value());
    }
    catch (const std::exception& e)
    {
        throw InstanceMigrationError{
            fmt::format("source image record for '{}' is invalid: {}", name, e.what())};
    }
}

fs::path HyperVMigrationTargetRecords::target_instance_directory(const std::string& name) const
{
    return instances_dir / name;
}

// Enters a migrated instance in both record files and then drops its manifest. Call it after
// TargetMigrationTransaction::commit(), which sets the phase to prepared; a staged, missing or
// foreign manifest aborts before anything is written.
void HyperVMigrationTargetRecords::commit_target_records(const std::string& name,
                                                         const VMSpecs& specs,
                                                         const VaultRecord& image_record)
{
    if (target_instance_database.contains(name) || target_image_records.contains(name))
        throw MigrationAbortError{
            fmt::format("target records for '{}' appeared during migration", name)};

    const auto directory = target_instance_directory(name);
    std::optional<MigrationTransactionManifest> manifest;
    try
    {
        manifest = MigrationTransactionManifest::load(directory);
    }
    catch (const std::exception& e)
    {
        throw MigrationAbortError{fmt::format(
            "prepared target '{}' has invalid transaction metadata: {}", name, e.what())};
    }
    if (!manifest || manifest->phase != prepared_phase || manifest->vm_name != name)
        throw MigrationAbortError{
            fmt::format("prepared target '{}' has incomplete transaction metadata", name)};

    // The image record goes first: an interruption before the instance record leaves an
    // instance that recovery removes whole, and one after it an instance it finalizes.
    const auto persist = [&](const char* kind, auto&& step)
    {
        // A failed write becomes an abort, since memory and disk may then differ and a later
        // instance would write the same objects again.
        try
        {
            step();
        }
        catch (const std::exception& e)
        {
            throw MigrationAbortError{fmt::format("could not persist target {} record for '{}': {}",
                                                  kind, name, e.what())};
        }
    };
    persist("image",
            [&]
            {
                target_image_records[name] = json::value_from(image_record);
                write_image_records();
            });
    persist("VM",
            [&]
            {
                target_instance_database[name] = json::value_from(specs);
                write_instance_database();
            });

    std::error_code err;
    const bool removed = FileOps::instance().remove(directory / migration_manifest_file_name, err);
    // Both records are stored by now, so a leftover manifest is merely logged. The next recover()
    // finds it prepared, with both records present, and tries again to remove it.
    if (!removed || err)
        logging::log_warning(factory_category,
                             "Could not remove committed migration manifest for '{}': {}", name,
                             err.message());
}

void HyperVMigrationTargetRecords::write_image_records() const
{
    write_object(image_file, target_image_records);
}

void HyperVMigrationTargetRecords::write_instance_database() const
{
    write_object(database_file, target_instance_database);
}

// Reports a removal error by its result and a log line, so recover() can go on with the other
// directories.
bool remove_target_directory(const fs::path& path)
{
    std::error_code err;
    FileOps::instance().remove_all(path, err);
    if (err)
    {
        logging::log_warning(records_category,
                             "Could not remove migration target directory '{}': {}", path.string(),
                             err.message());
        return false;
    }
    return true;
}
} // namespace kestrovia::hyperv
