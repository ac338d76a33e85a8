/*
 * Checks IPv4 subnets from parsing to derived addresses, containment, block counts, ordering and
 * JSON. A subnet keeps the address as written, host bits included; masking happens when a network
 * address, bound or containment is asked for. Bad text is refused by the constructor, and reading
 * from JSON refuses strings in the same way. Helpers turn the expected exception into its message,
 * so tables can compare plain strings.
 */
#include <kestrovia/subnet.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

using kestrovia::IPAddress;
using kestrovia::Subnet;

namespace
{
// Runs the callable and returns the message of the expected exception. Another standard exception
// comes back with a prefix and no exception gives a fixed text, so both fail the caller's
// comparison and show what happened. The expected type has to be caught first, since
// std::exception would match it as well.
template <typename Exception, typename F>
std::string message_of(F&& f)
{
    try
    {
        f();
    }
    catch (const Exception& e)
    {
        return e.what();
    }
    catch (const std::exception& e)
    {
        return std::string{"unexpected exception: "} + e.what();
    }
    return "no exception";
}

std::string prefix_message(const std::string& detail)
{
    return "Subnet prefix length must be non-negative and less than 31: " + detail;
}
} // namespace

TEST(Subnet, KeepsTheAddressAsWrittenAndDerivesBounds)
{
    struct Case
    {
        std::string cidr, text, masked, mask, min, max;
    };
    const Case cases[] = {
        {"10.1.2.3/24", "10.1.2.3/24", "10.1.2.0/24", "255.255.255.0", "10.1.2.1", "10.1.2.254"},
        {"10.0.0.0/32", "10.0.0.0/32", "10.0.0.0/32", "255.255.255.255", "10.0.0.0", "10.0.0.0"},
        {"10.0.0.1/31", "10.0.0.1/31", "10.0.0.0/31", "255.255.255.254", "10.0.0.0", "10.0.0.1"},
        {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", "0.0.0.0", "0.0.0.1", "255.255.255.254"},
        {"10.97.200.7/16", "10.97.200.7/16", "10.97.0.0/16", "255.255.0.0", "10.97.0.1",
         "10.97.255.254"},
        {"10.0.0.0/24/8", "10.0.0.0/24", "10.0.0.0/24", "255.255.255.0", "10.0.0.1", "10.0.0.254"},
        {"10.0.0.0/ +8x", "10.0.0.0/8", "10.0.0.0/8", "255.0.0.0", "10.0.0.1", "10.255.255.254"},
    };
    for (const auto& c : cases)
    {
        const Subnet subnet{c.cidr};
        EXPECT_EQ(subnet.as_string(), c.text) << c.cidr;
        EXPECT_EQ(fmt::format("{}", subnet), c.text);
        EXPECT_EQ(subnet.masked().as_string(), c.masked) << c.cidr;
        EXPECT_EQ(subnet.mask().as_string(), c.mask) << c.cidr;
        EXPECT_EQ(subnet.min_address().as_string(), c.min) << c.cidr;
        EXPECT_EQ(subnet.max_address().as_string(), c.max) << c.cidr;
    }
    // The last address of the block, with the host bits set: for a /24 the final byte becomes 255.
    EXPECT_EQ(Subnet{"10.1.2.3/24"}.broadcast_address(), IPAddress{"10.1.2.255"});
    EXPECT_EQ(Subnet{"10.1.2.3/24"}.network_address(), IPAddress{"10.1.2.0"});
}

TEST(Subnet, HasNoBroadcastAddressForThirtyOneAndThirtyTwo)
{
    // The construction itself succeeds for these lengths, as the table above shows; it is the
    // broadcast query that throws, with the length in its message.
    EXPECT_EQ(message_of<Subnet::PrefixLengthOutOfRange>(
                  [] { Subnet{"10.0.0.0/32"}.broadcast_address(); }),
              prefix_message("32"));
    EXPECT_EQ(message_of<Subnet::PrefixLengthOutOfRange>(
                  [] { Subnet{"10.0.0.0/31"}.broadcast_address(); }),
              prefix_message("31"));
}

TEST(Subnet, RefusesBadText)
{
    struct Case
    {
        std::string cidr, message;
        bool out_of_range;
    };
    // 264 is 256 + 8 and would pass as 8 if cut to a byte before the check. 4294967296 is 2^32,
    // which 32 bits would turn into 0. -1 is reported as 4294967295, its value wrapped to 32
    // unsigned bits. A quote inside the text appears escaped in the message.
    const Case cases[] = {
        {"10.0.0.0/33", prefix_message("33"), true},
        {"10.0.0.0/264", prefix_message("264"), true}, // not narrowed to 8 (would be 8)
        {"10.0.0.0/4294967296", prefix_message("stoul argument out of range"), true},
        {"10.0.0.0/-1", prefix_message("4294967295"), true},
        {"10.0.0.0", "CIDR \"10.0.0.0\" does not contain '/' seperator", false},
        {"", "CIDR \"\" does not contain '/' seperator", false},
        {"a\"b", "CIDR \"a\\\"b\" does not contain '/' seperator", false},
        {"10.0.0/8", "invalid IP address 10.0.0", false},
        {"10.0.0.0/", "invalid stoul argument", false},
        {"10.0.0.0/x", "invalid stoul argument", false},
    };
    for (const auto& c : cases)
    {
        // The row decides which exception type is expected; the other type would come back
        // prefixed and not match.
        const auto message =
            c.out_of_range ? message_of<Subnet::PrefixLengthOutOfRange>([&] { Subnet{c.cidr}; })
                           : message_of<std::invalid_argument>([&] { Subnet{c.cidr}; });
        EXPECT_EQ(message, c.message) << c.cidr;
    }
    // The range check also applies when a prefix length is built directly from a number.
    EXPECT_THROW(Subnet::PrefixLength{33}, Subnet::PrefixLengthOutOfRange);
    EXPECT_THROW(Subnet::PrefixLength{256 + 8}, Subnet::PrefixLengthOutOfRange);
}

// Every prefix length, /31 and /32 included, answers containment without throwing: the host's
// point-to-point and VPN addresses are tested against every zone block.
TEST(Subnet, ContainsAddressesAndSubnetsAtEveryPrefixLength)
{
    for (unsigned length = 0; length <= 32; ++length)
    {
        const Subnet subnet{IPAddress{"172.16.5.9"}, length};
        const auto network = subnet.network_address().as_uint32();
        const auto last = network | ~subnet.mask().as_uint32();
        EXPECT_TRUE(subnet.contains(IPAddress{network})) << length;
        EXPECT_TRUE(subnet.contains(IPAddress{last})) << length;
        EXPECT_TRUE(subnet.contains(IPAddress{"172.16.5.9"})) << length;
        if (network > 0)
        {
            EXPECT_FALSE(subnet.contains(IPAddress{network - 1})) << length;
        }
        if (last < 0xFFFFFFFF)
        {
            EXPECT_FALSE(subnet.contains(IPAddress{last + 1})) << length;
        }
        // Containment includes equality, and /0 holds every block.
        EXPECT_TRUE(subnet.contains(subnet)) << length;
        EXPECT_TRUE(Subnet{"0.0.0.0/0"}.contains(subnet)) << length;
    }

    struct Case
    {
        std::string outer, inner;
        bool contained;
    };
    const Case cases[] = {
        {"10.97.3.5/16", "10.97.0.0/24", true},  {"10.0.0.0/8", "10.97.3.5/16", true},
        {"10.97.0.0/24", "10.97.3.5/16", false}, // wider is never contained
        {"10.97.0.0/24", "10.97.1.0/24", false}, {"10.97.0.1/32", "10.97.0.1/32", true},
        {"10.97.0.1/32", "10.97.0.2/32", false}, {"10.97.0.0/24", "10.97.0.77/32", true},
        {"10.97.0.0/31", "10.97.0.1/32", true},  {"10.97.0.0/31", "10.97.0.2/32", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Subnet{c.outer}.contains(Subnet{c.inner}), c.contained)
            << c.outer << " contains " << c.inner;
}

TEST(Subnet, CountsBlocksAndOrders)
{
    // size(n) counts the blocks of prefix length n that fit: 2^(24 - 16) = 256 blocks of /24 in a
    // /16, one of equal length, and none that is wider.
    EXPECT_EQ(Subnet{"0.0.0.0/0"}.size(24), 1u << 24);
    // 2^32 does not fit 32 bits, so the count has to be a 64-bit number.
    EXPECT_EQ(Subnet{"0.0.0.0/0"}.size(32), std::uint64_t{1} << 32);
    EXPECT_EQ(Subnet{"10.97.0.0/16"}.size(24), 256u);
    EXPECT_EQ(Subnet{"10.97.0.0/16"}.size(16), 1u);
    EXPECT_EQ(Subnet{"10.97.0.0/16"}.size(8), 0u);

    EXPECT_LT(Subnet{"10.0.0.9/8"}, Subnet{"10.0.0.10/8"});
    EXPECT_LT(Subnet{"10.0.0.0/24"}, Subnet{"10.0.0.0/16"}); // equal address: longer first
    // Equality looks at the address as written, so two subnets covering the same block can still
    // differ.
    EXPECT_NE(Subnet{"10.1.2.3/24"}, Subnet{"10.1.2.0/24"});
    EXPECT_EQ(Subnet{"10.1.2.3/24"}, Subnet{"10.1.2.3/24"});
}

TEST(Subnet, RoundTripsThroughJsonAsWritten)
{
    for (const std::string text : {"10.1.2.3/24", "0.0.0.0/0", "10.97.255.0/24", "1.2.3.4/32"})
    {
        const Subnet subnet{text};
        const auto json = boost::json::value_from(subnet);
        ASSERT_TRUE(json.is_string());
        EXPECT_EQ(json.as_string(), text);
        EXPECT_EQ(boost::json::value_to<Subnet>(json), subnet);
    }

    for (const auto& json :
         {boost::json::value(5), boost::json::value(nullptr),
          boost::json::value(boost::json::array{}), boost::json::value(boost::json::object{})})
    {
        try
        {
            boost::json::value_to<Subnet>(json);
            ADD_FAILURE() << "read a subnet from " << json;
        }
        catch (const boost::system::system_error& e)
        {
            // A value of the wrong kind is reported with Boost.JSON's own error code, before any
            // parsing as a CIDR.
            EXPECT_EQ(e.code(), boost::json::error::not_string);
        }
    }
    // A string of the right kind but with bad content gives the constructor's exceptions and
    // messages.
    EXPECT_THROW(boost::json::value_to<Subnet>(boost::json::value("10.0.0.0/33")),
                 Subnet::PrefixLengthOutOfRange);
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [] { boost::json::value_to<Subnet>(boost::json::value("")); }),
              "CIDR \"\" does not contain '/' seperator");
}
