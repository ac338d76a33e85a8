#include "c_decimal.h"

#include <kestrovia/ip_address.h>

#include <boost/json.hpp>

#include <stdexcept>

namespace kestrovia
{

IPAddress::IPAddress(std::string_view text)
{
    std::size_t pos = 0;
    for (std::size_t i = 0; i < octet.size(); ++i)
    {
        if (i > 0 && (pos >= text.size() || text[pos++] != '.'))
            throw std::invalid_argument(fmt::format("invalid IP address {}", text));
        // As "%d" reads it; a negative number (but -0) is out of range.
        const auto number = detail::read_c_decimal(text, pos, 255);
        if (!number || number->above_limit || (number->negative && number->magnitude != 0))
            throw std::invalid_argument(fmt::format("invalid IP address {}", text));
        octet[i] = static_cast<std::uint8_t>(number->magnitude);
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

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const IPAddress& address)
{
    json = address.as_string();
}

IPAddress tag_invoke(const boost::json::value_to_tag<IPAddress>&, const boost::json::value& json)
{
    return IPAddress{boost::json::value_to<std::string>(json)};
}
} // namespace kestrovia
