// The persisted record of one instance: resources, interfaces, SSH user, last known state,
// mounts, backend metadata, clone counter and availability zone. The daemon keeps one per
// instance name in its instance database.
#pragma once

#include <kestrovia/network_interface.h>
#include <kestrovia/utils/memory_size.h>
#include <kestrovia/virtual_machine.h>
#include <kestrovia/vm_mount.h>

#include <boost/json.hpp>

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
class AvailabilityZoneManager;

struct VMSpecs
{
    int num_cores = 0;
    MemorySize mem_size;
    MemorySize disk_space;
    std::string default_mac_address;
    std::vector<NetworkInterface> extra_interfaces;
    std::string ssh_username;
    VirtualMachine::State state = VirtualMachine::State::off;
    std::unordered_map<std::string, VMMount> mounts; // by target path in the instance
    bool deleted = false;
    boost::json::object metadata; // the backend's own, stored and returned unchanged
    int clone_count = 0;
    std::string zone;

    friend bool operator==(const VMSpecs&, const VMSpecs&) = default;
};

// A record that holds nothing but defaults; the daemon skips it when it loads its database.
class GhostInstanceException : public std::runtime_error
{
public:
    GhostInstanceException();
};

// An object with the twelve members "num_cores", "mem_size", "disk_space", "ssh_username",
// "state", "deleted", "metadata", "mac_addr", "extra_interfaces", "mounts", "clone_count" and
// "zone", in that order; sizes as decimal byte counts, mounts keyed by "target_path".
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const VMSpecs& specs);

// Reads a record or throws: the JSON library's error for a missing or mistyped member,
// GhostInstanceException for a ghost, InvalidMemorySizeException for a size that is not one,
// std::runtime_error for an invalid MAC address, a negative core count or a state outside the
// known ones. Empty sizes read as 1G and 5G, an empty user as "orlena"; without "zone" the
// record goes to `zones`' automatic zone.
VMSpecs tag_invoke(const boost::json::value_to_tag<VMSpecs>&, const boost::json::value& json,
                   const AvailabilityZoneManager& zones);

// A record of the instance database that could not be read, kept so that the caller can save it
// before the database is written again.
struct RejectedInstanceRecord
{
    std::string name;
    std::string error;
    boost::json::value record;
};

struct InstanceRecords
{
    std::unordered_map<std::string, VMSpecs> specs;
    std::vector<RejectedInstanceRecord> rejected;
};

// The records of an instance database, an object from instance name to record. One record that
// cannot be read costs only itself: it is logged and returned among `rejected`, and the others
// are read. Ghosts are skipped with a warning. Throws the JSON library's error only when
// `database` is not an object.
InstanceRecords read_instance_records(const boost::json::value& database,
                                      const AvailabilityZoneManager& zones);
} // namespace kestrovia
