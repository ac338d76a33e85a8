#include "daemon_calls.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/utils/hand_over.h>
#include <kestrovia/utils/top_catch_all.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
constexpr std::chrono::milliseconds poll_interval{50};

// The status an operation ended with. A task that threw cannot say which call it served, so it
// completes none: tasks return their failures in their status (run_readiness_wait does). The
// tasks were started by hand_over::run under their watcher.
Daemon::AsyncOperationStatus result_of(QFutureWatcher<Daemon::AsyncOperationStatus>& watcher,
                                       DaemonRpcContext* fallback_context)
{
    hand_over::acquire(&watcher);
    try
    {
        return watcher.future().result();
    }
    catch (const std::exception& e)
    {
        return {grpc::Status{grpc::StatusCode::INTERNAL, e.what()}, fallback_context};
    }
    catch (...)
    {
        return {grpc::Status{grpc::StatusCode::INTERNAL, "unknown failure"}, fallback_context};
    }
}
} // namespace

QFutureWatcher<Daemon::AsyncOperationStatus>*
Daemon::watch_async_operation(AsyncCallback on_finished)
{
    auto key = Utils::instance().generate_uuid();
    auto watcher = std::make_unique<QFutureWatcher<AsyncOperationStatus>>();
    auto* raw = watcher.get();
    async_watchers.emplace(key, std::move(watcher));
    connect(
        raw, &QFutureWatcherBase::finished, raw,
        [this, raw, key, on_finished = std::move(on_finished)]
        {
            if (on_finished)
                top_catch_all(category, [&] { on_finished(result_of(*raw, nullptr)); });
            complete_async_operation(key);
        },
        Qt::DirectConnection);
    return raw;
}

void Daemon::complete_async_operation(const std::string& key)
{
    const auto found = async_watchers.find(key);
    if (found == async_watchers.end())
        return;

    const auto result = result_of(*found->second, nullptr);
    // The watcher is still delivering the signal that brought us here: it goes later.
    found->second.release()->deleteLater();
    async_watchers.erase(found);

    // The records of a call that failed are written for what it did change. When they cannot be
    // (a full disk, say), the call's own failure is what its client is told: this is a warning,
    // which the records' next write makes good.
    if (!result.status.ok())
    {
        try
        {
            persist_instances();
        }
        catch (const std::exception& e)
        {
            logging::log_warning(category, "Cannot write the instance records: {}", e.what());
        }
    }
    if (result.context)
        result.context->set_status(result.status);
}

void Daemon::wait_for_async_operations()
{
    // The daemon goes down: its users' messages that wait are not sent, those in flight end.
    for (const auto& [name, messages] : tables.shutdown_messages)
        messages->close();
    const auto messages_in_flight = [this]
    {
        return std::any_of(tables.shutdown_messages.begin(), tables.shutdown_messages.end(),
                           [](const auto& entry) { return !entry.second->idle(); });
    };
    // The operations complete on this thread, and their workers may wait for it: keep the event
    // loop turning rather than blocking on a future.
    while (!async_watchers.empty() || !creation_watchers.empty() || calls_waiting_for_guests > 0 ||
           !guest_query_pool.waitForDone(0) || !tables.instance_turns.idle() ||
           messages_in_flight())
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, poll_interval.count());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
}

void Daemon::stop_rpc_server()
{
    // The calls in progress finish before the server ends: one that waits for an instance to
    // come up (start, restart, launch) ends now with a failure rather than after the instance's
    // time limit. So does the daemon's own wait for an instance it resumed.
    for (const auto& [name, vm] : tables.operative_instances)
        vm->start_waits_abandoned = true;
    auto stopped = rpc.shutdown();
    do
    {
        QCoreApplication::processEvents();
    } while (stopped.wait_for(poll_interval) != std::future_status::ready);
    stopped.get();
}
} // namespace kestrovia
