/*
 * Gives networks of the user mode, for which the kernel has no interface, a GUID and a LUID
 * derived from the network's id, so that callers of the NetIO functions can handle them like host
 * interfaces. The two Convert methods look in the registry and hand out a marked LUID; the other
 * two methods recognise that mark and answer by themselves. What does not concern a user-mode
 * network goes on to the base class. The bridge mode is served by two free functions that run
 * `BridgeHost` inside a registry update.
 */
#include "bridge_host.h"

#include <kestrovia/platform/backends/hcs/api/guid.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/linux/computenetwork/host_interface.h>
#include <kestrovia/platform/platform.h>

#include <cstdint>

namespace kestrovia::hyperv::hcn
{
namespace
{
// Kernel interface numbers are small; these carry a mark in their high bits.
constexpr std::uint64_t user_network_mark = 0x4b56000000000000ull;
// The upper 16 bits decide; the low 32 carry the hash of the network's id.
constexpr std::uint64_t mark_mask = 0xffff000000000000ull;

std::optional<NetworkRecord> user_network_where(auto&& matches)
{
    for (const auto& network : NetworkRegistry{}.read().networks)
        if (network.mode == NetworkMode::user && matches(network))
            return network;
    // A match is returned as a copy, since the state read above lives no longer than the loop.
    return std::nullopt;
}
} // namespace

std::string host_interface_guid(const NetworkRecord& network)
{
    if (network.mode == NetworkMode::bridge && network.bridge)
        return guid_to_string(interface_guid(*network.bridge));
    return guid_to_string(interface_guid("kestrovia user network " + network.id));
}

std::optional<NET_LUID> user_network_luid(const NetworkRecord& network)
{
    if (network.mode != NetworkMode::user)
        return std::nullopt;
    // The hash depends on the id alone, so a network gets the same LUID in each process with
    // nothing stored. A hash of 0x1234abcd gives 0x4b5600001234abcd.
    std::uint32_t hash = 2166136261u;
    for (const unsigned char c : network.id)
        hash = (hash ^ c) * 16777619u;
    return NET_LUID{user_network_mark | hash};
}

bool is_user_network_luid(NET_LUID luid)
{
    return (luid.Value & mark_mask) == user_network_mark;
}

void remove_stray_taps()
{
    const NetworkRegistry registry;
    registry.update(
        [](NetworkState& state)
        {
            // Run under the registry's lock: a tap that another process has made but not yet
            // recorded would otherwise look like a stray one.
            BridgeHost::remove_stray_taps(state);
            return false;
        });
}

void prepare_host_side(const NetworkRecord& network, const EndpointRecord& endpoint)
{
    if (network.mode != NetworkMode::bridge)
        return;
    const NetworkRegistry registry;
    registry.update(
        [&](NetworkState& state)
        {
            BridgeHost{registry.directory()}.repair(network, endpoint, state);
            return false;
        });
}

DWORD ComputeNetworkNetIO::SetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) const
{
    // QEMU's user networking forwards by itself: there is nothing to switch on.
    if (row && is_user_network_luid(row->InterfaceLuid))
        return row->Family == AF_INET ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    return NetIOAPI::SetIpInterfaceEntry(row);
}

DWORD ComputeNetworkNetIO::ConvertInterfaceAliasToLuid(PCWSTR alias, NET_LUID* luid) const
{
    if (alias && luid)
    {
        // A user-mode network wins over a host interface of the same alias. Bridge-mode networks
        // are not matched here; their alias is set on the bridge itself.
        const auto wanted = platform::to_narrow(wide_view(alias));
        if (const auto network =
                user_network_where([&](const auto& n) { return n.host_alias() == wanted; }))
        {
            *luid = *user_network_luid(*network);
            return ERROR_SUCCESS;
        }
    }
    return NetIOAPI::ConvertInterfaceAliasToLuid(alias, luid);
}

DWORD ComputeNetworkNetIO::ConvertInterfaceGuidToLuid(const GUID* guid, NET_LUID* luid) const
{
    if (guid && luid)
    {
        // Both sides of the comparison come from `guid_to_string`, so equal GUIDs have equal text.
        const auto wanted = guid_to_string(*guid);
        if (const auto network =
                user_network_where([&](const auto& n) { return host_interface_guid(n) == wanted; }))
        {
            *luid = *user_network_luid(*network);
            return ERROR_SUCCESS;
        }
    }
    return NetIOAPI::ConvertInterfaceGuidToLuid(guid, luid);
}

DWORD ComputeNetworkNetIO::DeleteIpNetEntry2(const MIB_IPNET_ROW2* row) const
{
    // The kernel keeps no neighbours for an interface it does not have.
    if (row && is_user_network_luid(row->InterfaceLuid))
        return ERROR_NOT_FOUND;
    return NetIOAPI::DeleteIpNetEntry2(row);
}
} // namespace kestrovia::hyperv::hcn
