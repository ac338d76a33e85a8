#include <kestrovia/client/cli/formatter/format_utils.h>
#include <kestrovia/client/cli/formatter/table_formatter.h>
#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/client/common/update_notice.h>
#include <kestrovia/utils/memory_size.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <regex>

namespace kestrovia
{
namespace
{
using Buffer = fmt::basic_memory_buffer<char, 500>;

constexpr auto not_available = "--";
constexpr int label_width = 16;

// A column wide enough for its header and its longest value, with three spaces to spare.
template <typename Range, typename Value>
std::size_t column_width(const Range& entries, Value value, std::string_view header,
                         std::size_t minimum = 0)
{
    std::size_t longest = 0;
    for (const auto& entry : entries)
        longest = std::max(longest, std::string_view{value(entry)}.size());
    return std::max({longest + 3, header.size() + 3, minimum});
}

std::string_view or_placeholder(const std::string& value)
{
    return value.empty() ? std::string_view{not_available} : std::string_view{value};
}

std::string zone_text(const Zone& zone)
{
    if (zone.name().empty())
        return "n/a";
    return zone.available() ? zone.name() : fmt::format("{}(n/a)", zone.name());
}

const std::regex& line_break()
{
    static const std::regex pattern{"(\r\n|\n)"};
    return pattern;
}

// At most 49 bytes of the comment's first line, with "…" when anything was cut. The cut never
// splits a character, and a comment that goes on after a line break is always cut there, so
// that its row stays one line.
std::string comment_cell(const std::string& comment)
{
    if (comment.empty())
        return not_available;

    std::size_t cut = 49;
    std::smatch match;
    const bool has_break = std::regex_search(comment, match, line_break());
    if (has_break)
        cut = std::min<std::size_t>(cut, match.position(0));
    else if (comment.size() <= 50)
        return comment;

    while (cut > 0 && (static_cast<unsigned char>(comment[cut]) & 0xC0) == 0x80)
        --cut;
    return fmt::format("{}…", comment.substr(0, cut));
}

std::string usage_text(const std::string& used, const std::string& total)
{
    if (used.empty() || total.empty())
        return not_available;
    return fmt::format("{} out of {}", MemorySize{used}.human_readable(1, false),
                       MemorySize{total}.human_readable(1, false));
}

void append_id_maps(Buffer& buffer, std::string_view label,
                    const google::protobuf::RepeatedPtrField<IdMap>& maps)
{
    if (maps.empty())
        return;

    std::vector<std::string> texts;
    for (const auto& map : maps)
        texts.push_back(id_map_text(map));
    fmt::format_to(std::back_inserter(buffer), "{:>{}}{}\n", label, 29, fmt::join(texts, ", "));
}

void append_mounts(Buffer& buffer, const MountInfo& mounts, bool with_id_maps)
{
    fmt::format_to(std::back_inserter(buffer), "{:<16}", "Mounts:");
    if (mounts.mount_paths().empty())
    {
        fmt::format_to(std::back_inserter(buffer), "{}\n", not_available);
        return;
    }

    bool first = true;
    for (const auto& mount : mounts.mount_paths())
    {
        if (!first)
            fmt::format_to(std::back_inserter(buffer), "{:<16}", "");
        first = false;
        fmt::format_to(std::back_inserter(buffer), "{:{}} => {}{}\n", mount.source_path(),
                       mounts.longest_path_len(), mount.target_path(),
                       mount.down() ? " (down)" : "");
        if (!with_id_maps)
            continue;
        append_id_maps(buffer, "UID map: ", mount.mount_maps().uid_mappings());
        append_id_maps(buffer, "GID map: ", mount.mount_maps().gid_mappings());
    }
}

void append_line(Buffer& buffer, std::string_view label, std::string_view value)
{
    fmt::format_to(std::back_inserter(buffer), "{:<16}{}\n", label, value);
}

// The first value on the label's line, every further one on a line of its own under it.
template <typename Range>
void append_lines(Buffer& buffer, std::string_view label, const Range& values)
{
    if (std::begin(values) == std::end(values))
    {
        append_line(buffer, label, not_available);
        return;
    }
    for (const auto& value : values)
    {
        append_line(buffer, label, value);
        label = "";
    }
}

void append_instance_block(Buffer& buffer, const DetailedInfoItem& item)
{
    const auto& details = item.instance_info();
    append_line(buffer, "Name:", item.name());
    append_line(buffer, "State:", instance_status_name(item.instance_status()));
    append_line(buffer, "Zone:", zone_text(item.zone()));
    if (details.has_num_snapshots())
        append_line(buffer, "Snapshots:", fmt::format("{}", details.num_snapshots()));
    append_lines(buffer, "IPv4:", details.ipv4());
    append_line(buffer, "Release:", or_placeholder(details.current_release()));

    fmt::format_to(std::back_inserter(buffer), "{:<16}", "Image hash:");
    if (details.id().empty())
        fmt::format_to(std::back_inserter(buffer), "Not Available\n");
    else
        fmt::format_to(std::back_inserter(buffer), "{}{}\n", details.id().substr(0, 12),
                       details.image_release().empty()
                           ? std::string{}
                           : fmt::format(" ({} {})", details.os(), details.image_release()));

    append_line(buffer, "CPU(s):", or_placeholder(item.cpu_count()));
    append_line(buffer, "Load:", or_placeholder(details.load()));
    append_line(buffer, "Disk usage:", usage_text(details.disk_usage(), item.disk_total()));
    append_line(buffer, "Memory usage:", usage_text(details.memory_usage(), item.memory_total()));
    append_mounts(buffer, item.mount_info(), true);
}

// Further lines of a comment start under the value column.
std::string indented_comment(const std::string& comment)
{
    if (comment.empty())
        return not_available;
    return std::regex_replace(comment, line_break(), fmt::format("$1{:<16}", ""));
}

void append_snapshot_block(Buffer& buffer, const DetailedInfoItem& item)
{
    const auto& snapshot = item.snapshot_info();
    const auto& fundamentals = snapshot.fundamentals();
    append_line(buffer, "Snapshot:", fundamentals.snapshot_name());
    append_line(buffer, "Instance:", item.name());
    if (!snapshot.size().empty())
        append_line(buffer, "Size:", snapshot.size());
    append_line(buffer, "CPU(s):", item.cpu_count());
    append_line(buffer, "Disk space:", item.disk_total());
    append_line(buffer, "Memory size:", item.memory_total());
    append_mounts(buffer, item.mount_info(), false);
    append_line(buffer, "Created:",
                FormatUtils::instance().localized_timestamp(fundamentals.creation_timestamp()));
    append_line(buffer, "Parent:", or_placeholder(fundamentals.parent()));
    append_lines(buffer, "Children:", snapshot.children());
    append_line(buffer, "Comment:", indented_comment(fundamentals.comment()));
}

std::string instance_table(const InstancesList& list)
{
    if (list.instances().empty())
        return "No instances found.\n";

    const auto instances = sorted_for_display(list.instances());
    const auto name_width = column_width(
        instances, [](const ListVMInstance& i) -> const std::string& { return i.name(); }, "Name",
        24);
    constexpr auto row = "{:<{}}{:<{}}{:<{}}{:<{}}{:<}\n";

    Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), row, "Name", name_width, "State", 18, "IPv4", 17,
                   "Image", 20, "Zone");
    for (const auto& instance : instances)
    {
        fmt::format_to(std::back_inserter(buffer), row, instance.name(), name_width,
                       instance_status_name(instance.instance_status()), 18,
                       instance.ipv4().empty() ? not_available : instance.ipv4(0), 17,
                       instance_release_text(instance), 20, zone_text(instance.zone()));
        for (int i = 1; i < instance.ipv4_size(); ++i)
            fmt::format_to(std::back_inserter(buffer), "{}{}\n", std::string(name_width + 18, ' '),
                           instance.ipv4(i));
    }
    return fmt::to_string(buffer);
}

std::string snapshot_table(const SnapshotsList& list)
{
    if (list.snapshots().empty())
        return "No snapshots found.\n";

    const auto snapshots = sorted_for_display(list.snapshots());
    const auto instance_width = column_width(
        snapshots, [](const ListVMSnapshot& s) -> const std::string& { return s.name(); },
        "Instance");
    const auto snapshot_width = column_width(
        snapshots,
        [](const ListVMSnapshot& s) -> const std::string&
        { return s.fundamentals().snapshot_name(); },
        "Snapshot");
    const auto parent_width = column_width(
        snapshots,
        [](const ListVMSnapshot& s) -> const std::string& { return s.fundamentals().parent(); },
        "Parent");
    constexpr auto row = "{:<{}}{:<{}}{:<{}}{:<}\n";

    Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), row, "Instance", instance_width, "Snapshot",
                   snapshot_width, "Parent", parent_width, "Comment");
    for (const auto& snapshot : snapshots)
    {
        const auto& fundamentals = snapshot.fundamentals();
        fmt::format_to(std::back_inserter(buffer), row, snapshot.name(), instance_width,
                       fundamentals.snapshot_name(), snapshot_width,
                       or_placeholder(fundamentals.parent()), parent_width,
                       comment_cell(fundamentals.comment()));
    }
    return fmt::to_string(buffer);
}

// Remote names in descending byte order; within a remote, images by their first alias, those
// without any alias last, so that the order is total and sorting is well defined.
bool image_before(const FindReply::ImageInfo& a, const FindReply::ImageInfo& b)
{
    if (a.remote_name() != b.remote_name())
        return a.remote_name() > b.remote_name();
    if (a.aliases().empty() || b.aliases().empty())
        return !a.aliases().empty() && b.aliases().empty();
    return a.aliases(0) < b.aliases(0);
}
} // namespace

std::string TableFormatter::format(const ZonesReply& reply) const
{
    if (reply.zones().empty())
        return "No availabilty zones found.\n";

    const auto name_width = column_width(
        reply.zones(), [](const Zone& z) -> const std::string& { return z.name(); }, "Name", 7);
    constexpr auto row = "{:<{}}{:<{}}{:<}\n";

    Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), row, "Name", name_width, "State", 14, "Subnet");
    for (const auto& zone : reply.zones())
        fmt::format_to(std::back_inserter(buffer), row, zone.name(), name_width,
                       zone.available() ? "Available" : "Unavailable", 14, zone.subnet());
    return fmt::to_string(buffer);
}

std::string TableFormatter::format(const AliasDict& aliases) const
{
    if (aliases.empty())
        return "No aliases defined.\n";

    const auto active = aliases.active_context_name();
    const auto contexts = sorted_contexts(aliases);

    std::vector<std::string> display_names;
    std::vector<std::tuple<std::string_view, const AliasDefinition*, std::string>> rows;
    for (const auto& [name, context] : contexts)
    {
        // The active context is marked where it has rows; an empty one counts bare for the width.
        const bool marked = name == active && !context.get().empty();
        display_names.push_back(marked ? fmt::format("{}*", name) : std::string{name});
        for (const auto& [alias_name, definition] : sorted_aliases(context.get()))
            rows.emplace_back(alias_name, &definition.get(), display_names.back());
    }

    const auto alias_width = column_width(
        rows, [](const auto& r) { return std::get<0>(r); }, "Alias");
    const auto instance_width = column_width(
        rows, [](const auto& r) -> const std::string& { return std::get<1>(r)->instance; },
        "Instance");
    const auto command_width = column_width(
        rows, [](const auto& r) -> const std::string& { return std::get<1>(r)->command; },
        "Command");
    const auto context_width = column_width(
        display_names, [](const std::string& name) -> const std::string& { return name; },
        "Context");
    constexpr auto row = "{:<{}}{:<{}}{:<{}}{:<{}}{:<}\n";

    Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), row, "Alias", alias_width, "Instance",
                   instance_width, "Command", command_width, "Context", context_width,
                   "Working directory");
    for (const auto& [alias_name, definition, context_name] : rows)
        fmt::format_to(std::back_inserter(buffer), row, alias_name, alias_width,
                       definition->instance, instance_width, definition->command, command_width,
                       context_name, context_width, definition->working_directory);
    return fmt::to_string(buffer);
}

std::string TableFormatter::format(const VersionReply& reply,
                                   const std::string& client_version) const
{
    Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), "{:<12}{}\n", "kestrovia", client_version);
    if (reply.version().empty())
        return fmt::to_string(buffer);

    fmt::format_to(std::back_inserter(buffer), "{:<12}{}\n", "kestroviad", reply.version());
    if (cmd::update_available(reply.update_info()))
        fmt::format_to(std::back_inserter(buffer), "{}", cmd::update_notice(reply.update_info()));
    return fmt::to_string(buffer);
}

std::string TableFormatter::format(const FindReply& reply) const
{
    if (reply.images_info().empty())
        return "No images found.\n";

    auto images = reply.images_info();
    std::stable_sort(images.begin(), images.end(), image_before);
    constexpr auto row = "{:<18}{:<28}{:<17}{:<}\n";

    Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), row, "Image", "Aliases", "Version", "Description");
    for (const auto& image : images)
    {
        const auto names = image_names(image);
        fmt::format_to(
            std::back_inserter(buffer), row, names.identifier,
            fmt::format("{}", fmt::join(names.further_aliases, ",")), image.version(),
            fmt::format("{}{}", image.os().empty() ? "" : image.os() + " ", image.release()));
    }
    buffer.push_back('\n');
    return fmt::to_string(buffer);
}

std::string TableFormatter::format(const NetworksReply& reply) const
{
    if (reply.interfaces().empty())
        return "No network interfaces found.\n";

    const auto interfaces = sorted_for_display(reply.interfaces());
    const auto name_width = column_width(
        interfaces, [](const NetInterface& i) -> const std::string& { return i.name(); }, "Name");
    const auto type_width = column_width(
        interfaces, [](const NetInterface& i) -> const std::string& { return i.type(); }, "Type");
    constexpr auto row = "{:<{}}{:<{}}{:<}\n";

    Buffer buffer;
    fmt::format_to(std::back_inserter(buffer), row, "Name", name_width, "Type", type_width,
                   "Description");
    for (const auto& interface : interfaces)
        fmt::format_to(std::back_inserter(buffer), row, interface.name(), name_width,
                       interface.type(), type_width, interface.description());
    return fmt::to_string(buffer);
}

std::string TableFormatter::format(const ListReply& reply) const
{
    if (reply.has_instance_list())
        return instance_table(reply.instance_list());
    return snapshot_table(reply.snapshot_list());
}

std::string TableFormatter::format(const InfoReply& reply) const
{
    if (reply.details().empty())
        return fmt::format("No {} found.\n", reply.snapshots() ? "snapshots" : "instances");

    Buffer buffer;
    for (const auto& item : sorted_for_display(reply.details()))
    {
        if (item.has_instance_info())
            append_instance_block(buffer, item);
        else
            append_snapshot_block(buffer, item);
        buffer.push_back('\n');
    }
    // Blocks are separated by one empty line; the text ends with a single line feed.
    buffer.resize(buffer.size() - 1);
    return fmt::to_string(buffer);
}
} // namespace kestrovia
