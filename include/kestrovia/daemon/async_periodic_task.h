// Runs one function again and again on the shared worker pool, driven by a timer on the owner's
// event loop. Runs never overlap. After a failed run the next one comes sooner: the retry
// interval, doubled after each further failure up to the default interval; a success restores
// the default period.
// Destroying the task stops it and waits for a run in progress to end.
#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

namespace kestrovia
{
class AsyncPeriodicTask : public QTimer
{
public:
    // Starts the first run at once.
    template <typename Function, typename... Args>
    AsyncPeriodicTask(std::string launch_message, std::chrono::milliseconds default_interval,
                      std::chrono::milliseconds retry_interval, Function&& function, Args&&... args)
        : AsyncPeriodicTask{Action{}, std::move(launch_message), default_interval, retry_interval,
                            [function = std::forward<Function>(function),
                             arguments = std::make_tuple(std::forward<Args>(args)...)]() mutable
                            { std::apply(function, arguments); }}
    {
    }

    // Stops the timer and waits for a run in progress: a run never outlives what it works on.
    ~AsyncPeriodicTask() override;

    // The run under way, or the last one: from the owner's thread, for a worker to wait for.
    QFuture<void> current_run() const { return future; }
    // Waits for a run of this task to end, seeing all that it did, and raises what it failed
    // with: the way to wait for current_run() from any thread.
    void wait_for(const QFuture<void>& run) const;

private:
    struct Action
    {
    };

    AsyncPeriodicTask(Action, std::string launch_message,
                      std::chrono::milliseconds default_interval,
                      std::chrono::milliseconds retry_interval, std::function<void()> action);

    void start_run();
    void on_timeout();
    void on_finished();
    void retry_sooner();

    QFuture<void> future;
    QFutureWatcher<void> future_watcher;
    const std::chrono::milliseconds default_interval;
    const std::chrono::milliseconds retry_interval;
    std::chrono::milliseconds current_retry_interval;
    const std::function<void()> action;
    const std::string launch_message;
};
} // namespace kestrovia
