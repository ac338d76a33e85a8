// A logger for the start of a program that cannot choose its level yet: the client learns its
// verbosity only from the command line, which it parses after it has loaded its files and talked
// to the daemon. It keeps every message and hands them, in order, to the logger installed once
// the level is known, which filters them as its own.
#pragma once

#include <kestrovia/logging/logger.h>

#include <mutex>
#include <string>
#include <vector>

namespace kestrovia::logging
{
class HeldLogger : public Logger
{
public:
    HeldLogger() : Logger{Level::trace} {}

    void log(Level level, CString category, CString message) const override;

    // Passes what was kept to `logger`, oldest first, and forgets it.
    void hand_on(const Logger& logger) const;

private:
    struct Message
    {
        Level level;
        std::string category;
        std::string message;
    };

    mutable std::mutex mutex;
    mutable std::vector<Message> messages;
};
} // namespace kestrovia::logging
