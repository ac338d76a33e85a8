/*
 * Checks the helpers that split, search, trim, shorten and sanitize text. The shortening and
 * sanitizing tests share two concerns: the result stays within a bound counted in bytes, and no
 * multi-byte UTF-8 character is cut.
 */
#include <kestrovia/utils/string_utils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <vector>

using namespace kestrovia::utils;
using testing::ElementsAre;
using testing::IsEmpty;

TEST(StringUtils, SplitKeepsInnerEmptyPiecesAndDropsATrailingOne)
{
    // The separator is a regular expression, so a run of digits or line ends can act as one
    // separator, and a malformed one such as "(" throws std::regex_error. Empty input gives no
    // pieces at all, not one empty piece.
    EXPECT_THAT(split("a::b", ":"), ElementsAre("a", "", "b"));
    EXPECT_THAT(split(":b", ":"), ElementsAre("", "b"));
    EXPECT_THAT(split("a:", ":"), ElementsAre("a"));
    EXPECT_THAT(split("abc", ":"), ElementsAre("abc"));
    EXPECT_THAT(split("", ":"), IsEmpty());
    EXPECT_THAT(split("a1b22c", "[0-9]+"), ElementsAre("a", "b", "c"));
    EXPECT_THAT(split("one\r\ntwo\n\nthree", "[\r\n]+"), ElementsAre("one", "two", "three"));
    EXPECT_THROW(split("a", "("), std::regex_error);
}

TEST(StringUtils, FirstLineContaining)
{
    const std::string text = "alpha one\nbeta two\nbeta three";
    EXPECT_EQ(first_line_containing(text, "beta"), "beta two");
    EXPECT_EQ(first_line_containing(text, "three"), "beta three");
    // An empty needle is found in the first line; in an empty text that line is empty too.
    EXPECT_EQ(first_line_containing(text, ""), "alpha one");
    EXPECT_EQ(first_line_containing(text, "gamma"), "");
    EXPECT_EQ(first_line_containing(text, "one\nbeta"), ""); // never across a line end
    EXPECT_EQ(first_line_containing("", "x"), "");
    EXPECT_EQ(first_line_containing("", ""), "");
}

TEST(StringUtils, Trim)
{
    EXPECT_EQ(trim(" \t\r\n a b \v\f\n"), "a b");
    EXPECT_EQ(trim(" \n "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim_end("  a b \n"), "  a b");
    EXPECT_EQ(trim_end(" \n"), "");
}

TEST(StringUtils, ElideMiddleKeepsBothEndsWithinTheBound)
{
    EXPECT_EQ(elide_middle("short", 10), "short");
    EXPECT_EQ(elide_middle("0123456789", 10), "0123456789");
    // The three dots count toward the bound: 10 - 3 leaves 7 bytes, 4 for the front and 3 for the
    // back.
    EXPECT_EQ(elide_middle("0123456789abc", 10), "0123...abc");

    const std::string line = "instance \"" + std::string(1000, 'a') + "\" does not exist";
    const auto elided = elide_middle(line, 100);
    EXPECT_LE(elided.size(), 100u);
    EXPECT_TRUE(elided.starts_with("instance \"aaa")) << elided;
    EXPECT_TRUE(elided.ends_with("aaa\" does not exist")) << elided;
    EXPECT_NE(elided.find("..."), std::string::npos) << elided;

    // A character of several bytes is kept whole or left out, never cut.
    const auto whole_characters = [](const std::string& text)
    {
        for (std::size_t i = 0; i < text.size();)
        {
            const auto lead = static_cast<unsigned char>(text[i]);
            // The lead byte tells how long the character is: below 0x80 one byte, from 0xf0 four,
            // from 0xe0 three, otherwise two.
            const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
            // A continuation byte (0x80 to 0xbf) where a character should start means its
            // beginning was cut off.
            if (lead >= 0x80 && lead < 0xc0)
                return false;
            // Here the end was cut off; this check also keeps the loop below inside the text.
            if (i + length > text.size())
                return false;
            for (std::size_t k = 1; k < length; ++k)
                if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                    return false;
            i += length;
        }
        return true;
    };
    // The middle holds a two-byte and a three-byte character in 45 bytes altogether. Trying the
    // bounds 5 to 44 moves the cuts through both of them.
    const std::string wide = std::string(20, 'x') + "\xc3\xa9\xe2\x82\xac" + std::string(20, 'y');
    for (std::size_t bound = 5; bound < wide.size(); ++bound)
    {
        const auto text = elide_middle(wide, bound);
        // The result may be shorter than the bound, since a character that does not fit whole is
        // dropped.
        EXPECT_LE(text.size(), bound);
        EXPECT_TRUE(whole_characters(text)) << bound << ": " << text;
    }
}

TEST(StringUtils, ValidUtf8ReplacesWhatIsNotACharacterAndStaysWithinTheBound)
{
    const std::string bad = "\xef\xbf\xbd"; // U+FFFD
    // Each rejected byte becomes its own three-byte U+FFFD, so text can grow: "\xe2\x82" turns
    // from 2 bytes into 6. The bound applies to the output: "ab\xff\xff" at 5 has room for 2 + 3
    // bytes, and a second replacement would need 8. The explicit length 10 keeps the string from
    // ending at its NUL.
    const std::vector<std::tuple<std::string, std::size_t, std::string>> cases{
        {"Ubuntu 24.04 LTS", 100, "Ubuntu 24.04 LTS"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa7", 100,
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa7"},
        {"a\xffz", 100, "a" + bad + "z"},
        {"\xc3", 100, bad},                               // cut short
        {"\xc0\xaf", 100, bad + bad},                     // overlong "/"
        {"\xe0\x80\xaf", 100, bad + bad + bad},           // overlong in three bytes
        {"\xed\xa0\x80", 100, bad + bad + bad},           // a surrogate
        {"\xf4\x90\x80\x80", 100, bad + bad + bad + bad}, // beyond U+10FFFF
        {"\xe2\x82", 100, bad + bad},
        {std::string{"nul\0inside", 10}, 100, std::string{"nul\0inside", 10}},
        {"abcdef", 4, "abcd"},
        {"ab\xe2\x82\xac", 4, "ab"},   // no character is cut
        {"ab\xff\xff", 5, "ab" + bad}, // nor a replacement
        {"", 10, ""},
    };
    for (const auto& [text, bound, expected] : cases)
    {
        // For the large input below, 341 replacements of 3 bytes make 1023; one more would reach
        // 1026 and pass the bound of 1024.
        const auto result = valid_utf8(text, bound);
        EXPECT_EQ(result, expected) << text;
        EXPECT_LE(result.size(), bound) << text;
    }
    // A guest's output of any size comes back within the bound.
    EXPECT_EQ(valid_utf8(std::string(100'000'000, '\xff'), 1024).size(), 1023u);
}
