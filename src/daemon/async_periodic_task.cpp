#include <kestrovia/daemon/async_periodic_task.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/network/download_exception.h>
#include <kestrovia/utils/hand_over.h>
#include <kestrovia/utils/top_catch_all.h>

#include <algorithm>

namespace kestrovia
{
namespace
{
constexpr auto category = "async task";
}

AsyncPeriodicTask::AsyncPeriodicTask(Action, std::string launch_message,
                                     std::chrono::milliseconds default_interval,
                                     std::chrono::milliseconds retry_interval,
                                     std::function<void()> action)
    : default_interval{default_interval}, retry_interval{retry_interval},
      current_retry_interval{retry_interval}, action{std::move(action)}, launch_message{std::move(
                                                                             launch_message)}
{
    logging::log_debug(category, "{}", this->launch_message);
    start_run();
    QObject::connect(
        &future_watcher, &QFutureWatcher<void>::finished, this, [this] { on_finished(); },
        Qt::DirectConnection);
    QObject::connect(
        this, &QTimer::timeout, this, [this] { on_timeout(); }, Qt::DirectConnection);
    start(default_interval);
}

AsyncPeriodicTask::~AsyncPeriodicTask()
{
    stop();
    future_watcher.disconnect();
    top_catch_all(category, [this] { wait_for(future); });
}

void AsyncPeriodicTask::wait_for(const QFuture<void>& run) const
{
    // A run hands what it did over under the task's address, a failure too.
    auto waited = run;
    try
    {
        waited.waitForFinished();
    }
    catch (...)
    {
        hand_over::acquire(this);
        throw;
    }
    hand_over::acquire(this);
}

void AsyncPeriodicTask::start_run()
{
    future = hand_over::run(this, action);
    future_watcher.setFuture(future);
}

void AsyncPeriodicTask::on_timeout()
{
    if (!future.isFinished())
        return; // the run before is still going: runs never overlap
    logging::log_debug(category, "{}", launch_message);
    start_run();
}

void AsyncPeriodicTask::retry_sooner()
{
    start(current_retry_interval);
    current_retry_interval = std::min(default_interval, 2 * current_retry_interval);
}

void AsyncPeriodicTask::on_finished()
{
    try
    {
        wait_for(future); // raises what the run ended with
        start(default_interval);
        current_retry_interval = retry_interval;
    }
    catch (const DownloadException& e)
    {
        logging::log_debug(category, "QFutureWatcher caught DownloadException {}", e.what());
        retry_sooner();
    }
    // Any other failure must not end the task (nor escape into the event loop): it is logged and
    // retried like a failed download.
    catch (const std::exception& e)
    {
        log_unhandled_exception(category, e);
        retry_sooner();
    }
    catch (...)
    {
        log_unknown_exception(category);
        retry_sooner();
    }
}
} // namespace kestrovia
