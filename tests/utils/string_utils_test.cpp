#include <kestrovia/utils/string_utils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using namespace kestrovia::utils;
using testing::ElementsAre;
using testing::IsEmpty;

TEST(StringUtils, SplitKeepsInnerEmptyPiecesAndDropsATrailingOne)
{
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
            const std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
            if (lead >= 0x80 && lead < 0xc0)
                return false;
            if (i + length > text.size())
                return false;
            for (std::size_t k = 1; k < length; ++k)
                if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                    return false;
            i += length;
        }
        return true;
    };
    const std::string wide = std::string(20, 'x') + "\xc3\xa9\xe2\x82\xac" + std::string(20, 'y');
    for (std::size_t bound = 5; bound < wide.size(); ++bound)
    {
        const auto text = elide_middle(wide, bound);
        EXPECT_LE(text.size(), bound);
        EXPECT_TRUE(whole_characters(text)) << bound << ": " << text;
    }
}
