// The compute-system document: the configuration from which the Host Compute Service creates the
// virtual machine of one instance, rendered from a CreateComputeSystemParameters record.
#pragma once

#include <kestrovia/platform/backends/hcs/api/document_formatter.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::hyperv::hcs
{
// The attachment type of a SCSI device: a constant text.
struct HcsScsiDeviceType
{
    std::string_view value;

    static constexpr HcsScsiDeviceType VirtualDisk() noexcept { return {"VirtualDisk"}; }
    static constexpr HcsScsiDeviceType Iso() noexcept { return {"Iso"}; }

    friend bool operator==(const HcsScsiDeviceType&, const HcsScsiDeviceType&) = default;
};

// One disk on the machine's SCSI controller; `name` keys its member in the "Scsi" object.
struct HcsScsiDevice
{
    HcsScsiDeviceType type{HcsScsiDeviceType::VirtualDisk()};
    std::string name{};
    std::filesystem::path path{};
    bool read_only{false};
};

// One network adapter, bound to a Host Compute Network endpoint.
struct HcsNetworkAdapter
{
    std::string endpoint_guid{};
    std::string mac_address{};
};

struct CreateComputeSystemParameters
{
    std::string name{}; // the compute system's identifier; not part of the document
    std::uint32_t memory_size_mb{0};
    std::uint32_t processor_count{0};
    std::vector<HcsScsiDevice> scsi_devices{}; // the boot disk is named "Primary disk"
    std::vector<HcsNetworkAdapter> network_adapters{};
    std::optional<std::filesystem::path> guest_state_file_path{};
    std::optional<std::filesystem::path> runtime_state_file_path{};
    std::optional<std::filesystem::path> saved_state_file_path{}; // restore instead of boot
};

// The SCSI attachment entry and the network adapter entry, as members of the enclosing objects.
std::string render_document(const HcsScsiDevice& device);
std::string render_document(const HcsNetworkAdapter& adapter);
// The whole compute-system document; asks SchemaUtils for the host's schema version.
std::string render_document(const CreateComputeSystemParameters& params);
} // namespace kestrovia::hyperv::hcs

template <>
struct fmt::formatter<kestrovia::hyperv::hcs::HcsScsiDeviceType> : fmt::formatter<std::string_view>
{
    template <typename FormatContext>
    auto format(kestrovia::hyperv::hcs::HcsScsiDeviceType type, FormatContext& ctx) const
    {
        return fmt::formatter<std::string_view>::format(type.value, ctx);
    }
};
