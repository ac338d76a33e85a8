#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/guid.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/hcs/hcs_wrapper.h>
#include <kestrovia/platform/backends/hcs/hcs_resources.h>
#include <kestrovia/platform/network_utils.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace kestrovia::hyperv
{
namespace
{
constexpr auto category = "HyperV-Virtual-Machine-Resources";

namespace lg = kestrovia::logging;
using hcn::HCNWrapper;
using hcs::HCSWrapper;
} // namespace

std::string endpoint_name_for_instance(const std::string& instance_name)
{
    return fmt::format("kestrovia-{}", instance_name);
}

std::string endpoint_guid_for_mac(const std::string& mac_address)
{
    auto digits = mac_address;
    std::erase_if(digits, [](char c) { return c == ':' || c == '-'; });
    return fmt::format("db4bdbf0-dc14-407f-9780-{}", digits);
}

std::optional<NET_LUID> host_interface_luid(const std::string& network_guid)
{
    hcn::HcnNetworkInfo network;
    if (const auto result = HCNWrapper::instance().query_network(network_guid, network); !result)
    {
        lg::log_warning(category, "Could not query network `{}`: {}", network_guid, result);
        return std::nullopt;
    }
    if (!network.host_interface_guid)
    {
        lg::log_warning(category, "Network `{}` has no host interface", network_guid);
        return std::nullopt;
    }

    GUID interface_guid{};
    try
    {
        interface_guid = guid_from_string(std::string_view{*network.host_interface_guid});
    }
    catch (const GuidParseError& e)
    {
        lg::log_warning(category, "Invalid host interface GUID `{}` for network `{}`: {}",
                        *network.host_interface_guid, network_guid, e.what());
        return std::nullopt;
    }

    NET_LUID luid{};
    if (const auto status = NetIOAPI::instance().ConvertInterfaceGuidToLuid(&interface_guid, &luid);
        status != 0)
    {
        lg::log_warning(category,
                        "Could not get LUID for host interface `{}` of network `{}`, error code {}",
                        *network.host_interface_guid, network_guid, status);
        return std::nullopt;
    }
    return luid;
}

std::optional<std::string> find_management_ip_in_neighbour_table(const std::string& network_guid,
                                                                 const std::string& mac_address)
{
    const auto luid = host_interface_luid(network_guid);
    if (!luid)
        return std::nullopt;
    return platform::find_neighbor_ipv4(mac_address, *luid);
}

bool remove_stale_management_ip_entries(const std::string& network_guid,
                                        const std::string& mac_address)
{
    const auto luid = host_interface_luid(network_guid);
    if (!luid)
        return false;
    return platform::remove_neighbor_entries(mac_address, *luid);
}

std::optional<std::string> resolve_network_for_interface(const NetworkInterface& interface)
{
    const auto& hcn = HCNWrapper::instance();
    std::vector<std::string> networks;
    if (const auto result = hcn.enumerate_networks(networks); !result)
    {
        lg::log_warning(category, "Could not enumerate networks: {}", result);
        return std::nullopt;
    }

    std::vector<std::string> matches;
    for (const auto& guid : networks)
    {
        hcn::HcnNetworkInfo network;
        if (const auto result = hcn.query_network(guid, network); !result)
        {
            lg::log_warning(category, "Could not query network `{}`: {}", guid, result);
            continue;
        }
        if (network.name == interface.id)
            matches.push_back(guid);
    }

    if (matches.size() == 1)
        return matches.front();
    if (matches.size() > 1)
        lg::log_error(category, "Network name `{}` is ambiguous, used by: {}", interface.id,
                      fmt::join(matches, ", "));
    return std::nullopt;
}

bool release_hcs_resources(const std::string& instance_name)
{
    {
        // Closed when this block ends, before the endpoints go.
        hcs::HcsSystemHandle compute_system;
        const auto& hcs = HCSWrapper::instance();
        const auto opened = hcs.open_compute_system(instance_name, compute_system);
        if (opened.code == HCS_E_SYSTEM_NOT_FOUND)
        {
            lg::log_info(category, "Host compute system '{}' is already terminated", instance_name);
        }
        else if (!opened)
        {
            lg::log_warning(category, "Could not open host compute system '{}': {}", instance_name,
                            opened);
            return false;
        }
        else if (const auto terminated = hcs.terminate_compute_system(compute_system); !terminated)
        {
            lg::log_warning(category, "Could not terminate host compute system '{}': {}",
                            instance_name, terminated);
            return false;
        }
    }

    const auto& hcn = HCNWrapper::instance();
    std::vector<std::string> endpoints;
    if (const auto found =
            hcn.find_endpoints_by_name(endpoint_name_for_instance(instance_name), endpoints);
        !found)
    {
        lg::log_warning(category, "Could not enumerate endpoints for '{}': {}", instance_name,
                        found);
        return false;
    }

    bool all_deleted = true;
    for (const auto& endpoint : endpoints)
    {
        const auto deleted = hcn.delete_endpoint(endpoint);
        lg::log(deleted ? lg::Level::trace : lg::Level::warning, category,
                "Remove named endpoint {}: {}", endpoint, deleted);
        all_deleted = all_deleted && static_cast<bool>(deleted);
    }
    return all_deleted;
}
} // namespace kestrovia::hyperv
