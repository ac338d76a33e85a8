/*
 * Converts GUID text to a GUID and back. Text of 36 or 38 characters is first brought to the
 * braced form and then read field by field at fixed offsets; text that does not fit ends in a
 * GuidParseError. The narrow overload widens its input and joins the same path. Formatting gives
 * lower-case digits without braces, which the parser accepts again.
 */
#include <kestrovia/platform/backends/hcs/api/guid.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>

#include <fmt/format.h>

#include <optional>

namespace kestrovia::hyperv
{
namespace
{
std::optional<unsigned> hex_digit(char16_t c) noexcept
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return std::nullopt;
}

// Reads `digits` hexadecimal digits starting at `pos`.
std::optional<std::uint64_t> hex_field(std::u16string_view text, std::size_t pos,
                                       std::size_t digits) noexcept
{
    // The caller keeps `pos + digits` within the text, since the index below is not checked.
    // Sixteen digits fill the value; a longer field would lose its leading ones.
    std::uint64_t value = 0;
    for (std::size_t i = pos; i < pos + digits; ++i)
    {
        const auto digit = hex_digit(text[i]);
        if (!digit)
            return std::nullopt;
        // "1a" gives 1 first, then 1 << 4 | 10 = 26.
        value = value << 4 | *digit;
    }
    return value;
}

// The system's conversion of a braced GUID text: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
HRESULT clsid_from_string(std::u16string_view braced, GUID& guid) noexcept
{
    // Testing the size first keeps front() and back() off an empty view and makes the fixed
    // offsets below valid.
    if (braced.size() != 38 || braced.front() != u'{' || braced.back() != u'}')
        return CO_E_CLASSSTRING;
    const auto body = braced.substr(1, 36);
    for (std::size_t dash : {8u, 13u, 18u, 23u})
        if (body[dash] != u'-')
            return CO_E_CLASSSTRING;

    const auto data1 = hex_field(body, 0, 8);
    const auto data2 = hex_field(body, 9, 4);
    const auto data3 = hex_field(body, 14, 4);
    if (!data1 || !data2 || !data3)
        return CO_E_CLASSSTRING;
    GUID result{static_cast<std::uint32_t>(*data1),
                static_cast<std::uint16_t>(*data2),
                static_cast<std::uint16_t>(*data3),
                {}};
    // Offsets in the text without braces. The step from 21 to 24 jumps the dash at 23.
    constexpr std::size_t byte_positions[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (std::size_t i = 0; i < 8; ++i)
    {
        const auto byte = hex_field(body, byte_positions[i], 2);
        if (!byte)
            return CO_E_CLASSSTRING;
        result.Data4[i] = static_cast<std::uint8_t>(*byte);
    }
    // Written only once all fields are read, so a failure leaves the caller's GUID as it was.
    guid = result;
    return S_OK;
}
} // namespace

GUID guid_from_string(std::u16string_view text)
{
    std::u16string braced;
    if (text.size() == 36)
    {
        braced.reserve(38);
        braced.append(u"{").append(text).append(u"}");
    }
    else if (text.size() == 38)
    {
        if (text.front() != u'{' || text.back() != u'}')
            throw GuidParseError{"GUID string either does not start or end with a brace."};
        braced = text;
    }
    else
    {
        throw GuidParseError{"Invalid length for a GUID string ({}).", text.size()};
    }

    GUID guid{};
    if (const auto result = clsid_from_string(braced, guid); result < 0)
        throw GuidParseError{"Failed to parse the GUID string ({}).", result};
    return guid;
}

GUID guid_from_string(std::string_view text)
{
    return guid_from_string(std::u16string_view{to_utf16(text)});
}

std::string guid_to_string(const GUID& guid)
{
    const auto& d = guid.Data4;
    // The padded widths keep the length at 36: a Data1 of 0x1a becomes "0000001a".
    return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       guid.Data1, guid.Data2, guid.Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                       d[7]);
}
} // namespace kestrovia::hyperv
