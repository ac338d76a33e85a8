// An IPv4 address: four octets in the order they are written, the first the most significant
// byte of its 32-bit value. Every constructor yields an address or throws.
#pragma once

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovia
{
class IPAddress
{
public:
    // Reads four decimal numbers separated by '.' from the start of the text, as "%d.%d.%d.%d"
    // would (white space and a sign may precede each number; text after the fourth is ignored).
    // Throws std::invalid_argument "invalid IP address {text}" unless all four lie in 0..255.
    explicit IPAddress(std::string_view text);
    explicit IPAddress(std::uint32_t value) noexcept;

    std::uint32_t as_uint32() const noexcept;
    std::string as_string() const;

    const std::array<std::uint8_t, 4>& octets() const noexcept { return octet; }

    // The address `offset` further on, wrapping modulo 2^32.
    IPAddress operator+(std::uint32_t offset) const noexcept;

    bool operator==(const IPAddress&) const noexcept = default;
    std::strong_ordering operator<=>(const IPAddress& other) const noexcept
    {
        return as_uint32() <=> other.as_uint32();
    }

private:
    std::array<std::uint8_t, 4> octet{};
};

// As its dotted text; reading throws as construction from text does.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const IPAddress& address);
IPAddress tag_invoke(const boost::json::value_to_tag<IPAddress>&, const boost::json::value& json);
} // namespace kestrovia

template <>
struct fmt::formatter<kestrovia::IPAddress> : fmt::formatter<std::string_view>
{
    template <typename FormatContext>
    auto format(const kestrovia::IPAddress& address, FormatContext& ctx) const
    {
        return fmt::formatter<std::string_view>::format(address.as_string(), ctx);
    }
};
