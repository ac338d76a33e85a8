// What the fuzz targets share: the input as text, split into the documents an entry point takes,
// and a logger that drops every line (the code under test logs, at a cost, what it refuses).
#pragma once

#include <kestrovia/logging/log.h>
#include <kestrovia/logging/logger.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kestrovia::fuzz
{
inline std::string_view text_of(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// The parts of an input that holds several documents, separated by lines of "%%" alone (the
// seeds stay readable); at most `count` parts, the last one taking the rest.
inline std::vector<std::string_view> split_parts(std::string_view input, std::size_t count)
{
    constexpr std::string_view separator{"\n%%\n"};
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < count)
    {
        const auto at = input.find(separator);
        if (at == std::string_view::npos)
            break;
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + separator.size());
    }
    parts.push_back(input);
    return parts;
}

// Whether two JSON values are the same once written and read again. The JSON library's reading
// of a long decimal text may land one step beside the double it was written from, so doubles
// count as equal within a relative 1e-15 (infinities only as themselves). The library reads a zero
// with an exponent beyond a double's range (0e400) as NaN, which is written as the zero it means.
inline bool same_json(const boost::json::value& a, const boost::json::value& b)
{
    if (a.is_double() && b.is_double())
    {
        const auto x = std::isnan(a.get_double()) ? 0.0 : a.get_double();
        const auto y = std::isnan(b.get_double()) ? 0.0 : b.get_double();
        return x == y || std::abs(x - y) <= 1e-15 * std::max(std::abs(x), std::abs(y));
    }
    if (a.kind() != b.kind())
        return false;
    if (const auto* array = a.if_array())
    {
        const auto& other = b.get_array();
        if (array->size() != other.size())
            return false;
        for (std::size_t i = 0; i < array->size(); ++i)
            if (!same_json((*array)[i], other[i]))
                return false;
        return true;
    }
    if (const auto* object = a.if_object())
    {
        const auto& other = b.get_object();
        if (object->size() != other.size())
            return false;
        for (const auto& [key, value] : *object)
        {
            const auto* found = other.if_contains(key);
            if (!found || !same_json(value, *found))
                return false;
        }
        return true;
    }
    return a == b;
}

class QuietLogger : public logging::Logger
{
public:
    QuietLogger() : Logger{logging::Level::error} {}
    void log(logging::Level, logging::CString, logging::CString) const override {}
};

inline void quiet_logging()
{
    logging::set_logger(std::make_shared<QuietLogger>());
}

// Makes the logging of every target that includes this header quiet from the start.
inline const bool logging_quieted = (quiet_logging(), true);
} // namespace kestrovia::fuzz
