/*
 * Checks edge cases of the JSON output through its exact text or the exception it ends in. The
 * fixture gives each test a new formatter, a fixed primary name and times in UTC, and the shared
 * builders make the replies. Unreadable figures and items without details must raise errors, while
 * repeated keys must end up as one member.
 */
#include "reply_builders.h"

#include <kestrovia/client/cli/formatter/json_formatter.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace kv = kestrovia;
namespace test = kestrovia::test;
using testing::HasSubstr;
using testing::Not;

namespace
{
using JsonFormatter = test::FormatterTest<kv::JsonFormatter>;

TEST_F(JsonFormatter, FiguresThatAreNoNumbersFailTheWholeOutput)
{
    // The exception is passed as a value only so that decltype can name its type; its message is
    // not compared.
    auto fails = [this](const test::InstanceItem& item, auto exception_type)
    {
        using Exception = decltype(exception_type);
        EXPECT_THROW(formatter.format(test::info_reply({test::instance_item(item)})), Exception)
            << item.memory_usage << "|" << item.memory_total << "|" << item.load;
    };
    fails({.name = "vm", .memory_usage = "lots"}, std::invalid_argument{""});
    // A figure with a unit is no byte count: it does not read as its leading digits.
    fails({.name = "vm", .memory_total = "1.5GiB"}, std::invalid_argument{""});
    // The digits are fine but the value is above the 64-bit maximum of about 1.8e19, hence a range
    // error and not an invalid argument.
    fails({.name = "vm", .memory_total = "99999999999999999999"}, std::out_of_range{""});
    // One bad word among the three is enough, even between two good ones.
    fails({.name = "vm", .load = "0.5 high 0.1"}, std::invalid_argument{""});
    fails({.name = "vm", .load = "0.5,1 0.2 0.1"}, std::invalid_argument{""});
    // Doubles end near 1.8e308.
    fails({.name = "vm", .load = "1e999 0 0"}, std::out_of_range{""});

    const auto text = formatter.format(test::info_reply(
        {test::instance_item({.name = "vm", .load = "0.25 1 2.5", .memory_usage = "2048"})}));
    // A whole number keeps its short form: 1 is not written as 1.0.
    EXPECT_THAT(text, HasSubstr("\"load\": [\n                0.25,\n                1,\n"
                                "                2.5\n            ]"));
    // With no total set, the member is left out, not written as null or 0.
    EXPECT_THAT(text, HasSubstr("\"memory\": {\n                \"used\": 2048\n            }"));
}

TEST_F(JsonFormatter, InfoItemWithoutDetailsIsAnError)
{
    // Neither the instance nor the snapshot details are set, which the builders cannot produce.
    kv::DetailedInfoItem item;
    item.set_name("vm");
    try
    {
        // Caught by hand and not with EXPECT_THROW, because the message is checked too.
        formatter.format(test::info_reply({item}));
        FAIL() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "either one of instance or snapshot details should be populated");
    }
}

TEST_F(JsonFormatter, RepeatedKeysKeepTheirFirstPlace)
{
    // Both images have the same alias and the same empty remote name, so they compete for one key.
    // The earlier one stays whole and nothing of the later one is written.
    kv::FindReply images;
    *images.add_images_info() = test::image("", {"kiwi"}, "first", "1", "1");
    *images.add_images_info() = test::image("", {"kiwi"}, "second", "2", "2");
    const auto find = formatter.format(images);
    EXPECT_THAT(find, HasSubstr("\"os\": \"first\""));
    EXPECT_THAT(find, Not(HasSubstr("second")));

    // Zones: the first place, the last value.
    kv::ZonesReply zones;
    *zones.add_zones() = test::zone("z1", true, "first");
    *zones.add_zones() = test::zone("z2", true, "other");
    *zones.add_zones() = test::zone("z1", false, "last");
    // z1 is written before z2 although its values come from the third entry added.
    EXPECT_EQ(formatter.format(zones), "{\n"
                                       "    \"z1\": {\n"
                                       "        \"available\": false,\n"
                                       "        \"subnet\": \"last\"\n"
                                       "    },\n"
                                       "    \"z2\": {\n"
                                       "        \"available\": true,\n"
                                       "        \"subnet\": \"other\"\n"
                                       "    }\n"
                                       "}\n");
}
} // namespace
