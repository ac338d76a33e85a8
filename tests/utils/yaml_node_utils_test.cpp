// Which plain scalars YAML 1.1 reads as something other than text: the word list, the number and
// date forms, texts of any length, and agreement with a regular expression of the same forms on
// every short text over the characters they are made of.
#include <kestrovia/utils/yaml_node_utils.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace
{
using kestrovia::utils::reads_as_non_text;

TEST(ReadsAsNonText, wordsNumbersAndDatesOfAnyLength)
{
    const std::string many(100'000, '7');
    struct Case
    {
        std::string text;
        bool non_text;
    };
    const Case cases[] = {
        {"", true},
        {"~", true},
        {"Null", true},
        {"yes", true},
        {"OFF", true},
        {"<<", true},
        {"Yes!", false},
        {"0", true},
        {"-0", true},
        {"+12_345", true},
        {"0755", true},
        {"0758", false},
        {"0b1010", true},
        {"0b", false},
        {"0o17", true},
        {"0o8", false},
        {"0x1F_ff", true},
        {"0xg", false},
        {"_1", false},
        {"1.5", true},
        {".5", true},
        {"+.", true},
        {"1_0.2_5", true},
        {"1.2.3", true},
        {"1.5e-3", true},
        {"1.5e", false},
        {"1e3", true},
        {"1_0e3", false},
        {"-.inf", true},
        {"+.nan", false},
        {".NaN", true},
        {"2024-01-02", true},
        {"2024-1-2", true},
        {"24-01-02", false},
        {"2024-01-002", false},
        {"24.04", true},
        {"Orlena 24.04 LTS", false},
        // Guests choose their release text, and nothing bounds its length.
        {many, true},
        {"-" + many, true},
        {"0" + many, true},
        {many + "." + many, true},
        {many + "e" + many, true},
        {many + "x", false},
        {"1_" + many + "_", true},
        // YAML 1.1's float form lets points follow the first one.
        {std::string(100'000, '.'), true},
        {"." + many, true},
        {std::string(50'000, '0') + "8", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reads_as_non_text(c.text), c.non_text) << c.text.substr(0, 40);
}

// Every text of up to four characters over the characters of the number and date forms reads as
// the forms' regular expression says (short texts keep the expression's recursion shallow), or
// is the one word these characters make.
TEST(ReadsAsNonText, agreesWithTheFormsRegularExpressionOnShortTexts)
{
    const std::regex forms{R"([-+]?(0b[01_]+|0o[0-7]+|0[0-7_]+|0|[1-9][0-9_]*|0x[0-9a-fA-F_]+))"
                           R"(|[-+]?([0-9][0-9_]*)?\.[0-9._]*([eE][-+]?[0-9]+)?)"
                           R"(|[-+]?[0-9]+([eE][-+]?[0-9]+))"
                           R"(|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))"
                           R"(|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2})"};
    const std::string alphabet = "0178_.+-eEbox9fF";
    std::string text;
    const auto visit = [&](auto&& self, std::size_t length) -> void
    {
        if (text.size() == length)
        {
            EXPECT_EQ(reads_as_non_text(text), text == "off" || std::regex_match(text, forms))
                << '"' << text << '"';
            return;
        }
        for (const auto c : alphabet)
        {
            text.push_back(c);
            self(self, length);
            text.pop_back();
        }
    };
    for (std::size_t length = 1; length <= 4; ++length)
        visit(visit, length);

    for (const auto* word : {".inf", "-.Inf", "+.INF", ".nan", ".NAN", "2024-01-02", "2024-1-22",
                             "1999-12-3", "1234-5-6x", "0x", "0o", "0b_", "1e+5", "1.e5"})
        EXPECT_EQ(reads_as_non_text(word), std::regex_match(word, forms)) << word;
}
} // namespace
