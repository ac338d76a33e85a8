/*
 * Renders a network policy as a JSON object, with the settings taken from whichever alternative
 * the variant holds.
 */
#include "json_text.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_network_policy.h>

#include <fmt/format.h>

namespace kestrovia::hyperv::hcn
{
namespace
{
// Gives only the members; the braces around them come from the policy's template.
std::string settings_text(const HcnNetAdapterNameSettings& settings)
{
    return fmt::format("\n            \"NetworkAdapterName\": \"{}\"\n        ",
                       json_escaped(settings.network_adapter_name));
}
} // namespace

std::string render_document(const HcnNetworkPolicy& policy)
{
    // Each alternative needs its own settings_text overload, or this does not compile.
    const auto settings = std::visit(
        [](const auto& alternative) { return settings_text(alternative); }, policy.settings);
    return fmt::format(R"(
        {{
            "Type": "{}",
            "Settings": {{
                {}
            }}
        }}
    )",
                       json_escaped(policy.type.value), settings);
}
} // namespace kestrovia::hyperv::hcn
