/*
 * Builds an HcnEndpointInfo from the JSON properties of an endpoint, as the conversion that
 * boost::json::value_to looks up.
 */
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_endpoint_info.h>

#include <boost/json.hpp>

namespace kestrovia::hyperv::hcn
{
HcnEndpointInfo tag_invoke(boost::json::value_to_tag<HcnEndpointInfo>,
                           const boost::json::value& json)
{
    // A missing member leaves its field at the default, while one of the wrong type throws.
    const auto& object = json.as_object();
    HcnEndpointInfo info;
    if (const auto* mac = object.if_contains("MacAddress"))
        info.mac_address = std::string{mac->as_string()};
    if (const auto* configurations = object.if_contains("IpConfigurations"))
    {
        for (const auto& configuration : configurations->as_array())
            if (const auto* address = configuration.as_object().if_contains("IpAddress"))
                info.ip_addresses.emplace_back(address->as_string());
    }
    // Keys are case-sensitive, so this is a different member from the "IpAddress" above. If both
    // occur, both addresses are kept.
    if (const auto* address = object.if_contains("IPAddress"))
        info.ip_addresses.emplace_back(address->as_string());
    return info;
}
} // namespace kestrovia::hyperv::hcn
