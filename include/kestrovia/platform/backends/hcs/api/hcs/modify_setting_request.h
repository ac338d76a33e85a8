// The modify-setting request: asks the Host Compute Service to change one setting of an existing
// compute system.
#pragma once

#include <kestrovia/platform/backends/hcs/api/document_formatter.h>
#include <kestrovia/platform/backends/hcs/api/hcs/create_compute_system_parameters.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kestrovia::hyperv::hcs
{
// The kind of change: a constant text.
struct HcsRequestType
{
    std::string_view value;

    static constexpr HcsRequestType Add() noexcept { return {"Add"}; }
    static constexpr HcsRequestType Remove() noexcept { return {"Remove"}; }
    static constexpr HcsRequestType Update() noexcept { return {"Update"}; }

    friend bool operator==(const HcsRequestType&, const HcsRequestType&) = default;
};

// Resource paths of the settings that a request may change.
namespace resource_paths
{
inline constexpr std::string_view memory_size = "VirtualMachine/ComputeTopology/Memory/SizeInMB";
inline constexpr std::string_view processor_count =
    "VirtualMachine/ComputeTopology/Processor/Count";
// Followed by the adapter's endpoint GUID.
inline constexpr std::string_view network_adapters = "VirtualMachine/Devices/NetworkAdapters/";
} // namespace resource_paths

struct ModifySettingRequest
{
    std::string resource_path{};
    HcsRequestType request_type{HcsRequestType::Update()};
    std::variant<std::monostate, HcsNetworkAdapter, std::uint32_t> settings{};
};

std::string render_document(const ModifySettingRequest& request);
} // namespace kestrovia::hyperv::hcs
