/*
 * Answers the Host Compute Network calls from a registry of networks and endpoints. Apart from the
 * two that close a handle, the calls run inside `answer_with_record`, and the helpers report
 * errors by throwing ServiceFailure with the HRESULT to return. A changing call works within
 * `NetworkRegistry::update`: it checks the state, lets `BridgeHost` change the host in bridge
 * mode, then edits the records and returns true. A reading call takes a fresh copy of the state.
 * Handles stand for an id alone, which is looked up again at each use, so a handle may outlive
 * what it was opened for.
 */
#include "address_pool.h"
#include "bridge_host.h"
#include "ip_command.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/guid.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/compute_network_mode.h>
#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/linux/compute/service_failure.h>
#include <kestrovia/platform/linux/compute/service_text.h>
#include <kestrovia/platform/linux/compute/table_boundary.h>
#include <kestrovia/platform/linux/computenetwork/host_interface.h>
#include <kestrovia/platform/linux/computenetwork/linux_hcn_api.h>
#include <kestrovia/platform/linux/computenetwork/network_registry.h>
#include <kestrovia/platform/platform.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <regex>

namespace kestrovia::hyperv::hcn
{
namespace
{
namespace json = boost::json;

constexpr auto category = "computenetwork";

// Accepts JSON of any kind, `[]` as well; callers insist on an object through `as_object`.
json::value parse_document(PCWSTR text)
{
    boost::system::error_code error;
    auto document = json::parse(platform::to_narrow(wide_view(text)), error);
    if (error)
        throw ServiceFailure{HCN_E_INVALID_JSON, "the document is not JSON: {}", error.message()};
    return document;
}

// The result refers into `value`, so the parsed document has to stay alive while the object is
// used. `what` names the part at fault in the error message.
const json::object& as_object(const json::value& value, std::string_view what)
{
    if (!value.is_object())
        throw ServiceFailure{HCN_E_INVALID_JSON, "{} is not a JSON object", what};
    return value.as_object();
}

// A string member, or nothing when it is absent or null; any other value is an error.
std::optional<std::string> text_member(const json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        throw ServiceFailure{HCN_E_INVALID_JSON, "\"{}\" is not a string", key};
    return std::string{value->get_string()};
}

// Asked when a network is made, and then kept in its record: a network goes on in the mode it was
// made in even if the setting changes later. A setting that cannot be understood fails the call
// with E_INVALIDARG.
NetworkMode mode_for_new_networks()
{
    try
    {
        return platform::compute_network_mode() == platform::ComputeNetworkMode::bridge
                   ? NetworkMode::bridge
                   : NetworkMode::user;
    }
    catch (const std::invalid_argument& e)
    {
        throw ServiceFailure{E_INVALIDARG, "{}", e.what()};
    }
}

// The network that the settings document describes.
NetworkRecord network_from_settings(const std::string& id, const json::value& settings)
{
    const auto& document = as_object(settings, "the network document");
    NetworkRecord network;
    network.id = id;
    network.name = text_member(document, "Name").value_or("");
    // A document without a type counts as NAT and therefore has to bring a subnet. A missing name
    // becomes empty here and is refused further down.
    network.type = text_member(document, "Type").value_or("NAT");
    if (const auto* flags = document.if_contains("Flags"); flags && flags->is_number())
        network.flags = json::value_to<std::uint32_t>(*flags);

    if (const auto* ipams = document.if_contains("Ipams"); ipams && ipams->is_array())
        for (const auto& ipam : ipams->as_array())
            if (const auto* subnets = as_object(ipam, "an Ipams entry").if_contains("Subnets");
                subnets && subnets->is_array() && !network.subnet)
                for (const auto& subnet : subnets->as_array())
                    if (const auto prefix =
                            text_member(as_object(subnet, "a subnet"), "IpAddressPrefix"))
                    {
                        try
                        {
                            network.subnet = Subnet{*prefix}.masked();
                        }
                        catch (const std::exception& e)
                        {
                            throw ServiceFailure{E_INVALIDARG, "the subnet \"{}\" is invalid: {}",
                                                 *prefix, e.what()};
                        }
                        break;
                    }
    if (const auto* policies = document.if_contains("Policies"); policies && policies->is_array())
        for (const auto& policy : policies->as_array())
        {
            const auto& entry = as_object(policy, "a policy");
            // A policy without a type compares unequal as well and is skipped. Of several
            // NetAdapterName policies the last one with settings decides, even if it names no
            // adapter.
            if (text_member(entry, "Type") != "NetAdapterName")
                continue;
            if (const auto* settings = entry.if_contains("Settings"); settings)
                network.adapter =
                    text_member(as_object(*settings, "policy settings"), "NetworkAdapterName");
        }

    if (network.name.empty())
        throw ServiceFailure{E_INVALIDARG, "the network has no name"};
    if (network.type == "ICS" || network.type == "NAT")
    {
        // A host address, the broadcast address and at least one guest.
        if (!network.subnet || network.subnet->prefix_length() > 30)
            throw ServiceFailure{E_INVALIDARG,
                                 "a network of type {} needs a subnet of at least four addresses",
                                 network.type};
    }
    else if (network.type == "Transparent")
    {
        // A subnet is optional here. Without one, endpoints get no address from this code and no
        // DHCP server is started on the bridge.
        if (!network.adapter)
            throw ServiceFailure{E_INVALIDARG,
                                 "a Transparent network needs a NetAdapterName policy"};
    }
    else
        throw ServiceFailure{HCN_E_INVALID_NETWORK_TYPE,
                             "networks of type \"{}\" are not supported", network.type};
    return network;
}

// "52-54-00-12-34-56" in upper case, from either separator; anything else is refused.
std::string normalised_mac(const std::string& text)
{
    // Each separator is matched on its own, so a mixture of both kinds passes too.
    static const std::regex mac{"^[0-9A-Fa-f]{2}([-:][0-9A-Fa-f]{2}){5}$"};
    if (!std::regex_match(text, mac))
        throw ServiceFailure{E_INVALIDARG, "\"{}\" is not a MAC address", text};
    // "52:54:00:ab:cd:ef" becomes "52-54-00-AB-CD-EF". With one spelling in the registry, the
    // search for duplicates in `HcnCreateEndpoint` can compare plain text.
    std::string normal = text;
    std::replace(normal.begin(), normal.end(), ':', '-');
    std::transform(normal.begin(), normal.end(), normal.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return normal;
}

// A locally administered address of QEMU's range, made from the endpoint's GUID, for an
// endpoint whose document names none.
std::string mac_for(const std::string& endpoint_id)
{
    // The low 24 bits of the hash fill the last three bytes: 0x1234abcd gives 52-54-00-34-AB-CD.
    // An endpoint made again under the same GUID gets the same address. Two GUIDs can meet in
    // those bits; within one network `HcnCreateEndpoint` then refuses the second endpoint. The
    // format matches what `normalised_mac` returns.
    std::uint32_t hash = 2166136261u;
    for (const unsigned char c : endpoint_id)
        hash = (hash ^ c) * 16777619u;
    return fmt::format("52-54-00-{:02X}-{:02X}-{:02X}", (hash >> 16) & 0xff, (hash >> 8) & 0xff,
                       hash & 0xff);
}

// Limited to one network, because guest addresses are handed out per subnet.
std::vector<IPAddress> addresses_in_use(const NetworkState& state, const std::string& network)
{
    std::vector<IPAddress> used;
    for (const auto& endpoint : state.endpoints)
        if (endpoint.network == network && endpoint.address)
            used.push_back(*endpoint.address);
    return used;
}

// Taken over the endpoints of all networks, unlike the guest addresses above: the loopback
// addresses belong to the host, which all networks share.
std::vector<IPAddress> loopbacks_in_use(const NetworkState& state)
{
    std::vector<IPAddress> used;
    for (const auto& endpoint : state.endpoints)
        if (endpoint.loopback)
            used.push_back(*endpoint.loopback);
    return used;
}

// `network` may be null when the registry has no record of the endpoint's network; the guest
// address and the route are then left out. In user mode the loopback address comes first, as a
// /32, followed by the guest's own address with the prefix length of the subnet.
json::value endpoint_properties(const EndpointRecord& endpoint, const NetworkRecord* network)
{
    json::array configurations;
    if (endpoint.loopback)
        configurations.push_back(
            {{"IpAddress", endpoint.loopback->as_string()}, {"PrefixLength", 32}});
    if (endpoint.address && network && network->subnet)
        configurations.push_back(
            {{"IpAddress", endpoint.address->as_string()},
             {"PrefixLength", static_cast<std::uint8_t>(network->subnet->prefix_length())}});
    // Boost.JSON makes an object of a braced list of pairs that start with a string, which is why
    // arrays are spelled out as `json::array`. The state is derived from the record: an endpoint
    // counts as attached exactly when it has a virtual machine.
    json::object properties{{"ID", endpoint.id},
                            {"HostComputeNetwork", endpoint.network},
                            {"SchemaVersion", {{"Major", 2}, {"Minor", 16}}},
                            {"MacAddress", endpoint.mac},
                            {"IpConfigurations", std::move(configurations)},
                            {"Policies", json::array{}},
                            {"State", endpoint.virtual_machine ? "Attached" : "Created"}};
    // Optional members are left out rather than written as null.
    if (endpoint.name)
        properties["Name"] = *endpoint.name;
    if (endpoint.virtual_machine)
        properties["VirtualMachine"] = *endpoint.virtual_machine;
    if (network && network->gateway())
        properties["Routes"] = json::array{
            {{"NextHop", network->gateway()->as_string()}, {"DestinationPrefix", "0.0.0.0/0"}}};
    return properties;
}

json::value network_properties(const NetworkRecord& network)
{
    json::array subnets;
    if (network.subnet)
        subnets.push_back({{"IpAddressPrefix", network.subnet->as_string()},
                           {"Routes", json::array{{{"NextHop", network.gateway()->as_string()},
                                                   {"DestinationPrefix", "0.0.0.0/0"}}}}});
    json::object properties{
        {"ID", network.id},
        {"Name", network.name},
        {"Type", network.type},
        {"Flags", network.flags},
        {"SchemaVersion", {{"Major", 2}, {"Minor", 2}}},
        {"Ipams", json::array{{{"Type", "Static"}, {"Subnets", std::move(subnets)}}}},
        {"Policies", json::array{}},
    };
    // The adapter is reported as a member of its own; the policy it came from is not given back,
    // as Policies is written empty.
    if (network.adapter)
        properties["NetworkAdapterName"] = *network.adapter;
    // The host has a virtual adapter of its own on a network with address management.
    if (network.subnet)
        properties["Resources"] = {
            {"Allocators",
             json::array{{{"Tag", "Host Vnic"}, {"InterfaceGuid", host_interface_guid(network)}}}}};
    return properties;
}

// The endpoint filter of an enumeration query: the compute system whose endpoints are asked for.
std::optional<std::string> virtual_machine_filter(PCWSTR query)
{
    // No query, no filter in it, or a filter that names no machine all mean the same: nothing is
    // returned and the caller lists every endpoint.
    if (!query)
        return std::nullopt;
    const auto document = parse_document(query);
    const auto filter = text_member(as_object(document, "the query"), "Filter");
    if (!filter || filter->empty())
        return std::nullopt;
    boost::system::error_code error;
    // The filter is itself JSON inside a string of the query, so it takes a second parse.
    const auto inner = json::parse(*filter, error);
    if (error)
        throw ServiceFailure{HCN_E_INVALID_JSON, "the filter is not JSON: {}", error.message()};
    const auto vm = text_member(as_object(inner, "the filter"), "VirtualMachine");
    if (!vm)
        return std::nullopt;
    // Brought into the normal spelling, since the enumeration compares it with the records as
    // text.
    return normalised_guid(*vm);
}

// The reference points into `state` and holds only as long as that state lives and its list of
// networks is not changed.
const NetworkRecord& require_network(const NetworkState& state, const std::string& id)
{
    const auto* network = state.network(id);
    if (!network)
        throw ServiceFailure{HCN_E_NETWORK_NOT_FOUND, "there is no network {}", id};
    return *network;
}

// The same limit applies to this reference and the list of endpoints.
const EndpointRecord& require_endpoint(const NetworkState& state, const std::string& id)
{
    const auto* endpoint = state.endpoint(id);
    if (!endpoint)
        throw ServiceFailure{HCN_E_ENDPOINT_NOT_FOUND, "there is no endpoint {}", id};
    return *endpoint;
}

// This text is the key of the records. GUIDs that arrive inside a document go through
// `normalised_guid` before they are compared with it.
std::string id_of(REFGUID id)
{
    return guid_to_string(id);
}

// A network bound to a host adapter that the host no longer has under its name (removed, or
// renamed) is not listed: an instance with an interface on it is refused at its start, naming
// the network, rather than started on a bridge that leads nowhere. Its record stays, and the
// network is listed again once the adapter is back.
bool adapter_present(const NetworkRecord& network)
{
    // Only a bridge-mode network with an adapter can be missing from the list; others count as
    // present without a look at the host.
    if (!network.adapter || network.mode != NetworkMode::bridge ||
        interface_exists(*network.adapter))
        return true;
    logging::log_warning(category, "the network {} is not listed: the host has no adapter {}",
                         network.name, *network.adapter);
    return false;
}

// Tells which id the handle was opened for, not whether its record still exists; callers look that
// up in the registry afterwards. A handle that is unknown or closed gives the HRESULT form of
// ERROR_INVALID_HANDLE.
template <typename Handle, typename Table>
std::string opened_id(const Table& table, Handle handle)
{
    const auto opened = table.find(handle);
    if (!opened)
        throw ServiceFailure{hresult_from_win32(ERROR_INVALID_HANDLE), "the handle is not open"};
    return opened->id;
}
} // namespace

LinuxHCNAPI::LinuxHCNAPI(const Singleton<HCNAPI>::Pass& pass)
    : HCNAPI{pass}, networks{std::make_unique<HandleTable<Opened>>()},
      endpoints{std::make_unique<HandleTable<Opened>>()}
{
}

LinuxHCNAPI::~LinuxHCNAPI() = default;

HRESULT LinuxHCNAPI::HcnCreateNetwork(REFGUID id, PCWSTR settings, PHCN_NETWORK network,
                                      PWSTR* error_record) const
{
    return answer_with_record(
        error_record, category,
        [&]
        {
            // Cleared before anything can fail, so that the caller finds null after an error. The
            // pointer is optional: without it the network is made and no handle is opened.
            if (network)
                *network = nullptr;
            // Read and checked before the update starts, so a bad document fails without touching
            // the registry.
            auto record = network_from_settings(id_of(id), parse_document(settings));
            const NetworkRegistry registry;
            // The registry stays locked from the check for a duplicate to the saving of the
            // record, so two calls with the same id cannot both pass the check.
            registry.update(
                [&](NetworkState& state)
                {
                    if (state.network(record.id))
                        throw ServiceFailure{HCN_E_NETWORK_ALREADY_EXISTS,
                                             "the network {} exists already", record.id};
                    record.mode = mode_for_new_networks();
                    // The emulator's user networking gives each instance a network of its own:
                    // nothing would carry an adapter's traffic to the host's.
                    if (record.mode == NetworkMode::user && record.type == "Transparent")
                        throw ServiceFailure{
                            HCN_E_INVALID_NETWORK_TYPE, "{}",
                            platform::Platform::instance().host_network_restriction().value_or(
                                "host networks cannot be connected in the user network mode")};
                    // Has to come before the record is added: `create_network` writes the bridge's
                    // name into `record`, and the copy in the state must carry it. If it throws,
                    // the state has not gained a network.
                    if (record.mode == NetworkMode::bridge)
                        BridgeHost{registry.directory()}.create_network(record, state);
                    state.networks.push_back(record);
                    return true;
                });
            // The bridge's name can be read here because `create_network` has set it in bridge
            // mode.
            logging::log_info(category, "network {} ({}, {}) created", record.name, record.id,
                              record.mode == NetworkMode::bridge ? *record.bridge : "user mode");
            // The handle comes last, once the record is in the registry.
            if (network)
                *network = this->networks->add<HCN_NETWORK>(std::make_shared<Opened>(record.id));
            return S_OK;
        });
}

HRESULT LinuxHCNAPI::HcnOpenNetwork(REFGUID id, PHCN_NETWORK network, PWSTR* error_record) const
{
    return answer_with_record(error_record, category,
                              [&]
                              {
                                  // Opening does nothing but hand out a handle, so here the
                                  // pointer is required, unlike in `HcnCreateNetwork`.
                                  if (!network)
                                      return E_POINTER;
                                  *network = nullptr;
                                  const auto wanted = id_of(id);
                                  // Called for its check alone. The reference it returns points
                                  // into a temporary state and must not be kept.
                                  require_network(NetworkRegistry{}.read(), wanted);
                                  *network =
                                      networks->add<HCN_NETWORK>(std::make_shared<Opened>(wanted));
                                  return S_OK;
                              });
}

HRESULT LinuxHCNAPI::HcnDeleteNetwork(REFGUID id, PWSTR* error_record) const
{
    return answer_with_record(
        error_record, category,
        [&]
        {
            const auto wanted = id_of(id);
            const NetworkRegistry registry;
            registry.update(
                [&](NetworkState& state)
                {
                    const auto* network = &require_network(state, wanted);
                    // Its endpoints go with it.
                    if (network->mode == NetworkMode::bridge)
                        BridgeHost{registry.directory()}.delete_network(*network, state);
                    // Only after the host side is gone: `delete_network` finds the taps through
                    // these records, and `network` points into the list that is erased from next.
                    std::erase_if(state.endpoints,
                                  [&](const auto& endpoint) { return endpoint.network == wanted; });
                    std::erase_if(state.networks, [&](const auto& n) { return n.id == wanted; });
                    return true;
                });
            return S_OK;
        });
}

// Drops the handle and nothing else; the network stays until `HcnDeleteNetwork`. A second close of
// the same handle reports that it is invalid.
HRESULT LinuxHCNAPI::HcnCloseNetwork(HCN_NETWORK network) const
{
    return networks->remove(network) ? S_OK : hresult_from_win32(ERROR_INVALID_HANDLE);
}

HRESULT LinuxHCNAPI::HcnCreateEndpoint(HCN_NETWORK network, REFGUID id, PCWSTR settings,
                                       PHCN_ENDPOINT endpoint, PWSTR* error_record) const
{
    return answer_with_record(
        error_record, category,
        [&]
        {
            if (endpoint)
                *endpoint = nullptr;
            // The handle decides which network the endpoint joins. The document may name the
            // network too, but then has to agree, whatever spelling of the GUID it uses.
            const auto network_id = opened_id(*networks, network);
            const auto document = parse_document(settings);
            const auto& object = as_object(document, "the endpoint document");

            EndpointRecord record;
            record.id = id_of(id);
            record.network = network_id;
            record.name = text_member(object, "Name");
            if (const auto host_network = text_member(object, "HostComputeNetwork");
                host_network && normalised_guid(*host_network) != network_id)
                throw ServiceFailure{E_INVALIDARG,
                                     "the endpoint names the network {}, but is made in {}",
                                     *host_network, network_id};
            const auto mac = text_member(object, "MacAddress");
            record.mac = mac ? normalised_mac(*mac) : mac_for(record.id);

            const NetworkRegistry registry;
            registry.update(
                [&](NetworkState& state)
                {
                    // Looked up again because the network may have been deleted since the handle
                    // was opened. `owner` stays valid to the end of the update, which adds to the
                    // endpoints but leaves the list of networks alone.
                    const auto* owner = &require_network(state, network_id);
                    if (state.endpoint(record.id))
                        throw ServiceFailure{HCN_E_ENDPOINT_ALREADY_EXISTS,
                                             "the endpoint {} exists already", record.id};
                    // Leases are tied to MAC addresses, so an address may occur once per network.
                    // The same one in another network is accepted.
                    for (const auto& other : state.endpoints)
                        if (other.network == network_id && other.mac == record.mac)
                            throw ServiceFailure{E_INVALIDARG,
                                                 "the MAC address {} is used by endpoint {}",
                                                 record.mac, other.id};
                    if (owner->subnet)
                        record.address = free_subnet_address(*owner->subnet,
                                                             addresses_in_use(state, network_id));
                    // A user-mode endpoint needs a second address, on the host's loopback. Without
                    // a subnet it gets neither.
                    if (owner->mode == NetworkMode::user && owner->subnet)
                        record.loopback =
                            free_loopback_address(loopback_pool(), loopbacks_in_use(state));
                    // Follows the choice of the address, which the neighbour entry and the lease
                    // are made from, and precedes `push_back`, because it sets the tap's name in
                    // `record`. The state passed does not hold the new endpoint yet;
                    // `create_endpoint` adds it to a copy of its own for the leases.
                    if (owner->mode == NetworkMode::bridge)
                        BridgeHost{registry.directory()}.create_endpoint(*owner, record, state);
                    state.endpoints.push_back(record);
                    return true;
                });
            logging::log_debug(category, "endpoint {} ({}) created in {}", record.id,
                               record.address ? record.address->as_string() : "no address",
                               network_id);
            if (endpoint)
                *endpoint = endpoints->add<HCN_ENDPOINT>(std::make_shared<Opened>(record.id));
            return S_OK;
        });
}

HRESULT LinuxHCNAPI::HcnOpenEndpoint(REFGUID id, PHCN_ENDPOINT endpoint, PWSTR* error_record) const
{
    return answer_with_record(error_record, category,
                              [&]
                              {
                                  if (!endpoint)
                                      return E_POINTER;
                                  *endpoint = nullptr;
                                  const auto wanted = id_of(id);
                                  // As with networks, only the check counts here; the handle keeps
                                  // the id.
                                  require_endpoint(NetworkRegistry{}.read(), wanted);
                                  *endpoint = endpoints->add<HCN_ENDPOINT>(
                                      std::make_shared<Opened>(wanted));
                                  return S_OK;
                              });
}

HRESULT LinuxHCNAPI::HcnDeleteEndpoint(REFGUID id, PWSTR* error_record) const
{
    return answer_with_record(
        error_record, category,
        [&]
        {
            const auto wanted = id_of(id);
            const NetworkRegistry registry;
            registry.update(
                [&](NetworkState& state)
                {
                    const auto* record = &require_endpoint(state, wanted);
                    // In user mode, or if the record of the network is gone, there is nothing to
                    // undo on the host here and only the endpoint's record goes.
                    if (const auto* network = state.network(record->network);
                        network && network->mode == NetworkMode::bridge)
                        BridgeHost{registry.directory()}.delete_endpoint(*network, *record, state);
                    // Erased last, since `record` points into this list.
                    std::erase_if(state.endpoints, [&](const auto& e) { return e.id == wanted; });
                    return true;
                });
            return S_OK;
        });
}

// The endpoint itself stays, as does its tap; only the handle ends.
HRESULT LinuxHCNAPI::HcnCloseEndpoint(HCN_ENDPOINT endpoint) const
{
    return endpoints->remove(endpoint) ? S_OK : hresult_from_win32(ERROR_INVALID_HANDLE);
}

HRESULT LinuxHCNAPI::HcnEnumerateEndpoints(PCWSTR query, PWSTR* endpoint_list,
                                           PWSTR* error_record) const
{
    return answer_with_record(error_record, category,
                              [&]
                              {
                                  if (endpoint_list)
                                      *endpoint_list = nullptr;
                                  // Evaluated before the registry is read, so a malformed query
                                  // fails first.
                                  const auto vm = virtual_machine_filter(query);
                                  json::array list;
                                  // Both sides of the comparison are optional: with a machine
                                  // asked for, an endpoint that has none does not match. The
                                  // answer is an array of ids, `[]` when nothing matches.
                                  for (const auto& e : NetworkRegistry{}.read().endpoints)
                                      if (!vm || e.virtual_machine == vm)
                                          list.emplace_back(e.id);
                                  hand_out(endpoint_list, json_text(list));
                                  return S_OK;
                              });
}

HRESULT LinuxHCNAPI::HcnQueryEndpointProperties(HCN_ENDPOINT endpoint, PCWSTR, PWSTR* properties,
                                                PWSTR* error_record) const
{
    return answer_with_record(
        error_record, category,
        [&]
        {
            if (properties)
                *properties = nullptr;
            const auto wanted = opened_id(*endpoints, endpoint);
            // Held in a local because `record`, and the network looked up below, point into it
            // until the text is made.
            const auto state = NetworkRegistry{}.read();
            const auto* record = &require_endpoint(state, wanted);
            // The lookup of the network may give null, which `endpoint_properties` accepts.
            hand_out(properties,
                     json_text(endpoint_properties(*record, state.network(record->network))));
            return S_OK;
        });
}

// The query is ignored. A network whose adapter is missing is only left out of this list; by its
// id it can still be opened, queried and deleted.
HRESULT LinuxHCNAPI::HcnEnumerateNetworks(PCWSTR, PWSTR* network_list, PWSTR* error_record) const
{
    return answer_with_record(error_record, category,
                              [&]
                              {
                                  if (network_list)
                                      *network_list = nullptr;
                                  json::array list;
                                  for (const auto& n : NetworkRegistry{}.read().networks)
                                      if (adapter_present(n))
                                          list.emplace_back(n.id);
                                  hand_out(network_list, json_text(list));
                                  return S_OK;
                              });
}

HRESULT LinuxHCNAPI::HcnQueryNetworkProperties(HCN_NETWORK network, PCWSTR, PWSTR* properties,
                                               PWSTR* error_record) const
{
    return answer_with_record(error_record, category,
                              [&]
                              {
                                  if (properties)
                                      *properties = nullptr;
                                  const auto wanted = opened_id(*networks, network);
                                  // Kept in a local for the same reason as with endpoints:
                                  // `record` points into it.
                                  const auto state = NetworkRegistry{}.read();
                                  const auto* record = &require_network(state, wanted);
                                  hand_out(properties, json_text(network_properties(*record)));
                                  return S_OK;
                              });
}
} // namespace kestrovia::hyperv::hcn
