/*
 * Makes the texts that the service hands to its callers: JSON documents, and terminated UTF-16
 * copies allocated with malloc(), which have to be released with free().
 */
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/linux/compute/service_text.h>

#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <cstring>

namespace kestrovia::hyperv
{
PWSTR allocate_wide(std::u16string_view text) noexcept
{
    // One unit more for the terminator: "ab" takes three.
    auto* copy = static_cast<PWSTR>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
    copy[text.size()] = u'\0';
    return copy;
}

PWSTR allocate_wide(std::string_view utf8)
{
    return allocate_wide(std::u16string_view{to_utf16(utf8)});
}

void hand_out(PWSTR* out, std::string_view utf8)
{
    // Without a place to put the text nothing is allocated, as nobody could free it.
    if (out)
        *out = allocate_wide(utf8);
}

std::string error_document(HRESULT code, std::string_view message)
{
    return json_text(boost::json::object{{"Error", code}, {"ErrorMessage", message}});
}

std::string json_text(const boost::json::value& value)
{
    return boost::json::serialize(value);
}
} // namespace kestrovia::hyperv
