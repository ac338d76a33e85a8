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
