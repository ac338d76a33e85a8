#include <kestrovia/utils/yaml_node_utils.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <regex>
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

    // Integers and floats of YAML 1.1 and of the 1.2 core schema, and 1.1 dates. Forms with a
    // colon (sexagesimal numbers, times) are quoted for their colon already.
    static const std::regex non_text{
        R"([-+]?(0b[01_]+|0o[0-7]+|0[0-7_]+|0|[1-9][0-9_]*|0x[0-9a-fA-F_]+))"
        R"(|[-+]?([0-9][0-9_]*)?\.[0-9._]*([eE][-+]?[0-9]+)?)"
        R"(|[-+]?[0-9]+([eE][-+]?[0-9]+))"
        R"(|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))"
        R"(|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2})"};
    return std::regex_match(text, non_text);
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
