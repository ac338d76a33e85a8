// A logger that keeps every message it receives, installed as the process-wide logger for the
// lifetime of a LoggerCapture.
#pragma once

#include <kestrovia/logging/log.h>
#include <kestrovia/logging/logger.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrovia::test
{
struct LogRecord
{
    logging::Level level;
    std::string category;
    std::string message;
};

class RecordingLogger : public logging::Logger
{
public:
    explicit RecordingLogger(logging::Level level = logging::Level::trace) : Logger{level} {}

    void log(logging::Level level, logging::CString category,
             logging::CString message) const override
    {
        if (level > logging_level)
            return;
        std::lock_guard lock{mutex};
        records.push_back({level, std::string{category}, std::string{message}});
    }

    std::vector<LogRecord> snapshot() const
    {
        std::lock_guard lock{mutex};
        return records;
    }

    // The messages logged at `level`, in order.
    std::vector<std::string> messages(logging::Level level) const
    {
        std::vector<std::string> result;
        for (const auto& record : snapshot())
            if (record.level == level)
                result.push_back(record.message);
        return result;
    }

private:
    mutable std::mutex mutex;
    mutable std::vector<LogRecord> records;
};

class LoggerCapture
{
public:
    explicit LoggerCapture(logging::Level level = logging::Level::trace)
        : recorder{std::make_shared<RecordingLogger>(level)}
    {
        logging::set_logger(recorder);
    }
    ~LoggerCapture() { logging::set_logger(nullptr); }
    LoggerCapture(const LoggerCapture&) = delete;
    LoggerCapture& operator=(const LoggerCapture&) = delete;

    const RecordingLogger& operator*() const noexcept { return *recorder; }
    const RecordingLogger* operator->() const noexcept { return recorder.get(); }

private:
    std::shared_ptr<RecordingLogger> recorder;
};
} // namespace kestrovia::test
