/*
 * Checks the JSON helpers: the printer, the conversion between JSON arrays and lists of text, and
 * the lookup of members with a default. The printer is held to exact text where the layout
 * matters, and to parsing its output again where the values matter.
 */
#include <kestrovia/utils/json_utils.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace kv = kestrovia;
namespace json = boost::json;
using namespace testing;

TEST(PrettyPrint, printsThePersistedLayout)
{
    // Four spaces a level, and a line feed at the end. An empty container still takes two lines,
    // its closing bracket at the indentation of the line that opened it.
    const json::value value = {{"a", 1}, {"b", json::array{true, nullptr}}, {"c", json::object{}}};
    EXPECT_EQ(kv::pretty_print(value), "{\n"
                                       "    \"a\": 1,\n"
                                       "    \"b\": [\n"
                                       "        true,\n"
                                       "        null\n"
                                       "    ],\n"
                                       "    \"c\": {\n"
                                       "    }\n"
                                       "}\n");
}

TEST(PrettyPrint, separatesContainersThatFollowEachOther)
{
    json::object value;
    value["z"] = json::array{json::object{{"k", "v"}}, json::array{}, 2};
    value["a"] = json::object{{"inner", json::object{{"x", -1}}}};
    // Two spaces a level and no line feed after the last bracket.
    const kv::PrettyPrintOptions two_spaces{2, false};
    EXPECT_EQ(kv::pretty_print(value, two_spaces), "{\n"
                                                   "  \"z\": [\n"
                                                   "    {\n"
                                                   "      \"k\": \"v\"\n"
                                                   "    },\n"
                                                   "    [\n"
                                                   "    ],\n"
                                                   "    2\n"
                                                   "  ],\n"
                                                   "  \"a\": {\n"
                                                   "    \"inner\": {\n"
                                                   "      \"x\": -1\n"
                                                   "    }\n"
                                                   "  }\n"
                                                   "}");
    EXPECT_EQ(json::parse(kv::pretty_print(value)), json::value(value));
}

TEST(PrettyPrint, scalarsAndEmptyContainers)
{
    // A whole double keeps its ".0" so that it reads back as a double, and the largest unsigned
    // 64-bit number is printed in full, not as a negative one. Keys are escaped just like values.
    const std::vector<std::pair<json::value, std::string>> cases{
        {"text", "\"text\"\n"},
        {3, "3\n"},
        {1.0, "1.0\n"},
        {-14333333333000.0, "-14333333333000.0\n"},
        {0.5, "0.5\n"},
        {1e300, "1e+300\n"},
        {std::uint64_t{18446744073709551615u}, "18446744073709551615\n"},
        {nullptr, "null\n"},
        {false, "false\n"},
        {json::object{}, "{\n}\n"},
        {json::array{}, "[\n]\n"},
        {json::object{{"tab\t\"quote\"\x01", "line\nfeed"}},
         "{\n    \"tab\\t\\\"quote\\\"\\u0001\": \"line\\nfeed\"\n}\n"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(kv::pretty_print(value), expected) << json::serialize(value);
    // Text for people: a whole double as the whole number it is, nested or not.
    EXPECT_EQ(kv::pretty_print(json::array{1.0, -3.0, 0.5}, {.whole_double_fraction = false}),
              "[\n    1,\n    -3,\n    0.5\n]\n");

    // The overload that writes to a stream gives the same text, line feed included.
    std::ostringstream stream;
    kv::pretty_print(stream, json::value(7));
    EXPECT_EQ(stream.str(), "7\n");
}

// A number beyond the range of a double reads as an infinity; written again, it must stay JSON
// that reads back the same, or the next start finds the whole file unreadable.
TEST(PrettyPrint, numbersBeyondDoubleRangeStayReadable)
{
    const auto read =
        json::parse(R"({"metadata": {"big": 1e400, "small": -1e400, "list": [1e999]}})");
    const auto text = kv::pretty_print(read);

    json::error_code error;
    // This form of parse reports through the error code instead of throwing, so a failure can show
    // the text that could not be read.
    const auto again = json::parse(text, error);
    ASSERT_FALSE(error) << text;
    // Infinities of the same sign compare equal, so this covers the nested one as well.
    EXPECT_EQ(again, read);
}

// Written and read again, every number keeps its kind and value: a whole double must not come
// back as an integer, and the NaN the JSON library makes of a zero with an exponent beyond a
// double's range comes back as that zero, not as null.
TEST(PrettyPrint, numbersReadBackAsWritten)
{
    const auto read = json::parse(
        R"({"whole": 14333333333000.0, "small": 1.5e-7, "int": 7, "zero": 0e4002, "neg": -0.0})");
    // Makes sure the input really holds a NaN; otherwise the check of "zero" below would prove
    // nothing.
    ASSERT_TRUE(std::isnan(read.at("zero").as_double()));

    // The members are compared one by one, since a NaN equals nothing, itself included, and the
    // value first read could never match as a whole.
    const auto again = json::parse(kv::pretty_print(read)).as_object();
    EXPECT_EQ(again.at("whole"), json::value(14333333333000.0));
    EXPECT_EQ(again.at("small"), json::value(1.5e-7));
    EXPECT_EQ(again.at("int"), json::value(7));
    EXPECT_EQ(again.at("zero"), json::value(0.0));
    // Only the kind is checked: 0.0 and -0.0 compare equal, so a comparison would not show the
    // sign.
    EXPECT_TRUE(again.at("neg").is_double());
    // With the NaN gone, a second round can be compared whole and must change nothing.
    EXPECT_EQ(json::parse(kv::pretty_print(again)), json::value(again));
}

TEST(PrettyPrint, keepsInsertionOrder)
{
    json::object value;
    for (const auto* key : {"zebra", "apple", "mango"})
        value[key] = key;
    const auto text = kv::pretty_print(value);
    EXPECT_LT(text.find("zebra"), text.find("apple"));
    EXPECT_LT(text.find("apple"), text.find("mango"));
}

TEST(PrettyPrint, deepNestingDoesNotExhaustTheStack)
{
    // The value is built in a loop because the parser's default depth limit would refuse such a
    // text.
    constexpr int depth = 20000;
    json::value value = json::array{};
    for (int i = 0; i < depth; ++i)
        value = json::array{std::move(value)};
    const auto text = kv::pretty_print(value, {0, false});
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), depth + 1);
    // With no indentation each of the 20001 arrays takes four characters, two brackets and two
    // line feeds, and the last line feed is left out: 80003 in all.
    EXPECT_EQ(text.size(), 4u * (depth + 1) - 1);
}

TEST(JsonTextList, readsEveryElementAsText)
{
    const auto list = json::value_to<QStringList>(
        json::parse(R"(["a", 1, null, true, {"k":[1]}, "gr\u00fc\u00dfe"])"));
    EXPECT_EQ(list, (QStringList{"a", "1", "null", "true", R"({"k":[1]})", "grüße"}));
    // A single string is not taken for a list of one.
    EXPECT_THROW(json::value_to<QStringList>(json::value("a")), std::exception);
}

TEST(JsonTextList, writesAnArrayOfStrings)
{
    const auto value = json::value_from(QStringList{"one", "grüße", ""});
    EXPECT_EQ(value, (json::array{"one", "grüße", ""}));
    EXPECT_EQ(json::value_to<QStringList>(value), (QStringList{"one", "grüße", ""}));
}

TEST(JsonText, stringsGiveTheirCharactersOthersTheirSerialisation)
{
    // A string comes out without quotes or escapes, so the result is not always JSON.
    EXPECT_EQ(kv::json_to_text(json::value("x\"y")), "x\"y");
    EXPECT_EQ(kv::json_to_text(json::value(42)), "42");
    EXPECT_EQ(kv::json_to_text(json::parse(R"({"a":"b"})")), R"({"a":"b"})");
}

TEST(MemberOrDefault, presentMembersAreConvertedAbsentOnesDefaulted)
{
    const auto value = json::parse(R"({"n": 5, "s": "text", "list": ["x"], "null": null})");
    // The type to convert to comes from the default, here int. With a literal as the default it
    // has to be named, or it would be deduced as a character pointer.
    EXPECT_EQ(kv::member_or_default(value, "n", 0), 5);
    EXPECT_EQ(kv::member_or_default(value, "missing", 9), 9);
    EXPECT_EQ(kv::member_or_default<std::string>(value, "s", "default"), "text");
    EXPECT_EQ(kv::member_or_default<std::string>(value, "missing", "default"), "default");
    EXPECT_EQ(kv::member_or_default(value, "list", QStringList{}), QStringList{"x"});

    // A null pointer means that the member is absent; a member that holds null gives a pointer to
    // that null value.
    EXPECT_EQ(kv::detail::if_contains(value, "missing"), nullptr);
    ASSERT_NE(kv::detail::if_contains(value, "null"), nullptr);
    EXPECT_TRUE(kv::detail::if_contains(value, "null")->is_null());
}

TEST(MemberOrDefault, wrongKindsRaiseTheLibrarysErrors)
{
    const auto value = json::parse(R"({"n": 5, "null": null})");
    // A null member is present: it is converted, not replaced by the default.
    EXPECT_THROW(kv::member_or_default<std::string>(value, "null", "default"), std::exception);
    // A number is not turned into text here, unlike the elements of a QStringList.
    EXPECT_THROW(kv::member_or_default<std::string>(value, "n", ""), std::exception);
    // Looking for a member in something that is not an object is an error, not an absent member,
    // so the default does not hide it.
    EXPECT_THROW(kv::member_or_default(json::array{1}, "n", 0), std::exception);
    EXPECT_THROW(kv::detail::if_contains(json::value(3), "n"), std::exception);
}
