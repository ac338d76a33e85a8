// A logger that keeps every line it is given, installed for the life of the object.
#pragma once

#include <kestrovia/logging/log.h>
#include <kestrovia/logging/logger.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrovia::test
{
// Logging threads append under the mutex, and the search methods work on the copy that snapshot()
// returns, so a test can look for lines while other threads still log. The mutex and the lines are
// mutable because log() is const in the interface it overrides.
class CapturingLogger : public logging::Logger
{
public:
    struct Line
    {
        logging::Level level;
        std::string category;
        std::string message;
    };

    // Keeps the lines at `level` or more severe.
    explicit CapturingLogger(logging::Level level = logging::Level::trace) : Logger{level} {}

    void log(logging::Level level, logging::CString category,
             logging::CString message) const override
    {
        // Less severe levels have larger values, so a line above the threshold is dropped and one
        // equal to it is kept.
        if (level > logging_level)
            return;
        std::lock_guard lock{mutex};
        // The texts are copied into strings, so a kept line does not depend on the caller's
        // buffers.
        lines.push_back({level, std::string{category}, std::string{message}});
    }

    std::vector<Line> snapshot() const
    {
        std::lock_guard lock{mutex};
        return lines;
    }

    // Whether a line of this level and category contains the text.
    bool contains(logging::Level level, const std::string& category, const std::string& text) const
    {
        // The lock is released before the search starts; lines logged meanwhile are not seen.
        const auto all = snapshot();
        return std::any_of(all.begin(), all.end(),
                           [&](const Line& line)
                           {
                               return line.level == level && line.category == category &&
                                      line.message.find(text) != std::string::npos;
                           });
    }

    // The messages of this level, in order.
    std::vector<std::string> messages(logging::Level level) const
    {
        std::vector<std::string> result;
        // The temporary copy lives until the loop ends.
        for (const auto& line : snapshot())
            if (line.level == level)
                result.push_back(line.message);
        return result;
    }

    // Matches whatever the level and category.
    bool contains(const std::string& text) const
    {
        const auto all = snapshot();
        return std::any_of(all.begin(), all.end(),
                           [&](const Line& line)
                           { return line.message.find(text) != std::string::npos; });
    }

private:
    mutable std::mutex mutex;
    mutable std::vector<Line> lines;
};

// Installs a CapturingLogger while it lives.
class ScopedCapturingLogger
{
public:
    explicit ScopedCapturingLogger(logging::Level level = logging::Level::trace)
        : logger{std::make_shared<CapturingLogger>(level)}
    {
        logging::set_logger(logger);
    }
    // Sets null and not an earlier logger, so one scope must end before the next begins.
    ~ScopedCapturingLogger() { logging::set_logger(nullptr); }
    ScopedCapturingLogger(const ScopedCapturingLogger&) = delete;
    ScopedCapturingLogger& operator=(const ScopedCapturingLogger&) = delete;

    CapturingLogger* operator->() const noexcept { return logger.get(); }

private:
    // Keeps the lines readable through operator-> for as long as this object lives.
    std::shared_ptr<CapturingLogger> logger;
};
} // namespace kestrovia::test
