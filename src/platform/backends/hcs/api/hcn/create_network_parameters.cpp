/*
 * Renders the parameters of a new network as one JSON document, with its IPAMs and policies
 * rendered by their own overloads and nested as array elements.
 */
#include "json_text.h"

#include <kestrovia/platform/backends/hcs/api/hcn/create_network_parameters.h>

#include <fmt/format.h>

namespace kestrovia::hyperv::hcn
{
std::string render_document(const CreateNetworkParameters& params)
{
    // The generic lambda lets the element type choose the overload, so one renderer serves both
    // lists below.
    const auto render = [](const auto& entry) { return render_document(entry); };
    return fmt::format(R"(
    {{
        "SchemaVersion":
        {{
            "Major": 2,
            "Minor": 2
        }},
        "Name": "{0}",
        "Type": "{1}",
        "Ipams": [
            {2}
        ],
        "Flags": {3},
        "Policies": [
            {4}
        ]
    }}
    )",
                       json_escaped(params.name), json_escaped(params.type.value),
                       detail::join_rendered(params.ipams, render), params.flags,
                       detail::join_rendered(params.policies, render));
}
} // namespace kestrovia::hyperv::hcn
