#include <kestrovia/client/cli/formatter/csv_formatter.h>
#include <kestrovia/client/cli/formatter/format_utils.h>
#include <kestrovia/client/common/alias_dict.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iterator>

namespace kestrovia
{
namespace
{
using Buffer = fmt::basic_memory_buffer<char, 500>;

// A field between double quotes, with every double quote inside it doubled.
std::string quoted_field(std::string_view value)
{
    std::string field{'"'};
    for (const char c : value)
    {
        if (c == '"')
            field += '"';
        field += c;
    }
    field += '"';
    return field;
}

// A field as it comes, unless it holds a separator, a quote or a line break, which would split
// it for any reader of the text: then quoted.
std::string field(std::string_view value)
{
    if (value.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string{value};
    return quoted_field(value);
}

template <typename Range>
std::string joined(const Range& values, std::string_view separator)
{
    return fmt::format("{}", fmt::join(values, separator));
}

std::string zone_name(const Zone& zone)
{
    return zone.name().empty() ? std::string{"n/a"} : field(zone.name());
}

std::string zone_available(const Zone& zone)
{
    return zone.name().empty() ? std::string{} : fmt::format("{}", zone.available());
}

std::string first_or_empty(const google::protobuf::RepeatedPtrField<std::string>& values)
{
    return values.empty() ? std::string{} : values.Get(0);
}

std::string to_string(Buffer& buffer)
{
    return fmt::to_string(buffer);
}

void append_instances(Buffer& buffer, const InstancesList& list)
{
    fmt::format_to(std::back_inserter(buffer),
                   "Name,State,IPv4,Release,AllIPv4,Zone,Zone available\n");
    for (const auto& instance : sorted_for_display(list.instances()))
        fmt::format_to(std::back_inserter(buffer), "{},{},{},{},{},{},{}\n", field(instance.name()),
                       instance_status_name(instance.instance_status()),
                       field(first_or_empty(instance.ipv4())),
                       field(instance_release_text(instance)),
                       quoted_field(joined(instance.ipv4(), ",")), zone_name(instance.zone()),
                       zone_available(instance.zone()));
}

void append_snapshots(Buffer& buffer, const SnapshotsList& list)
{
    fmt::format_to(std::back_inserter(buffer), "Instance,Snapshot,Parent,Comment\n");
    for (const auto& snapshot : sorted_for_display(list.snapshots()))
    {
        const auto& fundamentals = snapshot.fundamentals();
        fmt::format_to(std::back_inserter(buffer), "{},{},{},{}\n", field(snapshot.name()),
                       field(fundamentals.snapshot_name()), field(fundamentals.parent()),
                       quoted_field(fundamentals.comment()));
    }
}

void append_instance_details(Buffer& buffer, const InfoReply& reply)
{
    const bool snapshot_column = reply.details(0).instance_info().has_num_snapshots();
    fmt::format_to(std::back_inserter(buffer),
                   "Name,State,Zone,Zone available,Ipv4,Release,Image hash,Image release,Load,"
                   "Disk usage,Disk total,Memory usage,Memory total,Mounts,AllIPv4,CPU(s){}\n",
                   snapshot_column ? ",Snapshots" : "");
    for (const auto& item : sorted_for_display(reply.details()))
    {
        // An entry of the other kind reads through the empty default of what it lacks.
        const auto& details = item.instance_info();
        fmt::format_to(
            std::back_inserter(buffer), "{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}",
            field(item.name()), instance_status_name(item.instance_status()),
            zone_name(item.zone()), zone_available(item.zone()),
            field(first_or_empty(details.ipv4())), field(details.current_release()),
            field(details.id()), field(details.image_release()), field(details.load()),
            field(details.disk_usage()), field(item.disk_total()), field(details.memory_usage()),
            field(item.memory_total()), field(fmt::format("{}", item.mount_info())),
            field(joined(details.ipv4(), ";")), field(item.cpu_count()));
        if (snapshot_column)
            fmt::format_to(std::back_inserter(buffer), ",{}", details.num_snapshots());
        buffer.push_back('\n');
    }
}

void append_snapshot_details(Buffer& buffer, const InfoReply& reply)
{
    fmt::format_to(std::back_inserter(buffer), "Snapshot,Instance,CPU(s),Disk space,Memory size,"
                                               "Mounts,Created,Parent,Children,Comment\n");
    for (const auto& item : sorted_for_display(reply.details()))
    {
        const auto& snapshot = item.snapshot_info();
        const auto& fundamentals = snapshot.fundamentals();
        fmt::format_to(
            std::back_inserter(buffer), "{},{},{},{},{},{},{},{},{},{}\n",
            field(fundamentals.snapshot_name()), field(item.name()), field(item.cpu_count()),
            field(item.disk_total()), field(item.memory_total()),
            field(fmt::format("{}", item.mount_info())),
            field(FormatUtils::instance().localized_timestamp(fundamentals.creation_timestamp())),
            field(fundamentals.parent()), field(joined(snapshot.children(), ";")),
            quoted_field(fundamentals.comment()));
    }
}
} // namespace

std::string CSVFormatter::format(const ZonesReply& reply) const
{
    Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), "Name,Available,Subnet\n");
    for (const auto& zone : reply.zones())
        fmt::format_to(std::back_inserter(buffer), "{},{},{}\n", field(zone.name()),
                       zone.available(), field(zone.subnet()));
    return to_string(buffer);
}

std::string CSVFormatter::format(const AliasDict& aliases) const
{
    Buffer buffer;
    fmt::format_to(std::back_inserter(buffer),
                   "Alias,Instance,Command,Working directory,Context\n");
    const auto active = aliases.active_context_name();
    for (const auto& [context_name, context] : sorted_contexts(aliases))
    {
        const auto context_column = field(context_name == active ? fmt::format("{}*", context_name)
                                                                 : std::string{context_name});
        for (const auto& [alias_name, definition] : sorted_aliases(context.get()))
        {
            const AliasDefinition& alias = definition;
            fmt::format_to(std::back_inserter(buffer), "{},{},{},{},{}\n", field(alias_name),
                           field(alias.instance), field(alias.command),
                           field(alias.working_directory), context_column);
        }
    }
    return to_string(buffer);
}

std::string CSVFormatter::format(const VersionReply& reply, const std::string& client_version) const
{
    Buffer buffer;
    const auto& update = reply.update_info();
    fmt::format_to(std::back_inserter(buffer), "Kestrovia,Kestroviad,Title,Description,URL\n");
    fmt::format_to(std::back_inserter(buffer), "{},{},{},{},{}\n", field(client_version),
                   field(reply.version()), field(update.title()), field(update.description()),
                   field(update.url()));
    return to_string(buffer);
}

std::string CSVFormatter::format(const FindReply& reply) const
{
    Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), "Image,Remote,Aliases,OS,Release,Version,Type\n");
    for (const auto& image : reply.images_info())
    {
        const auto names = image_names(image);
        fmt::format_to(std::back_inserter(buffer), "{},{},{},{},{},{},Cloud Image\n",
                       field(names.identifier), field(image.remote_name()),
                       field(joined(names.further_aliases, ";")), field(image.os()),
                       field(image.release()), field(image.version()));
    }
    return to_string(buffer);
}

std::string CSVFormatter::format(const NetworksReply& reply) const
{
    Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), "Name,Type,Description\n");
    for (const auto& interface : sorted_for_display(reply.interfaces()))
        fmt::format_to(std::back_inserter(buffer), "{},{},{}\n", field(interface.name()),
                       field(interface.type()), quoted_field(interface.description()));
    return to_string(buffer);
}

std::string CSVFormatter::format(const ListReply& reply) const
{
    Buffer buffer;
    if (reply.has_instance_list())
        append_instances(buffer, reply.instance_list());
    else
        append_snapshots(buffer, reply.snapshot_list());
    return to_string(buffer);
}

std::string CSVFormatter::format(const InfoReply& reply) const
{
    if (reply.details().empty())
        return {};

    Buffer buffer;
    // The first entry as the daemon sent it decides the layout of the whole reply.
    if (reply.details(0).has_instance_info())
        append_instance_details(buffer, reply);
    else
        append_snapshot_details(buffer, reply);
    return to_string(buffer);
}
} // namespace kestrovia
