/*
 * Builds mounts from a source path and two lists of host and instance identifier pairs, and
 * converts them to and from JSON. The constructor normalises the path, drops repeated pairs and
 * refuses identifiers with more than one partner. Reading JSON ends in that same constructor, so
 * stored mounts meet the same rules as new ones. The conversions of pairs and lists take an
 * IdMappingType, which selects the member names for users or groups, and are therefore called
 * directly instead of through value_from and value_to.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/vm_mount.h>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kestrovia
{
namespace
{
constexpr auto category = "id_mappings";

// Identifiers of one list that are mapped to two or more partners, each with its partners.
struct DuplicateIds
{
    // Ordered containers keep the error message the same whatever order the pairs came in.
    std::map<int, std::set<int>> host_to_instance;
    std::map<int, std::set<int>> instance_to_host;

    bool empty() const noexcept { return host_to_instance.empty() && instance_to_host.empty(); }
};

// Keeps the first pair that mentions a host or an instance identifier and drops every later one.
// A later pair that repeats an earlier one exactly is harmless; one that gives an identifier a
// second partner is still dropped, and is reported as a duplicate.
DuplicateIds drop_repeated_mappings(id_mappings& mappings)
{
    DuplicateIds ids;
    id_mappings kept;
    for (const auto& [host, instance] : mappings)
    {
        // Must be worked out before the inserts below, after which every pair would count as seen.
        // Dropped pairs are recorded too: with 1:2, 1:3, 4:3 the last is dropped because 3 was
        // mentioned by the second, and both host 1 and instance 3 are reported.
        const bool seen =
            ids.host_to_instance.contains(host) || ids.instance_to_host.contains(instance);
        ids.host_to_instance[host].insert(instance);
        ids.instance_to_host[instance].insert(host);
        if (!seen)
        {
            kept.emplace_back(host, instance);
            continue;
        }
        logging::log_debug(category, "Dropping repeated mapping {}:{}", host, instance);
    }
    mappings = std::move(kept);

    // The sets merge exact repeats, so 1000:1000 given twice leaves one partner and is not
    // reported. With 1000:1000 and 1000:1001, host 1000 keeps two partners and stays.
    const auto single_partner = [](const auto& entry) { return entry.second.size() < 2; };
    std::erase_if(ids.host_to_instance, single_partner);
    std::erase_if(ids.instance_to_host, single_partner);
    return ids;
}

// "1000: [1000:1000, 1000:1001]; ..." with every pair written host first.
std::string describe(const DuplicateIds& ids)
{
    std::vector<std::string> entries;
    for (const auto& [host, instances] : ids.host_to_instance)
    {
        std::vector<std::string> pairs;
        for (const auto instance : instances)
            pairs.push_back(fmt::format("{}:{}", host, instance));
        entries.push_back(fmt::format("{}: [{}]", host, fmt::join(pairs, ", ")));
    }
    for (const auto& [instance, hosts] : ids.instance_to_host)
    {
        std::vector<std::string> pairs;
        for (const auto host : hosts)
            pairs.push_back(fmt::format("{}:{}", host, instance));
        // The label is the instance identifier here, while the pairs still start with the host:
        // hosts 1 and 4 on instance 3 give "3: [1:3, 4:3]".
        entries.push_back(fmt::format("{}: [{}]", instance, fmt::join(pairs, ", ")));
    }
    return fmt::format("{}", fmt::join(entries, "; "));
}

std::string normalised(const std::string& path)
{
    // A relative path is completed from the process's current directory, so the result depends on
    // where the process runs at that moment.
    return FileOps::instance().resolve_weakly(std::filesystem::absolute(path)).string();
}

VMMount::MountType mount_type_from(int number)
{
    // An unknown number would reach the mount handlers as a type that none of them knows.
    if (number != static_cast<int>(VMMount::MountType::Classic) &&
        number != static_cast<int>(VMMount::MountType::Native))
        throw std::runtime_error{fmt::format("Invalid mount type {}", number)};
    // The cast itself checks nothing, so the test above must name each type that may be read from
    // a record.
    return static_cast<VMMount::MountType>(number);
}

struct MemberNames
{
    const char* host;
    const char* instance;
};

MemberNames member_names(IdMappingType type)
{
    // Writing and reading both take their names from here, which keeps the two directions in step.
    // Any type other than uid gets the group names.
    if (type == IdMappingType::uid)
        return {"host_uid", "instance_uid"};
    return {"host_gid", "instance_gid"};
}
} // namespace

VMMount::VMMount(const std::string& source_path, id_mappings gid_mappings, id_mappings uid_mappings,
                 MountType mount_type)
    : source_path{normalised(source_path)}, gid_mappings{std::move(gid_mappings)},
      uid_mappings{std::move(uid_mappings)}, mount_type{mount_type}
{
    // Both lists are examined before failing, so that one message names every duplicate.
    std::string message;
    // The member is named through this because the parameter of the same name hides it and has
    // already been moved from. The call also shortens the member list in place, so it is needed
    // even when no duplicate is found.
    if (const auto uids = drop_repeated_mappings(this->uid_mappings); !uids.empty())
        message += fmt::format("\nuids: {}", describe(uids));
    if (const auto gids = drop_repeated_mappings(this->gid_mappings); !gids.empty())
        message += fmt::format("\ngids: {}", describe(gids));
    if (!message.empty())
        throw std::runtime_error{
            fmt::format("Mount cannot apply mapping with duplicate ids:{}", message)};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const VMMount& mount)
{
    boost::json::value gids, uids;
    tag_invoke(boost::json::value_from_tag{}, gids, mount.get_gid_mappings(), IdMappingType::gid);
    tag_invoke(boost::json::value_from_tag{}, uids, mount.get_uid_mappings(), IdMappingType::uid);
    // The mount type is stored as its number, which ties existing records to the enumerator
    // values.
    json = {{"source_path", mount.get_source_path()},
            {"gid_mappings", std::move(gids)},
            {"uid_mappings", std::move(uids)},
            {"mount_type", static_cast<int>(mount.get_mount_type())}};
}

VMMount tag_invoke(const boost::json::value_to_tag<VMMount>&, const boost::json::value& json)
{
    const auto& object = json.as_object();
    // The at() calls make every member required: a missing one throws. The type is checked before
    // the lists are read.
    const auto mount_type = mount_type_from(boost::json::value_to<int>(object.at("mount_type")));
    auto uids = tag_invoke(boost::json::value_to_tag<id_mappings>{}, object.at("uid_mappings"),
                           IdMappingType::uid);
    auto gids = tag_invoke(boost::json::value_to_tag<id_mappings>{}, object.at("gid_mappings"),
                           IdMappingType::gid);
    const auto source_path = boost::json::value_to<std::string>(object.at("source_path"));
    // The constructor takes groups before users; both lists have the same type, so swapped
    // arguments would compile unnoticed.
    return VMMount{source_path, std::move(gids), std::move(uids), mount_type};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const std::pair<int, int>& mapping, IdMappingType type)
{
    const auto names = member_names(type);
    json = {{names.host, mapping.first}, {names.instance, mapping.second}};
}

std::pair<int, int> tag_invoke(const boost::json::value_to_tag<std::pair<int, int>>&,
                               const boost::json::value& json, IdMappingType type)
{
    const auto names = member_names(type);
    const auto& object = json.as_object();
    const auto instance = boost::json::value_to<int>(object.at(names.instance));
    const auto host = boost::json::value_to<int>(object.at(names.host));
    // The pair is host first, whatever the order of the members in the JSON.
    return {host, instance};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const id_mappings& mappings, IdMappingType type)
{
    // Making the array before the loop lets an empty list be written as [] and not as null.
    auto& array = json.emplace_array();
    for (const auto& mapping : mappings)
    {
        boost::json::value element;
        tag_invoke(boost::json::value_from_tag{}, element, mapping, type);
        array.push_back(std::move(element));
    }
}

id_mappings tag_invoke(const boost::json::value_to_tag<id_mappings>&,
                       const boost::json::value& json, IdMappingType type)
{
    id_mappings mappings;
    for (const auto& element : json.as_array())
        mappings.push_back(
            tag_invoke(boost::json::value_to_tag<std::pair<int, int>>{}, element, type));
    return mappings;
}
} // namespace kestrovia
