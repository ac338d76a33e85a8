// The host side of HCS instance networking: one network per availability zone, which every
// instance of the zone joins with its primary interface; one bridge ("switch") per host Ethernet
// adapter that instances are bridged to; and the list of host networks the daemon shows. The
// networks stay on the host from one run of the daemon to the next: their GUIDs are name-based,
// so a later run finds them again. Log category "HyperV-Virtual-Machine-Factory".
#pragma once

#include <kestrovia/availability_zone.h>
#include <kestrovia/platform/backends/hcs/api/hcn/create_network_parameters.h>
#include <kestrovia/platform/netio_api.h>
#include <kestrovia/vm_factory.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovia::hyperv
{
// "Kestrovia vNetwork (<zone>)": an ICS network over the zone's subnet.
hcn::CreateNetworkParameters zone_network_parameters(const AvailabilityZone& zone);
// "Kestrovia vSwitch (<adapter>)": a transparent network bound to the host adapter.
hcn::CreateNetworkParameters bridge_network_parameters(const std::string& adapter_name);

// Creates, or finds already present, the network of each zone, in the given order, and switches
// IP forwarding on for the host interface of each network it creates. Zone name -> network GUID.
// Throws CreateNetworkException; the networks created so far stay.
std::unordered_map<std::string, std::string>
create_zone_networks(const std::vector<std::reference_wrapper<const AvailabilityZone>>& zones);

// The LUID of the host interface "vEthernet (<network name>)"; throws CreateNetworkException.
NET_LUID get_network_luid(const std::string& network_name);

// The switch's name; an existing one of that name is reused. Throws CreateBridgeException.
std::string create_bridge(const NetworkInterfaceInfo& host_adapter);

// The host's Ethernet adapters, each marked as needing authorization.
std::vector<NetworkInterfaceInfo> list_host_adapters();
// The networks of the network service, as switches. Failures are logged and leave networks out.
std::vector<NetworkInterfaceInfo> list_hcn_switches();
// Adapters and switches; an adapter that a switch is bound to needs no authorization.
std::vector<NetworkInterfaceInfo> list_host_networks();
} // namespace kestrovia::hyperv
