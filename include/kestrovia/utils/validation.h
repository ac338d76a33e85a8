// Checks of names, addresses and identifiers that users or configuration supply, and the lookup
// of the host network that bridges a network.
#pragma once

#include <kestrovia/utils/host_interface_info.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::utils
{
// Instance and snapshot names are host names of one label, as DNS bounds it.
inline constexpr std::size_t max_hostname_length = 63;

// A snapshot's comment travels in every reply that lists the snapshot; this bound keeps a listing
// of thousands of snapshots far below what one reply may carry.
inline constexpr std::size_t max_snapshot_comment_length = 1024;

// A letter, or a letter followed by letters, digits and hyphens and ending in a letter or digit,
// and at most max_hostname_length characters. Serves for instance and snapshot names.
bool valid_hostname(std::string_view name);

// The characters of a host name whatever its length: what makes a name safe as a file name and a
// word in the guest. Instances made before names were bounded may have longer names.
bool matches_hostname_pattern(std::string_view name);

// Six pairs of hexadecimal digits joined by ':', and nothing else (no trailing line feed).
bool valid_mac_address(std::string_view text);

// True for the empty text.
bool is_all_digits(std::string_view text);

// Whether kestrovia::IPAddress accepts the text.
bool is_valid_ipv4(std::string_view text);

// "host:port", "[IPv6 address]:port" or "unix:<socket file>". Throws std::runtime_error naming
// the address.
void validate_server_address(const std::string& address);

// The name under which a daemon at the address is reached, which its certificate names and a
// client checks it against: "localhost" for a unix socket, the host of "host:port", the address
// between the brackets of "[IPv6 address]:port".
std::string server_name_of(const std::string& address);

// The first record of `bridge_type` whose links hold `network_id`.
std::optional<HostInterfaceInfo> find_bridge_with(const std::vector<HostInterfaceInfo>& networks,
                                                  std::string_view network_id,
                                                  std::string_view bridge_type);
} // namespace kestrovia::utils
