/*
 * Renders an IPAM and its subnets as the JSON object that the network document places in its
 * "Ipams" array.
 */
#include "json_text.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_ipam.h>

#include <fmt/format.h>

namespace kestrovia::hyperv::hcn
{
std::string render_document(const HcnIpam& ipam)
{
    // Names one overload, which the bare function name could not do.
    const auto render = [](const HcnSubnet& subnet) { return render_document(subnet); };
    return fmt::format(R"(
        {{
            "Type": "{}",
            "Subnets": [
                {}
            ]
        }}
    )",
                       json_escaped(ipam.type.value), detail::join_rendered(ipam.subnets, render));
}
} // namespace kestrovia::hyperv::hcn
