// What every writer and reader of the persisted JSON files shares: the pretty printer that gives
// those files their layout, the conversions of a list of texts, and optional-member lookups.
#pragma once

#include <QStringList>
#include <boost/json.hpp>

#include <ostream>
#include <string>
#include <string_view>

namespace kestrovia
{
struct PrettyPrintOptions
{
    int indent = 4;               // spaces per nesting level
    bool trailing_newline = true; // end the text with one line feed
};

// The indented text of a JSON value: each member or element on its own line, object members in
// their stored order, an empty container as its brackets on two lines.
std::string pretty_print(const boost::json::value& value, const PrettyPrintOptions& options = {});
void pretty_print(std::ostream& stream, const boost::json::value& value,
                  const PrettyPrintOptions& options = {});

// A JSON string gives its characters; any other value its compact serialisation.
std::string json_to_text(const boost::json::value& value);

namespace detail
{
// The member `key` of a JSON object, or null when there is none; throws the JSON library's error
// when `value` is not an object.
const boost::json::value* if_contains(const boost::json::value& value, std::string_view key);
} // namespace detail

// The member `key` converted to T, or `default_value` when the object has no such member. A
// member that is present is always converted, even a null one, and fails as the conversion does.
template <typename T>
T member_or_default(const boost::json::value& value, const char* key, T default_value)
{
    if (const auto* member = detail::if_contains(value, key))
        return boost::json::value_to<T>(*member);
    return default_value;
}
} // namespace kestrovia

// Beside the Qt type, so that the JSON library finds them.
QStringList tag_invoke(const boost::json::value_to_tag<QStringList>&,
                       const boost::json::value& json);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const QStringList& list);
