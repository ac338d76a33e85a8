// What the four output formats share, so that they agree: status texts, local times, image names
// and alias pruning, the display order of entries (the primary instance first), the key order of
// alias dictionaries and the text form of mounts.
#pragma once

#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/utils/singleton.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
// Turns timestamps into text for every formatter; replace it to change the text for all of them.
class FormatUtils : public Singleton<FormatUtils>
{
public:
    explicit FormatUtils(const PrivatePass& pass) noexcept;

    // The timestamp's whole seconds as local calendar time, written "%c %Z" in the user's
    // preferred locale (the classic locale when the environment names one that does not exist).
    // The one place that reads the time zone and the locale: tests replace the singleton
    // (UtcFormatUtils in tests/client/cli/formatter/reply_builders.h).
    virtual std::string localized_timestamp(const google::protobuf::Timestamp& timestamp) const;
    std::string timestamp_text(const google::protobuf::Timestamp& timestamp) const
    {
        return localized_timestamp(timestamp);
    }
};

// Aliases that never name an image in the output, unless nothing else is left.
inline const std::set<std::string> hidden_alias_names{"default"};

// "Running", "Delayed Shutdown", ...; "Unknown" for UNKNOWN and any value outside the schema.
std::string instance_status_name(const InstanceStatus& status);

// The alias alone for the remote "release" or no remote, otherwise "remote:alias".
std::string image_display_name(const std::string& remote_name, const std::string& alias);

// Drops one-byte aliases and hidden names, from the last towards the first, never emptying the
// list: the first that remains is the image's main name.
void drop_trivial_aliases(google::protobuf::RepeatedPtrField<std::string>& aliases);

// The release an instance list shows: the OS and the release without surrounding blanks, or
// "Not Available" when the instance reports no release.
std::string instance_release_text(const ListVMInstance& instance);

// One identifier map as "host:instance", the instance's default identifier (-1) as "default".
std::string id_map_text(const IdMap& map);

// An image's names as every formatter shows them: its main name and its further aliases, after
// pruning. An image that arrives without any alias is named by its release.
struct ImageNames
{
    std::string identifier; // image_display_name of the remote and the main name
    std::vector<std::string> further_aliases;
};
ImageNames image_names(const FindReply::ImageInfo& image);

// Copies of the entries in display order: the instance named by the client setting
// "client.primary-name" first, then by name; snapshots of one instance by creation time; in
// info replies instance entries before snapshot entries. The argument stays as it is; an empty
// list is returned without reading the setting.
google::protobuf::RepeatedPtrField<NetInterface>
sorted_for_display(const google::protobuf::RepeatedPtrField<NetInterface>& interfaces);
google::protobuf::RepeatedPtrField<ListVMInstance>
sorted_for_display(const google::protobuf::RepeatedPtrField<ListVMInstance>& instances);
google::protobuf::RepeatedPtrField<ListVMSnapshot>
sorted_for_display(const google::protobuf::RepeatedPtrField<ListVMSnapshot>& snapshots);
google::protobuf::RepeatedPtrField<DetailedInfoItem>
sorted_for_display(const google::protobuf::RepeatedPtrField<DetailedInfoItem>& details);

// Whether a timestamp lies within the years 1 to 9999 with valid nanoseconds.
bool valid_timestamp(const google::protobuf::Timestamp& timestamp);

// A view of a hash map in ascending byte order of its keys, referring to the map's own entries.
template <typename Value>
using SortedByKey = std::map<std::string_view, std::reference_wrapper<const Value>>;

template <typename Value>
SortedByKey<Value> sorted_by_key(const std::unordered_map<std::string, Value>& map)
{
    SortedByKey<Value> sorted;
    for (const auto& [key, value] : map)
        sorted.emplace(key, std::cref(value));
    return sorted;
}

// The contexts of an alias dictionary, and the aliases of one context, in ascending name order.
SortedByKey<AliasContext> sorted_contexts(const AliasDict& aliases);
inline SortedByKey<AliasDefinition> sorted_aliases(const AliasContext& context)
{
    return sorted_by_key(context);
}
} // namespace kestrovia

// "source => target" per mount path, " (down)" after a mount that does not serve; a MountInfo joins
// its paths with ";".
template <>
struct fmt::formatter<kestrovia::MountInfo_MountPaths> : fmt::formatter<std::string_view>
{
    template <typename Context>
    auto format(const kestrovia::MountInfo_MountPaths& path, Context& context) const
    {
        return fmt::format_to(context.out(), "{} => {}{}", path.source_path(), path.target_path(),
                              path.down() ? " (down)" : "");
    }
};

template <>
struct fmt::formatter<kestrovia::MountInfo> : fmt::formatter<std::string_view>
{
    template <typename Context>
    auto format(const kestrovia::MountInfo& info, Context& context) const
    {
        return fmt::format_to(context.out(), "{}", fmt::join(info.mount_paths(), ";"));
    }
};
