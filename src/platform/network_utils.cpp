#include <kestrovia/logging/log.h>
#include <kestrovia/platform/network_utils.h>
#include <kestrovia/utils/unreachable.h>
#include <kestrovia/utils/validation.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kestrovia::platform
{
namespace
{
constexpr auto category = "windows-network";

using Octets = std::array<std::uint8_t, 6>;

std::optional<Octets> physical_address(std::string text)
{
    std::replace(text.begin(), text.end(), '-', ':');
    if (!utils::valid_mac_address(text))
        return std::nullopt;

    Octets octets{};
    for (std::size_t i = 0; i < octets.size(); ++i)
    {
        const auto* first = text.data() + 3 * i;
        const auto [end, error] = std::from_chars(first, first + 2, octets[i], 16);
        if (error != std::errc{} || end != first + 2)
            unreachable("from_chars");
    }
    return octets;
}

bool matches(const hyperv::MIB_IPNET_ROW2& row, const Octets& mac, hyperv::NET_LUID luid)
{
    return row.Address.si_family == AF_INET && row.State == hyperv::NlnsPermanent &&
           row.InterfaceLuid == luid && row.PhysicalAddressLength == mac.size() &&
           std::memcmp(row.PhysicalAddress, mac.data(), mac.size()) == 0;
}

std::string address_text(const hyperv::MIB_IPNET_ROW2& row)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&row.Address.Ipv4.sin_addr);
    return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// The IPv4 table, or null after logging why there is none.
std::unique_ptr<hyperv::MIB_IPNET_TABLE2> ipv4_neighbours()
{
    auto result = hyperv::NetIOAPI::instance().GetIpNetTable2(AF_INET);
    if (result.status != 0)
    {
        logging::log_error(category, "GetIpNetTable2 failed with error code {}", result.status);
        return nullptr;
    }
    if (!result.table)
        return std::make_unique<hyperv::MIB_IPNET_TABLE2>();
    return std::move(result.table);
}
} // namespace

std::optional<Octets> parse_mac_address(std::string_view text)
{
    auto octets = physical_address(std::string{text});
    if (!octets)
        logging::log_error(category, "Invalid MAC address `{}`", text);
    return octets;
}

std::optional<std::string> find_neighbor_ipv4(std::string_view mac_address,
                                              hyperv::NET_LUID interface_luid)
{
    const auto mac = parse_mac_address(mac_address);
    if (!mac)
        return std::nullopt;
    const auto table = ipv4_neighbours();
    if (!table)
        return std::nullopt;

    const auto& rows = table->Table;
    const auto is_match = [&](const auto& row) { return matches(row, *mac, interface_luid); };
    const auto first = std::find_if(rows.begin(), rows.end(), is_match);
    if (first == rows.end())
        return std::nullopt;
    if (std::find_if(std::next(first), rows.end(), is_match) != rows.end())
        logging::log_debug(category, "Multiple permanent IPv4 neighbors for `{}`, using {}",
                           mac_address, address_text(*first));
    return address_text(*first);
}

bool remove_neighbor_entries(std::string_view mac_address, hyperv::NET_LUID interface_luid)
{
    const auto mac = parse_mac_address(mac_address);
    if (!mac)
        return false;
    const auto table = ipv4_neighbours();
    if (!table)
        return false;

    bool all_removed = true;
    for (const auto& row : table->Table)
    {
        if (!matches(row, *mac, interface_luid))
            continue;
        const auto status = hyperv::NetIOAPI::instance().DeleteIpNetEntry2(&row);
        if (status == 0 || status == hyperv::ERROR_NOT_FOUND)
            continue;
        logging::log_error(category, "DeleteIpNetEntry2 failed for {} with error code {}",
                           address_text(row), status);
        all_removed = false;
    }
    return all_removed;
}
} // namespace kestrovia::platform
