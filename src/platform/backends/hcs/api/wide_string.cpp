#include <kestrovia/platform/backends/hcs/api/wide_string.h>

#include <stdexcept>

namespace kestrovia::hyperv
{
namespace
{
[[noreturn]] void bad_conversion()
{
    throw std::range_error{"bad conversion"};
}

bool is_continuation(unsigned char byte) noexcept
{
    return (byte & 0xC0u) == 0x80u;
}

void append_code_point(std::u16string& out, char32_t cp)
{
    if (cp < 0x10000)
    {
        out.push_back(static_cast<char16_t>(cp));
        return;
    }
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

} // namespace

std::u16string to_utf16(std::string_view utf8)
{
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();)
    {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (lead < 0x80)
        {
            length = 1, cp = lead;
        }
        else if ((lead & 0xE0u) == 0xC0u)
        {
            length = 2, cp = lead & 0x1Fu, minimum = 0x80;
        }
        else if ((lead & 0xF0u) == 0xE0u)
        {
            length = 3, cp = lead & 0x0Fu, minimum = 0x800;
        }
        else if ((lead & 0xF8u) == 0xF0u)
        {
            length = 4, cp = lead & 0x07u, minimum = 0x10000;
        }
        else
        {
            bad_conversion();
        }
        if (i + length > utf8.size())
            bad_conversion();
        for (std::size_t k = 1; k < length; ++k)
        {
            const auto byte = static_cast<unsigned char>(utf8[i + k]);
            if (!is_continuation(byte))
                bad_conversion();
            cp = (cp << 6) | (byte & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            bad_conversion();
        append_code_point(out, cp);
        i += length;
    }
    return out;
}

std::u16string_view wide_view(PCWSTR text) noexcept
{
    return text ? std::u16string_view{text} : std::u16string_view{};
}
} // namespace kestrovia::hyperv
