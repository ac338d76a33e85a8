#include <kestrovia/client/cli/formatter/format_utils.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/utils/string_utils.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace kestrovia
{
namespace
{
constexpr std::int64_t first_valid_second = -62'135'596'800; // 0001-01-01T00:00:00Z
constexpr std::int64_t last_valid_second = 253'402'300'799;  // 9999-12-31T23:59:59Z

std::locale preferred_locale()
{
    try
    {
        return std::locale{""};
    }
    catch (const std::runtime_error&)
    {
        // An environment that names a locale this system lacks must not cost the user the
        // whole output: dates then read as in the classic locale.
        return std::locale::classic();
    }
}

std::string primary_name()
{
    return Settings::instance().get("client.primary-name").toStdString();
}

// Ties between snapshots of one instance go by creation time; a snapshot whose time is not valid
// sorts after the valid ones, so that the order stays a strict weak ordering.
auto creation_key(const google::protobuf::Timestamp& created)
{
    const bool valid = valid_timestamp(created);
    return std::tuple{!valid, valid ? created.seconds() : 0, valid ? created.nanos() : 0};
}

template <typename Entry, typename Key>
google::protobuf::RepeatedPtrField<Entry>
sorted_by(const google::protobuf::RepeatedPtrField<Entry>& entries, Key key)
{
    google::protobuf::RepeatedPtrField<Entry> sorted;
    if (entries.empty())
        return sorted;

    sorted = entries;
    const auto primary = primary_name();
    std::sort(sorted.begin(), sorted.end(),
              [&](const Entry& a, const Entry& b) { return key(a, primary) < key(b, primary); });
    return sorted;
}

template <typename Entry>
auto name_key(const Entry& entry, const std::string& primary)
{
    return std::tuple{entry.name() != primary, std::string_view{entry.name()}};
}
} // namespace

FormatUtils::FormatUtils(const PrivatePass& pass) noexcept : Singleton<FormatUtils>{pass} {}

std::string FormatUtils::localized_timestamp(const google::protobuf::Timestamp& timestamp) const
{
    const std::time_t seconds = timestamp.seconds();
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr)
        return fmt::format("{} seconds since the epoch", timestamp.seconds());

    std::ostringstream text;
    text.imbue(preferred_locale());
    text << std::put_time(&local, "%c %Z");
    return text.str();
}

std::string instance_status_name(const InstanceStatus& status)
{
    switch (status.status())
    {
    case InstanceStatus::RUNNING:
        return "Running";
    case InstanceStatus::STARTING:
        return "Starting";
    case InstanceStatus::RESTARTING:
        return "Restarting";
    case InstanceStatus::STOPPED:
        return "Stopped";
    case InstanceStatus::DELETED:
        return "Deleted";
    case InstanceStatus::DELAYED_SHUTDOWN:
        return "Delayed Shutdown";
    case InstanceStatus::SUSPENDING:
        return "Suspending";
    case InstanceStatus::SUSPENDED:
        return "Suspended";
    case InstanceStatus::UNAVAILABLE:
        return "Unavailable";
    default:
        return "Unknown";
    }
}

std::string image_display_name(const std::string& remote_name, const std::string& alias)
{
    if (remote_name.empty() || remote_name == "release")
        return alias;
    return fmt::format("{}:{}", remote_name, alias);
}

void drop_trivial_aliases(google::protobuf::RepeatedPtrField<std::string>& aliases)
{
    for (auto index = aliases.size() - 1; index >= 0 && aliases.size() > 1; --index)
    {
        const auto& alias = aliases.Get(index);
        if (alias.size() == 1 || hidden_alias_names.contains(alias))
            aliases.DeleteSubrange(index, 1);
    }
}

std::string instance_release_text(const ListVMInstance& instance)
{
    if (instance.current_release().empty())
        return "Not Available";
    return utils::trim(fmt::format("{} {}", instance.os(), instance.current_release()));
}

std::string id_map_text(const IdMap& map)
{
    if (map.instance_id() == -1)
        return fmt::format("{}:default", map.host_id());
    return fmt::format("{}:{}", map.host_id(), map.instance_id());
}

ImageNames image_names(const FindReply::ImageInfo& image)
{
    auto aliases = image.aliases();
    drop_trivial_aliases(aliases);
    if (aliases.empty())
        return {image_display_name(image.remote_name(), image.release()), {}};
    return {image_display_name(image.remote_name(), aliases.Get(0)),
            {aliases.begin() + 1, aliases.end()}};
}

bool valid_timestamp(const google::protobuf::Timestamp& timestamp)
{
    return timestamp.seconds() >= first_valid_second && timestamp.seconds() <= last_valid_second &&
           timestamp.nanos() >= 0 && timestamp.nanos() <= 999'999'999;
}

SortedByKey<AliasContext> sorted_contexts(const AliasDict& aliases)
{
    SortedByKey<AliasContext> sorted;
    for (const auto& [name, context] : aliases)
        sorted.emplace(name, std::cref(context));
    return sorted;
}

google::protobuf::RepeatedPtrField<NetInterface>
sorted_for_display(const google::protobuf::RepeatedPtrField<NetInterface>& interfaces)
{
    return sorted_by(interfaces, name_key<NetInterface>);
}

google::protobuf::RepeatedPtrField<ListVMInstance>
sorted_for_display(const google::protobuf::RepeatedPtrField<ListVMInstance>& instances)
{
    return sorted_by(instances, name_key<ListVMInstance>);
}

google::protobuf::RepeatedPtrField<ListVMSnapshot>
sorted_for_display(const google::protobuf::RepeatedPtrField<ListVMSnapshot>& snapshots)
{
    return sorted_by(snapshots,
                     [](const ListVMSnapshot& snapshot, const std::string& primary)
                     {
                         return std::tuple_cat(
                             name_key(snapshot, primary),
                             creation_key(snapshot.fundamentals().creation_timestamp()));
                     });
}

google::protobuf::RepeatedPtrField<DetailedInfoItem>
sorted_for_display(const google::protobuf::RepeatedPtrField<DetailedInfoItem>& details)
{
    // Every entry that is not an instance counts as a snapshot (the formatters print it so); an
    // absent creation time reads as the epoch, as the message's default.
    return sorted_by(
        details,
        [](const DetailedInfoItem& item, const std::string& primary)
        {
            const bool snapshot = !item.has_instance_info();
            const auto created =
                snapshot ? creation_key(item.snapshot_info().fundamentals().creation_timestamp())
                         : creation_key(google::protobuf::Timestamp{});
            return std::tuple_cat(std::tuple{snapshot}, name_key(item, primary), created);
        });
}
} // namespace kestrovia
