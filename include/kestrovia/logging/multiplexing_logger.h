// Owns the system logger and fans every message out to it and to loggers added at run time
// (the daemon adds one per client request while the request is served).
#pragma once

#include <kestrovia/logging/logger.h>
#include <kestrovia/logging/rw_lock.h>

#include <memory>
#include <vector>

namespace kestrovia::logging
{
class MultiplexingLogger : public Logger
{
public:
    explicit MultiplexingLogger(std::unique_ptr<Logger> system_logger);

    void log(Level level, CString category, CString message) const override;
    void add_logger(const Logger* logger);
    void remove_logger(const Logger* logger);

private:
    std::unique_ptr<Logger> system_logger;
    mutable WriterPreferringLock lock;
    std::vector<const Logger*> loggers;
};
} // namespace kestrovia::logging
