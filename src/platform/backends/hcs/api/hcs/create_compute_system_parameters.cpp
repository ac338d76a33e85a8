#include "json_text.h"

#include <kestrovia/platform/backends/hcs/api/hcs/create_compute_system_parameters.h>
#include <kestrovia/platform/backends/hcs/api/hcs/schema_utils.h>

#include <fmt/format.h>

#include <vector>

namespace kestrovia::hyperv::hcs
{
namespace
{

constexpr auto services_section = R"(
                    "Services": {
                        "Shutdown": {},
                        "Heartbeat": {}
                    })";

std::string json_path_value(const std::optional<std::filesystem::path>& path)
{
    if (!path)
        return "null";
    return fmt::format("\"{}\"", detail::json_path_body(*path));
}

std::string guest_state_section(const CreateComputeSystemParameters& params)
{
    return fmt::format(R"(
                        "GuestState": {{
                            "GuestStateFilePath": {},
                            "RuntimeStateFilePath": {}
                        }}
                    )",
                       json_path_value(params.guest_state_file_path),
                       json_path_value(params.runtime_state_file_path));
}

std::string restore_state_section(const std::filesystem::path& saved_state)
{
    return fmt::format(R"(
                        "RestoreState": {{
                            "SaveStateFilePath": "{}"
                        }}
                    )",
                       detail::json_path_body(saved_state));
}

// The optional virtual-machine sections, each preceded by a comma.
std::string virtual_machine_sections(const CreateComputeSystemParameters& params)
{
    std::string sections;
    if (SchemaUtils::instance().get_os_supported_schema_version() >= 25)
        sections.append(",").append(services_section);
    if (params.guest_state_file_path || params.runtime_state_file_path)
        sections.append(",").append(guest_state_section(params));
    if (params.saved_state_file_path)
        sections.append(",").append(restore_state_section(*params.saved_state_file_path));
    return sections;
}
} // namespace

std::string render_document(const HcsScsiDevice& device)
{
    return fmt::format(R"(
        "{}": {{
            "Attachments": {{
                "0": {{
                    "Type": "{}",
                    "Path": "{}",
                    "ReadOnly": {}
                }}
            }}
        }}
    )",
                       json_escaped(device.name), json_escaped(device.type.value),
                       detail::json_path_body(device.path), device.read_only);
}

std::string render_document(const HcsNetworkAdapter& adapter)
{
    const auto endpoint = json_escaped(adapter.endpoint_guid);
    return fmt::format(R"(
        "{0}": {{
            "EndpointId" : "{0}",
            "MacAddress": "{1}",
            "InstanceId": "{0}"
        }}
    )",
                       endpoint, json_escaped(adapter.mac_address));
}

std::string render_document(const CreateComputeSystemParameters& params)
{
    const auto render = [](const auto& entry) { return render_document(entry); };
    return fmt::format(R"(
    {{
        "SchemaVersion": {{
            "Major": 2,
            "Minor": 1
        }},
        "Owner": "Kestrovia",
        "ShouldTerminateOnLastHandleClosed": false,
        "VirtualMachine": {{
            "Chipset": {{
                "Uefi": {{
                    "BootThis": {{
                        "DevicePath": "Primary disk",
                        "DiskNumber": 0,
                        "DeviceType": "ScsiDrive"
                    }}
                }}
            }},
            "ComputeTopology": {{
                "Memory": {{
                    "Backing": "Virtual",
                    "SizeInMB": {}
                }},
                "Processor": {{
                    "Count": {}
                }}
            }},
            "Devices": {{
                "Scsi": {{
                    {}
                }},
                "NetworkAdapters": {{
                    {}
                }}
                
            }}
            {}
        }}
    }}
    )",
                       params.memory_size_mb, params.processor_count,
                       detail::join_rendered(params.scsi_devices, render),
                       detail::join_rendered(params.network_adapters, render),
                       virtual_machine_sections(params));
}
} // namespace kestrovia::hyperv::hcs
