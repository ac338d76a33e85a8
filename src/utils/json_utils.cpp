#include <kestrovia/utils/json_utils.h>
#include <kestrovia/vm_specs.h>

#include <boost/algorithm/string/replace.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <sstream>

namespace json = boost::json;

namespace kestrovia
{
namespace
{
void pretty_print_scalar(std::ostream& stream, const json::value& value,
                         const PrettyPrintOptions& options)
{
    if (!value.is_double())
    {
        stream << json::serialize(value);
        return;
    }
    // JSON has no infinity, yet a number beyond a double's range reads as one: written as a
    // number that reads back as the same infinity, the file stays readable. JSON has no NaN
    // either, but the JSON library reads a zero with an exponent beyond a double's range (0e400)
    // as one: it is written as the zero that such a text means.
    const auto number = value.get_double();
    if (std::isnan(number))
        stream << "0.0";
    else if (std::isinf(number))
        stream << (number > 0 ? "1e99999" : "-1e99999");
    else
    {
        // The shortest text that reads back to the same double, where the JSON library would
        // print exponent notation. A whole number keeps a fraction unless asked not to, so that
        // it reads back as a double rather than as an integer (a value that compares unequal to
        // the one written).
        auto text = fmt::format("{}", number);
        if (options.whole_double_fraction &&
            text.find_first_not_of("-0123456789") == std::string::npos)
            text += ".0";
        stream << text;
    }
}

// An open container while printing: its members still to print.
struct OpenContainer
{
    explicit OpenContainer(const json::value& container)
        : is_object{container.is_object()}, member{is_object ? container.get_object().begin()
                                                             : json::object::const_iterator{}},
          element{is_object ? json::array::const_iterator{} : container.get_array().begin()},
          remaining{is_object ? container.get_object().size() : container.get_array().size()}
    {
    }

    bool is_object;
    json::object::const_iterator member;
    json::array::const_iterator element;
    std::size_t remaining;
};
} // namespace

void pretty_print(std::ostream& stream, const json::value& value, const PrettyPrintOptions& options)
{
    if (!value.is_object() && !value.is_array())
    {
        pretty_print_scalar(stream, value, options);
    }
    else
    {
        // The nesting lives on the heap, so that however deep a value is nested, printing it
        // cannot exhaust the stack.
        std::deque<OpenContainer> open;
        const auto width = static_cast<std::size_t>(std::max(options.indent, 0));
        const auto indent = [&] { stream << std::string(open.size() * width, ' '); };
        const auto push = [&](const json::value& container)
        {
            open.emplace_back(container);
            stream << (container.is_object() ? '{' : '[');
        };

        push(value);
        while (!open.empty())
        {
            stream << '\n';
            auto* current = &open.back();
            bool descended = false;
            while (current->remaining > 0)
            {
                indent();
                const json::value* member = nullptr;
                if (current->is_object)
                {
                    stream << json::serialize(current->member->key()) << ": ";
                    member = &(current->member++)->value();
                }
                else
                {
                    member = &*current->element++;
                }
                --current->remaining;

                if (member->is_object() || member->is_array())
                {
                    push(*member);
                    descended = true;
                    break;
                }
                pretty_print_scalar(stream, *member, options);
                if (current->remaining > 0)
                    stream << ',';
                stream << '\n';
            }
            if (descended)
                continue;

            const bool closing_object = current->is_object;
            open.pop_back();
            indent();
            stream << (closing_object ? '}' : ']');
            if (!open.empty() && open.back().remaining > 0)
                stream << ',';
        }
    }

    if (options.trailing_newline)
        stream << '\n';
}

std::string pretty_print(const json::value& value, const PrettyPrintOptions& options)
{
    std::ostringstream stream;
    pretty_print(stream, value, options);
    return std::move(stream).str();
}

std::string json_to_text(const json::value& value)
{
    if (const auto* text = value.if_string())
        return std::string{text->data(), text->size()};
    return json::serialize(value);
}

const json::value* detail::if_contains(const json::value& value, std::string_view key)
{
    return value.as_object().if_contains(key);
}
} // namespace kestrovia

QStringList tag_invoke(const json::value_to_tag<QStringList>&, const json::value& json)
{
    QStringList list;
    for (const auto& element : json.as_array())
        list.push_back(QString::fromStdString(kestrovia::json_to_text(element)));
    return list;
}

void tag_invoke(const json::value_from_tag&, json::value& json, const QStringList& list)
{
    auto& array = json.emplace_array();
    array.reserve(list.size());
    for (const auto& text : list)
        array.emplace_back(text.toStdString());
}

namespace kestrovia
{
boost::json::object update_unique_identifiers_of_metadata(const boost::json::object& metadata,
                                                          const VMSpecs& src_specs,
                                                          const VMSpecs& dest_specs,
                                                          const std::string& src_vm_name,
                                                          const std::string& dest_vm_name)
{
    auto result = metadata;
    auto& arguments = result.at("arguments").as_array();

    // Callers copy the source's record for the clone, so both have as many interfaces; should one
    // ever have fewer, the interfaces it lacks keep their addresses.
    const auto interfaces =
        std::min(src_specs.extra_interfaces.size(), dest_specs.extra_interfaces.size());
    const auto src_directory = "instances/" + src_vm_name;
    const auto dest_directory = "instances/" + dest_vm_name;
    for (auto& argument : arguments)
    {
        auto text = json::value_to<std::string>(argument);
        if (!src_specs.default_mac_address.empty())
            boost::algorithm::replace_all(text, src_specs.default_mac_address,
                                          dest_specs.default_mac_address);
        for (std::size_t i = 0; i < interfaces; ++i)
        {
            const auto& src_mac = src_specs.extra_interfaces[i].mac_address;
            if (!src_mac.empty())
                boost::algorithm::replace_all(text, src_mac,
                                              dest_specs.extra_interfaces[i].mac_address);
        }
        boost::algorithm::replace_all(text, src_directory, dest_directory);
        argument = text;
    }
    return result;
}
} // namespace kestrovia
