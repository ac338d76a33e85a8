// The interface every log sink implements.
#pragma once

#include <kestrovia/logging/level.h>

#include <string_view>

namespace kestrovia::logging
{
using CString = std::string_view;

class Logger
{
public:
    explicit Logger(Level level) : logging_level{level}
    {
    }
    virtual ~Logger() = default;
    // A sink owns what it writes to: neither copied nor moved.
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // The category and message are views: a logger must not keep them beyond the call.
    virtual void log(Level level, CString category, CString message) const = 0;

    Level logging_level;
};
} // namespace kestrovia::logging
