// What a compute-system document asks for, read from the JSON that the compute-system wrapper
// renders: memory, processors, the SCSI attachments (the boot disk among them), the network
// adapters and the state files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::hyperv::hcs
{
struct ScsiAttachment
{
    std::string name; // the key of its member of "Scsi"
    bool iso{false};  // "Iso", else "VirtualDisk"
    std::filesystem::path path;
    bool read_only{false};
    bool boot{false}; // the device that "Chipset"/"Uefi"/"BootThis" names
};

struct NetworkAttachment
{
    std::string endpoint; // lower-case GUID text
    std::string mac;      // "52:54:00:12:34:56"
};

struct SystemConfig
{
    std::string owner;
    bool terminate_on_last_handle_closed{false};
    std::uint32_t memory_mb{0};
    std::uint32_t processors{0};
    std::vector<ScsiAttachment> scsi;
    std::vector<NetworkAttachment> adapters;
    std::optional<std::filesystem::path> guest_state;
    std::optional<std::filesystem::path> runtime_state;
    std::optional<std::filesystem::path> restore_state;
};

// Throws ServiceFailure: HCS_E_INVALID_JSON for text that is not a JSON object, E_INVALIDARG for
// a document that lacks what a virtual machine needs or names a relative path.
SystemConfig parse_system_document(std::string_view document);
} // namespace kestrovia::hyperv::hcs
