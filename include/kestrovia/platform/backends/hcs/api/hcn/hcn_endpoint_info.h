// What the HCN wrapper reads from an endpoint's properties document.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kestrovia::hyperv::hcn
{
struct HcnEndpointInfo
{
    std::optional<std::string> mac_address{};
    // Each "IpAddress" of "IpConfigurations" in order, then the top-level "IPAddress".
    std::vector<std::string> ip_addresses{};

    friend bool operator==(const HcnEndpointInfo&, const HcnEndpointInfo&) = default;
};

// Throws the JSON library's error when a member has the wrong kind (a null "MacAddress"
// included).
HcnEndpointInfo tag_invoke(boost::json::value_to_tag<HcnEndpointInfo>,
                           const boost::json::value& json);
} // namespace kestrovia::hyperv::hcn
