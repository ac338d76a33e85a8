/*
 * Checks the JSON form of a network interface, alone and in lists, through Boost.JSON's value_from
 * and value_to. Writing is compared as exact text, while reading accepts members in another order
 * and ignores unknown ones. An invalid MAC address, a missing member or a member of the wrong type
 * makes the read throw.
 */
#include <kestrovia/network_interface.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kv = kestrovia;
namespace json = boost::json;
using namespace testing;

using Interfaces = std::vector<kv::NetworkInterface>;

TEST(NetworkInterfaceJson, writesThreeMembersInOrderAndReadsThemBack)
{
    const Interfaces interfaces{{"br0", "52:54:00:12:34:56", true},
                                {"eth-host", "52:54:00:AB:CD:EF", false}};
    const auto written = json::value_from(interfaces);
    // Comparing serialized text pins the member order too; comparing two JSON objects would not,
    // since their equality ignores order.
    EXPECT_EQ(json::serialize(written),
              R"([{"id":"br0","mac_address":"52:54:00:12:34:56","auto_mode":true},)"
              R"({"id":"eth-host","mac_address":"52:54:00:AB:CD:EF","auto_mode":false}])");
    EXPECT_EQ(json::value_to<Interfaces>(written), interfaces);
    EXPECT_EQ(json::value_from(Interfaces{}), json::array{});

    const auto with_extra = json::parse(
        R"({"auto_mode": false, "mac_address": "52:54:00:00:00:01", "id": "x", "other": 1})");
    // The outer parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(json::value_to<kv::NetworkInterface>(with_extra),
              (kv::NetworkInterface{"x", "52:54:00:00:00:01", false}));
}

TEST(NetworkInterfaceJson, refusesAnInvalidMacAddressWithItsText)
{
    const auto dashed = json::parse(R"({"id": "br0", "mac_address": "52-54-00-12-34-56",
                                        "auto_mode": true})");
    const auto message = "Invalid MAC address 52-54-00-12-34-56";
    // ThrowsMessage needs a callable, as it runs the conversion itself, and it compares the full
    // message, not a part of it.
    EXPECT_THAT([&] { json::value_to<kv::NetworkInterface>(dashed); },
                ThrowsMessage<std::runtime_error>(message));
    // Inside a list the whole list fails, and still says which address.
    const json::value list =
        json::array{json::value_from(kv::NetworkInterface{"a", "52:54:00:12:34:56", true}), dashed};
    EXPECT_THAT([&] { json::value_to<Interfaces>(list); },
                ThrowsMessage<std::runtime_error>(message));
}

TEST(NetworkInterfaceJson, refusesMissingOrMistypedMembers)
{
    const auto valid = json::parse(R"({"id": "br0", "mac_address": "52:54:00:12:34:56",
                                       "auto_mode": true})");
    for (const auto* member : {"id", "mac_address", "auto_mode"})
    {
        // Each round starts from a fresh copy, so exactly one member is missing and the throw can
        // only be due to that one.
        auto incomplete = valid;
        incomplete.as_object().erase(member);
        EXPECT_THROW(json::value_to<kv::NetworkInterface>(incomplete), std::exception) << member;
    }
    // Nothing is coerced: neither the string "true" nor the number 1 passes for a boolean.
    const std::pair<const char*, json::value> mistyped[] = {
        {"id", 1}, {"mac_address", nullptr}, {"auto_mode", "true"}, {"auto_mode", 1}};
    for (const auto& [member, value] : mistyped)
    {
        auto bad = valid;
        bad.as_object()[member] = value;
        EXPECT_THROW(json::value_to<kv::NetworkInterface>(bad), std::exception) << member;
    }
    // The outer kind counts as well: an array is not an interface, and an object is not a list,
    // even when empty.
    EXPECT_THROW(json::value_to<kv::NetworkInterface>(json::value(json::array{})), std::exception);
    EXPECT_THROW(json::value_to<Interfaces>(json::value(json::object{})), std::exception);
}
