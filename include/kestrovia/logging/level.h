// Severity of a log message: a smaller value is more severe.
#pragma once

#include <string_view>

namespace kestrovia::logging
{
enum class Level : int
{
    error = 0,
    warning = 1,
    info = 2,
    debug = 3,
    trace = 4
};

constexpr std::string_view as_string(Level level) noexcept
{
    switch (level)
    {
    case Level::error:
        return "error";
    case Level::warning:
        return "warning";
    case Level::info:
        return "info";
    case Level::debug:
        return "debug";
    case Level::trace:
        return "trace";
    }
    return "unknown";
}
} // namespace kestrovia::logging
