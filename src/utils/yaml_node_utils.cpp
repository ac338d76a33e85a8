#include <kestrovia/utils/yaml_node_utils.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace kestrovia::utils
{
namespace
{
// The tag that the loader gives a quoted scalar: a text, whatever it looks like.
constexpr auto text_tag = "!";

bool is_zero_led_digits(const std::string& text)
{
    return text.size() >= 2 && text.front() == '0' &&
           std::all_of(text.begin() + 1, text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

bool needs_double_quotes(const YAML::Node& node)
{
    const auto& text = node.Scalar();
    if (text.find(':') != std::string::npos || is_zero_led_digits(text))
        return true;
    return node.Tag() == text_tag && reads_as_non_text(text);
}

// The scanners below read a text from the front, one character at a time, without recursion or
// backtracking: the texts come from guests and users and may be of any length.
class Scanner
{
public:
    explicit Scanner(std::string_view text) : rest{text} {}

    bool at_end() const { return rest.empty(); }
    // Takes one character of the set, if the next one is.
    bool take(std::string_view set)
    {
        if (rest.empty() || set.find(rest.front()) == std::string_view::npos)
            return false;
        rest.remove_prefix(1);
        return true;
    }
    // Takes the characters of the set up to the first that is not; how many.
    std::size_t take_all(std::string_view set)
    {
        const auto count = std::min(rest.find_first_not_of(set), rest.size());
        rest.remove_prefix(count);
        return count;
    }
    // Takes `word` if the text goes on with it.
    bool take_word(std::string_view word)
    {
        if (!rest.starts_with(word))
            return false;
        rest.remove_prefix(word.size());
        return true;
    }

private:
    std::string_view rest;
};

constexpr std::string_view digits = "0123456789";
constexpr std::string_view signs = "+-";

// An integer of YAML 1.1 or of the 1.2 core schema: binary (0b), octal (0o or a leading 0),
// decimal or hexadecimal, with an optional sign and "_" between digits.
bool is_integer(std::string_view text)
{
    Scanner in{text};
    in.take(signs);
    if (in.take_word("0b"))
        return in.take_all("01_") > 0 && in.at_end();
    if (in.take_word("0o"))
        return in.take_all("01234567") > 0 && in.at_end();
    if (in.take_word("0x"))
        return in.take_all("0123456789abcdefABCDEF_") > 0 && in.at_end();
    if (in.take("0"))
        return (in.take_all("01234567_"), in.at_end());
    return in.take("123456789") && (in.take_all("0123456789_"), in.at_end());
}

// An exponent: "e" or "E", an optional sign, at least one digit; it ends the text.
bool is_exponent_to_end(Scanner& in)
{
    if (!in.take("eE"))
        return false;
    in.take(signs);
    return in.take_all(digits) > 0 && in.at_end();
}

// A float of YAML 1.1 or of the 1.2 core schema: digits (and "_") before a point, anything of
// digits, points and "_" after it and an optional exponent; or digits with an exponent; or the
// infinities and not-a-number.
bool is_float(std::string_view text)
{
    Scanner in{text};
    if (in.take_word(".nan") || in.take_word(".NaN") || in.take_word(".NAN"))
        return in.at_end();
    in.take(signs);
    if (in.take_word(".inf") || in.take_word(".Inf") || in.take_word(".INF"))
        return in.at_end();
    const auto whole = in.take_all(digits);
    if (in.take("."))
    {
        // Digits and "_" may follow the first digit before the point.
        in.take_all("0123456789._");
        return in.at_end() || is_exponent_to_end(in);
    }
    if (whole > 0 && in.take("_"))
    {
        in.take_all("0123456789_");
        if (!in.take("."))
            return false;
        in.take_all("0123456789._");
        return in.at_end() || is_exponent_to_end(in);
    }
    return whole > 0 && is_exponent_to_end(in);
}

// A date of YAML 1.1: four digits, "-", one or two digits, "-", one or two digits.
bool is_date(std::string_view text)
{
    Scanner in{text};
    const auto part = [&in](std::size_t least, std::size_t most)
    {
        std::size_t count = 0;
        while (count < most && in.take(digits))
            ++count;
        return count >= least;
    };
    return part(4, 4) && in.take("-") && part(1, 2) && in.take("-") && part(1, 2) && in.at_end();
}

// Integers and floats of YAML 1.1 and of the 1.2 core schema, and 1.1 dates. Forms with a colon
// (sexagesimal numbers, times) are quoted for their colon already.
bool reads_as_number_or_date(std::string_view text)
{
    return is_integer(text) || is_float(text) || is_date(text);
}

void emit(YAML::Emitter& out, const YAML::Node& node)
{
    switch (node.Type())
    {
    case YAML::NodeType::Map:
        out << YAML::BeginMap;
        for (const auto& pair : node)
        {
            out << YAML::Key;
            emit(out, pair.first);
            out << YAML::Value;
            emit(out, pair.second);
        }
        out << YAML::EndMap;
        return;
    case YAML::NodeType::Sequence:
        out << YAML::BeginSeq;
        for (const auto& item : node)
            emit(out, item);
        out << YAML::EndSeq;
        return;
    case YAML::NodeType::Scalar:
        if (needs_double_quotes(node))
            out << YAML::DoubleQuoted;
        out << node.Scalar();
        return;
    case YAML::NodeType::Null:
        // The library writes a null document as nothing at all.
        out << YAML::Null;
        return;
    default:
        out << node;
    }
}
} // namespace

YAML::Node text_node(const std::string& text)
{
    YAML::Node node{text};
    node.SetTag(text_tag);
    return node;
}

bool reads_as_non_text(const std::string& text)
{
    static constexpr std::string_view words[]{
        "",      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",
        "n",     "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False",
        "FALSE", "on", "On",   "ON",   "off",  "Off",  "OFF",  "=",    "<<"};
    if (std::find(std::begin(words), std::end(words), text) != std::end(words))
        return true;
    return reads_as_number_or_date(text);
}

std::string emit_yaml(const YAML::Node& node)
{
    YAML::Emitter out;
    out.SetIndent(2);
    emit(out, node);
    if (!out.good())
        throw std::runtime_error{fmt::format("Failed to emit YAML: {}", out.GetLastError())};
    return std::string{out.c_str()} + '\n';
}

std::string emit_bootquill_config(const YAML::Node& node)
{
    return fmt::format("#bootquill-config\n{}", emit_yaml(node));
}
} // namespace kestrovia::utils
