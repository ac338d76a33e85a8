// GUID text conversion. The compute services name networks, endpoints and host interfaces by
// GUIDs, which the system keeps as text and turns into binary GUIDs only for a service call.
#pragma once

#include <kestrovia/platform/windows_types.h>
#include <kestrovia/utils/formatted_exception_base.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrovia::hyperv
{
struct GuidParseError : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

// Accepts the bare 36-character form and the braced 38-character form, in either letter case.
GUID guid_from_string(std::u16string_view text);
// The text is UTF-8; text that is not throws std::range_error "bad conversion".
GUID guid_from_string(std::string_view text);

// The bare lower-case 8-4-4-4-12 form, as the compute services of this system write GUIDs.
std::string guid_to_string(const GUID& guid);
} // namespace kestrovia::hyperv
