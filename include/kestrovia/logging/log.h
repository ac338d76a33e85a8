// The process-wide logging entry points. Messages go to the installed logger, or to standard
// error as "[level] [category] message" when none is installed.
#pragma once

#include <kestrovia/logging/level.h>
#include <kestrovia/logging/logger.h>

#include <fmt/format.h>

#include <memory>
#include <source_location>
#include <string_view>
#include <utility>

namespace kestrovia::logging
{
void log(Level level, CString category, CString message);
void set_logger(std::shared_ptr<Logger> logger);
// The installed logger, or null while none is installed.
std::shared_ptr<Logger> get_logger();
Level get_logging_level();

template <typename... Args>
void log(Level level, CString category, fmt::format_string<Args...> format, Args&&... args)
{
    log(level, category, CString{fmt::format(format, std::forward<Args>(args)...)});
}

#define KESTROVIA_LOG_SHORTHAND(name)                                                              \
    template <typename... Args>                                                                    \
    void log_##name(CString category, fmt::format_string<Args...> format, Args&&... args)          \
    {                                                                                              \
        log(Level::name, category, format, std::forward<Args>(args)...);                          \
    }
KESTROVIA_LOG_SHORTHAND(error)
KESTROVIA_LOG_SHORTHAND(warning)
KESTROVIA_LOG_SHORTHAND(info)
KESTROVIA_LOG_SHORTHAND(debug)
KESTROVIA_LOG_SHORTHAND(trace)
#undef KESTROVIA_LOG_SHORTHAND

// The part of a source path after its last '/' or '\'.
constexpr std::string_view source_file_name(std::string_view path) noexcept
{
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A category that prefixes every message with the source position where it was made.
class LocatedCategory
{
public:
    LocatedCategory(CString category,
                    std::source_location location = std::source_location::current())
        : category{category}, location{location}
    {
    }

    template <typename... Args>
    void log(Level level, fmt::format_string<Args...> format, Args&&... args) const
    {
        logging::log(level, category, "{}:{}, `{}`: {}", source_file_name(location.file_name()),
                     location.line(), location.function_name(),
                     fmt::format(format, std::forward<Args>(args)...));
    }

#define KESTROVIA_LOCATED_SHORTHAND(name)                                                          \
    template <typename... Args>                                                                    \
    void log_##name(fmt::format_string<Args...> format, Args&&... args) const                     \
    {                                                                                              \
        log(Level::name, format, std::forward<Args>(args)...);                                     \
    }
    KESTROVIA_LOCATED_SHORTHAND(error)
    KESTROVIA_LOCATED_SHORTHAND(warning)
    KESTROVIA_LOCATED_SHORTHAND(info)
    KESTROVIA_LOCATED_SHORTHAND(debug)
    KESTROVIA_LOCATED_SHORTHAND(trace)
#undef KESTROVIA_LOCATED_SHORTHAND

private:
    CString category;
    std::source_location location;
};
} // namespace kestrovia::logging
