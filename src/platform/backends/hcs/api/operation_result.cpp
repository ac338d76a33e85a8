#include <kestrovia/platform/backends/hcs/api/operation_result.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/file_ops.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace kestrovia::hyperv
{
namespace
{
// Descriptions of the codes that the compute services of this system report. Other codes have
// none and read "unknown error".
constexpr std::pair<std::uint32_t, const char*> descriptions[] = {
    {0x00000000, "The operation completed successfully."},
    {0x80004001, "Not implemented."},
    {0x80004003, "Invalid pointer."},
    {0x80004005, "Unspecified error."},
    {0x8000FFFF, "Catastrophic failure."},
    {0x800401F3, "Invalid class string."},
    {0x80070002, "The system cannot find the file specified."},
    {0x80070003, "The system cannot find the path specified."},
    {0x80070005, "Access is denied."},
    {0x80070006, "The handle is invalid."},
    {0x8007001D, "The system cannot write to the specified device."},
    {0x8007001F, "A device attached to the system is not functioning."},
    {0x80070020, "The process cannot access the file because it is being used by another process."},
    {0x80070032, "The request is not supported."},
    {0x80070050, "The file exists."},
    {0x80070057, "The parameter is incorrect."},
    {0x80070070, "There is not enough space on the disk."},
    {0x80070078, "This function is not supported on this system."},
    {0x8007007A, "The data area passed to a system call is too small."},
    {0x800705B4, "This operation returned because the timeout period expired."},
    {0x800706D9, "There are no more endpoints available from the endpoint mapper."},
    {0x80370100, "The virtual machine or container exited unexpectedly while starting."},
    {0x80370105,
     "The requested virtual machine or container operation is not valid in the current state."},
    {0x80370106, "The virtual machine or container exited unexpectedly."},
    {0x80370108, "The connection with the virtual machine or container was lost."},
    {0x8037010D, "The JSON document is invalid."},
    {0x8037010E, "A virtual machine or container with the specified identifier does not exist."},
    {0x8037010F, "A virtual machine or container with the specified identifier already exists."},
    {0x80370115, "The operation has not started."},
    {0x80370116, "The operation has already started."},
    {0x80370114, "The requested compute system service is not available."},
    {0x803B0001, "The network was not found."},
    {0x803B0002, "The endpoint was not found."},
    {0x803B000F, "An endpoint with this identifier already exists."},
    {0x803B0010, "A network with this name already exists."},
    {0x803B0012, "The network type is invalid."},
    {0x803B0022, "The JSON document is invalid."},
    {0x803B002F, "No free address is left in the network's subnet."},
    {0xC03A000D, "The chain of virtual hard disks is broken: a parent disk cannot be found."},
    {0xC03A0015, "The specified disk is not a virtual disk."},
    {0xC03A0018,
     "The chain of virtual hard disks is corrupted: a differencing disk refers back to itself."},
    {0xC03A001B, "The requested operation cannot be performed on a virtual disk of this type."},
};

class HresultCategory final : public std::error_category
{
public:
    const char* name() const noexcept override { return "hresult"; }

    std::string message(int code) const override { return result_code_description(code); }
};
} // namespace

std::string result_code_description(HRESULT code)
{
    const auto bits = static_cast<std::uint32_t>(code);
    for (const auto& [value, text] : descriptions)
        if (value == bits)
            return text;
    return "unknown error";
}

std::string disk_failure_reason(const OperationResult& result, const std::filesystem::path& written)
{
    if (result.code.value == hresult_from_win32(ERROR_DISK_FULL))
        return write_failure_reason(written, ENOSPC);
    return platform::to_narrow(result.message);
}

const std::error_category& hresult_category() noexcept
{
    static const HresultCategory category;
    return category;
}
} // namespace kestrovia::hyperv

std::string fmt::formatter<kestrovia::hyperv::ResultCode>::text(kestrovia::hyperv::ResultCode code)
{
    using namespace kestrovia::hyperv;
    const auto bits = static_cast<std::uint32_t>(code.value);
    const bool needs_hint =
        code.value == RPC_ENDPOINT_NOT_REGISTERED || code.value == HCS_E_SERVICE_NOT_AVAILABLE;
    return fmt::format("{:#x}: {}{}", bits, result_code_description(code.value),
                       needs_hint ? "(Hint: Did you enable the `Virtual Machine Platform` feature?)"
                                  : "");
}
