#include "system_config.h"

#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/linux/compute/service_failure.h>
#include <kestrovia/platform/linux/computenetwork/network_registry.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <regex>

namespace kestrovia::hyperv::hcs
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;

const json::object& object_at(const json::object& parent, std::string_view key,
                              std::string_view where)
{
    const auto* value = parent.if_contains(key);
    if (!value || !value->is_object())
        throw ServiceFailure{E_INVALIDARG, "the document has no object \"{}\" in {}", key, where};
    return value->as_object();
}

const json::object* optional_object(const json::object& parent, std::string_view key)
{
    const auto* value = parent.if_contains(key);
    return value && value->is_object() ? &value->as_object() : nullptr;
}

std::uint32_t count_at(const json::object& parent, std::string_view key, std::string_view where)
{
    const auto* value = parent.if_contains(key);
    if (!value || !value->is_number())
        throw ServiceFailure{E_INVALIDARG, "the document has no number \"{}\" in {}", key, where};
    try
    {
        return json::value_to<std::uint32_t>(*value);
    }
    catch (const std::exception&)
    {
        throw ServiceFailure{E_INVALIDARG, "\"{}\" in {} is out of range", key, where};
    }
}

std::optional<std::string> text(const json::object& parent, std::string_view key)
{
    const auto* value = parent.if_contains(key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        throw ServiceFailure{E_INVALIDARG, "\"{}\" is not a string", key};
    return std::string{value->get_string()};
}

std::optional<fs::path> path_at(const json::object& parent, std::string_view key)
{
    const auto value = text(parent, key);
    if (!value)
        return std::nullopt;
    const fs::path path{*value};
    // Relative paths would depend on where the emulator happens to run.
    if (!path.is_absolute())
        throw ServiceFailure{E_INVALIDARG, "\"{}\" is not an absolute path: {}", key, *value};
    return path.lexically_normal();
}

std::string colon_mac(std::string text)
{
    static const std::regex mac{"^[0-9A-Fa-f]{2}([-:][0-9A-Fa-f]{2}){5}$"};
    if (!std::regex_match(text, mac))
        throw ServiceFailure{E_INVALIDARG, "\"{}\" is not a MAC address", text};
    std::replace(text.begin(), text.end(), '-', ':');
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
} // namespace

SystemConfig parse_system_document(std::string_view document)
{
    boost::system::error_code error;
    const auto parsed = json::parse(document, error);
    if (error || !parsed.is_object())
        throw ServiceFailure{HCS_E_INVALID_JSON,
                             "the compute-system document is not a JSON object"};
    const auto& root = parsed.as_object();

    SystemConfig config;
    config.owner = text(root, "Owner").value_or("");
    if (const auto* flag = root.if_contains("ShouldTerminateOnLastHandleClosed"); flag)
        config.terminate_on_last_handle_closed = flag->is_bool() && flag->get_bool();

    const auto& vm = object_at(root, "VirtualMachine", "the document");
    const auto& topology = object_at(vm, "ComputeTopology", "VirtualMachine");
    config.memory_mb =
        count_at(object_at(topology, "Memory", "ComputeTopology"), "SizeInMB", "Memory");
    config.processors =
        count_at(object_at(topology, "Processor", "ComputeTopology"), "Count", "Processor");
    if (config.memory_mb < 64 || config.processors == 0)
        throw ServiceFailure{E_INVALIDARG, "{} MiB and {} processors make no virtual machine",
                             config.memory_mb, config.processors};

    std::optional<std::string> boot_device;
    if (const auto* chipset = optional_object(vm, "Chipset"))
        if (const auto* uefi = optional_object(*chipset, "Uefi"))
            if (const auto* boot = optional_object(*uefi, "BootThis"))
                boot_device = text(*boot, "DevicePath");

    const auto& devices = object_at(vm, "Devices", "VirtualMachine");
    if (const auto* scsi = optional_object(devices, "Scsi"))
        for (const auto& [name, controller] : *scsi)
        {
            if (!controller.is_object())
                throw ServiceFailure{E_INVALIDARG, "the SCSI entry \"{}\" is not an object",
                                     std::string_view{name}};
            const auto& attachments =
                object_at(controller.as_object(), "Attachments", "a SCSI entry");
            for (const auto& [lun, attachment] : attachments)
            {
                if (!attachment.is_object())
                    throw ServiceFailure{E_INVALIDARG, "a SCSI attachment is not an object"};
                const auto& entry = attachment.as_object();
                ScsiAttachment disk;
                disk.name = name;
                const auto type = text(entry, "Type").value_or("VirtualDisk");
                if (type != "VirtualDisk" && type != "Iso")
                    throw ServiceFailure{E_INVALIDARG,
                                         "attachments of type \"{}\" are not supported", type};
                disk.iso = type == "Iso";
                const auto path = path_at(entry, "Path");
                if (!path)
                    throw ServiceFailure{E_INVALIDARG, "the SCSI attachment \"{}\" has no path",
                                         disk.name};
                disk.path = *path;
                if (const auto* read_only = entry.if_contains("ReadOnly"); read_only)
                    disk.read_only = read_only->is_bool() && read_only->get_bool();
                disk.read_only = disk.read_only || disk.iso;
                disk.boot = boot_device == disk.name;
                config.scsi.push_back(std::move(disk));
            }
        }
    if (boot_device &&
        std::none_of(config.scsi.begin(), config.scsi.end(), [](const auto& d) { return d.boot; }))
        throw ServiceFailure{E_INVALIDARG, "the boot device \"{}\" is not among the SCSI devices",
                             *boot_device};

    if (const auto* adapters = optional_object(devices, "NetworkAdapters"))
        for (const auto& [key, adapter] : *adapters)
        {
            if (!adapter.is_object())
                throw ServiceFailure{E_INVALIDARG, "the network adapter \"{}\" is not an object",
                                     std::string_view{key}};
            const auto& entry = adapter.as_object();
            const auto endpoint = text(entry, "EndpointId").value_or(std::string{key});
            const auto mac = text(entry, "MacAddress");
            if (!mac)
                throw ServiceFailure{E_INVALIDARG, "the network adapter {} has no MAC address",
                                     endpoint};
            config.adapters.push_back({hcn::normalised_guid(endpoint), colon_mac(*mac)});
        }

    if (const auto* guest_state = optional_object(vm, "GuestState"))
    {
        config.guest_state = path_at(*guest_state, "GuestStateFilePath");
        config.runtime_state = path_at(*guest_state, "RuntimeStateFilePath");
    }
    if (const auto* restore = optional_object(vm, "RestoreState"))
        config.restore_state = path_at(*restore, "SaveStateFilePath");
    return config;
}
} // namespace kestrovia::hyperv::hcs
