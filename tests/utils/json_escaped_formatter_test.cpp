/*
 * Checks that a type can be formatted straight into the body of a JSON string by deriving its
 * formatter from the escaping one. A small UTF-16 type goes through narrow, UTF-16 and wide format
 * strings, and the results are compared with the escaped text.
 */
#include <kestrovia/utils/json_escaped_formatter.h>

#include <QString>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/xchar.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kv = kestrovia;

namespace
{
// Stands for the compute-service wrappers' UTF-16 path type.
struct WideText
{
    std::u16string text;
};
} // namespace

// Only format is replaced, to hand over the text inside the value; reading the format
// specification is inherited. Leaving Char open lets one definition serve every kind of format
// string.
template <typename Char>
struct fmt::formatter<WideText, Char> : kv::JsonEscapedFormatter<Char>
{
    template <typename FormatContext>
    auto format(const WideText& value, FormatContext& ctx) const
    {
        return kv::JsonEscapedFormatter<Char>::format(value.text, ctx);
    }
};

TEST(JsonEscapedFormatter, escapesForAJsonStringBodyInEveryKindOfFormatString)
{
    struct Case
    {
        std::u16string raw;
        std::string narrow;
    };
    // Quotes, backslashes and control characters are escaped; characters beyond ASCII pass
    // unchanged.
    const std::vector<Case> cases{
        {u"C:\\images\\disk.vhdx", R"(C:\\images\\disk.vhdx)"},
        {u"say \"hi\"", R"(say \"hi\")"},
        {u"two\nlines\ttab\x01", R"(two\nlines\ttab\u0001)"},
        {u"caf\u00e9 \u732b \U0001F600", "caf\u00e9 \u732b \U0001F600"},
        {u"", ""},
    };
    for (const auto& [raw, narrow] : cases)
    {
        const WideText value{raw};
        EXPECT_EQ(fmt::format("{}", value), narrow);
        EXPECT_EQ(fmt::format(u"{}", value), QString::fromStdString(narrow).toStdU16String());
        EXPECT_EQ(fmt::format(L"{}", value), QString::fromStdString(narrow).toStdWString());
        EXPECT_EQ(kv::json_escaped(QString::fromStdU16String(raw).toStdString()), narrow);
    }
}

TEST(JsonEscapedFormatter, placedInATemplateGivesValidJson)
{
    const WideText path{u"C:\\saved \"state\"\\vm.vmrs"};
    // The doubled braces are fmt's way of writing one brace; only {0} is replaced.
    const auto document = fmt::format(R"({{"SaveStateFilePath": "{0}"}})", path);
    EXPECT_EQ(boost::json::parse(document).at("SaveStateFilePath").as_string(),
              "C:\\saved \"state\"\\vm.vmrs");
}

TEST(JsonEscapedFormatter, specificationAppliesToTheEscapedText)
{
    // Three characters become four once escaped, so a width of 10 adds six spaces, and a precision
    // of 3 keeps "a" and both backslashes.
    const WideText value{u"a\\b"};
    EXPECT_EQ(fmt::format("{:>10}", value), "      a\\\\b");
    EXPECT_EQ(fmt::format("{:*<{}}", value, 6), "a\\\\b**");
    EXPECT_EQ(fmt::format("{:.3}", value), "a\\\\");
    EXPECT_EQ(fmt::format(u"{:>6}", value), u"  a\\\\b");
    EXPECT_EQ(fmt::format(L"{:^8}", value), L"  a\\\\b  ");
}
