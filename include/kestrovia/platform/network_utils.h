// The host's neighbour entries of an instance's MAC address: how the backends learn an instance's
// IPv4 address from the permanent entry on its network's host interface, and drop stale ones.
#pragma once

#include <kestrovia/platform/netio_api.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovia::platform
{
// The six octets of "aa:bb:cc:dd:ee:ff" or "aa-bb-cc-dd-ee-ff" (either case); none, with an error
// logged, for anything else.
std::optional<std::array<std::uint8_t, 6>> parse_mac_address(std::string_view text);

// The address of the first permanent IPv4 neighbour entry with that MAC on that interface.
std::optional<std::string> find_neighbor_ipv4(std::string_view mac_address,
                                              hyperv::NET_LUID interface_luid);

// Deletes every permanent IPv4 neighbour entry with that MAC on that interface; true when the MAC
// parsed, the table was read and no deletion failed (an entry already gone counts as deleted).
bool remove_neighbor_entries(std::string_view mac_address, hyperv::NET_LUID interface_luid);
} // namespace kestrovia::platform
