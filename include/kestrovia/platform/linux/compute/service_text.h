// Text that the Linux compute service hands out through its tables: result documents, property
// documents, lists and error records, as NUL-terminated UTF-16 that the caller releases with the
// table's LocalFree or CoTaskMemFree (std::free).
#pragma once

#include <kestrovia/platform/windows_types.h>

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace kestrovia::hyperv
{
// A copy of the text in memory from std::malloc; null when out of memory.
PWSTR allocate_wide(std::u16string_view text) noexcept;
PWSTR allocate_wide(std::string_view utf8);

// Stores a copy of the document in `*out` when `out` is not null.
void hand_out(PWSTR* out, std::string_view utf8);

// The record of a failure as the compute services write it: {"Error": code, "ErrorMessage": text}.
std::string error_document(HRESULT code, std::string_view message);

// Compact JSON text of a value.
std::string json_text(const boost::json::value& value);
} // namespace kestrovia::hyperv
