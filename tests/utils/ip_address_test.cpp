/*
 * Pins down how an IPv4 address is read from text, printed, turned into a number and JSON, added
 * to and compared. The tables run each text through the constructor and compare the results with
 * values worked out by hand, the first octet being the highest byte.
 */
#include <kestrovia/ip_address.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using kestrovia::IPAddress;
using testing::ElementsAre;

TEST(IPAddress, ParsesPrintsAndConverts)
{
    struct Case
    {
        std::string text, printed;
        std::uint32_t value;
    };
    // Leading zeros do not mean octal, a "/24" is dropped, and spaces or a sign may stand before
    // an octet. "-0" passes because its value is still in range.
    const Case cases[] = {
        {"10.0.0.1", "10.0.0.1", (10u << 24) + 1},
        {"010.1.1.1", "10.1.1.1", (10u << 24) + (1u << 16) + (1u << 8) + 1},
        {"10.1.1.1/24", "10.1.1.1", (10u << 24) + (1u << 16) + (1u << 8) + 1},
        {" 1. +2. 3. 4", "1.2.3.4", 0x01020304},
        {"-0.0.0.0", "0.0.0.0", 0},
        {"255.255.255.255", "255.255.255.255", 0xFFFFFFFF},
    };
    for (const auto& c : cases)
    {
        const IPAddress address{c.text};
        EXPECT_EQ(address.as_string(), c.printed) << c.text;
        EXPECT_EQ(address.as_uint32(), c.value) << c.text;
        EXPECT_EQ(IPAddress{c.value}, address) << c.text;
        EXPECT_EQ(fmt::format("{}", address), c.printed);
    }
    EXPECT_THAT(IPAddress{"10.0.0.1"}.octets(), ElementsAre(10, 0, 0, 1));
}

TEST(IPAddress, RefusesTextThatIsNotFourOctets)
{
    // A space after an octet is refused, though one before it is accepted. The last text has an
    // octet too large for a 32-bit integer.
    for (const std::string text : {"256.1.1.1", "1.2.3", "-1.2.3.4", "", "a.b.c.d", "1..2.3",
                                   "1 .2.3.4", "1.2.3.99999999999"})
    {
        try
        {
            IPAddress{text};
            ADD_FAILURE() << "accepted " << text;
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_EQ(std::string{e.what()}, "invalid IP address " + text);
        }
    }
}

TEST(IPAddress, AddsWithWrapAndOrdersNumerically)
{
    // The sum wraps at 32 bits, and a carry moves into the next octet.
    EXPECT_EQ(IPAddress{"255.255.255.255"} + 1, IPAddress{"0.0.0.0"});
    EXPECT_EQ(IPAddress{"10.0.0.255"} + 1, IPAddress{"10.0.1.0"});
    EXPECT_LT(IPAddress{"10.0.0.9"}, IPAddress{"10.0.0.10"});
    EXPECT_GT(IPAddress{"128.0.0.0"}, IPAddress{"127.255.255.255"});
}

TEST(IPAddress, convertsToAndFromItsJsonText)
{
    const IPAddress address{"10.97.0.1"};
    const auto json = boost::json::value_from(address);
    EXPECT_EQ(json, "10.97.0.1");
    EXPECT_EQ(boost::json::value_to<IPAddress>(json), address);
    EXPECT_THROW(boost::json::value_to<IPAddress>(boost::json::value("10.97")),
                 std::invalid_argument);
    EXPECT_THROW(boost::json::value_to<IPAddress>(boost::json::value(167772161)), std::exception);
}
