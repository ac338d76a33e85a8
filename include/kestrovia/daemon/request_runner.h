// What a family of request handlers asks of the daemon to run its requests: the instances' turns
// and the operations that complete a call back on the event loop. The Daemon is the one runner; a
// family holds it beside the tables and the few services it uses, and nothing else of the Daemon.
#pragma once

#include <kestrovia/daemon/instance_turns.h>
#include <kestrovia/image_vault/vm_image.h>
#include <kestrovia/vm_specs.h>

#include <QFutureWatcher>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grpc
{
class Status;
} // namespace grpc

namespace kestrovia
{
class Snapshot;
class DaemonRpcContext;
struct FailureCodes;
class ShutdownMessages;
class VMStatusMonitor;
// The result of an asynchronous operation (daemon_calls.h).
struct AsyncOperationStatus;

class RequestRunner
{
public:
    using TurnPtr = InstanceTurns::TurnPtr;
    // What a step of a request in its turns comes to: the call's status when the step is done
    // with the call, which then completes with it before the turn ends; or nothing when the step
    // handed its turn on (to run_turn_work or run_turn_step, which end it) or ended it itself.
    using TurnOutcome = std::optional<grpc::Status>;
    using TurnStep = std::function<TurnOutcome(const TurnPtr&)>;
    using AsyncCallback = std::function<void(const AsyncOperationStatus&)>;

    // Runs `step` of a request on the event loop once it holds the turns of `names` (every
    // instance when empty): at once when no other operation holds or waits for one of them. A
    // failure that `step` throws completes the call with its status under `failures`, one of the
    // request tables of daemon_status.h, held by reference: they last as long as the program.
    virtual void request_in_turn(std::vector<std::string> names, DaemonRpcContext* context,
                                 const FailureCodes& failures, TurnStep step) = 0;
    // A waiting step in the middle of a request holding `turn` (a question to the client):
    // `work` runs on the pool, then `next` runs on the event loop with its status, still in the
    // turn, and comes to an outcome as a step of request_in_turn does. `work` completes no call:
    // its status, or that of its failure under `failures`, goes to `next`.
    virtual void run_turn_step(const TurnPtr& turn, DaemonRpcContext* context,
                               const FailureCodes& failures, std::function<grpc::Status()> work,
                               std::function<TurnOutcome(const grpc::Status&)> next) = 0;
    // The waiting part of an operation holding `turn`: `work` runs on the pool and returns the
    // call's status; back on the event loop `on_finished` applies the result to the tables, the
    // status completes the call and then the turn ends. A failure that `work` throws completes
    // the call with its status under `failures`.
    virtual void run_turn_work(const TurnPtr& turn, DaemonRpcContext* context,
                               const FailureCodes& failures,
                               std::function<AsyncOperationStatus()> work,
                               AsyncCallback on_finished) = 0;
    virtual void end_turn(const TurnPtr& turn) = 0;
    // Runs `step` of an operation of the daemon's own (a launch's start, a countdown's end) on
    // the event loop once it holds the turns of `names`, as request_in_turn does for a request:
    // `step` ends the turn with end_turn or hands it to run_turn_work; a step that throws has its
    // turn ended, its failure logged.
    virtual void in_turn(std::vector<std::string> names,
                         std::function<void(const TurnPtr&)> step) = 0;
    // An operation whose `on_finished` runs on the event loop when its future has finished,
    // right before its status completes the call. The runner owns the watcher.
    virtual QFutureWatcher<AsyncOperationStatus>*
    watch_async_operation(AsyncCallback on_finished) = 0;
    // Rewrites the whole instance database (and each instance's own copy of its record).
    virtual void persist_instances() = 0;

    // What the families that make and remove instances share.

    // The instance's image record, as the vault keeps it for the instance; from any thread.
    virtual VMImage fetch_image_for(const std::string& name) = 0;
    // The instance's image record, its backend resources and directory, its MAC addresses and
    // its record go; its objects stay in the tables for the caller to drop.
    virtual void release_resources(const std::string& name) = 0;
    // An operation that makes an instance (a launch, a clone) is noted in the backend's data
    // directory before it touches anything and forgotten when its call completes, so that the
    // next start knows what a crash cut short: a note without a record is rolled back, a launch
    // with one is finished.
    virtual void note_instance_operation(const std::string& name, const char* operation) = 0;
    virtual void forget_instance_operation(const std::string& name) = 0;
    // A restore to `snapshot` is noted the same way, right before it replaces the instance's
    // disk, with the record it leaves (`specs` with the snapshot's resources) and the disk it
    // replaces: the next start gives the instance that record when the disk was replaced, and
    // keeps the record it has when not. From any thread.
    virtual void note_restore(const std::string& name, const Snapshot& snapshot,
                              const VMSpecs& specs) = 0;
    // Where a new instance object reports its state and metadata.
    virtual VMStatusMonitor& status_monitor() = 0;

    // What the families that stop and remove instances share.

    // The queue that carries the users' messages of a stop to the instance's guest from the
    // pool: the open one, or a new one for an operative instance; null for any other name.
    virtual std::shared_ptr<ShutdownMessages> shutdown_messages_for(const std::string& name) = 0;
    // Closes the instance's queue once the instance goes: nothing is sent to it any more.
    virtual void close_shutdown_messages(const std::string& name) = 0;

    // The names a request's list of instances stands for in a turn: none (every instance) for
    // an empty list.
    template <typename Names>
    static std::vector<std::string> turn_names(const Names& names)
    {
        return {names.begin(), names.end()};
    }
    template <typename Entries>
    static std::vector<std::string> turn_names_by_instance(const Entries& entries)
    {
        std::vector<std::string> names;
        for (const auto& entry : entries)
            names.push_back(entry.instance_name());
        return names;
    }

protected:
    ~RequestRunner() = default;
};
} // namespace kestrovia
