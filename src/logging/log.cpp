/*
 * Routes messages, Qt's included, to one process-wide logger, or to stderr while none is set.
 * Logging holds the lock shared and replacing the logger holds it exclusively.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/logging/rw_lock.h>

#include <QtGlobal>
#include <QString>

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace kestrovia::logging
{
namespace
{
WriterPreferringLock& global_lock()
{
    // Created on first use, so logging works even during the initialisation of other static
    // objects.
    static WriterPreferringLock lock;
    return lock;
}

std::shared_ptr<Logger>& global_logger()
{
    static std::shared_ptr<Logger> logger;
    return logger;
}

Level level_of(QtMsgType type)
{
    switch (type)
    {
    case QtDebugMsg:
        return Level::debug;
    case QtInfoMsg:
        return Level::info;
    case QtWarningMsg:
        return Level::warning;
    case QtCriticalMsg:
    case QtFatalMsg:
        return Level::error;
    }
    throw std::invalid_argument{"Unknown Qt log message type"};
}

void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Named so that the bytes outlive the CString that points into them.
    const auto local = message.toLocal8Bit();
    log(level_of(type), "Qt", CString{local.constData(), static_cast<size_t>(local.size())});
}
} // namespace

void log(Level level, CString category, CString message)
{
    // Held during the logger's own call: a logger must not call log or set_logger from there, as
    // it could wait for itself.
    std::shared_lock lock{global_lock()};
    if (const auto& logger = global_logger())
    {
        logger->log(level, category, message);
        return;
    }

    // Without a logger no level is filtered out.
    const auto line = fmt::format("[{}] [{}] {}\n", as_string(level), category, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_logger(std::shared_ptr<Logger> logger)
{
    std::unique_lock lock{global_lock()};
    // The previous logger dies here, under the lock, so no log call can still be using it.
    global_logger() = std::move(logger);
    qInstallMessageHandler(qt_message_handler);
}

std::shared_ptr<Logger> get_logger()
{
    std::shared_lock lock{global_lock()};
    // Returns a shared owner, so the logger stays alive for the caller even after set_logger
    // replaces it.
    return global_logger();
}

Level get_logging_level()
{
    const auto& logger = global_logger();
    return logger ? logger->logging_level : Level::error;
}
} // namespace kestrovia::logging
