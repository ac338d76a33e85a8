/*
 * Renders a subnet as a JSON object with its routes nested in the "Routes" array, ready to be
 * embedded in an IPAM's document.
 */
#include "json_text.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_subnet.h>

#include <fmt/format.h>

namespace kestrovia::hyperv::hcn
{

std::string render_document(const HcnRoute& route)
{
    // The metric stands without quotes and is cast, so that it is written as a plain JSON number.
    return fmt::format(R"(
        {{
            "NextHop": "{}",
            "DestinationPrefix": "{}",
            "Metric": {}
        }})",
                       json_escaped(route.next_hop), json_escaped(route.destination_prefix),
                       static_cast<unsigned>(route.metric));
}

std::string render_document(const HcnSubnet& subnet)
{
    const auto render = [](const HcnRoute& route) { return render_document(route); };
    // The placeholders have no index and are filled in order: the routes must come before the
    // prefix in the arguments.
    return fmt::format(R"(
            {{
                "Policies": [],
                "Routes" : [
                    {}
                ],
                "IpAddressPrefix" : "{}",
                "IpSubnets": null
            }}
        )",
                       detail::join_rendered(subnet.routes, render),
                       json_escaped(subnet.ip_address_prefix));
}
} // namespace kestrovia::hyperv::hcn
