// The persistent registry of the Linux network service: the networks and endpoints that the
// daemon created, kept under the compute root (network/networks.json, network/endpoints.json) so
// that they outlive one run of the daemon, as host networks do. Every change is a
// read-modify-write under one lock file, shared by threads and processes.
#pragma once

#include <kestrovia/ip_address.h>
#include <kestrovia/platform/linux/compute/file_lock.h>
#include <kestrovia/subnet.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia::hyperv::hcn
{
// How the guests of a network reach the host: QEMU's user networking with a port forwarded from
// a loopback address of the endpoint's own ("user", the default), or a Linux bridge with a tap
// per endpoint and a DHCP server with static leases ("bridge", root only).
enum class NetworkMode
{
    user,
    bridge,
};

struct NetworkRecord
{
    std::string id; // lower-case GUID text
    std::string name;
    std::string type; // "ICS", "NAT" or "Transparent"
    std::uint32_t flags{0};
    std::optional<Subnet> subnet{};       // networks with address management
    std::optional<std::string> adapter{}; // "Transparent": the host adapter it is bound to
    NetworkMode mode{NetworkMode::user};
    std::optional<std::string> bridge{}; // bridge mode: the bridge's interface name

    // The host's address on the network (the gateway of its guests).
    std::optional<IPAddress> gateway() const;
    // The name under which the host shows its side of the network: "vEthernet (<name>)".
    std::string host_alias() const;
};

struct EndpointRecord
{
    std::string id; // lower-case GUID text
    std::string network;
    std::optional<std::string> name{};
    std::string mac;                     // "52-54-00-12-34-56", upper case
    std::optional<IPAddress> address{};  // in the network's subnet
    std::optional<IPAddress> loopback{}; // user mode: where the host reaches the guest's port 22
    std::optional<std::string> tap{};    // bridge mode: the endpoint's tap interface
    std::optional<std::string> virtual_machine{}; // the RuntimeId of the compute system using it

    // "52:54:00:12:34:56", as Linux and QEMU write it.
    std::string colon_mac() const;
};

struct NetworkState
{
    std::vector<NetworkRecord> networks;
    std::vector<EndpointRecord> endpoints;

    const NetworkRecord* network(std::string_view id) const;
    const EndpointRecord* endpoint(std::string_view id) const;
    EndpointRecord* endpoint(std::string_view id);
};

class NetworkRegistry
{
public:
    // The registry under the compute root of the moment.
    NetworkRegistry();
    explicit NetworkRegistry(std::filesystem::path directory);

    // A snapshot of the registry.
    NetworkState read() const;

    // Runs `edit` on the registry under its lock and writes the result when `edit` returns true.
    // What `edit` throws leaves the registry as it was.
    template <typename Edit>
    void update(Edit&& edit) const
    {
        const auto lock = lock_registry();
        auto state = load();
        if (edit(state))
            store(state);
    }

    // Marks the endpoints as used by a compute system, or (with no id) as free.
    void attach(const std::vector<std::string>& endpoints,
                const std::optional<std::string>& virtual_machine) const;
    // Frees every endpoint that the compute system uses.
    void detach_all(const std::string& virtual_machine) const;

    const std::filesystem::path& directory() const noexcept { return folder; }

private:
    FileLock lock_registry() const;
    NetworkState load() const;
    void store(const NetworkState& state) const;

    std::filesystem::path folder;
};

// Lower-case GUID text in the bare 8-4-4-4-12 form, from either form of GUID text.
std::string normalised_guid(std::string_view text);
} // namespace kestrovia::hyperv::hcn
