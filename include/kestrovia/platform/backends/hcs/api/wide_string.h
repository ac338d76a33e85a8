// Conversions between UTF-8 and the UTF-16 text (char16_t) that the compute-service tables take
// and return.
#pragma once

#include <kestrovia/platform/backends/hcs/api/windows_types.h>

#include <string>
#include <string_view>

namespace kestrovia::hyperv
{
// Strict: text that is not valid UTF-8 throws std::range_error "bad conversion".
std::u16string to_utf16(std::string_view utf8);

// Never fails: an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::u16string_view utf16);

// The text of a NUL-terminated UTF-16 string; empty for a null pointer.
std::u16string_view wide_view(PCWSTR text) noexcept;
} // namespace kestrovia::hyperv
