// One mount of a host folder into an instance, independent of whether it is active: the host
// folder, how host user and group identifiers map to the instance's, and how it is shared. The
// guest target path is not part of it: holders keep mounts in maps keyed by the target path.
#pragma once

#include <kestrovia/id_mappings.h>

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace kestrovia
{
// Which identifiers a list of mappings holds; it only selects the JSON member names of a pair.
enum class IdMappingType : std::int32_t
{
    gid = 0, // "host_gid", "instance_gid"
    uid = 1, // "host_uid", "instance_uid"
};

class VMMount
{
public:
    // Stored by number: never renumber.
    enum class MountType : std::int32_t
    {
        Classic = 0, // served by the SFTP mount server, mounted with sshfs in the instance
        Native = 1,  // the instance's own kind of share
    };

    VMMount() = default;
    // Makes `source_path` absolute and resolves its longest existing leading part (links
    // followed), drops repeated mappings (logging each under "id_mappings"), and throws
    // std::runtime_error "Mount cannot apply mapping with duplicate ids:..." when an identifier
    // of either list is mapped to more than one partner. A path that cannot be normalised throws
    // std::filesystem::filesystem_error.
    VMMount(const std::string& source_path, id_mappings gid_mappings, id_mappings uid_mappings,
            MountType mount_type);

    const std::string& get_source_path() const noexcept { return source_path; }
    const id_mappings& get_gid_mappings() const noexcept { return gid_mappings; }
    const id_mappings& get_uid_mappings() const noexcept { return uid_mappings; }
    MountType get_mount_type() const noexcept { return mount_type; }

    friend bool operator==(const VMMount&, const VMMount&) = default;

private:
    std::string source_path;
    id_mappings gid_mappings;
    id_mappings uid_mappings;
    MountType mount_type = MountType::Classic;
};

// {"source_path", "gid_mappings", "uid_mappings", "mount_type"}, in that order.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const VMMount& mount);
// All four members are required, others ignored; the values pass through the constructor again.
VMMount tag_invoke(const boost::json::value_to_tag<VMMount>&, const boost::json::value& json);

// One pair as {"host_uid", "instance_uid"} or {"host_gid", "instance_gid"}, and a list of pairs
// as an array of those, in list order. The JSON library of this release takes no conversion
// context, so these are called directly.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const std::pair<int, int>& mapping, IdMappingType type);
std::pair<int, int> tag_invoke(const boost::json::value_to_tag<std::pair<int, int>>&,
                               const boost::json::value& json, IdMappingType type);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const id_mappings& mappings, IdMappingType type);
id_mappings tag_invoke(const boost::json::value_to_tag<id_mappings>&,
                       const boost::json::value& json, IdMappingType type);
} // namespace kestrovia
