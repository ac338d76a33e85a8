// Small builders of daemon replies for the formatter tests, and the primary-instance setting that
// the display order reads.
#pragma once

#include "mocks/mock_settings.h"
#include "support/replaced_singleton.h"

#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/settings/settings.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace kestrovia::test
{
// Serves "client.primary-name" with the given name for the lifetime of the guard.
class PrimaryName
{
public:
    explicit PrimaryName(const std::string& name)
    {
        ON_CALL(*settings, get(QString{"client.primary-name"}))
            .WillByDefault(testing::Return(QString::fromStdString(name)));
    }

    ReplacedSingleton<Settings, MockSettings> settings;
};

inline google::protobuf::Timestamp timestamp(std::int64_t seconds, std::int32_t nanos = 0)
{
    google::protobuf::Timestamp result;
    result.set_seconds(seconds);
    result.set_nanos(nanos);
    return result;
}

inline Zone zone(const std::string& name, bool available, const std::string& subnet = {})
{
    Zone result;
    result.set_name(name);
    result.set_available(available);
    result.set_subnet(subnet);
    return result;
}

inline InstanceStatus status(InstanceStatus::Status value)
{
    InstanceStatus result;
    result.set_status(value);
    return result;
}

struct ListedInstance
{
    std::string name;
    InstanceStatus::Status state = InstanceStatus::RUNNING;
    std::vector<std::string> ipv4;
    std::string os;
    std::string release;
    std::optional<Zone> zone;
};

inline ListReply instance_list(const std::vector<ListedInstance>& instances)
{
    ListReply reply;
    auto* list = reply.mutable_instance_list();
    for (const auto& instance : instances)
    {
        auto* entry = list->add_instances();
        entry->set_name(instance.name);
        entry->mutable_instance_status()->set_status(instance.state);
        for (const auto& address : instance.ipv4)
            entry->add_ipv4(address);
        entry->set_os(instance.os);
        entry->set_current_release(instance.release);
        if (instance.zone)
            *entry->mutable_zone() = *instance.zone;
    }
    return reply;
}

struct ListedSnapshot
{
    std::string instance;
    std::string name;
    std::string parent;
    std::string comment;
    google::protobuf::Timestamp created;
};

inline ListReply snapshot_list(const std::vector<ListedSnapshot>& snapshots)
{
    ListReply reply;
    auto* list = reply.mutable_snapshot_list();
    for (const auto& snapshot : snapshots)
    {
        auto* entry = list->add_snapshots();
        entry->set_name(snapshot.instance);
        auto* fundamentals = entry->mutable_fundamentals();
        fundamentals->set_snapshot_name(snapshot.name);
        fundamentals->set_parent(snapshot.parent);
        fundamentals->set_comment(snapshot.comment);
        *fundamentals->mutable_creation_timestamp() = snapshot.created;
    }
    return reply;
}

struct Mount
{
    std::string source;
    std::string target;
    std::vector<std::pair<int, int>> uids;
    std::vector<std::pair<int, int>> gids;
};

inline MountInfo mount_info(const std::vector<Mount>& mounts)
{
    MountInfo info;
    std::size_t longest = 0;
    for (const auto& mount : mounts)
    {
        auto* path = info.add_mount_paths();
        path->set_source_path(mount.source);
        path->set_target_path(mount.target);
        for (const auto& [host, instance] : mount.uids)
        {
            auto* map = path->mutable_mount_maps()->add_uid_mappings();
            map->set_host_id(host);
            map->set_instance_id(instance);
        }
        for (const auto& [host, instance] : mount.gids)
        {
            auto* map = path->mutable_mount_maps()->add_gid_mappings();
            map->set_host_id(host);
            map->set_instance_id(instance);
        }
        longest = std::max(longest, mount.source.size());
    }
    info.set_longest_path_len(static_cast<std::uint32_t>(longest));
    return info;
}

struct InstanceItem
{
    std::string name;
    InstanceStatus::Status state = InstanceStatus::RUNNING;
    std::optional<Zone> zone;
    std::optional<int> snapshots;
    std::vector<std::string> ipv4;
    std::string os;
    std::string current_release;
    std::string image_release;
    std::string image_hash;
    std::string cpus;
    std::string load;
    std::string disk_usage;
    std::string disk_total;
    std::string memory_usage;
    std::string memory_total;
    std::vector<Mount> mounts;
};

inline DetailedInfoItem instance_item(const InstanceItem& instance)
{
    DetailedInfoItem item;
    item.set_name(instance.name);
    item.mutable_instance_status()->set_status(instance.state);
    if (instance.zone)
        *item.mutable_zone() = *instance.zone;
    item.set_cpu_count(instance.cpus);
    item.set_disk_total(instance.disk_total);
    item.set_memory_total(instance.memory_total);
    if (!instance.mounts.empty())
        *item.mutable_mount_info() = mount_info(instance.mounts);

    auto* details = item.mutable_instance_info();
    if (instance.snapshots)
        details->set_num_snapshots(*instance.snapshots);
    for (const auto& address : instance.ipv4)
        details->add_ipv4(address);
    details->set_os(instance.os);
    details->set_current_release(instance.current_release);
    details->set_image_release(instance.image_release);
    details->set_id(instance.image_hash);
    details->set_load(instance.load);
    details->set_disk_usage(instance.disk_usage);
    details->set_memory_usage(instance.memory_usage);
    return item;
}

struct SnapshotItem
{
    std::string instance;
    std::string name;
    std::string size;
    std::string cpus;
    std::string disk_space;
    std::string memory_size;
    std::vector<Mount> mounts;
    google::protobuf::Timestamp created;
    std::string parent;
    std::vector<std::string> children;
    std::string comment;
};

inline DetailedInfoItem snapshot_item(const SnapshotItem& snapshot)
{
    DetailedInfoItem item;
    item.set_name(snapshot.instance);
    item.set_cpu_count(snapshot.cpus);
    item.set_disk_total(snapshot.disk_space);
    item.set_memory_total(snapshot.memory_size);
    if (!snapshot.mounts.empty())
        *item.mutable_mount_info() = mount_info(snapshot.mounts);

    auto* details = item.mutable_snapshot_info();
    details->set_size(snapshot.size);
    for (const auto& child : snapshot.children)
        details->add_children(child);
    auto* fundamentals = details->mutable_fundamentals();
    fundamentals->set_snapshot_name(snapshot.name);
    fundamentals->set_parent(snapshot.parent);
    fundamentals->set_comment(snapshot.comment);
    *fundamentals->mutable_creation_timestamp() = snapshot.created;
    return item;
}

inline InfoReply info_reply(std::initializer_list<DetailedInfoItem> items, bool snapshots = false)
{
    InfoReply reply;
    for (const auto& item : items)
        *reply.add_details() = item;
    reply.set_snapshots(snapshots);
    return reply;
}

template <typename Entry>
std::vector<std::string> names_of(const google::protobuf::RepeatedPtrField<Entry>& entries)
{
    std::vector<std::string> names;
    for (const auto& entry : entries)
        names.push_back(entry.name());
    return names;
}
} // namespace kestrovia::test
