/*
 * Reads the clock and runs callbacks once after a delay on Qt's event loop, each pending callback
 * living as long as the handle that single_shot returns.
 */
#include <kestrovia/client/gui/state/scheduler.h>

#include <QTimer>

namespace kestrovia::gui
{
namespace
{
// Destroying it early destroys the QTimer, which cancels the pending callback.
class QtTimer final : public ScheduledTimer
{
public:
    QtTimer(std::chrono::milliseconds delay, std::function<void()> callback)
    {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout,
                         [callback = std::move(callback)] { callback(); });
        timer.start(delay);
    }

private:
    QTimer timer;
};
} // namespace

Scheduler::Clock::time_point QtScheduler::now() const
{
    return Clock::now();
}

std::unique_ptr<ScheduledTimer> QtScheduler::single_shot(std::chrono::milliseconds delay,
                                                         std::function<void()> callback)
{
    return std::make_unique<QtTimer>(delay, std::move(callback));
}
} // namespace kestrovia::gui
