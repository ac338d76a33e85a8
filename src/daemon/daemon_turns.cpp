/*
 * Gives operations on instances their turns in one shared queue and sees that a turn ends whatever
 * its steps throw. A request's step either yields a status, which completes the call and ends the
 * turn, or yields nothing because background work it started has taken the turn over. That work
 * runs outside the event loop, and its callback either ends the call or picks a further step in
 * the same turn. The next operation on an instance can begin only once the turn is released.
 */
#include "daemon_calls.h"
#include "daemon_status.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/mount_handler.h>
#include <kestrovia/utils/top_catch_all.h>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";

// The outcome of a request's step in its turn: a status completes the call, then the turn ends.
void settle(std::optional<grpc::Status> outcome, DaemonRpcContext* context,
            const std::function<void()>& end)
{
    // No outcome means that the step handed the turn on, for instance to run_turn_step, whose
    // callback settles it later. Ending it here as well would let the next operation in while that
    // work still runs.
    if (!outcome)
        return;
    if (context)
        context->set_status(*outcome);
    end();
}
} // namespace

void Daemon::in_turn(std::vector<std::string> names, std::function<void(const TurnPtr&)> step)
{
    tables.instance_turns.enqueue(std::move(names),
                                  [this, step = std::move(step)](const TurnPtr& turn)
                                  {
                                      // A step that returns normally sees to the end of its turn
                                      // itself. One that throws cannot, and without the handlers
                                      // below the operations queued behind it would go on waiting.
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
        tables.silent_guests.clear();
    // A turn without names counts for all instances: the whole set was cleared above and this loop
    // has nothing to do.
    for (const auto& name : turn->names())
        tables.silent_guests.erase(name);
    tables.instance_turns.release(turn);
}

void Daemon::request_in_turn(std::vector<std::string> names, DaemonRpcContext* context,
                             const FailureCodes& failures, TurnStep step)
{
    in_turn(std::move(names),
            [this, context, &failures, step = std::move(step)](const TurnPtr& turn)
            {
                TurnOutcome outcome;
                try
                {
                    outcome = step(turn);
                }
                catch (...)
                {
                    // This has to stay inside the handler, where the exception is still the
                    // current one.
                    outcome = status_of_current(failures);
                }
                settle(std::move(outcome), context, [this, &turn] { end_turn(turn); });
            });
}

// For the last piece of work in a turn: its result is the end of the call, and on_finished, which
// may be empty, sees it first. The failure codes are held by reference and the context by pointer,
// so both must outlive the work.
void Daemon::run_turn_work(const TurnPtr& turn, DaemonRpcContext* context,
                           const FailureCodes& failures, std::function<AsyncOperationStatus()> work,
                           AsyncCallback on_finished)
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
                // The end is queued before the exception goes on, so a throwing callback cannot
                // keep the turn open.
                end_later();
                throw;
            }
            end_later();
        });
    watcher->setFuture(
        hand_over::run(watcher,
                       [context, &failures, work = std::move(work)]() -> AsyncOperationStatus
                       {
                           try
                           {
                               return work();
                           }
                           catch (...)
                           {
                               return {status_of_current(failures), context};
                           }
                       }));
}

// For work with more to do after it: next gets the status even if the work failed, and returns a
// final status, or nothing if it started another step.
void Daemon::run_turn_step(const TurnPtr& turn, DaemonRpcContext* context,
                           const FailureCodes& failures, std::function<grpc::Status()> work,
                           std::function<TurnOutcome(const grpc::Status&)> next)
{
    auto* watcher = watch_async_operation(
        [this, turn, context, &failures, next = std::move(next)](const AsyncOperationStatus& result)
        {
            TurnOutcome outcome;
            try
            {
                outcome = next(result.status);
            }
            catch (...)
            {
                outcome = status_of_current(failures);
            }
            settle(std::move(outcome), context, [this, &turn] { end_turn(turn); });
        });
    watcher->setFuture(hand_over::run(watcher,
                                      [&failures, work = std::move(work)]() -> AsyncOperationStatus
                                      {
                                          try
                                          {
                                              // The null context keeps this in-between status from
                                              // completing the call; settle does that once next
                                              // has decided.
                                              return {work(), nullptr};
                                          }
                                          catch (...)
                                          {
                                              return {status_of_current(failures), nullptr};
                                          }
                                      }));
}
} // namespace kestrovia
