// Text written as the body of a JSON string (quotation marks, reverse solidi and control
// characters escaped, everything else unchanged), so that a value placed between quotation marks
// in a JSON template gives valid JSON, and a log line shows the same text.
//
// A type that holds UTF-16 text gets both formatters by deriving from JsonEscapedFormatter:
//
//     template <typename Char>
//     struct fmt::formatter<WidePath, Char> : kestrovia::JsonEscapedFormatter<Char>
//     {
//         auto format(const WidePath& p, auto& ctx) const
//         {
//             return kestrovia::JsonEscapedFormatter<Char>::format(p.text(), ctx);
//         }
//     };
//
// Narrow format strings get UTF-8, char16_t ones UTF-16 and wchar_t ones UTF-32; the format
// specification (fill, alignment, width, precision) applies to the escaped text.
#pragma once

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace kestrovia
{
// The escaped body of a UTF-8 text.
std::string json_escaped(std::string_view utf8);
// The escaped body of a UTF-16 text, as UTF-8, UTF-16 and UTF-32.
std::string json_escaped(std::u16string_view utf16);
std::u16string json_escaped_utf16(std::u16string_view utf16);
std::wstring json_escaped_wide(std::u16string_view utf16);

template <typename Char>
struct JsonEscapedFormatter : fmt::formatter<fmt::basic_string_view<Char>, Char>
{
    template <typename FormatContext>
    auto format(std::u16string_view text, FormatContext& ctx) const -> decltype(ctx.out())
    {
        using Base = fmt::formatter<fmt::basic_string_view<Char>, Char>;
        if constexpr (std::is_same_v<Char, char>)
            return Base::format(fmt::basic_string_view<Char>{json_escaped(text)}, ctx);
        else if constexpr (std::is_same_v<Char, char16_t>)
            return Base::format(fmt::basic_string_view<Char>{json_escaped_utf16(text)}, ctx);
        else
        {
            static_assert(std::is_same_v<Char, wchar_t>, "narrow, char16_t or wchar_t only");
            return Base::format(fmt::basic_string_view<Char>{json_escaped_wide(text)}, ctx);
        }
    }
};
} // namespace kestrovia
