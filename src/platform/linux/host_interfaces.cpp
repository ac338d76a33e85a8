#include "sysfs_text.h"

#include <kestrovia/platform/host_interfaces.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <cerrno>
#include <ifaddrs.h>
#include <memory>
#include <net/if_arp.h>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrovia::platform
{
namespace
{
int prefix_of(const sockaddr* netmask)
{
    if (!netmask)
        return 0;
    if (netmask->sa_family == AF_INET)
        return std::popcount(reinterpret_cast<const sockaddr_in*>(netmask)->sin_addr.s_addr);
    int bits = 0;
    for (auto byte : reinterpret_cast<const sockaddr_in6*>(netmask)->sin6_addr.s6_addr)
        bits += std::popcount(byte);
    return bits;
}

bool present(const fs::path& path)
{
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// The last element of a symbolic link's target, or empty when it is no link.
std::string link_name(const fs::path& link)
{
    std::error_code error;
    const auto target = fs::read_symlink(link, error);
    return error ? std::string{} : target.filename().string();
}

std::string describe(const fs::path& interface)
{
    const auto driver = link_name(interface / "device" / "driver");
    const auto bus_address = link_name(interface / "device");
    if (driver.empty())
        return bus_address.empty() ? interface.filename().string() : bus_address;
    return bus_address.empty() ? driver : fmt::format("{} ({})", driver, bus_address);
}

std::vector<std::string> subnets_of(const std::string& name,
                                    const std::vector<InterfaceAddress>& addresses)
{
    std::vector<std::string> subnets;
    for (const auto& address : addresses)
        if (address.interface == name)
            subnets.push_back(address.subnet);
    return subnets;
}

// A name as the kernel allows it and as a single element of a path.
bool plausible_interface_name(const std::string& name)
{
    return !name.empty() && name.size() < 16 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}
} // namespace

std::vector<InterfaceAddress> host_interface_addresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        throw GetNetworkInterfacesInfoException{static_cast<std::uint32_t>(errno)};
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner{list, freeifaddrs};

    std::vector<InterfaceAddress> addresses;
    for (auto* entry = list; entry; entry = entry->ifa_next)
    {
        if (!entry->ifa_addr)
            continue;
        const auto prefix = static_cast<std::uint8_t>(prefix_of(entry->ifa_netmask));
        if (entry->ifa_addr->sa_family == AF_INET)
            addresses.push_back(
                {entry->ifa_name, AF_INET,
                 ipv4_subnet_text(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr,
                                  prefix)});
        else if (entry->ifa_addr->sa_family == AF_INET6)
            addresses.push_back(
                {entry->ifa_name, AF_INET6,
                 ipv6_subnet_text(reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr,
                                  prefix)});
    }
    return addresses;
}

std::map<std::string, HostInterfaceInfo>
host_network_interfaces(const fs::path& sysfs, const std::vector<InterfaceAddress>& addresses)
{
    std::map<std::string, HostInterfaceInfo> interfaces;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator{sysfs, error})
    {
        const auto& path = entry.path();
        // Only interfaces backed by a device are hardware; bridges, taps, veths and the loopback
        // are not.
        if (!present(path / "device"))
            continue;
        const auto name = path.filename().string();
        std::uint32_t link_type = 0;
        try
        {
            link_type =
                static_cast<std::uint32_t>(std::stoul(detail::first_line_of(path / "type")));
        }
        catch (const std::logic_error&)
        {
            // an interface that vanished while being read, or an unreadable type: Unknown
        }
        const bool wireless = present(path / "wireless") || present(path / "phy80211");
        interfaces.emplace(name,
                           HostInterfaceInfo{name, interface_type_name(link_type, wireless),
                                             describe(path), subnets_of(name, addresses), false});
    }

    // A port of a bridge has no address of its own; the host reaches its network through the
    // bridge, so the bridge's subnets are the port's.
    for (auto& [name, info] : interfaces)
    {
        if (!info.links.empty())
            continue;
        if (const auto master = link_name(sysfs / name / "master"); !master.empty())
            info.links = subnets_of(master, addresses);
    }
    return interfaces;
}

bool subnet_used_on_host(const Subnet& subnet, const std::vector<InterfaceAddress>& addresses)
{
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const auto& address)
                       {
                           if (address.family != AF_INET)
                               return false;
                           const Subnet used{address.subnet};
                           return used.contains(subnet) || subnet.contains(used);
                       });
}

std::string adapter_description(const std::string& name, const fs::path& sysfs)
{
    if (!plausible_interface_name(name) || !present(sysfs / name))
        throw std::runtime_error(fmt::format(
            "Could not obtain adapter description from name \"{}\" - error executing powershell "
            "command. Detail: no network adapter of that name",
            name));
    return describe(sysfs / name);
}

std::string interface_type_name(std::uint32_t link_type, bool wireless)
{
    switch (link_type)
    {
    case ARPHRD_ETHER:
        return wireless ? "WiFi" : "Ethernet";
    case ARPHRD_LOOPBACK:
        return "Loopback";
    default:
        return "Unknown";
    }
}

std::string ipv4_subnet_text(const in_addr& address, std::uint8_t prefix)
{
    if (prefix > 32)
        throw FormattedExceptionBase<std::runtime_error>{
            "Given prefix length `{}` is larger than `{}`!", prefix, 32};
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    in_addr network{htonl(ntohl(address.s_addr) & mask)};
    char text[INET_ADDRSTRLEN + 6]{};
    if (!inet_ntop(AF_INET, &network, text, sizeof text))
        throw std::runtime_error("inet_ntop failed: errno");
    return fmt::format("{}/{}", text, prefix);
}

std::string ipv6_subnet_text(const in6_addr& address, std::uint8_t prefix)
{
    if (prefix > 128)
        throw FormattedExceptionBase<std::runtime_error>{
            "Given prefix length `{}` is larger than `{}`!", prefix, 128};
    in6_addr network = address;
    for (int byte = 0; byte < 16; ++byte)
    {
        const int kept = std::clamp(prefix - byte * 8, 0, 8);
        network.s6_addr[byte] &= static_cast<std::uint8_t>(0xFF00 >> kept);
    }
    char text[INET6_ADDRSTRLEN + 19]{};
    if (!inet_ntop(AF_INET6, &network, text, sizeof text))
        throw std::runtime_error("inet_ntop failed: errno");
    return fmt::format("{}/{}", text, prefix);
}
} // namespace kestrovia::platform
