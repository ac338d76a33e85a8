/*
 * Renders the parameters of a new endpoint as a JSON document, escaping the texts and writing null
 * for an optional value that is not set.
 */
#include "json_text.h"

#include <kestrovia/platform/backends/hcs/api/hcn/create_endpoint_parameters.h>

#include <fmt/format.h>

namespace kestrovia::hyperv::hcn
{
namespace
{
std::string string_or_null(const std::optional<std::string>& value)
{
    // The template has no quotes around these two values, because an unset one must be the bare
    // word null and not a string.
    return value ? detail::json_string(*value) : "null";
}
} // namespace

std::string render_document(const CreateEndpointParameters& params)
{
    return fmt::format(R"(
    {{
        "SchemaVersion": {{
            "Major": 2,
            "Minor": 16
        }},
        "HostComputeNetwork": "{0}",
        "Policies": [],
        "MacAddress" : {1},
        "Name": {2}
    }})",
                       json_escaped(params.network_guid), string_or_null(params.mac_address),
                       string_or_null(params.name));
}
} // namespace kestrovia::hyperv::hcn
