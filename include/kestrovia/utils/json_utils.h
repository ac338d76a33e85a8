// What every writer and reader of the persisted JSON files shares: the pretty printer that gives
// those files their layout, the conversions of a list of texts, optional-member lookups, keyed
// lists stored as arrays, and the rewrite of a cloned instance's backend metadata.
#pragma once

#include <kestrovia/logging/log.h>

#include <QStringList>
#include <boost/json.hpp>

#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kestrovia
{
struct PrettyPrintOptions
{
    int indent = 4;               // spaces per nesting level
    bool trailing_newline = true; // end the text with one line feed
    // A whole double keeps a fraction (1.0), so that a file reads it back as a double rather than
    // as an integer; text for people prints it as 1.
    bool whole_double_fraction = true;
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

// The conversions that take a context (a MapAsJsonArray, an IdMappingType, the zone manager of
// instance records, the SnapshotContext of snapshot descriptions). The JSON library of this
// release passes no context through value_to and value_from, so these call the overloads.
template <typename T, typename Context>
T value_to_in_context(const boost::json::value& json, const Context& context)
{
    return tag_invoke(boost::json::value_to_tag<T>{}, json, context);
}

template <typename T, typename Context>
boost::json::value value_from_in_context(const T& value, const Context& context)
{
    boost::json::value json;
    tag_invoke(boost::json::value_from_tag{}, json, value, context);
    return json;
}

// A map from text to records stored as a JSON array of the records' objects: `key` names the
// member of each object that carries the entry's map key.
struct MapAsJsonArray
{
    std::string key;
};

// Each entry's object, with its map key added as the last member, in the map's iteration order.
template <typename T>
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const std::unordered_map<std::string, T>& map, const MapAsJsonArray& context)
{
    auto& array = json.emplace_array();
    for (const auto& [key, entry] : map)
    {
        auto element = boost::json::value_from(entry);
        element.as_object()[context.key] = key;
        array.push_back(std::move(element));
    }
}

// Every element must be an object with a string member `key`, which is taken out before the rest
// is converted to T. When two elements carry the same key, the first stands and the later one is
// dropped with a warning (it is converted all the same, so a malformed one still fails the read).
template <typename T>
std::unordered_map<std::string, T>
tag_invoke(const boost::json::value_to_tag<std::unordered_map<std::string, T>>&,
           const boost::json::value& json, const MapAsJsonArray& context)
{
    std::unordered_map<std::string, T> map;
    for (const auto& element : json.as_array())
    {
        boost::json::value entry = element.as_object();
        auto& members = entry.get_object();
        auto key = boost::json::value_to<std::string>(members.at(context.key));
        members.erase(context.key);
        auto value = boost::json::value_to<T>(entry);
        if (map.contains(key))
        {
            logging::log_warning("json", "Ignoring a second entry with {} \"{}\": the first stands",
                                 context.key, key);
            continue;
        }
        map.emplace(std::move(key), std::move(value));
    }
    return map;
}

struct VMSpecs;

// The backend metadata of a clone made from `src_specs`: every text of its "arguments" array with
// the source's MAC addresses replaced by the clone's (default, then each extra interface by its
// position) and "instances/<src_vm_name>" by "instances/<dest_vm_name>". The other members are
// copied unchanged. Throws the JSON library's error when "arguments" is missing, is not an array
// or holds something other than texts.
boost::json::object update_unique_identifiers_of_metadata(const boost::json::object& metadata,
                                                          const VMSpecs& src_specs,
                                                          const VMSpecs& dest_specs,
                                                          const std::string& src_vm_name,
                                                          const std::string& dest_vm_name);
} // namespace kestrovia

// Beside the Qt type, so that the JSON library finds them.
QStringList tag_invoke(const boost::json::value_to_tag<QStringList>&,
                       const boost::json::value& json);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const QStringList& list);
