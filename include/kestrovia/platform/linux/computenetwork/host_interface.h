// The host's side of a network as the platform's interface lookups (NetIOAPI) see it. A bridge
// is a real interface; a network of the user mode has none, so it gets an interface number of
// its own, outside the kernel's range, under which forwarding and neighbour calls succeed
// without touching the host.
#pragma once

#include <kestrovia/platform/linux/computenetwork/network_registry.h>
#include <kestrovia/platform/netio_api.h>

#include <optional>
#include <string>

namespace kestrovia::hyperv::hcn
{
// The GUID text that the network's properties give as its host interface ("Host Vnic").
std::string host_interface_guid(const NetworkRecord& network);

// The interface number of a user-mode network; none for other networks.
std::optional<NET_LUID> user_network_luid(const NetworkRecord& network);
bool is_user_network_luid(NET_LUID luid);

// Makes again what the host lacks for a bridge-mode endpoint to carry traffic (its bridge, tap,
// neighbour entry or DHCP server may be gone after the host restarted); nothing to do in user
// mode. Throws std::runtime_error when it cannot.
void prepare_host_side(const NetworkRecord& network, const EndpointRecord& endpoint);

// Removes every tap of the bridge mode's naming that no endpoint of the registry has, which a
// crash between the making of a tap and its record leaves, or the loss of the endpoints' record;
// a tap on a bridge of another registry is left alone. Run as the daemon starts.
void remove_stray_taps();

// NetIOAPI that also knows the host side of user-mode networks; every other call goes to the
// kernel as before. Installed together with the Linux network table.
class ComputeNetworkNetIO : public NetIOAPI
{
public:
    using NetIOAPI::NetIOAPI;

    DWORD SetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) const override;
    DWORD ConvertInterfaceAliasToLuid(PCWSTR alias, NET_LUID* luid) const override;
    DWORD ConvertInterfaceGuidToLuid(const GUID* guid, NET_LUID* luid) const override;
    DWORD DeleteIpNetEntry2(const MIB_IPNET_ROW2* row) const override;
};
} // namespace kestrovia::hyperv::hcn
