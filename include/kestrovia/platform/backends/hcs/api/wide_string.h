// UTF-8 to the UTF-16 text (char16_t) that the compute-service tables take. The other way is
// platform::to_narrow.
#pragma once

#include <kestrovia/platform/windows_types.h>

#include <string>
#include <string_view>

namespace kestrovia::hyperv
{
// Strict: text that is not valid UTF-8 throws std::range_error "bad conversion".
std::u16string to_utf16(std::string_view utf8);

// The text of a NUL-terminated UTF-16 string; empty for a null pointer.
std::u16string_view wide_view(PCWSTR text) noexcept;
} // namespace kestrovia::hyperv
