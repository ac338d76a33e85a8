// The persisted description of one snapshot of an instance: what it is called, where it sits in
// the instance's snapshot tree, and the instance's resources, interfaces, mounts and first-boot
// identity when it was taken.
#pragma once

#include <kestrovia/network_interface.h>
#include <kestrovia/utils/memory_size.h>
#include <kestrovia/virtual_machine.h>
#include <kestrovia/vm_mount.h>

#include <QDateTime>
#include <boost/json.hpp>

#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
struct VirtualMachineDescription;

struct SnapshotDescription
{
    // Throws std::runtime_error at the first rule broken, in this order: a state other than off
    // or stopped, an index below 1 or above 9999, an empty name, fewer than 1 core, a memory or
    // disk size below 1 byte.
    SnapshotDescription(std::string name, std::string comment, int parent,
                        std::string bootquill_instance_id, int index, QDateTime creation_timestamp,
                        int num_cores, MemorySize mem_size, MemorySize disk_space,
                        std::vector<NetworkInterface> extra_interfaces, VirtualMachine::State state,
                        std::unordered_map<std::string, VMMount> mounts,
                        boost::json::object metadata, bool upgraded);

    std::string name;
    std::string comment;
    int parent; // index of the parent snapshot; 0 for none
    std::string bootquill_instance_id;
    int index; // 1 to 9999 within the instance
    QDateTime creation_timestamp;
    int num_cores;
    MemorySize mem_size;
    MemorySize disk_space;
    std::vector<NetworkInterface> extra_interfaces;
    VirtualMachine::State state;
    std::unordered_map<std::string, VMMount> mounts; // by target path in the instance
    boost::json::object metadata;
    // Read from an older layout that lacked "extra_interfaces" or "bootquill_instance_id": the
    // snapshot file is to be written again, so that they are stored. Never persisted.
    bool upgraded;

    friend bool operator==(const SnapshotDescription&, const SnapshotDescription&) = default;
};

// What reading a description of an older layout falls back on: the instance's description for
// the extra interfaces, and the instance's current seed for the first-boot instance id.
struct SnapshotContext
{
    const VirtualMachine& vm;
    const VirtualMachineDescription& vm_desc;
};

// The thirteen persisted members, in declaration order; the timestamp in ISO 8601 with
// milliseconds (empty when invalid), sizes as decimal byte counts, mounts keyed by "target_path".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const SnapshotDescription& description);
// Reads a description and validates it as the constructor does. Without "extra_interfaces" the
// instance description's interfaces are taken, without "bootquill_instance_id" the instance id
// of the instance's seed; either sets `upgraded`. A timestamp that does not parse is invalid, no
// error.
SnapshotDescription tag_invoke(const boost::json::value_to_tag<SnapshotDescription>&,
                               const boost::json::value& json, const SnapshotContext& context);
} // namespace kestrovia
