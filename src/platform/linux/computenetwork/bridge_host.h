// The host side of the networks of the bridge mode: a bridge per network with the DHCP server
// on it, a tap and a permanent neighbour entry per endpoint. Each step either completes or
// leaves nothing behind; what completed stays on the host until the network or endpoint is
// deleted.
#pragma once

#include <kestrovia/platform/linux/computenetwork/network_registry.h>

#include <filesystem>

namespace kestrovia::hyperv::hcn
{
class BridgeHost
{
public:
    explicit BridgeHost(std::filesystem::path registry_directory);

    // Names the bridge in the record and makes it; throws HostNetworkError.
    void create_network(NetworkRecord& network, const NetworkState& state) const;
    // With the taps of its endpoints.
    void delete_network(const NetworkRecord& network, const NetworkState& state) const;
    // Names the tap in the record and makes it, with its lease and neighbour entry.
    void create_endpoint(const NetworkRecord& network, EndpointRecord& endpoint,
                         const NetworkState& state) const;
    void delete_endpoint(const NetworkRecord& network, const EndpointRecord& endpoint,
                         const NetworkState& state) const;
    // Makes again what is missing (after the host restarted, say) for the endpoint to work.
    void repair(const NetworkRecord& network, const EndpointRecord& endpoint,
                const NetworkState& state) const;
    // Removes the taps of its naming that `state` does not account for.
    static void remove_stray_taps(const NetworkState& state);

private:
    void serve_leases(const NetworkRecord& network, const NetworkState& state) const;
    std::filesystem::path network_directory(const NetworkRecord& network) const;

    std::filesystem::path registry_directory;
};
} // namespace kestrovia::hyperv::hcn
