/*
 * Passes each message to an owned system logger and then to the registered loggers, which are only
 * borrowed. Filtering by level is left to them.
 */
#include <kestrovia/logging/multiplexing_logger.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace kestrovia::logging
{
// The base is initialised first, so the level is read before the pointer is moved; it must not be
// null.
MultiplexingLogger::MultiplexingLogger(std::unique_ptr<Logger> system_logger)
    : Logger{system_logger->logging_level}, system_logger{std::move(system_logger)}
{
}

void MultiplexingLogger::log(Level level, CString category, CString message) const
{
    std::shared_lock guard{lock};
    system_logger->log(level, category, message);
    for (const auto* logger : loggers)
        logger->log(level, category, message);
}

void MultiplexingLogger::add_logger(const Logger* logger)
{
    std::unique_lock guard{lock};
    loggers.push_back(logger);
}

void MultiplexingLogger::remove_logger(const Logger* logger)
{
    // Waits for log calls under way; once this returns, the caller may destroy its logger.
    std::unique_lock guard{lock};
    std::erase(loggers, logger);
}
} // namespace kestrovia::logging
