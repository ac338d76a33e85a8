// What the GUI's tests share: waiting on the GUI thread for asynchronous results, a test clock
// for the shell's timers, and the GUI log captured in a temporary folder.
#pragma once

#include "support/temp_dir.h"

#include <kestrovia/client/gui/gui_logger.h>
#include <kestrovia/client/gui/state/async.h>
#include <kestrovia/client/gui/state/scheduler.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <fstream>
#include <map>
#include <sstream>

namespace kestrovia::test
{
// Processes the GUI thread's events until `done` holds or the (generous) limit passes.
template <typename Predicate>
bool process_events_until(Predicate done, int limit_ms = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done())
    {
        if (timer.elapsed() > limit_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

template <typename T>
gui::Future<T> settled(const gui::Future<T>& future)
{
    EXPECT_TRUE(process_events_until([&] { return !future.pending(); })) << "still pending";
    return future;
}

// Timers that run only when the test moves the clock.
class FakeScheduler final : public gui::Scheduler
{
public:
    Clock::time_point now() const override { return current; }

    std::unique_ptr<gui::ScheduledTimer> single_shot(std::chrono::milliseconds delay,
                                                     std::function<void()> callback) override
    {
        const auto id = next_id++;
        pending.emplace(id, Entry{current + delay, std::move(callback)});
        return std::make_unique<Handle>(*this, id);
    }

    // Moves the clock forward, running every timer that falls due, in order of their times.
    void advance(std::chrono::milliseconds by)
    {
        const auto until = current + by;
        for (;;)
        {
            auto next = pending.end();
            for (auto it = pending.begin(); it != pending.end(); ++it)
                if (it->second.due <= until &&
                    (next == pending.end() || it->second.due < next->second.due))
                    next = it;
            if (next == pending.end())
                break;
            current = std::max(current, next->second.due);
            auto callback = std::move(next->second.callback);
            pending.erase(next);
            callback();
        }
        current = until;
    }

    std::size_t pending_timers() const { return pending.size(); }
    // The delay until the earliest pending timer, if any.
    std::optional<std::chrono::milliseconds> next_delay() const
    {
        std::optional<Clock::time_point> earliest;
        for (const auto& [id, entry] : pending)
            if (!earliest || entry.due < *earliest)
                earliest = entry.due;
        if (!earliest)
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - current);
    }

private:
    struct Entry
    {
        Clock::time_point due;
        std::function<void()> callback;
    };
    class Handle final : public gui::ScheduledTimer
    {
    public:
        Handle(FakeScheduler& scheduler, int id) : scheduler{scheduler}, id{id} {}
        ~Handle() override { scheduler.pending.erase(id); }

    private:
        FakeScheduler& scheduler;
        int id;
    };

    Clock::time_point current{};
    int next_id = 0;
    std::map<int, Entry> pending;
};

// The GUI log of one test, written to a temporary folder.
class CapturedGuiLog
{
public:
    CapturedGuiLog() { gui::setup_logger(QString::fromStdString(dir.path().string())); }
    ~CapturedGuiLog() { gui::reset_logger_for_tests(); }
    CapturedGuiLog(const CapturedGuiLog&) = delete;
    CapturedGuiLog& operator=(const CapturedGuiLog&) = delete;

    std::string text() const
    {
        std::ifstream file{dir.path() / "kestrovia_gui.log"};
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

private:
    TempDir dir;
};
} // namespace kestrovia::test
