/*
 * Parses, masks, compares and serialises IPv4 subnets held as an address and a prefix length. Text
 * and JSON input go through the CIDR constructor, where the PrefixLength constructor enforces the
 * upper limit of 32. The stored address keeps its host bits: the address queries apply the mask
 * each time, and masked() gives a subnet without them. The address arithmetic rests on mask_bits,
 * with /31 and /32 treated apart because they have no separate network and broadcast addresses.
 */
#include "c_decimal.h"

#include <kestrovia/subnet.h>

#include <boost/json/value_to.hpp>

#include <limits>

namespace kestrovia
{
namespace
{
constexpr auto prefix_message = "Subnet prefix length must be non-negative and less than 31: {}";

// The C library's unsigned conversion with a 32-bit unsigned long, the width that stored
// subnets were written with: blanks and a sign first, digits up to the first other character,
// a negative number wrapping around.
std::uint32_t to_prefix_number(std::string_view text)
{
    std::size_t pos = 0;
    const auto number =
        detail::read_c_decimal(text, pos, std::numeric_limits<std::uint32_t>::max());
    if (!number)
        throw std::invalid_argument("invalid stoul argument");
    if (number->above_limit)
        throw std::out_of_range("stoul argument out of range");
    const auto magnitude = static_cast<std::uint32_t>(number->magnitude);
    return number->negative ? 0u - magnitude : magnitude;
}

std::uint32_t mask_bits(std::uint8_t prefix_length) noexcept
{
    // Shifting a 32-bit value by 32 is undefined, so /0 is answered apart. A /24 shifts by 8 and
    // gives 0xFFFFFF00.
    return prefix_length == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix_length);
}
} // namespace

Subnet::PrefixLengthOutOfRange::PrefixLengthOutOfRange(std::uint64_t length)
    : FormattedExceptionBase(prefix_message, length)
{
}

Subnet::PrefixLengthOutOfRange::PrefixLengthOutOfRange(std::string_view reason)
    : FormattedExceptionBase(prefix_message, reason)
{
}

Subnet::PrefixLength::PrefixLength(std::uint64_t length) : value{static_cast<std::uint8_t>(length)}
{
    // The check uses the full 64-bit length, not the narrowed member: 256 would be stored as 0 and
    // pass.
    if (length > 32)
        throw PrefixLengthOutOfRange{length};
}

Subnet::Subnet(std::string_view cidr) : ip{0u}, prefix{0}
{
    const auto slash = cidr.find('/');
    if (slash == std::string_view::npos)
        throw std::invalid_argument(fmt::format("CIDR {:?} does not contain '/' seperator", cidr));

    ip = IPAddress{cidr.substr(0, slash)};
    std::uint32_t number = 0;
    try
    {
        // Only a number too large for 32 bits changes its exception type here; text without a
        // number leaves as std::invalid_argument.
        number = to_prefix_number(cidr.substr(slash + 1));
    }
    catch (const std::out_of_range& e)
    {
        throw PrefixLengthOutOfRange{std::string_view{e.what()}};
    }
    // Values that fit 32 bits can still fail here: "/33" does, and so does "/-1", which has
    // wrapped to 4294967295.
    prefix = PrefixLength{number};
}

Subnet::Subnet(IPAddress address, PrefixLength prefix_length) noexcept
    : ip{address}, prefix{prefix_length}
{
}

IPAddress Subnet::mask(PrefixLength prefix_length) noexcept
{
    return IPAddress{mask_bits(prefix_length)};
}

IPAddress Subnet::mask() const noexcept
{
    return mask(prefix);
}

IPAddress Subnet::network_address() const noexcept
{
    return IPAddress{ip.as_uint32() & mask_bits(prefix)};
}

IPAddress Subnet::broadcast_address() const
{
    if (prefix >= 31)
        throw PrefixLengthOutOfRange{std::uint64_t{prefix}};
    return IPAddress{ip.as_uint32() | ~mask_bits(prefix)};
}

IPAddress Subnet::min_address() const noexcept
{
    const auto network = network_address();
    return prefix >= 31 ? network : network + 1;
}

IPAddress Subnet::max_address() const noexcept
{
    const IPAddress last{ip.as_uint32() | ~mask_bits(prefix)};
    return prefix >= 31 ? last : IPAddress{last.as_uint32() - 1};
}

Subnet Subnet::masked() const noexcept
{
    return Subnet{network_address(), prefix};
}

// Compared with the last address of the block rather than the broadcast address, so that /31 and
// /32 subnets (point-to-point links, VPN addresses on the host) answer instead of throwing.
bool Subnet::contains(IPAddress address) const noexcept
{
    const auto value = address.as_uint32();
    const auto network = ip.as_uint32() & mask_bits(prefix);
    return network <= value && value <= (network | ~mask_bits(prefix));
}

bool Subnet::contains(const Subnet& other) const noexcept
{
    // Blocks either nest or are disjoint, so a prefix at least as long and a network address
    // inside suffice.
    return other.prefix >= prefix && contains(other.network_address());
}

std::uint64_t Subnet::size(PrefixLength prefix_length) const noexcept
{
    if (prefix_length < prefix)
        return 0;
    // Counts the subnets of the given length that fit: a /16 holds 256 of /24. From /0 to /32 it
    // is 2^32, hence the 64-bit result.
    return std::uint64_t{1} << (prefix_length - prefix);
}

std::string Subnet::as_string() const
{
    return fmt::format("{}/{}", ip, prefix);
}

std::strong_ordering Subnet::operator<=>(const Subnet& other) const noexcept
{
    if (const auto by_address = ip <=> other.ip; by_address != 0)
        return by_address;
    return other.prefix <=> prefix;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const Subnet& subnet)
{
    json = subnet.as_string();
}

Subnet tag_invoke(const boost::json::value_to_tag<Subnet>&, const boost::json::value& json)
{
    return Subnet{boost::json::value_to<std::string>(json)};
}
} // namespace kestrovia
