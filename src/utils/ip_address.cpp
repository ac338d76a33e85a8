#include <kestrovia/ip_address.h>

#include <cctype>
#include <optional>
#include <stdexcept>

namespace kestrovia
{
namespace
{
// One "%d" conversion: leading white space, an optional sign, at least one digit. Values far
// outside an octet's range are clamped, which keeps them out of range without overflowing.
std::optional<long long> read_decimal(std::string_view text, std::size_t& pos)
{
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        negative = text[pos++] == '-';
    const auto digits_start = pos;
    long long value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])))
    {
        if (value < 1'000'000)
            value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    if (pos == digits_start)
        return std::nullopt;
    return negative ? -value : value;
}
} // namespace

IPAddress::IPAddress(std::string_view text)
{
    std::size_t pos = 0;
    for (std::size_t i = 0; i < octet.size(); ++i)
    {
        if (i > 0 && (pos >= text.size() || text[pos++] != '.'))
            throw std::invalid_argument(fmt::format("invalid IP address {}", text));
        const auto value = read_decimal(text, pos);
        if (!value || *value < 0 || *value > 255)
            throw std::invalid_argument(fmt::format("invalid IP address {}", text));
        octet[i] = static_cast<std::uint8_t>(*value);
    }
}

IPAddress::IPAddress(std::uint32_t value) noexcept
    : octet{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}
{
}

std::uint32_t IPAddress::as_uint32() const noexcept
{
    return std::uint32_t{octet[0]} << 24 | std::uint32_t{octet[1]} << 16 |
           std::uint32_t{octet[2]} << 8 | std::uint32_t{octet[3]};
}

std::string IPAddress::as_string() const
{
    return fmt::format("{}.{}.{}.{}", octet[0], octet[1], octet[2], octet[3]);
}

IPAddress IPAddress::operator+(std::uint32_t offset) const noexcept
{
    return IPAddress{as_uint32() + offset};
}
} // namespace kestrovia
