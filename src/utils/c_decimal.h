// Reading a decimal number the way the C library's conversions do: leading white space, an
// optional sign, then the digits up to the first other character.
#pragma once

#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrovia::detail
{
struct CDecimal
{
    bool negative;
    // Stops growing past `limit`: enough to tell "in range" from "too large" without overflow.
    std::uint64_t magnitude;
    bool above_limit;
};

// Reads from `pos`, which ends after the digits; none when there are no digits.
inline std::optional<CDecimal> read_c_decimal(std::string_view text, std::size_t& pos,
                                              std::uint64_t limit)
{
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    CDecimal number{false, 0, false};
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        number.negative = text[pos++] == '-';
    const auto digits_start = pos;
    for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos)
    {
        if (number.above_limit)
            continue;
        number.magnitude = number.magnitude * 10 + static_cast<unsigned>(text[pos] - '0');
        number.above_limit = number.magnitude > limit;
    }
    if (pos == digits_start)
        return std::nullopt;
    return number;
}
} // namespace kestrovia::detail
