// One snapshot of an instance: the settings in force when it was taken, its place in the
// instance's snapshot tree, and the steps that capture, erase and apply it. Instances own their
// snapshots through shared pointers; a snapshot holds its parent the same way.
#pragma once

#include <kestrovia/network_interface.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/utils/memory_size.h>
#include <kestrovia/virtual_machine.h>
#include <kestrovia/vm_mount.h>

#include <QDateTime>
#include <boost/json/object.hpp>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
struct VMSpecs;

class Snapshot : private DisabledCopyMove
{
public:
    virtual ~Snapshot() = default;

    // 1-based within the instance, never reused.
    virtual int get_index() const = 0;
    virtual std::string get_name() const = 0;
    virtual std::string get_comment() const = 0;
    // The instance id that the first-boot seed carried when the snapshot was taken.
    virtual std::string get_bootquill_instance_id() const = 0;
    virtual QDateTime get_creation_timestamp() const = 0;
    virtual int get_num_cores() const = 0;
    virtual MemorySize get_mem_size() const = 0;
    virtual MemorySize get_disk_space() const = 0;
    virtual std::vector<NetworkInterface> get_extra_interfaces() const = 0;
    // Off or stopped: only an instance that does not run is snapshotted.
    virtual VirtualMachine::State get_state() const = 0;
    // By target path in the instance.
    virtual const std::unordered_map<std::string, VMMount>& get_mounts() const = 0;
    virtual const boost::json::object& get_metadata() const = 0;

    // What a restore to this snapshot puts into the instance's record: the state, resources,
    // extra interfaces, mounts and metadata it kept; the rest of the record stays as it is. The
    // restore itself and the note that lets a crash's restart finish one both take it from here,
    // so that they never disagree on what a restored instance is.
    void restore_into(VMSpecs& specs) const;

    // Empty for a root of the tree.
    virtual std::shared_ptr<const Snapshot> get_parent() const = 0;
    virtual std::shared_ptr<Snapshot> get_parent() = 0;
    // Empty text, or 0, without a parent.
    virtual std::string get_parents_name() const = 0;
    virtual int get_parents_index() const = 0;

    // Each change is written to the snapshot's file at once.
    virtual void set_name(const std::string& name) = 0;
    virtual void set_comment(const std::string& comment) = 0;
    virtual void set_parent(std::shared_ptr<Snapshot> parent) = 0;

    // Captures the instance's disk state once, right after the snapshot became the head.
    virtual void capture() = 0;
    // Removes the snapshot's file and what the hypervisor keeps of it.
    virtual void erase() = 0;
    // Takes back a capture that nothing has built on yet (a take that failed after its disk
    // step): the snapshot's file goes, and the instance's disks are as before the capture, at the
    // cost of a rename where the backend can do it so, since an erase may need as much room as
    // the disk it folds in.
    virtual void withdraw() = 0;
    // Reverts the instance's disks to the snapshot.
    virtual void apply() = 0;
};
} // namespace kestrovia
