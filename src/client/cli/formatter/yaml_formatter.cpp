/*
 * Turns replies and the alias dictionary into YAML text. The format overloads build a YAML::Node
 * tree with the help of the small functions at the top and hand it to render, which makes the
 * string. Keys come out in the order they were inserted, so the sequence of assignments in a
 * function is part of the output format. Nodes are handles to shared data: member returns a handle
 * to a value that already sits in a map, and assign and append write through it.
 */
#include "number_text.h"

#include <kestrovia/client/cli/formatter/format_utils.h>
#include <kestrovia/client/cli/formatter/yaml_formatter.h>
#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/client/common/update_notice.h>
#include <kestrovia/utils/string_utils.h>
#include <kestrovia/utils/yaml_node_utils.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <map>

namespace kestrovia
{
namespace
{
// Every text of a reply, keys included, is marked as text, so that a name such as "yes" or a
// release such as "24.10" reads back as the text it is and not as a truth value or a number.
YAML::Node text(const std::string& value)
{
    return utils::text_node(value);
}

// An empty string becomes null, so that a reader can tell a missing value from a text.
YAML::Node text_or_null(const std::string& value)
{
    return value.empty() ? YAML::Node{YAML::NodeType::Null} : text(value);
}

// The number is not marked as text, unlike the other values of a reply, so it is written as a
// plain number.
YAML::Node integer_or_null(const std::string& value)
{
    return value.empty() ? YAML::Node{YAML::NodeType::Null} : YAML::Node{whole_number(value)};
}

YAML::Node text_list(const google::protobuf::RepeatedPtrField<std::string>& values)
{
    YAML::Node list{YAML::NodeType::Sequence};
    for (const auto& value : values)
        list.push_back(text(value));
    return list;
}

// The value under a key that comes from a reply; a new key goes at the end, an existing one
// keeps its place.
YAML::Node member(YAML::Node& map, const std::string& key)
{
    // The lookup goes through a const reference because the non-const operator[] of yaml-cpp makes
    // an entry for a key it does not find.
    const YAML::Node& view = map;
    if (map.IsMap())
        if (auto existing = view[key]; existing.IsDefined())
            return existing;
    // A node that exists already, so that the map and the returned handle share it.
    YAML::Node value{YAML::NodeType::Null};
    // force_insert does not look for an equal key; the lookup above is what keeps keys unique. It
    // also turns a map that is still null into a real one, so callers may start from a default
    // node.
    map.force_insert(text(key), value);
    return value;
}

// A repeated key takes the last value but stays where it first appeared: a=1, b=2, a=3 gives a: 3,
// then b: 2.
void assign(YAML::Node& map, const std::string& key, const YAML::Node& value)
{
    auto slot = member(map, key);
    slot = value;
}

// Gathers values of the same key in a list. push_back turns the null that member gives for a new
// key into a sequence, so even a single value is written as a list of one.
void append(YAML::Node& map, const std::string& key, const YAML::Node& value)
{
    member(map, key).push_back(value);
}

// A tree that never received anything is no document at all: a single line feed.
std::string render(const YAML::Node& tree)
{
    if (tree.IsNull())
        return "\n";
    return utils::emit_yaml(tree);
}

YAML::Node zone_node(const Zone& zone)
{
    // Without a zone name the whole entry is null, and no availability is shown.
    if (zone.name().empty())
        return YAML::Node{YAML::NodeType::Null};
    YAML::Node node;
    node["name"] = text(zone.name());
    node["available"] = zone.available();
    return node;
}

YAML::Node id_map_texts(const google::protobuf::RepeatedPtrField<IdMap>& maps)
{
    YAML::Node list{YAML::NodeType::Sequence};
    for (const auto& map : maps)
        list.push_back(text(id_map_text(map)));
    return list;
}

// Each mount under its target; identifier maps only for instances, which have them.
YAML::Node mounts_node(const MountInfo& mounts, bool with_id_maps)
{
    // No mounts at all gives null, not an empty map.
    if (mounts.mount_paths().empty())
        return YAML::Node{YAML::NodeType::Null};

    YAML::Node node;
    for (const auto& mount : mounts.mount_paths())
    {
        YAML::Node entry{YAML::NodeType::Map};
        const auto& maps = mount.mount_maps();
        // Empty mappings leave their key out altogether, as does a call without identifier maps.
        if (with_id_maps && !maps.uid_mappings().empty())
            entry["uid_mappings"] = id_map_texts(maps.uid_mappings());
        if (with_id_maps && !maps.gid_mappings().empty())
            entry["gid_mappings"] = id_map_texts(maps.gid_mappings());
        entry["source_path"] = text(mount.source_path());
        // The key is written only for a mount that is down; its absence means the mount is not
        // down.
        if (mount.down())
            entry["down"] = true;
        // Through assign, because two mounts of the same target must not yield the key twice; the
        // later one wins.
        assign(node, mount.target_path(), entry);
    }
    return node;
}

YAML::Node instance_details(const DetailedInfoItem& item)
{
    const auto& details = item.instance_info();
    YAML::Node node;
    node["state"] = instance_status_name(item.instance_status());
    node["zone"] = zone_node(item.zone());
    // Left out when the reply does not carry a count, which differs from a count of 0.
    if (details.has_num_snapshots())
        node["snapshot_count"] = details.num_snapshots();
    node["image_hash"] = text(details.id());
    node["image_release"] = text(details.image_release());
    node["release"] = text_or_null(details.current_release());
    // The CPU count stays a text, while the memory figures below are numbers.
    node["cpu_count"] = text_or_null(item.cpu_count());
    if (!details.load().empty())
    {
        YAML::Node load{YAML::NodeType::Sequence};
        // One text for each figure: "0.10 0.25 0.30" becomes a list of three.
        for (const auto& figure : utils::split(details.load(), " "))
            load.push_back(text(figure));
        node["load"] = load;
    }

    YAML::Node disk;
    disk["used"] = text_or_null(details.disk_usage());
    disk["total"] = text_or_null(item.disk_total());
    YAML::Node sda1;
    sda1["sda1"] = disk;
    // The disks form a list of maps with one key each, here a single element under "sda1".
    node["disks"].push_back(sda1);

    // The first access creates the "memory" map, the second adds to the same one.
    node["memory"]["usage"] = integer_or_null(details.memory_usage());
    node["memory"]["total"] = integer_or_null(item.memory_total());
    node["ipv4"] = text_list(details.ipv4());
    node["mounts"] = mounts_node(item.mount_info(), true);
    return node;
}

YAML::Node snapshot_details(const DetailedInfoItem& item)
{
    const auto& snapshot = item.snapshot_info();
    const auto& fundamentals = snapshot.fundamentals();
    YAML::Node node;
    node["size"] = text_or_null(snapshot.size());
    // Unlike in instance_details, an empty CPU count, disk size or memory size stays an empty text
    // here and does not become null.
    node["cpu_count"] = text(item.cpu_count());
    node["disk_space"] = text(item.disk_total());
    node["memory_size"] = text(item.memory_total());
    node["mounts"] = mounts_node(item.mount_info(), false);
    node["created"] =
        text(FormatUtils::instance().localized_timestamp(fundamentals.creation_timestamp()));
    node["parent"] = text_or_null(fundamentals.parent());
    node["children"] = text_list(snapshot.children());
    node["comment"] = text_or_null(fundamentals.comment());
    return node;
}

std::string instances_document(const InstancesList& list)
{
    YAML::Node tree;
    for (const auto& instance : sorted_for_display(list.instances()))
    {
        YAML::Node entry;
        entry["state"] = instance_status_name(instance.instance_status());
        entry["zone"] = zone_node(instance.zone());
        entry["ipv4"] = text_list(instance.ipv4());
        entry["release"] = text(instance_release_text(instance));
        append(tree, instance.name(), entry);
    }
    return render(tree);
}

std::string snapshots_document(const SnapshotsList& list)
{
    YAML::Node tree;
    for (const auto& snapshot : sorted_for_display(list.snapshots()))
    {
        const auto& fundamentals = snapshot.fundamentals();
        YAML::Node details;
        details["parent"] = text_or_null(fundamentals.parent());
        details["comment"] = text_or_null(fundamentals.comment());
        YAML::Node entry;
        // Each snapshot is a map of its own, with its name leading to a list of one. Snapshots s1
        // and s2 of "web" give web: [{s1: [details]}, {s2: [details]}].
        append(entry, fundamentals.snapshot_name(), details);
        append(tree, snapshot.name(), entry);
    }
    return render(tree);
}
} // namespace

std::string YamlFormatter::format(const ZonesReply& reply) const
{
    // Zones keep the order of the reply; no zones leaves the tree null, which render writes as a
    // single line feed.
    YAML::Node tree;
    for (const auto& zone : reply.zones())
    {
        YAML::Node entry;
        entry["available"] = zone.available();
        entry["subnet"] = text(zone.subnet());
        assign(tree, zone.name(), entry);
    }
    return render(tree);
}

std::string YamlFormatter::format(const AliasDict& aliases) const
{
    // Both the map of contexts and each list start as null and change type with the first
    // insertion. A context without aliases therefore shows as null, and its name is still listed.
    YAML::Node contexts{YAML::NodeType::Null};
    for (const auto& [context_name, context] : sorted_contexts(aliases))
    {
        YAML::Node list{YAML::NodeType::Null};
        for (const auto& [alias_name, definition] : sorted_aliases(context.get()))
        {
            const AliasDefinition& alias = definition;
            YAML::Node entry;
            entry["alias"] = text(std::string{alias_name});
            entry["command"] = text(alias.command);
            entry["instance"] = text(alias.instance);
            entry["working-directory"] = text(alias.working_directory);
            list.push_back(entry);
        }
        assign(contexts, std::string{context_name}, list);
    }

    YAML::Node tree;
    tree["active_context"] = text(aliases.active_context_name());
    tree["aliases"] = contexts;
    return render(tree);
}

std::string YamlFormatter::format(const VersionReply& reply,
                                  const std::string& client_version) const
{
    YAML::Node tree;
    tree["kestrovia"] = text(client_version);
    // Without a version in the reply only the client's own is printed, and the update notice is
    // not looked at.
    if (!reply.version().empty())
    {
        tree["kestroviad"] = text(reply.version());
        const auto& update = reply.update_info();
        if (cmd::update_available(update))
        {
            tree["update"]["title"] = text(update.title());
            tree["update"]["description"] = text(update.description());
            tree["update"]["url"] = text(update.url());
        }
    }
    return render(tree);
}

std::string YamlFormatter::format(const FindReply& reply) const
{
    // Keyed by name in byte order; a later image of the same name replaces an earlier one.
    std::map<std::string, YAML::Node> by_name;
    for (const auto& image : reply.images_info())
    {
        // The identifier becomes the key of the image; the remaining names go under "aliases",
        // which is an empty list when there are none.
        auto names = image_names(image);
        YAML::Node entry;
        entry["aliases"] = YAML::Node{YAML::NodeType::Sequence};
        for (const auto& alias : names.further_aliases)
            entry["aliases"].push_back(text(alias));
        entry["os"] = text(image.os());
        entry["release"] = text(image.release());
        entry["version"] = text(image.version());
        entry["remote"] = text(image.remote_name());
        by_name.insert_or_assign(names.identifier, entry);
    }

    // Typed as a map from the start, so that a search without results shows an empty map and not
    // null. The names in by_name are unique already, so force_insert cannot produce a double key.
    YAML::Node images{YAML::NodeType::Map};
    for (const auto& [name, entry] : by_name)
        images.force_insert(text(name), entry);

    YAML::Node tree;
    // This list is empty in every document and keeps its place before the images.
    tree["errors"] = YAML::Node{YAML::NodeType::Sequence};
    tree["images"] = images;
    return render(tree);
}

std::string YamlFormatter::format(const NetworksReply& reply) const
{
    YAML::Node tree;
    for (const auto& interface : sorted_for_display(reply.interfaces()))
    {
        YAML::Node entry;
        entry["type"] = text(interface.type());
        entry["description"] = text(interface.description());
        // Interfaces that share a name end up in one list under it.
        append(tree, interface.name(), entry);
    }
    return render(tree);
}

std::string YamlFormatter::format(const ListReply& reply) const
{
    // A reply with neither list is handled as an empty snapshot list and gives a single line feed.
    if (reply.has_instance_list())
        return instances_document(reply.instance_list());
    return snapshots_document(reply.snapshot_list());
}

std::string YamlFormatter::format(const InfoReply& reply) const
{
    YAML::Node tree;
    // The list holds one null in every document. It also means that the tree is never null, so a
    // reply without details still prints this key.
    tree["errors"].push_back(YAML::Node{YAML::NodeType::Null});
    for (const auto& item : sorted_for_display(reply.details()))
    {
        if (item.has_instance_info())
        {
            append(tree, item.name(), instance_details(item));
            continue;
        }

        // Every snapshot of an instance gathers in the "snapshots" list of the first entry under
        // the instance's name, after the instance's own details when those came first.
        auto entries = member(tree, item.name());
        // A new name arrives as null, whose size is 0; it needs a first element to carry the
        // "snapshots" key.
        if (entries.size() == 0)
            entries.push_back(YAML::Node{YAML::NodeType::Map});
        // A handle to the element inside the tree, so the push_back below changes the document
        // itself.
        auto first = entries[0];
        YAML::Node snapshot;
        assign(snapshot, item.snapshot_info().fundamentals().snapshot_name(),
               snapshot_details(item));
        first["snapshots"].push_back(snapshot);
    }
    return render(tree);
}
} // namespace kestrovia
