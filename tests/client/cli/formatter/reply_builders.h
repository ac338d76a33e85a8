// Small builders of daemon replies for the formatter tests, and the primary-instance setting that
// the display order reads.
#pragma once

#include "mocks/mock_settings.h"
#include "support/replaced_singleton.h"

#include <kestrovia/client/cli/formatter/format_utils.h>
#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/client/common/terminal.h>
#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/settings/settings.h>

#include <ctime>
#include <initializer_list>
#include <iomanip>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace kestrovia::test
{
// Serves "client.primary-name" with the given name for the lifetime of the guard.
class PrimaryName
{
public:
    // Needs to be alive while a formatter runs, since the setting is answered by the mock only for
    // that long.
    explicit PrimaryName(const std::string& name)
    {
        // Sets an answer without demanding a call, so a test whose formatter does not ask for the
        // name passes too.
        ON_CALL(*settings, get(QString{"client.primary-name"}))
            .WillByDefault(testing::Return(QString::fromStdString(name)));
    }

    ReplacedSingleton<Settings, MockSettings> settings;
};

// Times as UTC in the classic locale, whatever the machine's zone and locale.
class UtcFormatUtils : public FormatUtils
{
public:
    using FormatUtils::FormatUtils;

    std::string localized_timestamp(const google::protobuf::Timestamp& timestamp) const override
    {
        // Nanoseconds are dropped, so times within the same second give the same text.
        const std::time_t seconds = timestamp.seconds();
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        std::ostringstream text;
        text.imbue(std::locale::classic());
        // Second 0 reads "Thu Jan  1 00:00:00 1970 UTC".
        text << std::put_time(&utc, "%c") << " UTC";
        return text.str();
    }
};

// Swaps the time formatting for the UTC one from construction to destruction. Two guards alive at
// once would clash, because the first to go resets the singleton for both.
class UtcTimes
{
public:
    UtcTimes() { Singleton<FormatUtils>::replace<UtcFormatUtils>(); }
    ~UtcTimes() { Singleton<FormatUtils>::reset(); }
    // A copy would reset the singleton in its own destructor while the first guard still relies on
    // it.
    UtcTimes(const UtcTimes&) = delete;
    UtcTimes& operator=(const UtcTimes&) = delete;
};

// A terminal that nobody sits at; the alias dictionaries of the tests have no file to save to.
class NullTerminal : public Terminal
{
public:
    bool input_is_live() const override { return false; }
    bool output_is_live() const override { return false; }
    void set_input_echo(bool) override {}
    // There is no console to return, so code under test must not count on getting one.
    std::unique_ptr<Console> create_console(ssh_channel) override { return nullptr; }
};

// Order matters for the brace lists in the tests: context, name, instance, command, then the
// working directory, which may be left out.
struct Alias
{
    std::string context;
    std::string name;
    std::string instance;
    std::string command;
    std::string working_directory = "default";
};

// A dictionary with the given active context (created empty) and aliases (creating their
// contexts); `extra_contexts` adds contexts without aliases.
inline AliasDict alias_dict(Terminal& terminal, const std::string& active,
                            const std::vector<Alias>& aliases,
                            const std::vector<std::string>& extra_contexts = {})
{
    AliasDict dict{&terminal, active, std::filesystem::path{}};
    for (const auto& alias : aliases)
    {
        // Aliases go to the context that is active at the time, so the switch has to come before
        // the addition.
        dict.set_active_context(alias.context);
        dict.add_alias(alias.name, {alias.instance, alias.command, alias.working_directory});
    }
    for (const auto& context : extra_contexts)
        dict.set_active_context(context);
    // The loops leave the last context they touched active, so the requested one is restored at
    // the end.
    dict.set_active_context(active);
    return dict;
}

// A reply holding the entries in a repeated field, added through the field's `add_` member.
template <typename Reply, typename Entry>
Reply with_entries(Entry* (Reply::*add)(), std::initializer_list<Entry> entries)
{
    // A call looks like with_entries(&ZonesReply::add_zones, {zone("z1", true)}); both types are
    // deduced from the arguments. Entries keep their order and an empty list gives an empty reply.
    Reply reply;
    for (const auto& entry : entries)
        *(reply.*add)() = entry;
    return reply;
}

// A formatter with the primary instance "primary" and times in UTC.
template <typename F>
class FormatterTest : public testing::Test
{
protected:
    // Built before the two guards below, so they take effect for calls to format() but not for the
    // formatter's constructor.
    F formatter;
    PrimaryName primary{"primary"};
    UtcTimes times;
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
    // Unset leaves the field out of the reply, which is not the same as a zone with an empty name.
    std::optional<Zone> zone;
};

inline ListReply instance_list(const std::vector<ListedInstance>& instances)
{
    ListReply reply;
    // Asking for the mutable list marks it as present, so no instances still give a reply with an
    // instance list, only an empty one.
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
        // The entry's own name is that of the instance; the snapshot's name goes into the
        // fundamentals.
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
    // Pairs of host id and instance id, in that order: {1000, -1} is shown as "1000:default".
    std::vector<std::pair<int, int>> uids;
    std::vector<std::pair<int, int>> gids;
};

// Appends to the field it is given, so the same code fills uid and gid mappings.
inline void add_id_maps(google::protobuf::RepeatedPtrField<IdMap>& maps,
                        const std::vector<std::pair<int, int>>& pairs)
{
    for (const auto& [host, instance] : pairs)
    {
        auto* map = maps.Add();
        map->set_host_id(host);
        map->set_instance_id(instance);
    }
}

inline MountInfo mount_info(const std::vector<Mount>& mounts)
{
    MountInfo info;
    // Stays 0 without mounts. It counts bytes of the source paths only: sources "/a" and "/data"
    // give 5 whatever their targets are.
    std::size_t longest = 0;
    for (const auto& mount : mounts)
    {
        auto* path = info.add_mount_paths();
        path->set_source_path(mount.source);
        path->set_target_path(mount.target);
        // Both calls reach the same mount_maps message, which is therefore present even when a
        // mount has no mappings.
        add_id_maps(*path->mutable_mount_maps()->mutable_uid_mappings(), mount.uids);
        add_id_maps(*path->mutable_mount_maps()->mutable_gid_mappings(), mount.gids);
        longest = std::max(longest, mount.source.size());
    }
    info.set_longest_path_len(static_cast<std::uint32_t>(longest));
    return info;
}

// The figures are texts, as in the reply, so tests can also pass ones that are not numbers. Fields
// left out stay empty.
struct InstanceItem
{
    std::string name;
    InstanceStatus::Status state = InstanceStatus::RUNNING;
    std::optional<Zone> zone;
    // Unset and 0 are different: 0 is written into the reply, unset leaves the field alone.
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
    // The CPU count and the totals belong to the item and are shared with snapshots, while the
    // usage figures go into the instance details further down.
    item.set_cpu_count(instance.cpus);
    item.set_disk_total(instance.disk_total);
    item.set_memory_total(instance.memory_total);
    // Without mounts the field stays unset instead of holding an empty message.
    if (!instance.mounts.empty())
        *item.mutable_mount_info() = mount_info(instance.mounts);

    // This call is what makes the item an instance, even if all the details are left empty. An
    // item with neither kind of details is an error for the JSON formatter.
    auto* details = item.mutable_instance_info();
    if (instance.snapshots)
        details->set_num_snapshots(*instance.snapshots);
    for (const auto& address : instance.ipv4)
        details->add_ipv4(address);
    details->set_os(instance.os);
    details->set_current_release(instance.current_release);
    details->set_image_release(instance.image_release);
    // The image hash travels in the field named id.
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
    // As in the snapshot list, the item is named after the instance.
    item.set_name(snapshot.instance);
    item.set_cpu_count(snapshot.cpus);
    // Snapshots reuse the item's total fields for their disk space and memory size.
    item.set_disk_total(snapshot.disk_space);
    item.set_memory_total(snapshot.memory_size);
    if (!snapshot.mounts.empty())
        *item.mutable_mount_info() = mount_info(snapshot.mounts);

    // Marks the item as a snapshot, the counterpart of the instance details in instance_item().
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
    // The flag is the caller's choice and is not worked out from the items, so a reply of snapshot
    // items still has false by default.
    reply.set_snapshots(snapshots);
    return reply;
}

inline FindReply::ImageInfo image(const std::string& remote, std::vector<std::string> aliases,
                                  const std::string& os, const std::string& release,
                                  const std::string& version)
{
    FindReply::ImageInfo info;
    info.set_remote_name(remote);
    // The order is kept: an image is keyed by an alias in the output, so tests can choose which
    // one comes first.
    for (const auto& alias : aliases)
        info.add_aliases(alias);
    info.set_os(os);
    info.set_release(release);
    info.set_version(version);
    // A telltale text: the data expected by the tests has no codename, so it would stand out if a
    // formatter wrote it.
    info.set_codename("never shown");
    return info;
}

inline NetInterface net(const std::string& name, const std::string& type,
                        const std::string& description)
{
    NetInterface result;
    result.set_name(name);
    result.set_type(type);
    result.set_description(description);
    return result;
}

// Works for messages with a name() and keeps the order of the field, so a sorted result can be
// compared with a plain list of names.
template <typename Entry>
std::vector<std::string> names_of(const google::protobuf::RepeatedPtrField<Entry>& entries)
{
    std::vector<std::string> names;
    for (const auto& entry : entries)
        names.push_back(entry.name());
    return names;
}
} // namespace kestrovia::test
