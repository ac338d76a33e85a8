#include "json_text.h"

#include <kestrovia/platform/backends/hcs/api/hcs/modify_setting_request.h>

#include <fmt/format.h>

namespace kestrovia::hyperv::hcs
{
namespace
{

// Unlike the adapter entry of the compute-system document, this is a bare object, not a member
// keyed by the endpoint.
std::string adapter_settings(const HcsNetworkAdapter& adapter)
{
    const auto endpoint = json_escaped(adapter.endpoint_guid);
    return fmt::format(R"(
            {{
                "EndpointId": "{0}",
                "MacAddress": "{1}",
                "InstanceId": "{0}"
            }}
        )",
                       endpoint, json_escaped(adapter.mac_address));
}

std::string settings_text(const ModifySettingRequest& request)
{
    if (const auto* adapter = std::get_if<HcsNetworkAdapter>(&request.settings))
        return adapter_settings(*adapter);
    if (const auto* value = std::get_if<std::uint32_t>(&request.settings))
        return fmt::format("{}", *value);
    return "null";
}
} // namespace

std::string render_document(const ModifySettingRequest& request)
{
    return fmt::format(R"(
        {{
            "ResourcePath": "{}",
            "RequestType": "{}",
            "Settings": {}
        }}
    )",
                       json_escaped(request.resource_path),
                       json_escaped(request.request_type.value), settings_text(request));
}
} // namespace kestrovia::hyperv::hcs
