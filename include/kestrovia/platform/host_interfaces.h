// The host's network interfaces with their subnets, read from the kernel (addresses) and sysfs
// (kind, hardware, bridge membership, description).
#pragma once

#include <kestrovia/subnet.h>
#include <kestrovia/utils/formatted_exception_base.h>
#include <kestrovia/utils/host_interface_info.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovia::platform
{
class GetNetworkInterfacesInfoException : public FormattedExceptionBase<std::runtime_error>
{
public:
    explicit GetNetworkInterfacesInfoException(std::uint32_t code)
        : FormattedExceptionBase("Failed to retrieve network interface information. Error code: {}",
                                 code)
    {
    }
};

// One address of an interface, as "network/prefix".
struct InterfaceAddress
{
    std::string interface;
    int family; // AF_INET or AF_INET6
    std::string subnet;
};

inline const std::filesystem::path sysfs_net_root{"/sys/class/net"};

// Every IPv4 and IPv6 address of every interface, in the kernel's order. Throws
// GetNetworkInterfacesInfoException with errno when the kernel cannot be asked.
std::vector<InterfaceAddress> host_interface_addresses();

// The hardware interfaces (those backed by a device) by name. An interface without an address of
// its own that is enslaved to a bridge or bond takes that master's subnets.
std::map<std::string, HostInterfaceInfo> host_network_interfaces(
    const std::filesystem::path& sysfs = sysfs_net_root,
    const std::vector<InterfaceAddress>& addresses = host_interface_addresses());

// Whether the subnet overlaps (contains, or lies in) the subnet of any IPv4 address of any
// interface of the host.
bool subnet_used_on_host(const Subnet& subnet, const std::vector<InterfaceAddress>& addresses =
                                                   host_interface_addresses());

// The host's description of the named adapter: its driver and bus address. Throws
// std::runtime_error for a name that is not a network adapter of this host.
std::string adapter_description(const std::string& name,
                                const std::filesystem::path& sysfs = sysfs_net_root);

// "Ethernet", "Loopback", "WiFi" or "Unknown" for a link type of sysfs (ARPHRD_*).
std::string interface_type_name(std::uint32_t link_type, bool wireless);

// The network address of `address` (network byte order) under `prefix`, and "/prefix".
// Throws std::runtime_error for a prefix above 32 (128).
std::string ipv4_subnet_text(const in_addr& address, std::uint8_t prefix);
std::string ipv6_subnet_text(const in6_addr& address, std::uint8_t prefix);
} // namespace kestrovia::platform
