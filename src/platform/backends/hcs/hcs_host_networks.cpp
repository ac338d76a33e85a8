#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/backends/hcs/hcs_factory_exceptions.h>
#include <kestrovia/platform/backends/hcs/hcs_host_networks.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>

#include <fmt/format.h>

#include <algorithm>
#include <sys/socket.h>

namespace kestrovia::hyperv
{
namespace
{
constexpr auto category = "HyperV-Virtual-Machine-Factory";

namespace lg = kestrovia::logging;
using hcn::HCNWrapper;

void enable_ip_forwarding(const std::string& network_name)
{
    const auto& netio = NetIOAPI::instance();
    MIB_IPINTERFACE_ROW row{};
    netio.InitializeIpInterfaceEntry(&row);
    row.Family = AF_INET;
    row.InterfaceLuid = get_network_luid(network_name);
    row.ForwardingEnabled = 1;
    if (netio.SetIpInterfaceEntry(&row) != 0)
        lg::log_error(category, "Could not set IP forwarding for {}", network_name);
}
} // namespace

hcn::CreateNetworkParameters zone_network_parameters(const AvailabilityZone& zone)
{
    hcn::CreateNetworkParameters params;
    params.name = fmt::format("Kestrovia vNetwork ({})", zone.get_name());
    params.type = hcn::HcnNetworkType::Ics();
    params.flags = 2;
    params.guid = utils::generate_uuid(params.name);
    const auto& subnet = zone.get_subnet();
    params.ipams = {hcn::HcnIpam{
        hcn::HcnIpamType::Static(),
        {hcn::HcnSubnet{fmt::format("{}/{}", subnet.address().as_string(), subnet.prefix_length()),
                        {}}}}};
    return params;
}

hcn::CreateNetworkParameters bridge_network_parameters(const std::string& adapter_name)
{
    hcn::CreateNetworkParameters params;
    params.name = fmt::format("Kestrovia vSwitch ({})", adapter_name);
    params.type = hcn::HcnNetworkType::Transparent();
    params.flags = 0;
    params.guid = utils::generate_uuid(params.name);
    params.policies = {hcn::HcnNetworkPolicy{hcn::HcnNetworkPolicyType::NetAdapterName(),
                                             hcn::HcnNetAdapterNameSettings{adapter_name}}};
    return params;
}

std::unordered_map<std::string, std::string>
create_zone_networks(const std::vector<std::reference_wrapper<const AvailabilityZone>>& zones)
{
    std::unordered_map<std::string, std::string> networks;
    for (const AvailabilityZone& zone : zones)
    {
        const auto params = zone_network_parameters(zone);
        const auto result = HCNWrapper::instance().create_network(params);
        if (result)
            enable_ip_forwarding(params.name);
        else if (result.code != HCN_E_NETWORK_ALREADY_EXISTS)
            throw CreateNetworkException{"Could not create network for {}, status: {}",
                                         zone.get_name(), result};
        networks.emplace(zone.get_name(), params.guid);
    }
    return networks;
}

NET_LUID get_network_luid(const std::string& network_name)
{
    const auto alias = u"vEthernet (" + to_utf16(network_name) + u")";
    NET_LUID luid{};
    if (NetIOAPI::instance().ConvertInterfaceAliasToLuid(alias.c_str(), &luid) != 0)
        throw CreateNetworkException{"Could not get LUID for network {}", network_name};
    return luid;
}

std::string create_bridge(const NetworkInterfaceInfo& host_adapter)
{
    const auto params = bridge_network_parameters(host_adapter.id);
    const auto result = HCNWrapper::instance().create_network(params);
    if (!result && result.code != HCN_E_NETWORK_ALREADY_EXISTS)
        throw CreateBridgeException{"Could not create vSwitch `{}`, status: {}", params.name,
                                    result};
    return params.name;
}

std::vector<NetworkInterfaceInfo> list_host_adapters()
{
    std::vector<NetworkInterfaceInfo> adapters;
    for (auto [name, info] : platform::Platform::instance().get_network_interfaces_info())
    {
        if (info.type != "Ethernet")
            continue;
        info.needs_authorization = true;
        adapters.push_back(std::move(info));
    }
    return adapters;
}

std::vector<NetworkInterfaceInfo> list_hcn_switches()
{
    const auto& hcn = HCNWrapper::instance();
    std::vector<std::string> guids;
    if (const auto result = hcn.enumerate_networks(guids); !result)
    {
        lg::log_warning(category, "Network enumeration failed, result: {}", result);
        return {};
    }

    const auto bridge_type = platform::Platform::instance().bridge_nomenclature();
    std::vector<NetworkInterfaceInfo> switches;
    for (const auto& guid : guids)
    {
        hcn::HcnNetworkInfo network;
        if (const auto result = hcn.query_network(guid, network); !result)
        {
            lg::log_warning(category, "Could not retrieve network information for {}, result: {}",
                            guid, result);
            continue;
        }
        std::vector<std::string> links;
        if (network.network_adapter_name)
            links.push_back(*network.network_adapter_name);
        switches.push_back({network.name, bridge_type,
                            fmt::format("Hyper-V vSwitch({})", network.type), std::move(links),
                            false});
    }
    return switches;
}

std::vector<NetworkInterfaceInfo> list_host_networks()
{
    auto adapters = list_host_adapters();
    auto switches = list_hcn_switches();
    for (auto& adapter : adapters)
    {
        const bool bridged =
            std::any_of(switches.begin(), switches.end(),
                        [&adapter](const auto& network)
                        {
                            return std::find(network.links.begin(), network.links.end(),
                                             adapter.id) != network.links.end();
                        });
        adapter.needs_authorization = !bridged;
    }

    auto& first = switches.size() < adapters.size() ? adapters : switches;
    auto& second = switches.size() < adapters.size() ? switches : adapters;
    first.insert(first.end(), std::make_move_iterator(second.begin()),
                 std::make_move_iterator(second.end()));
    return std::move(first);
}
} // namespace kestrovia::hyperv
