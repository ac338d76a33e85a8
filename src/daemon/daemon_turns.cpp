#include <kestrovia/daemon/daemon.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/mount_handler.h>
#include <kestrovia/utils/top_catch_all.h>

#include <QtConcurrent/QtConcurrentRun>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
} // namespace

void Daemon::in_turn(std::vector<std::string> names, std::function<void(const TurnPtr&)> step)
{
    instance_turns.enqueue(std::move(names),
                           [this, step = std::move(step)](const TurnPtr& turn)
                           {
                               try
                               {
                                   step(turn);
                               }
                               catch (const std::exception& e)
                               {
                                   logging::log_error(category, "An operation failed: {}",
                                                      e.what());
                                   end_turn(turn);
                               }
                               catch (...)
                               {
                                   end_turn(turn);
                               }
                           });
}

void Daemon::end_turn(const TurnPtr& turn)
{
    // An instance that was stopped, started or changed is a guest to wait for again.
    if (turn->names().empty())
        silent_guests.clear();
    for (const auto& name : turn->names())
        silent_guests.erase(name);
    instance_turns.release(turn);
}

void Daemon::run_turn_work(const TurnPtr& turn, DaemonRpcContext* context,
                           std::function<AsyncOperationStatus()> work, AsyncCallback on_finished)
{
    // The turn ends after the status has completed the call, which follows this callback: the
    // next operation on the instance then begins from the end result.
    const auto end_later = [this, turn]
    {
        QMetaObject::invokeMethod(
            this, [this, turn] { end_turn(turn); }, Qt::QueuedConnection);
    };
    auto* watcher = watch_async_operation(
        [end_later, on_finished = std::move(on_finished)](const AsyncOperationStatus& result)
        {
            try
            {
                if (on_finished)
                    on_finished(result);
            }
            catch (...)
            {
                end_later();
                throw;
            }
            end_later();
        });
    watcher->setFuture(QtConcurrent::run(
        [context, work = std::move(work)]() -> AsyncOperationStatus
        {
            try
            {
                return work();
            }
            catch (const std::exception& e)
            {
                return {grpc::Status{grpc::StatusCode::INTERNAL, e.what()}, context};
            }
            catch (...)
            {
                return {grpc::Status{grpc::StatusCode::INTERNAL, "unknown failure"}, context};
            }
        }));
}

void Daemon::run_turn_step(const TurnPtr& turn, std::function<grpc::Status()> work,
                           std::function<void(const grpc::Status&)> next)
{
    auto* watcher = watch_async_operation(
        [this, turn, next = std::move(next)](const AsyncOperationStatus& result)
        {
            try
            {
                next(result.status);
            }
            catch (...)
            {
                end_turn(turn);
                throw;
            }
        });
    watcher->setFuture(QtConcurrent::run(
        [work = std::move(work)]() -> AsyncOperationStatus
        {
            try
            {
                return {work(), nullptr};
            }
            catch (const std::exception& e)
            {
                return {grpc::Status{grpc::StatusCode::INTERNAL, e.what()}, nullptr};
            }
            catch (...)
            {
                return {grpc::Status{grpc::StatusCode::INTERNAL, "unknown failure"}, nullptr};
            }
        }));
}

std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>>
Daemon::instance_dependent_mounts(const std::string& name)
{
    std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>> handlers;
    const auto table = mount_handlers.find(name);
    if (table == mount_handlers.end())
        return handlers;
    for (const auto& [target, handler] : table->second)
        if (!handler->is_instance_independent())
            handlers.emplace_back(target, handler);
    return handlers;
}

void Daemon::stop_mounts(
    const std::string& name,
    const std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>>& handlers)
{
    for (const auto& [target, handler] : handlers)
    {
        // One mount that will not stop leaves the others to stop all the same.
        try
        {
            handler->stop(true);
        }
        catch (const std::exception& e)
        {
            logging::log_warning(category, "Failed to stop mount \"{}\" in '{}': {}", target, name,
                                 e.what());
        }
    }
}
} // namespace kestrovia
