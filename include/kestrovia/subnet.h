// An IPv4 subnet: an address as written (host bits kept) and a prefix length, read from and
// printed as CIDR text.
#pragma once

#include <kestrovia/ip_address.h>
#include <kestrovia/utils/formatted_exception_base.h>

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrovia
{
class Subnet
{
public:
    class PrefixLengthOutOfRange : public FormattedExceptionBase<std::out_of_range>
    {
    public:
        explicit PrefixLengthOutOfRange(std::uint64_t length);
        explicit PrefixLengthOutOfRange(std::string_view reason);
    };

    // The number of leading one bits of the mask, 0 to 32.
    class PrefixLength
    {
    public:
        // Throws PrefixLengthOutOfRange above 32; checked before narrowing.
        PrefixLength(std::uint64_t length);

        // Compared and computed with as its number.
        operator std::uint8_t() const noexcept { return value; }

    private:
        std::uint8_t value;
    };

    // "a.b.c.d/n". Throws std::invalid_argument (no '/', a bad address, no digits after the '/')
    // or PrefixLengthOutOfRange. Text after the digits of the length is ignored.
    explicit Subnet(std::string_view cidr);
    Subnet(IPAddress address, PrefixLength prefix_length) noexcept;

    static IPAddress mask(PrefixLength prefix_length) noexcept;
    IPAddress mask() const noexcept;

    IPAddress network_address() const noexcept;
    // Throws PrefixLengthOutOfRange for /31 and /32, which have no broadcast address.
    IPAddress broadcast_address() const;
    IPAddress min_address() const noexcept;
    IPAddress max_address() const noexcept;
    Subnet masked() const noexcept;

    bool contains(IPAddress address) const noexcept;
    bool contains(const Subnet& other) const noexcept;

    // How many subnets of the given length fit in this one; 0 when the length is shorter.
    std::uint64_t size(PrefixLength prefix_length) const noexcept;

    const IPAddress& address() const noexcept { return ip; }
    PrefixLength prefix_length() const noexcept { return prefix; }

    std::string as_string() const;

    bool operator==(const Subnet&) const noexcept = default;
    // By address; equal addresses put the longer prefix first.
    std::strong_ordering operator<=>(const Subnet& other) const noexcept;

private:
    IPAddress ip;
    PrefixLength prefix;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const Subnet& subnet);
Subnet tag_invoke(const boost::json::value_to_tag<Subnet>&, const boost::json::value& json);
} // namespace kestrovia

template <>
struct fmt::formatter<kestrovia::Subnet::PrefixLength> : fmt::formatter<unsigned>
{
    template <typename FormatContext>
    auto format(kestrovia::Subnet::PrefixLength length, FormatContext& ctx) const
    {
        return fmt::formatter<unsigned>::format(static_cast<std::uint8_t>(length), ctx);
    }
};

template <>
struct fmt::formatter<kestrovia::Subnet> : fmt::formatter<std::string_view>
{
    template <typename FormatContext>
    auto format(const kestrovia::Subnet& subnet, FormatContext& ctx) const
    {
        return fmt::formatter<std::string_view>::format(subnet.as_string(), ctx);
    }
};
