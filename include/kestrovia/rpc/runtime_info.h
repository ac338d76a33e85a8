// The figures that only a running instance knows (load, memory, disk, processors, uptime, its
// own release name) come from one shell command line run in the instance over SSH. Each of its
// nine items prints one line "key: value", so that the output reads as a YAML mapping. The line
// starts as few programs as the figures allow (free, df in one bash, stat per file system, nproc,
// uptime), since each program costs tens of milliseconds in an emulated guest.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia
{
// The key of each item, in the order of the command line.
const std::vector<std::string>& runtime_info_keys();

// The whole command line. `parallel` (for instances with more than one processor) runs the nine
// items at the same time and waits for all of them; otherwise they run one after another.
const std::string& runtime_info_command(bool parallel);

// Copies the values of the command's output into `item` and its instance details: load,
// memory_usage, disk_usage, cpu_times, uptime and current_release of the details, memory_total,
// disk_total and cpu_count of the item. An empty value stays empty, except that current_release
// then takes `fallback_release` and uptime "0 minutes", the words of an uptime with no usable
// value (as a missing or non-text uptime). Throws std::runtime_error when the output is not a
// mapping or any other key is missing or not text; fields set before that stay set.
void apply_runtime_info(std::string_view output, const std::string& fallback_release,
                        DetailedInfoItem& item);

// The addresses to report: the management address first (when known), then every other address
// in the order given.
std::vector<std::string> ordered_ipv4(const std::optional<std::string>& management_address,
                                      const std::vector<std::string>& all_addresses);
} // namespace kestrovia
