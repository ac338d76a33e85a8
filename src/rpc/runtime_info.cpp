#include <kestrovia/rpc/runtime_info.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kestrovia
{
namespace
{
// The commands are written to stand inside the double-quoted word of eval (see `wrap`): a "$" or
// a double quote that the command itself must see is preceded by a backslash, and the delimiter
// of the last command by three, so that cut receives a bare double quote.
std::string disk_sum_command(std::string_view df_columns)
{
    const auto line = [](int indent, std::string_view text)
    { return fmt::format("\n{:{}}{}", "", indent, text); };
    // The same file system mounted at several places counts once: file systems are told apart
    // by their identifier as "stat -f" reports it ("%i"). "%d" would be the count of free
    // inodes, which two disks formatted alike share, and which btrfs and vfat report as 0.
    std::string text;
    text += line(20, "bash -c '");
    text += line(22, "declare -A seen");
    text += line(22, "sum=0");
    text += line(22, "while read -r src size mp; do");
    text += line(24, R"x(fsid=\$(stat -f -c \"%i\" \"\$mp\"))x");
    text += line(24, R"x(if [[ -z \${seen[\$fsid]} ]]; then)x");
    text += line(26, R"x(sum=\$(( sum + size )))x");
    text += line(26, R"x(seen[\$fsid]=1)x");
    text += line(24, "fi");
    text += line(22, "done < <(");
    text += line(24, fmt::format(R"x(df -B1 -t ext4 -t btrfs -t vfat --output=source,{},target \)x",
                                 df_columns));
    text += line(24, "| tail -n +2");
    text += line(22, ")");
    text += line(22, R"x(printf \"%d\" \$sum)x");
    text += line(20, "'");
    text += line(18, "");
    return text;
}

const std::vector<std::pair<std::string, std::string>>& runtime_items()
{
    static const std::vector<std::pair<std::string, std::string>> items{
        {"loadavg", "cat /proc/loadavg | cut -d ' ' -f1-3"},
        {"mem_usage", R"x(free -b | grep 'Mem:' | awk '{printf \$3}')x"},
        {"mem_total", R"x(free -b | grep 'Mem:' | awk '{printf \$2}')x"},
        {"disk_usage", disk_sum_command("used")},
        {"disk_total", disk_sum_command("size")},
        {"cpus", "nproc"},
        {"cpu_times", "head -n1 /proc/stat"},
        {"uptime", "uptime -p | tail -c+4"},
        {"current_release", R"x(cat /etc/os-release | grep 'PRETTY_NAME' | cut -d \\\" -f2)x"},
    };
    return items;
}

// One item prints "key: value", the value being the command's output without its final line
// breaks.
std::string wrap(const std::string& key, const std::string& command)
{
    return fmt::format(R"x(echo {}: "$(eval "{}")")x", key, command);
}

std::vector<std::string> wrapped_items()
{
    std::vector<std::string> wrapped;
    for (const auto& [key, command] : runtime_items())
        wrapped.push_back(wrap(key, command));
    return wrapped;
}

// A value as text: a scalar's own text, and the empty text for an empty value, which YAML reads
// as null (reading null as the word "null" would hide the fallbacks and give clients a byte
// count they cannot read). Nothing for a missing key or a list or mapping.
std::optional<std::string> text_of(const YAML::Node& root, const std::string& key)
{
    const YAML::Node node = root[key];
    if (!node.IsDefined())
        return std::nullopt;
    if (node.IsNull())
        return std::string{};
    if (!node.IsScalar())
        return std::nullopt;
    return node.Scalar();
}

std::string required_text(const YAML::Node& root, const std::string& key)
{
    auto text = text_of(root, key);
    if (!text)
        throw std::runtime_error(
            fmt::format("The instance's runtime information has no text for \"{}\"", key));
    return *std::move(text);
}
} // namespace

const std::vector<std::string>& runtime_info_keys()
{
    static const std::vector<std::string> keys = []
    {
        std::vector<std::string> names;
        for (const auto& item : runtime_items())
            names.push_back(item.first);
        return names;
    }();
    return keys;
}

const std::string& runtime_info_command(bool parallel)
{
    static const std::string sequential = fmt::format("{}", fmt::join(wrapped_items(), "; "));
    static const std::string concurrent =
        fmt::format("{} & wait", fmt::join(wrapped_items(), "& "));
    return parallel ? concurrent : sequential;
}

void apply_runtime_info(std::string_view output, const std::string& fallback_release,
                        DetailedInfoItem& item)
{
    const YAML::Node root = YAML::Load(std::string{output});
    if (!root.IsMap())
        throw std::runtime_error("The instance's runtime information is not a list of values");

    auto& details = *item.mutable_instance_info();
    details.set_load(required_text(root, "loadavg"));
    details.set_memory_usage(required_text(root, "mem_usage"));
    item.set_memory_total(required_text(root, "mem_total"));
    details.set_disk_usage(required_text(root, "disk_usage"));
    item.set_disk_total(required_text(root, "disk_total"));
    item.set_cpu_count(required_text(root, "cpus"));
    details.set_cpu_times(required_text(root, "cpu_times"));

    auto uptime = text_of(root, "uptime");
    details.set_uptime(uptime && !uptime->empty() ? *uptime : "0 minutes");

    auto release = required_text(root, "current_release");
    details.set_current_release(release.empty() ? fallback_release : release);
}

std::vector<std::string> ordered_ipv4(const std::optional<std::string>& management_address,
                                      const std::vector<std::string>& all_addresses)
{
    std::vector<std::string> ordered;
    if (management_address)
        ordered.push_back(*management_address);
    for (const auto& address : all_addresses)
        if (std::find(ordered.begin(), ordered.end(), address) == ordered.end())
            ordered.push_back(address);
    return ordered;
}
} // namespace kestrovia
