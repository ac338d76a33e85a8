#include <kestrovia/platform/backends/hcs/api/operation_result.h>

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
    {0x80070020, "The process cannot access the file because it is being used by another process."},
    {0x80070032, "The request is not supported."},
    {0x80070050, "The file exists."},
    {0x80070057, "The parameter is incorrect."},
    {0x80070078, "This function is not supported on this system."},
    {0x8007007A, "The data area passed to a system call is too small."},
    {0x800705B4, "This operation returned because the timeout period expired."},
    {0x800706D9, "There are no more endpoints available from the endpoint mapper."},
    {0x8037010E, "A virtual machine or container with the specified identifier does not exist."},
    {0x80370114, "The requested compute system service is not available."},
    {0x803B0001, "The network was not found."},
    {0x803B0002, "The endpoint was not found."},
    {0x803B0010, "A network with this name already exists."},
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
