#include <kestrovia/daemon/daemon.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/utils/utils.h>

#include <QCoreApplication>
#include <QtConcurrent/QtConcurrentRun>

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
// completes none: tasks return their failures in their status (run_readiness_wait does).
Daemon::AsyncOperationStatus result_of(QFutureWatcher<Daemon::AsyncOperationStatus>& watcher,
                                       DaemonRpcContext* fallback_context)
{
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

    if (!result.status.ok() && result.persist_on_failure)
        top_catch_all(category, [this] { persist_instances(); });
    if (result.context)
        result.context->set_status(result.status);
}

void Daemon::run_request_task(DaemonRpcContext* context, std::function<grpc::Status()> work)
{
    auto* watcher = watch_async_operation();
    watcher->setFuture(QtConcurrent::run(
        &request_pool,
        [context, work = std::move(work)]() -> AsyncOperationStatus
        {
            try
            {
                return {work(), context, false};
            }
            catch (const std::exception& e)
            {
                return {grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, e.what()}, context,
                        false};
            }
        }));
}

std::shared_future<GuestFigures> Daemon::query_guest(const std::shared_ptr<VirtualMachine>& vm,
                                                     bool runtime, bool parallel)
{
    const auto key =
        vm->vm_name() + (runtime ? (parallel ? "/runtime-parallel" : "/runtime") : "/addresses");
    if (const auto running = guest_queries.find(key);
        running != guest_queries.end() &&
        running->second.wait_for(std::chrono::seconds{0}) != std::future_status::ready)
        return running->second;

    auto answer = std::make_shared<std::promise<GuestFigures>>();
    auto figures = answer->get_future().share();
    guest_queries[key] = figures;
    guest_query_pool.start(
        [this, vm, runtime, parallel, answer]() mutable
        {
            try
            {
                answer->set_value(RuntimeInstanceInfoHelper::fetch(*vm, parallel, !runtime));
            }
            catch (...)
            {
                answer->set_exception(std::current_exception());
            }
            // An instance deleted meanwhile goes on the event loop, like every other.
            QMetaObject::invokeMethod(this, [last = std::move(vm)] {}, Qt::QueuedConnection);
        });
    return figures;
}

void Daemon::wait_for_async_operations()
{
    // The operations complete on this thread, and their workers may wait for it: keep the event
    // loop turning rather than blocking on a future.
    while (!async_watchers.empty() || !creation_watchers.empty() || !request_pool.waitForDone(0) ||
           !guest_query_pool.waitForDone(0))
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
    for (const auto& [name, vm] : operative_instances)
        vm->start_waits_abandoned = true;
    auto stopped = rpc.shutdown();
    do
    {
        QCoreApplication::processEvents();
    } while (stopped.wait_for(poll_interval) != std::future_status::ready);
    stopped.get();
}
} // namespace kestrovia
