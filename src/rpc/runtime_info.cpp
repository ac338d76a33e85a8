#include <kestrovia/rpc/runtime_info.h>
#include <kestrovia/utils/string_utils.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kestrovia
{
namespace
{
// Far more than any figure or release name takes.
constexpr std::size_t runtime_text_limit = 1024;

// The figures in as few programs as the guest can give them with: under emulation each program
// started costs tens of milliseconds, so the shell reads what it can itself, `free` and `df` run
// once for both of their figures (df in one bash) and `stat` once per file system. Each line prints
// what the plain pipeline of its figure would ("cat /proc/loadavg | cut -d ' ' -f1-3", "free -b |
// grep 'Mem:' | awk '{printf $3}'", "head -n1 /proc/stat", "uptime -p | tail -c+4", "cat
// /etc/os-release | grep PRETTY_NAME | cut -d '\"' -f2", and the sums of df's used and size columns
// over the ext4, btrfs and vfat file systems, each file system counted once however often it is
// mounted: told apart by the identifier that "stat -f" reports as "%i"). Everything runs in a
// subshell, so that the shell that runs it keeps none of its variables.
constexpr auto load_and_memory = R"x(read -r one five fifteen rest < /proc/loadavg
echo loadavg: "$one $five $fifteen"
free -b | {
  used=; total=
  while IFS= read -r line; do
    case $line in *Mem:*) set -f; set -- $line; total=$total$2; used=$used$3;; esac
  done
  echo mem_usage: "$used"
  echo mem_total: "$total"
})x";

// In bash, as the plain form has it, so that `df` is the one on the PATH even where the shell
// that runs the line has one of its own.
constexpr auto disks = R"x(bash -c '
  df -B1 -t ext4 -t btrfs -t vfat --output=source,used,size,target | {
    read -r header
    used=0; size=0; seen=" "
    while read -r source part whole mount_point; do
      id=$(stat -f -c %i "$mount_point")
      case $seen in
        *" $id "*) ;;
        *) used=$((used + part)); size=$((size + whole)); seen="$seen$id ";;
      esac
    done
    echo disk_usage: "$used"
    echo disk_total: "$size"
  }
')x";

constexpr auto system = R"x(echo cpus: "$(nproc)"
IFS= read -r line < /proc/stat
echo cpu_times: "$line"
up=$(uptime -p)
case $up in ???*) up=${up#???};; *) up=;; esac
echo uptime: "$up"
echo current_release: "$(
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      *PRETTY_NAME*)
        case $line in *'"'*) line=${line#*'"'}; line=${line%%'"'*};; esac
        printf '%s\n' "$line";;
    esac
  done < /etc/os-release
)")x";

const std::vector<std::string> keys{"loadavg",    "mem_usage",  "mem_total",
                                    "disk_usage", "disk_total", "cpus",
                                    "cpu_times",  "uptime",     "current_release"};

// A value as text: a scalar's own text, and the empty text for an empty value, which YAML reads
// as null (reading null as the word "null" would hide the fallbacks and give clients a byte
// count they cannot read). Nothing for a missing key or a list or mapping. The guest writes
// these texts: each goes into the reply as valid UTF-8 (a string field that is not would fail the
// whole reply) and of a bounded size.
std::optional<std::string> text_of(const YAML::Node& root, const std::string& key)
{
    const YAML::Node node = root[key];
    if (!node.IsDefined())
        return std::nullopt;
    if (node.IsNull())
        return std::string{};
    if (!node.IsScalar())
        return std::nullopt;
    return utils::valid_utf8(node.Scalar(), runtime_text_limit);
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
    return keys;
}

const std::string& runtime_info_command(bool parallel)
{
    static const std::string sequential =
        fmt::format("(\n{}\n{}\n{}\n)", load_and_memory, disks, system);
    // Each group's lines are written whole, each with one write: they never mix.
    static const std::string concurrent = fmt::format(
        "(\n{{\n{}\n}} &\n{{\n{}\n}} &\n{{\n{}\n}} &\nwait\n)", load_and_memory, disks, system);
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
