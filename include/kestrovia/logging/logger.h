// The interface every log sink implements.
#pragma once

#include <kestrovia/logging/level.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <string_view>

namespace kestrovia::logging
{
using CString = std::string_view;

class Logger : private DisabledCopyMove
{
public:
    explicit Logger(Level level) : logging_level{level}
    {
    }
    virtual ~Logger() = default;

    // The category and message are views: a logger must not keep them beyond the call.
    virtual void log(Level level, CString category, CString message) const = 0;

    Level logging_level;
};
} // namespace kestrovia::logging
