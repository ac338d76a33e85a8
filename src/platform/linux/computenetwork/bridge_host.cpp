#include "bridge_host.h"

#include "bridge.h"
#include "dhcp_server.h"
#include "ip_command.h"

#include <kestrovia/logging/log.h>

#include <QString>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <regex>

namespace kestrovia::hyperv::hcn
{
namespace
{
namespace fs = std::filesystem;

constexpr auto category = "computenetwork";
constexpr std::string_view bridge_prefix = "kvb";
constexpr std::string_view tap_prefix = "kvt";

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Interface names have 15 characters: a prefix and a hash of the identifier. The endpoint GUIDs
// of one host differ only in their last group, so the whole text is hashed.
std::string interface_name(std::string_view prefix, std::string_view id, unsigned attempt)
{
    std::uint32_t hash = 2166136261u;
    for (const unsigned char c : id)
        hash = (hash ^ c) * 16777619u;
    hash = (hash ^ attempt) * 16777619u;
    return fmt::format("{}{:08x}", prefix, hash);
}

bool named_in(const NetworkState& state, const std::string& name)
{
    return std::any_of(state.networks.begin(), state.networks.end(),
                       [&](const auto& n) { return n.bridge == name; }) ||
           std::any_of(state.endpoints.begin(), state.endpoints.end(),
                       [&](const auto& e) { return e.tap == name; });
}

// Whether the interface is of the kind made under the prefix: a bridge for a network, a tap for
// an endpoint.
bool of_kind_made_as(std::string_view prefix, const std::string& name)
{
    const auto device = fs::path{"/sys/class/net"} / name;
    std::error_code error;
    return fs::exists(device / (prefix == bridge_prefix ? "bridge" : "tun_flags"), error);
}

// The first name of the identifier that the registry does not hold. The registry stays locked
// from this choice until the record that names the device is saved, so a device of ours under
// that name which the registry does not know is what an earlier making of the same network or
// endpoint left when its process died: it is taken down and made again, rather than left on the
// host beside one more device for each such crash.
std::string free_name(std::string_view prefix, std::string_view id, const NetworkState& state)
{
    for (unsigned attempt = 0;; ++attempt)
    {
        auto name = interface_name(prefix, id, attempt);
        if (named_in(state, name))
            continue;
        if (!interface_exists(name))
            return name;
        if (of_kind_made_as(prefix, name))
        {
            logging::log_info(category, "removing {}, left by a making cut short", name);
            if (prefix == bridge_prefix)
                Bridge::remove(name);
            else
                Tap::remove(name);
            if (!interface_exists(name))
                return name;
        }
    }
}

std::optional<Subnet> host_address(const NetworkRecord& network)
{
    if (!network.subnet)
        return std::nullopt;
    return Subnet{*network.gateway(), network.subnet->prefix_length()};
}

// The permanent neighbour entry lets the host find the guest before the guest ever spoke.
void add_neighbour(const NetworkRecord& network, const EndpointRecord& endpoint)
{
    if (endpoint.address && network.bridge)
        run_ip({"neighbour", "replace", q(endpoint.address->as_string()), "lladdr",
                q(endpoint.colon_mac()), "dev", q(*network.bridge), "nud", "permanent"});
}
} // namespace

BridgeHost::BridgeHost(fs::path registry_directory)
    : registry_directory{std::move(registry_directory)}
{
}

fs::path BridgeHost::network_directory(const NetworkRecord& network) const
{
    return registry_directory / network.id;
}

void BridgeHost::serve_leases(const NetworkRecord& network, const NetworkState& state) const
{
    if (!network.subnet || !network.bridge)
        return;
    std::vector<StaticLease> leases;
    for (const auto& endpoint : state.endpoints)
        if (endpoint.network == network.id && endpoint.address)
            leases.push_back({endpoint.colon_mac(), *endpoint.address});
    DhcpServer{network_directory(network), *network.bridge, *network.subnet}.serve(leases);
}

void BridgeHost::create_network(NetworkRecord& network, const NetworkState& state) const
{
    network.bridge = free_name(bridge_prefix, network.id, state);
    auto bridge = Bridge::create(*network.bridge, network.host_alias(), host_address(network));
    if (network.adapter)
        bridge.enslave(*network.adapter);
    serve_leases(network, state);
    bridge.keep();
}

void BridgeHost::delete_network(const NetworkRecord& network, const NetworkState& state) const
{
    for (const auto& endpoint : state.endpoints)
        if (endpoint.network == network.id && endpoint.tap)
            Tap::remove(*endpoint.tap);
    if (!network.bridge)
        return;
    if (network.subnet)
        DhcpServer{network_directory(network), *network.bridge, *network.subnet}.stop();
    Bridge::remove(*network.bridge);
    std::error_code error;
    fs::remove_all(network_directory(network), error);
}

void BridgeHost::create_endpoint(const NetworkRecord& network, EndpointRecord& endpoint,
                                 const NetworkState& state) const
{
    if (!network.bridge)
        return;
    endpoint.tap = free_name(tap_prefix, endpoint.id, state);
    auto tap = Tap::create(*endpoint.tap, *network.bridge);
    add_neighbour(network, endpoint);
    auto with_endpoint = state;
    with_endpoint.endpoints.push_back(endpoint);
    serve_leases(network, with_endpoint);
    tap.keep();
}

void BridgeHost::delete_endpoint(const NetworkRecord& network, const EndpointRecord& endpoint,
                                 const NetworkState& state) const
{
    if (endpoint.tap)
        Tap::remove(*endpoint.tap);
    if (endpoint.address && network.bridge)
        try_ip(
            {"neighbour", "delete", q(endpoint.address->as_string()), "dev", q(*network.bridge)});
    auto without_endpoint = state;
    std::erase_if(without_endpoint.endpoints, [&](const auto& e) { return e.id == endpoint.id; });
    serve_leases(network, without_endpoint);
}

void BridgeHost::repair(const NetworkRecord& network, const EndpointRecord& endpoint,
                        const NetworkState& state) const
{
    if (!network.bridge)
        return;
    // A making of these devices cut short leaves one that exists with only part of its settings:
    // what exists is settled again rather than taken as it stands.
    if (!interface_exists(*network.bridge))
        Bridge::create(*network.bridge, network.host_alias(), host_address(network)).keep();
    else
        Bridge::settle(*network.bridge, network.host_alias(), host_address(network));
    if (network.adapter)
        run_ip({"link", "set", "dev", q(*network.adapter), "master", q(*network.bridge), "up"});
    if (endpoint.tap && !interface_exists(*endpoint.tap))
        Tap::create(*endpoint.tap, *network.bridge).keep();
    else if (endpoint.tap)
        Tap::settle(*endpoint.tap, *network.bridge);
    add_neighbour(network, endpoint);
    if (network.subnet &&
        !DhcpServer{network_directory(network), *network.bridge, *network.subnet}.running())
        serve_leases(network, state);
}

// The taps of the naming of `free_name` that no endpoint of the registry names and that hang on
// no bridge or on one of the registry's own: what a making cut short left, or an endpoint whose
// record was lost. A tap on another bridge belongs to some other registry.
void BridgeHost::remove_stray_taps(const NetworkState& state)
{
    static const std::regex own_naming{fmt::format("{}[0-9a-f]{{8}}", tap_prefix)};
    const fs::path devices{"/sys/class/net"};
    std::error_code error;
    for (const auto& entry : fs::directory_iterator{devices, error})
    {
        const auto name = entry.path().filename().string();
        if (!std::regex_match(name, own_naming) || named_in(state, name) ||
            !of_kind_made_as(tap_prefix, name))
            continue;
        std::error_code no_master;
        const auto master = fs::read_symlink(entry.path() / "master", no_master).filename();
        if (!no_master && std::none_of(state.networks.begin(), state.networks.end(),
                                       [&](const auto& n) { return n.bridge == master.string(); }))
            continue;
        logging::log_info(category, "removing {}, a tap that no endpoint has", name);
        Tap::remove(name);
    }
}
} // namespace kestrovia::hyperv::hcn
