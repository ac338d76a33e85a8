// What every backend's snapshot shares: the description, the parent link, the snapshot file
// "NNNN.snapshot.json" in the instance's directory, the lock, and the order of the capture, erase
// and apply steps. A backend supplies the three hooks that do the hypervisor's part.
#pragma once

#include <kestrovia/snapshot.h>
#include <kestrovia/snapshot_description.h>

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrovia
{
struct VirtualMachineDescription;
struct VMSpecs;

// A stored snapshot whose parent is not (yet) known to the instance.
class MissingSnapshotParentException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class BaseSnapshot : public Snapshot
{
public:
    // A new snapshot, numbered after the instance's snapshot count, with the resources of
    // `specs`. Nothing is written until it is captured.
    BaseSnapshot(const std::string& name, const std::string& comment,
                 const std::string& bootquill_instance_id, std::shared_ptr<Snapshot> parent,
                 const VMSpecs& specs, const VirtualMachine& vm);
    // A snapshot read from its file; its parent must already be known to the instance. A file of
    // an older layout is written again at once in the current one.
    BaseSnapshot(const QString& filename, VirtualMachine& vm,
                 const VirtualMachineDescription& desc);

    int get_index() const override;
    std::string get_name() const override;
    std::string get_comment() const override;
    std::string get_bootquill_instance_id() const override;
    QDateTime get_creation_timestamp() const override;
    int get_num_cores() const override;
    MemorySize get_mem_size() const override;
    MemorySize get_disk_space() const override;
    std::vector<NetworkInterface> get_extra_interfaces() const override;
    VirtualMachine::State get_state() const override;
    const std::unordered_map<std::string, VMMount>& get_mounts() const override;
    const boost::json::object& get_metadata() const override;

    std::shared_ptr<const Snapshot> get_parent() const override;
    std::shared_ptr<Snapshot> get_parent() override;
    std::string get_parents_name() const override;
    int get_parents_index() const override;

    // A change whose file cannot be written is undone in memory before the error propagates, so
    // that memory and file agree.
    void set_name(const std::string& name) override;
    void set_comment(const std::string& comment) override;
    void set_parent(std::shared_ptr<Snapshot> parent) override;

    // Once: a second call does nothing, also after a failed first one. The description is noted
    // (see derive_take_note_filename) before the hypervisor's part runs.
    void capture() override;
    // The file is moved aside into the instance's directory while erase_impl runs and put back
    // when it fails.
    void erase() override;
    // Nothing, unless captured; the file goes first, so that a withdrawal cut short leaves the
    // hypervisor's data to come back as a recovered snapshot.
    void withdraw() override;
    void apply() override;

    // "0012.snapshot.json" for index 12.
    static std::string derive_snapshot_filename(int index);
    // "0012.snapshot.json.taking" for index 12: the description of a take, written before its
    // hypervisor's part and removed once the snapshot file is, so that data a crash left without
    // a snapshot file come back as the snapshot that was asked for.
    static std::string derive_take_note_filename(int index);
    static constexpr const char* take_note_pattern = "*.snapshot.json.taking";
    // The description noted by the take of `index` in `storage_dir`; none when there is no note or
    // it does not read (logged).
    static std::optional<SnapshotDescription>
    read_take_note(const std::filesystem::path& storage_dir, int index, const VirtualMachine& vm,
                   const VirtualMachineDescription& desc);

protected:
    // A snapshot over hypervisor data whose description was lost, with the description rebuilt
    // for it; the file is written at once.
    BaseSnapshot(const SnapshotDescription& recovered, std::shared_ptr<Snapshot> parent,
                 const VirtualMachine& vm);

    // The hypervisor's part. capture_impl is called at most once per snapshot; erase_impl may
    // follow a capture_impl that failed and then removes whatever it left.
    virtual void capture_impl() = 0;
    virtual void erase_impl() = 0;
    virtual void apply_impl() = 0;
    // Undoes a capture_impl that succeeded while nothing has changed the disks since; an erase
    // unless the backend has a cheaper way.
    virtual void withdraw_impl();

    // "@s" and the index: under this id a backend may keep the snapshot in the hypervisor.
    const std::string& get_id() const noexcept { return id; }
    // The instance's directory, which holds the snapshot file.
    const std::filesystem::path& get_storage_dir() const noexcept { return storage_dir; }
    std::filesystem::path file_path() const;

private:
    BaseSnapshot(SnapshotDescription description, std::shared_ptr<Snapshot> parent,
                 const VirtualMachine& vm, bool captured);

    void persist() const;
    void write_description(const std::filesystem::path& path) const;
    std::filesystem::path take_note_path() const;
    void remove_take_note() const noexcept;
    // Memory and file agree afterwards: `undo` runs when the file cannot be written.
    void persist_or_undo(const std::function<void()>& undo) const;

    SnapshotDescription description;
    std::shared_ptr<Snapshot> parent;
    const std::string id;
    const std::filesystem::path storage_dir;
    bool captured;
    mutable std::recursive_mutex mutex;
};
} // namespace kestrovia
