// The JSON documents of the compute services are rendered from records by text templates, once as
// UTF-8 for the log and once as UTF-16 for the service; both hold the same characters. A record
// type takes part by declaring `std::string render_document(const Record&)` in its namespace;
// then fmt formats it with "{}" in both widths.
#pragma once

#include <kestrovia/platform/backends/hcs/api/wide_string.h>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <concepts>
#include <string>
#include <type_traits>

namespace kestrovia::hyperv
{
template <typename T>
concept RenderedDocument = requires(const T& record)
{
    {
        render_document(record)
        } -> std::same_as<std::string>;
};

// The UTF-16 rendering of a record, as sent to a service. Throws std::range_error "bad
// conversion" when a text of the record is not valid UTF-8.
template <RenderedDocument T>
std::u16string render_wide_document(const T& record)
{
    return to_utf16(render_document(record));
}
} // namespace kestrovia::hyperv

template <typename T, typename Char>
struct fmt::formatter<
    T, Char,
    std::enable_if_t<kestrovia::hyperv::RenderedDocument<T> &&
                     (std::is_same_v<Char, char> || std::is_same_v<Char, char16_t>)>>
{
    constexpr auto parse(basic_format_parse_context<Char>& ctx) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const T& record, FormatContext& ctx) const
    {
        if constexpr (std::is_same_v<Char, char>)
        {
            const auto text = render_document(record);
            return std::copy(text.begin(), text.end(), ctx.out());
        }
        else
        {
            const auto text = kestrovia::hyperv::render_wide_document(record);
            return std::copy(text.begin(), text.end(), ctx.out());
        }
    }
};
