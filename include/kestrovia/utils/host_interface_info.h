// One host network interface as the platform lists it, or a bridge as a backend lists it.
#pragma once

#include <string>
#include <vector>

namespace kestrovia
{
struct HostInterfaceInfo
{
    std::string id;          // the interface's name
    std::string type;        // "Ethernet", "Loopback", "WiFi" or "Unknown"; a backend's bridge word
    std::string description; // what the host says the adapter is
    // For a host interface, "network/prefix" per address; for a bridge, the ids of the networks
    // that it connects.
    std::vector<std::string> links;
    bool needs_authorization = false;

    bool operator==(const HostInterfaceInfo&) const = default;
};
} // namespace kestrovia
