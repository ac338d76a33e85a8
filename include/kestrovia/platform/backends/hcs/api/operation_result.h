// What every compute-service wrapper operation returns instead of throwing: the service's result
// code and its message. Callers decide which codes they tolerate.
#pragma once

#include <kestrovia/platform/windows_types.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrovia::hyperv
{
// A result code (an HRESULT). It converts to and from HRESULT freely; it exists so that every log
// line that prints a code prints it the same way: "0x80370114: <description><hint>".
struct ResultCode
{
    HRESULT value{S_OK};

    constexpr ResultCode() noexcept = default;
    constexpr ResultCode(HRESULT code) noexcept : value{code} {}
    constexpr operator HRESULT() const noexcept { return value; }
};

struct OperationResult
{
    ResultCode code{};
    std::u16string message{};

    // Only 0 is success; positive codes are failures too.
    explicit operator bool() const noexcept { return code.value == S_OK; }
};

// The system's description of a result code, without trailing white space; "unknown error" for a
// code that has none. A Win32 code is described through hresult_from_win32 first.
std::string result_code_description(HRESULT code);

// Why a disk step that writes `written` failed, in words: "no space left on <file system's
// folder>" for a full disk, otherwise the result's message.
std::string disk_failure_reason(const OperationResult& result,
                                const std::filesystem::path& written);

// An error category whose values are HRESULTs, described as above. std::system_category has no
// texts for them on Linux, so errors that carry a service code use this one.
const std::error_category& hresult_category() noexcept;
} // namespace kestrovia::hyperv

namespace kestrovia::hyperv::detail
{
// Base of formatters that accept a format specification and let it have no effect.
struct SpecIgnoringFormatter
{
    constexpr auto parse(fmt::format_parse_context& ctx)
    {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}')
            ++it;
        return it;
    }
};
} // namespace kestrovia::hyperv::detail

template <>
struct fmt::formatter<kestrovia::hyperv::ResultCode>
    : kestrovia::hyperv::detail::SpecIgnoringFormatter
{

    template <typename FormatContext>
    auto format(kestrovia::hyperv::ResultCode code, FormatContext& ctx) const
    {
        return fmt::format_to(ctx.out(), "{}", text(code));
    }

    static std::string text(kestrovia::hyperv::ResultCode code);
};

template <>
struct fmt::formatter<kestrovia::hyperv::OperationResult>
    : fmt::formatter<kestrovia::hyperv::ResultCode>
{
    template <typename FormatContext>
    auto format(const kestrovia::hyperv::OperationResult& result, FormatContext& ctx) const
    {
        return fmt::formatter<kestrovia::hyperv::ResultCode>::format(result.code, ctx);
    }
};
