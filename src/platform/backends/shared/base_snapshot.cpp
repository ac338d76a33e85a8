#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/shared/base_snapshot.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/virtual_machine_description.h>
#include <kestrovia/vm_specs.h>

#include <QFile>
#include <QTemporaryDir>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <stdexcept>

namespace fs = std::filesystem;
namespace json = boost::json;

namespace kestrovia
{
namespace
{
constexpr auto snapshot_file_suffix = "snapshot.json";
constexpr int snapshot_file_index_width = 4;

fs::path storage_dir_of(const VirtualMachine& vm)
{
    return platform::Platform::instance().qstring_to_path(vm.instance_directory().absolutePath());
}

QString to_qstring(const fs::path& path)
{
    return platform::Platform::instance().path_to_qstring(path);
}

SnapshotDescription read_snapshot_json(const QString& filename, const VirtualMachine& vm,
                                       const VirtualMachineDescription& desc)
{
    const auto path = platform::Platform::instance().qstring_to_path(filename);
    const auto text = FileOps::instance().try_read_file(path);
    if (!text)
        throw std::runtime_error{fmt::format("Could not open snapshot file for for reading: {}",
                                             filename.toStdString())};

    const auto parse_error = [&](const std::exception& e)
    {
        return std::runtime_error{fmt::format("Could not parse snapshot JSON; error: {}; file: {}",
                                              e.what(), filename.toStdString())};
    };
    // The JSON library reports malformed text and mistyped values as system errors, a value of
    // the wrong kind as an invalid argument and a missing member as out of range. Everything
    // else (sizes that are not sizes, the description's own rules, the seed) keeps its error.
    try
    {
        const auto document = json::parse(*text);
        return value_to_in_context<SnapshotDescription>(document.as_object().at("snapshot"),
                                                        SnapshotContext{vm, desc});
    }
    catch (const boost::system::system_error& e)
    {
        throw parse_error(e);
    }
    catch (const std::invalid_argument& e)
    {
        throw parse_error(e);
    }
    catch (const std::out_of_range& e)
    {
        throw parse_error(e);
    }
}

std::shared_ptr<Snapshot> find_parent(const SnapshotDescription& description, VirtualMachine& vm)
{
    if (description.parent == 0)
        return nullptr;
    try
    {
        return vm.get_snapshot(description.parent);
    }
    catch (const std::runtime_error&)
    {
        throw MissingSnapshotParentException{
            fmt::format("Missing snapshot parent. Snapshot name: {}; parent index: {}",
                        description.name, description.parent)};
    }
}

SnapshotDescription new_description(const std::string& name, const std::string& comment,
                                    const std::string& bootquill_instance_id,
                                    const Snapshot* parent, const VMSpecs& specs,
                                    const VirtualMachine& vm)
{
    return {name,
            comment,
            parent ? parent->get_index() : 0,
            bootquill_instance_id,
            vm.get_snapshot_count() + 1,
            QDateTime::currentDateTimeUtc(),
            specs.num_cores,
            specs.mem_size,
            specs.disk_space,
            specs.extra_interfaces,
            specs.state,
            specs.mounts,
            specs.metadata,
            false};
}

// The snapshot file moved aside while the hypervisor's part of an erase runs. The stash lies in
// the instance's own directory, so that the move is a rename within one file system. While it is
// active, its end moves the file back; the stash is removed only when nothing is left in it that
// the instance still needs.
class SnapshotFileStash
{
public:
    SnapshotFileStash(const fs::path& file, const fs::path& storage_dir)
        : dir{to_qstring(storage_dir / ".snapshot-erase-XXXXXX")}, original{to_qstring(file)},
          category{storage_dir.filename().string()}
    {
        if (!dir.isValid())
            throw std::runtime_error{"Could not create temporary directory"};

        stashed = dir.filePath(QString::fromStdString(file.filename().string()));
        QFile snapshot_file{original};
        const auto& file_ops = FileOps::instance();
        moved = file_ops.rename(snapshot_file, stashed);
        if (!moved && file_ops.exists(snapshot_file))
            throw std::runtime_error{
                fmt::format("Failed to move snapshot file to temporary destination: {}",
                            stashed.toStdString())};
    }

    ~SnapshotFileStash()
    {
        if (!active || !moved)
            return;
        QFile stashed_file{stashed};
        if (FileOps::instance().rename(stashed_file, original))
            return;
        // Removing the stash now would lose the only copy of the snapshot file.
        dir.setAutoRemove(false);
        logging::log_error(category, "Could not move snapshot file back to {}; it is kept in {}",
                           original.toStdString(), stashed.toStdString());
    }

    SnapshotFileStash(const SnapshotFileStash&) = delete;
    SnapshotFileStash& operator=(const SnapshotFileStash&) = delete;

    void discard() noexcept { active = false; }

private:
    QTemporaryDir dir;
    QString original;
    QString stashed;
    std::string category;
    bool moved = false;
    bool active = true;
};
} // namespace

BaseSnapshot::BaseSnapshot(const std::string& name, const std::string& comment,
                           const std::string& bootquill_instance_id,
                           std::shared_ptr<Snapshot> parent, const VMSpecs& specs,
                           const VirtualMachine& vm)
    : BaseSnapshot{new_description(name, comment, bootquill_instance_id, parent.get(), specs, vm),
                   parent, vm, false}
{
}

BaseSnapshot::BaseSnapshot(const QString& filename, VirtualMachine& vm,
                           const VirtualMachineDescription& desc)
    : BaseSnapshot{read_snapshot_json(filename, vm, desc), nullptr, vm, true}
{
    parent = find_parent(description, vm);
    description.parent = parent ? parent->get_index() : 0;
    if (description.upgraded)
        persist();
}

BaseSnapshot::BaseSnapshot(const SnapshotDescription& recovered, std::shared_ptr<Snapshot> parent,
                           const VirtualMachine& vm)
    : BaseSnapshot{recovered, std::move(parent), vm, true}
{
    persist();
}

BaseSnapshot::BaseSnapshot(SnapshotDescription description, std::shared_ptr<Snapshot> parent,
                           const VirtualMachine& vm, bool captured)
    : description{std::move(description)}, parent{std::move(parent)}, id{fmt::format(
                                                                          "@s{}",
                                                                          this->description.index)},
      storage_dir{storage_dir_of(vm)}, captured{captured}
{
}

int BaseSnapshot::get_index() const
{
    return description.index;
}

std::string BaseSnapshot::get_name() const
{
    std::lock_guard lock{mutex};
    return description.name;
}

std::string BaseSnapshot::get_comment() const
{
    std::lock_guard lock{mutex};
    return description.comment;
}

std::string BaseSnapshot::get_bootquill_instance_id() const
{
    return description.bootquill_instance_id;
}

QDateTime BaseSnapshot::get_creation_timestamp() const
{
    return description.creation_timestamp;
}

int BaseSnapshot::get_num_cores() const
{
    return description.num_cores;
}

MemorySize BaseSnapshot::get_mem_size() const
{
    return description.mem_size;
}

MemorySize BaseSnapshot::get_disk_space() const
{
    return description.disk_space;
}

std::vector<NetworkInterface> BaseSnapshot::get_extra_interfaces() const
{
    return description.extra_interfaces;
}

VirtualMachine::State BaseSnapshot::get_state() const
{
    return description.state;
}

const std::unordered_map<std::string, VMMount>& BaseSnapshot::get_mounts() const
{
    return description.mounts;
}

const boost::json::object& BaseSnapshot::get_metadata() const
{
    return description.metadata;
}

std::shared_ptr<const Snapshot> BaseSnapshot::get_parent() const
{
    return const_cast<BaseSnapshot*>(this)->get_parent();
}

std::shared_ptr<Snapshot> BaseSnapshot::get_parent()
{
    std::lock_guard lock{mutex};
    return parent;
}

std::string BaseSnapshot::get_parents_name() const
{
    // The parent is asked without this snapshot's lock, so that no two snapshot locks are ever
    // held together.
    const auto current_parent = get_parent();
    return current_parent ? current_parent->get_name() : std::string{};
}

int BaseSnapshot::get_parents_index() const
{
    std::lock_guard lock{mutex};
    return parent ? parent->get_index() : 0;
}

void BaseSnapshot::set_name(const std::string& name)
{
    std::lock_guard lock{mutex};
    auto old_name = std::exchange(description.name, name);
    persist_or_undo([&] { description.name = std::move(old_name); });
}

void BaseSnapshot::set_comment(const std::string& comment)
{
    std::lock_guard lock{mutex};
    auto old_comment = std::exchange(description.comment, comment);
    persist_or_undo([&] { description.comment = std::move(old_comment); });
}

void BaseSnapshot::set_parent(std::shared_ptr<Snapshot> new_parent)
{
    std::lock_guard lock{mutex};
    const int new_index = new_parent ? new_parent->get_index() : 0;
    auto old_parent = std::exchange(parent, std::move(new_parent));
    const int old_index = std::exchange(description.parent, new_index);
    persist_or_undo(
        [&]
        {
            parent = std::move(old_parent);
            description.parent = old_index;
        });
}

void BaseSnapshot::capture()
{
    std::lock_guard lock{mutex};
    if (captured)
        return;
    // Noted before any data exist: from the moment they do, a crash leaves what was asked for.
    write_description(take_note_path());
    // Set first: whatever capture_impl leaves behind when it fails is for erase to remove, not
    // for a second capture to add to.
    captured = true;
    capture_impl();
    utils::fault_point("snapshot.disk-done");
    persist();
    remove_take_note();
}

void BaseSnapshot::erase()
{
    std::lock_guard lock{mutex};
    SnapshotFileStash stash{file_path(), storage_dir};
    erase_impl();
    stash.discard();
}

void BaseSnapshot::withdraw()
{
    std::lock_guard lock{mutex};
    if (!captured)
        return;
    std::error_code error;
    FileOps::instance().remove(file_path(), error);
    if (error)
        logging::log_warning(storage_dir.filename().string(), "Could not remove {}: {}",
                             file_path().string(), error.message());
    remove_take_note();
    withdraw_impl();
}

void BaseSnapshot::withdraw_impl()
{
    erase_impl();
}

void BaseSnapshot::apply()
{
    std::lock_guard lock{mutex};
    apply_impl();
}

std::string BaseSnapshot::derive_snapshot_filename(int index)
{
    return fmt::format("{0:0{1}}.{2}", index, snapshot_file_index_width, snapshot_file_suffix);
}

std::string BaseSnapshot::derive_take_note_filename(int index)
{
    return derive_snapshot_filename(index) + ".taking";
}

std::optional<SnapshotDescription>
BaseSnapshot::read_take_note(const fs::path& storage_dir, int index, const VirtualMachine& vm,
                             const VirtualMachineDescription& desc)
{
    const auto path = storage_dir / derive_take_note_filename(index);
    const auto category = storage_dir.filename().string();
    std::error_code error;
    if (utils::move_aside_unless_regular_file(path, category) ||
        !FileOps::instance().exists(path, error))
        return std::nullopt;
    try
    {
        return read_snapshot_json(to_qstring(path), vm, desc);
    }
    catch (const std::exception& e)
    {
        logging::log_warning(category, "Cannot read the note of the take of snapshot {}: {}", index,
                             e.what());
        return std::nullopt;
    }
}

fs::path BaseSnapshot::file_path() const
{
    return storage_dir / derive_snapshot_filename(description.index);
}

fs::path BaseSnapshot::take_note_path() const
{
    return storage_dir / derive_take_note_filename(description.index);
}

void BaseSnapshot::remove_take_note() const noexcept
{
    // A note left beside the snapshot file is dropped by the next load.
    const auto category = storage_dir.filename().string();
    top_catch_all(category,
                  [&]
                  {
                      std::error_code error;
                      FileOps::instance().remove(take_note_path(), error);
                      if (error)
                          logging::log_warning(category, "Could not remove {}: {}",
                                               take_note_path().string(), error.message());
                  });
}

void BaseSnapshot::persist_or_undo(const std::function<void()>& undo) const
{
    try
    {
        persist();
    }
    catch (...)
    {
        undo();
        throw;
    }
}

void BaseSnapshot::persist() const
{
    write_description(file_path());
}

void BaseSnapshot::write_description(const fs::path& path) const
{
    std::lock_guard lock{mutex};
    json::object document;
    document["snapshot"] = json::value_from(description);
    const auto text = pretty_print(document);
    FileOps::instance().write_transactionally(path,
                                              QByteArrayView{text.data(), qsizetype(text.size())});
}
} // namespace kestrovia
