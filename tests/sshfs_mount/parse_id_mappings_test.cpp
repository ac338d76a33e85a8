// The identifier maps of the command line, with the complaints about items that are left out.
#include <kestrovia/sshfs_mount/parse_id_mappings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using kestrovia::id_mappings;
using kestrovia::parse_id_mappings;

namespace
{
constexpr auto bad_syntax = "Incorrect ID mapping syntax";
constexpr auto bad_ids = "Incorrect ID mapping ids found, ignored\n";

struct Case
{
    const char* text;
    id_mappings expected;
    std::string errors;
};

TEST(ParseIdMappings, pairsInOrderAndComplaintsForWhatIsLeftOut)
{
    const Case cases[] = {
        {"1000:1000,", {{1000, 1000}}, ""},
        {"", {}, ""},
        {",,", {}, ""},
        {"1:1,1:2", {{1, 1}, {1, 2}}, ""},
        {"-1:5", {{-1, 5}}, ""},
        {"+7:-1", {{7, -1}}, ""},
        {"1000", {}, bad_syntax},
        {"1:2:3", {}, bad_syntax},
        {"1000:", {}, bad_ids},
        {"a:1", {}, bad_ids},
        {"1 :1", {}, bad_ids},
        {"4294967296:1", {}, bad_ids},
        {"2147483647:-2147483648", {{2147483647, -2147483648}}, ""},
        {"1000,5:6,x:1,7:8", {{5, 6}, {7, 8}}, std::string{bad_syntax} + bad_ids},
    };
    for (const auto& c : cases)
    {
        std::ostringstream errors;
        EXPECT_EQ(parse_id_mappings(c.text, errors), c.expected) << c.text;
        EXPECT_EQ(errors.str(), c.errors) << c.text;
    }
}
} // namespace
