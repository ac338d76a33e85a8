// The platform logger: every message that passes its level becomes a system log record under the
// source name "Kestrovia".
#pragma once

#include <kestrovia/logging/logger.h>

#include <string>

namespace kestrovia::logging
{
inline constexpr const char* event_source_name = "Kestrovia";

// The event types of the system log that a level maps to.
enum class EventType : unsigned short
{
    error = 0x0001,
    warning = 0x0002,
    information = 0x0004,
    audit_failure = 0x0010
};

EventType event_type_for(Level level) noexcept;
std::string event_text(CString category, CString message);

class EventLogger : public Logger
{
public:
    explicit EventLogger(Level level);

    void log(Level level, CString category, CString message) const override;
};
} // namespace kestrovia::logging
