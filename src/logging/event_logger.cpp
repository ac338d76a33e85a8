#include <kestrovia/logging/event_logger.h>

#include <fmt/format.h>

#include <mutex>
#include <syslog.h>

namespace kestrovia::logging
{
namespace
{
int syslog_priority(EventType type) noexcept
{
    switch (type)
    {
    case EventType::error:
        return LOG_ERR;
    case EventType::warning:
        return LOG_WARNING;
    case EventType::information:
        return LOG_INFO;
    case EventType::audit_failure:
        break;
    }
    return LOG_AUTH | LOG_NOTICE;
}
} // namespace

EventType event_type_for(Level level) noexcept
{
    switch (level)
    {
    case Level::error:
        return EventType::error;
    case Level::warning:
        return EventType::warning;
    case Level::info:
    case Level::debug:
    case Level::trace:
        return EventType::information;
    }
    return EventType::audit_failure;
}

std::string event_text(CString category, CString message)
{
    return fmt::format("[{}] {}\n", category, message);
}

EventLogger::EventLogger(Level level) : Logger{level} {}

void EventLogger::log(Level level, CString category, CString message) const
{
    if (level > logging_level)
        return;

    // The source name is the records' identifier, so that the system log files them under
    // "Kestrovia" whichever program wrote them. The C library serialises syslog calls itself.
    // Failures of the system log are not reported, as there is nowhere left to report them.
    static std::once_flag source_registered;
    std::call_once(source_registered, [] { ::openlog(event_source_name, LOG_PID, LOG_USER); });
    const auto text = event_text(category, message);
    ::syslog(LOG_USER | syslog_priority(event_type_for(level)), "%.*s",
             static_cast<int>(text.size()), text.data());
}
} // namespace kestrovia::logging
