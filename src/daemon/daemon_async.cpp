#include "creation_requests.h"
#include "daemon_calls.h"
#include "query_requests.h"
#include "lifecycle_requests.h"
#include "settings_requests.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/utils/hand_over.h>
#include <kestrovia/utils/top_catch_all.h>

#include <QCoreApplication>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
constexpr std::chrono::milliseconds poll_interval{50};
// How often a daemon that is going down says what it still waits for.
constexpr std::chrono::seconds report_interval{10};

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

// " (a, b)", or nothing for no parts.
std::string in_parentheses(const std::vector<std::string>& parts)
{
    return parts.empty() ? std::string{} : fmt::format(" ({})", fmt::join(parts, ", "));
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

std::vector<std::string> Daemon::work_under_way()
{
    std::vector<std::string> under_way;
    const auto count = [&under_way](std::size_t number, const char* one, const char* many)
    {
        if (number > 0)
            under_way.push_back(fmt::format("{} {}", number, number == 1 ? one : many));
    };
    count(async_watchers.size(), "operation", "operations");
    count(creation_requests->instances_being_made(), "instance being made", "instances being made");
    auto& guests = query_requests->guest_queries();
    count(guests.calls_waiting(), "call waiting for guests", "calls waiting for guests");
    count(static_cast<std::size_t>(guests.workers().activeThreadCount()), "guest query",
          "guest queries");
    if (!tables.instance_turns.idle())
        under_way.emplace_back("turns held on instances");
    if (query_requests->refreshing_images())
        under_way.emplace_back("the refresh of the source images");
    count(static_cast<std::size_t>(
              std::count_if(tables.shutdown_messages.begin(), tables.shutdown_messages.end(),
                            [](const auto& entry) { return !entry.second->idle(); })),
          "message to a guest's users", "messages to guests' users");
    return under_way;
}

bool Daemon::wait_for_async_operations(Deadline deadline)
{
    // The daemon goes down: its users' messages that wait are not sent, those in flight end.
    for (const auto& [name, messages] : tables.shutdown_messages)
        messages->close();
    auto next_report = std::chrono::steady_clock::now() + report_interval;
    // The operations complete on this thread, and their workers may wait for it: keep the event
    // loop turning rather than blocking on a future.
    for (;;)
    {
        const auto under_way = work_under_way();
        if (under_way.empty() && query_requests->guest_queries().workers().waitForDone(0))
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
        {
            logging::log_error(category, "The daemon cannot wait any longer for {}",
                               fmt::join(under_way, ", "));
            return false;
        }
        if (now >= next_report)
        {
            logging::log_info(category, "The daemon waits for {} before it goes",
                              fmt::join(under_way, ", "));
            next_report = now + report_interval;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, poll_interval.count());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds{2});
    }
}

bool Daemon::stop_rpc_server(Deadline deadline)
{
    // The calls in progress finish before the server ends: one that waits for an instance to
    // come up (start, restart, launch) ends now with a failure rather than after the instance's
    // time limit. So does the daemon's own wait for an instance it resumed.
    for (const auto& [name, vm] : tables.operative_instances)
        vm->start_waits_abandoned = true;
    if (!rpc_stopping.valid())
        rpc_stopping = rpc.shutdown();
    auto next_report = std::chrono::steady_clock::now() + report_interval;
    do
    {
        QCoreApplication::processEvents();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
        {
            logging::log_error(category,
                               "The server cannot wait any longer for the calls it "
                               "serves to end{}",
                               in_parentheses(work_under_way()));
            return false;
        }
        if (now >= next_report)
        {
            logging::log_info(category, "The server waits for the calls it serves to end{}",
                              in_parentheses(work_under_way()));
            next_report = now + report_interval;
        }
    } while (rpc_stopping.wait_for(poll_interval) != std::future_status::ready);
    std::exchange(rpc_stopping, {}).get();
    return true;
}

std::vector<std::string> Daemon::busy_workers(Deadline deadline)
{
    const auto left = [deadline]
    {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
            remaining.count(), 0, std::numeric_limits<int>::max()));
    };
    std::vector<std::string> busy;
    for (const auto& [pool, one, many] :
         {std::tuple{&query_requests->guest_queries().workers(), "guest query", "guest queries"},
          std::tuple{&lifecycle_requests->overtaking_workers(), "power-off", "power-offs"},
          std::tuple{&settings_requests->authentication_workers(), "passphrase digest",
                     "passphrase digests"},
          std::tuple{QThreadPool::globalInstance(), "task of the shared pool",
                     "tasks of the shared pool"}})
    {
        if (pool->waitForDone(left()))
            continue;
        const auto active = pool->activeThreadCount();
        busy.push_back(fmt::format("{} {}", active, active == 1 ? one : many));
    }
    return busy;
}
} // namespace kestrovia
