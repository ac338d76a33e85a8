#include "json_text.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_endpoint_query.h>

#include <fmt/format.h>

namespace kestrovia::hyperv::hcn
{
std::string render_document(const HcnEndpointQuery& query)
{
    // The filter is a JSON document inside a JSON string: the GUID is escaped for the inner
    // document, and the inner document for the outer string.
    const auto filter = fmt::format(R"({{"VirtualMachine": "{}"}})", json_escaped(query.vm_guid));
    return fmt::format(R"(
    {{
        "SchemaVersion":
        {{
            "Major": 2,
            "Minor": 2
        }},
        "Filter": "{}"
    }}
    )",
                       json_escaped(filter));
}
} // namespace kestrovia::hyperv::hcn
