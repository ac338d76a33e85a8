// Time for the GUI's state: one-shot timers and the current time, behind an interface so that
// tests run the timers of polling, notifications and the sidebar on a clock of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kestrovia::gui
{
// A pending timer; destroying it cancels it.
class ScheduledTimer
{
public:
    virtual ~ScheduledTimer() = default;
};

class Scheduler
{
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Scheduler() = default;
    virtual Clock::time_point now() const = 0;
    // Runs `callback` once on the GUI thread after `delay`, unless the timer goes first.
    virtual std::unique_ptr<ScheduledTimer> single_shot(std::chrono::milliseconds delay,
                                                        std::function<void()> callback) = 0;
};

// Qt's timers and the steady clock.
class QtScheduler final : public Scheduler
{
public:
    Clock::time_point now() const override;
    std::unique_ptr<ScheduledTimer> single_shot(std::chrono::milliseconds delay,
                                                std::function<void()> callback) override;
};
} // namespace kestrovia::gui
