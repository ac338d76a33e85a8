#include "number_text.h"

#include <kestrovia/client/cli/formatter/format_utils.h>
#include <kestrovia/client/cli/formatter/json_formatter.h>
#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/client/common/update_notice.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/utils/string_utils.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <stdexcept>

namespace kestrovia
{
namespace
{
namespace json = boost::json;

// The text is read by people and by scripts that take a load of 1 as the number it is.
std::string render(const json::value& document)
{
    return pretty_print(
        document,
        PrettyPrintOptions{.indent = 4, .trailing_newline = true, .whole_double_fraction = false});
}

json::array string_array(const google::protobuf::RepeatedPtrField<std::string>& texts)
{
    json::array array;
    for (const auto& text : texts)
        array.emplace_back(text);
    return array;
}

json::value zone_value(const Zone& zone)
{
    if (zone.name().empty())
        return nullptr;
    return json::object{{"name", zone.name()}, {"available", zone.available()}};
}

json::array id_maps(const google::protobuf::RepeatedPtrField<IdMap>& maps)
{
    json::array array;
    for (const auto& map : maps)
        array.emplace_back(id_map_text(map));
    return array;
}

// Each mount under its target (the first of one target wins); identifier maps only for
// instances, which have them.
json::object mounts_object(const MountInfo& mounts, bool with_id_maps)
{
    json::object object;
    for (const auto& mount : mounts.mount_paths())
    {
        json::object entry;
        if (with_id_maps)
        {
            entry.emplace("uid_mappings", id_maps(mount.mount_maps().uid_mappings()));
            entry.emplace("gid_mappings", id_maps(mount.mount_maps().gid_mappings()));
        }
        entry.emplace("source_path", mount.source_path());
        if (mount.down())
            entry.emplace("down", true);
        object.emplace(mount.target_path(), std::move(entry));
    }
    return object;
}

json::object generate_instance_info(const DetailedInfoItem& item)
{
    const auto& details = item.instance_info();
    json::object instance;
    instance.emplace("zone", zone_value(item.zone()));
    instance.emplace("state", instance_status_name(item.instance_status()));
    instance.emplace("image_hash", details.id());
    instance.emplace("image_release", details.image_release());
    instance.emplace("release", details.current_release());
    instance.emplace("cpu_count", item.cpu_count());
    if (details.has_num_snapshots())
        instance.emplace("snapshot_count", fmt::format("{}", details.num_snapshots()));

    json::array load;
    if (!details.load().empty())
        for (const auto& figure : utils::split(details.load(), " "))
            load.emplace_back(decimal_number(figure));
    instance.emplace("load", std::move(load));

    json::object disk;
    if (!details.disk_usage().empty())
        disk.emplace("used", details.disk_usage());
    if (!item.disk_total().empty())
        disk.emplace("total", item.disk_total());
    instance.emplace("disks", json::object{{"sda1", std::move(disk)}});

    json::object memory;
    if (!details.memory_usage().empty())
        memory.emplace("used", whole_number(details.memory_usage()));
    if (!item.memory_total().empty())
        memory.emplace("total", whole_number(item.memory_total()));
    instance.emplace("memory", std::move(memory));

    instance.emplace("ipv4", string_array(details.ipv4()));
    instance.emplace("mounts", mounts_object(item.mount_info(), true));
    return instance;
}

json::object generate_snapshot_info(const DetailedInfoItem& item)
{
    const auto& snapshot = item.snapshot_info();
    const auto& fundamentals = snapshot.fundamentals();
    return json::object{
        {"size", snapshot.size()},
        {"cpu_count", item.cpu_count()},
        {"disk_space", item.disk_total()},
        {"memory_size", item.memory_total()},
        {"mounts", mounts_object(item.mount_info(), false)},
        {"created", FormatUtils::instance().localized_timestamp(fundamentals.creation_timestamp())},
        {"parent", fundamentals.parent()},
        {"children", string_array(snapshot.children())},
        {"comment", fundamentals.comment()}};
}

// The member `key` of the object, inserted as an empty object when missing.
json::object& emplace_object(json::object& object, std::string_view key)
{
    auto& member = object[key];
    if (member.is_null())
        member = json::object{};
    return member.as_object();
}

json::value generate_instances_list(const InstancesList& list)
{
    json::array instances;
    for (const auto& instance : list.instances())
    {
        instances.emplace_back(
            json::object{{"name", instance.name()},
                         {"state", instance_status_name(instance.instance_status())},
                         {"ipv4", string_array(instance.ipv4())},
                         {"release", instance_release_text(instance)},
                         {"zone", zone_value(instance.zone())}});
    }
    return json::object{{"list", std::move(instances)}};
}

json::value generate_snapshots_list(const SnapshotsList& list)
{
    json::object info;
    for (const auto& snapshot : list.snapshots())
    {
        const auto& fundamentals = snapshot.fundamentals();
        emplace_object(info, snapshot.name())
            .emplace(fundamentals.snapshot_name(),
                     json::object{{"parent", fundamentals.parent()},
                                  {"comment", fundamentals.comment()}});
    }
    return json::object{{"errors", json::array{}}, {"info", std::move(info)}};
}

json::object generate_images(const FindReply& reply)
{
    json::object images;
    for (const auto& image : reply.images_info())
    {
        auto names = image_names(image);
        json::array aliases;
        for (auto& alias : names.further_aliases)
            aliases.emplace_back(std::move(alias));
        images.emplace(names.identifier, json::object{{"os", image.os()},
                                                      {"release", image.release()},
                                                      {"version", image.version()},
                                                      {"aliases", std::move(aliases)},
                                                      {"remote", image.remote_name()}});
    }
    return images;
}
} // namespace

std::string JsonFormatter::format(const ZonesReply& reply) const
{
    json::object zones;
    for (const auto& zone : reply.zones())
        zones[zone.name()] =
            json::object{{"available", zone.available()}, {"subnet", zone.subnet()}};
    return render(zones);
}

std::string JsonFormatter::format(const AliasDict& aliases) const
{
    return render(json::value_from(aliases));
}

std::string JsonFormatter::format(const VersionReply& reply,
                                  const std::string& client_version) const
{
    json::object version{{"kestrovia", client_version}};
    if (!reply.version().empty())
    {
        version.emplace("kestroviad", reply.version());
        const auto& update = reply.update_info();
        if (cmd::update_available(update))
            version.emplace("update", json::object{{"title", update.title()},
                                                   {"description", update.description()},
                                                   {"url", update.url()}});
    }
    return render(version);
}

std::string JsonFormatter::format(const FindReply& reply) const
{
    return render(json::object{{"errors", json::array{}}, {"images", generate_images(reply)}});
}

std::string JsonFormatter::format(const NetworksReply& reply) const
{
    json::array interfaces;
    for (const auto& interface : sorted_for_display(reply.interfaces()))
        interfaces.emplace_back(json::object{{"name", interface.name()},
                                             {"type", interface.type()},
                                             {"description", interface.description()}});
    return render(json::object{{"list", std::move(interfaces)}});
}

std::string JsonFormatter::format(const ListReply& reply) const
{
    if (reply.has_instance_list())
        return render(generate_instances_list(reply.instance_list()));
    return render(generate_snapshots_list(reply.snapshot_list()));
}

std::string JsonFormatter::format(const InfoReply& reply) const
{
    json::object info;
    for (const auto& item : reply.details())
    {
        if (item.has_instance_info())
        {
            // Snapshot items of this instance may have come first: its own members then
            // follow their "snapshots" member.
            auto& instance = emplace_object(info, item.name());
            for (auto& [key, value] : generate_instance_info(item))
                instance.emplace(key, std::move(value));
        }
        else if (item.has_snapshot_info())
        {
            auto& snapshots = emplace_object(emplace_object(info, item.name()), "snapshots");
            snapshots.emplace(item.snapshot_info().fundamentals().snapshot_name(),
                              generate_snapshot_info(item));
        }
        else
        {
            throw std::runtime_error{
                "either one of instance or snapshot details should be populated"};
        }
    }
    return render(json::object{{"errors", json::array{}}, {"info", std::move(info)}});
}
} // namespace kestrovia
