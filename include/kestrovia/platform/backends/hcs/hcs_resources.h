// What an HCS instance holds in the compute services and on the host's network stack, found and
// released by name: the identity of its endpoints, the network an extra interface names, the
// neighbour entries of its MAC address, and whatever a previous run left under its name. None of
// these throws for a service failure: each logs under "HyperV-Virtual-Machine-Resources" and
// reports through its result.
#pragma once

#include <kestrovia/network_interface.h>
#include <kestrovia/platform/netio_api.h>

#include <optional>
#include <string>

namespace kestrovia::hyperv
{
// "kestrovia-<instance name>": every endpoint of the instance carries it.
std::string endpoint_name_for_instance(const std::string& instance_name);

// The same interface gets the same endpoint GUID every time its compute system is created: the
// MAC address's twelve digits (":" and "-" dropped, letter case kept) close a fixed prefix. The
// text is neither validated nor normalised.
std::string endpoint_guid_for_mac(const std::string& mac_address);

// The LUID of the network's host interface.
std::optional<NET_LUID> host_interface_luid(const std::string& network_guid);

// The IPv4 address of the permanent neighbour entry of that MAC on the network's host interface.
std::optional<std::string> find_management_ip_in_neighbour_table(const std::string& network_guid,
                                                                 const std::string& mac_address);

// True when every permanent neighbour entry of that MAC on the network's host interface is gone.
bool remove_stale_management_ip_entries(const std::string& network_guid,
                                        const std::string& mac_address);

// The one network whose name is the interface's network id (case matters); none when there is
// no such network, when several carry the name, or when the networks cannot be listed.
std::optional<std::string> resolve_network_for_interface(const NetworkInterface& interface);

// Terminates a compute system left under the name and deletes the instance's named endpoints.
// True when nothing of the instance is left.
bool release_hcs_resources(const std::string& instance_name);
} // namespace kestrovia::hyperv
