/*
 * Waits on worker threads until instances answer over SSH, then starts their mounts.
 * run_readiness_wait puts await_instances_ready on the pool, which runs one bring_up_instance task
 * per instance and gathers the errors into a single status. Workers reach the daemon's tables
 * through on_daemon_thread or a step of the instance's turn, and mounts start while a MountTurn
 * holds that turn. The table of running tasks is shared by the waits and guarded by
 * instance_start_mutex, so a second request for an instance gets the first one's future.
 */
#include "instance_readiness.h"

#include "daemon_calls.h"
#include "daemon_thread_call.h"

#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/mount_handler.h>
#include <kestrovia/rpc/error_list.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/sshfs_mount/sshfs_missing_error.h>

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
// Given to each handler's start anew, not to the mounts together: three mounts may be given
// fifteen minutes between them.
constexpr std::chrono::milliseconds mount_timeout{300000};

// How the three families of readiness waits differ.
template <typename Reply>
struct ReadinessFamily;

// A launch adds the wait for initialization and ends without the closing reply that the other two
// families write.
template <>
struct ReadinessFamily<LaunchReply>
{
    static constexpr bool waits_for_initialization = true;
    static constexpr bool writes_final_reply = false;
    // The position of this family's stream among the alternatives of ReplyChannel, used with
    // std::in_place_index. It has to follow the order of that variant.
    static constexpr std::size_t channel = 1;
};

template <>
struct ReadinessFamily<StartReply>
{
    static constexpr bool waits_for_initialization = false;
    static constexpr bool writes_final_reply = true;
    static constexpr std::size_t channel = 0;
};

template <>
struct ReadinessFamily<RestartReply>
{
    static constexpr bool waits_for_initialization = false;
    static constexpr bool writes_final_reply = true;
    static constexpr std::size_t channel = 3;
};

// The break goes in front of the new line, so joining two lines leaves none at either end.
void append_line(std::string& text, const std::string& line)
{
    if (!text.empty())
        text += '\n';
    text += line;
}

// Whether the instance is still on its way up or up, as its mounts need it.
bool still_up(const DaemonTables& tables, const std::string& name)
{
    using State = VirtualMachine::State;
    const auto found = tables.operative_instances.find(name);
    if (found == tables.operative_instances.end())
        return false;
    const auto state = found->second->current_state();
    return state == State::running || state == State::starting || state == State::restarting ||
           state == State::delayed_shutdown;
}

// The turn of one instance, taken from a worker for the start of its mounts, with the instance's
// handlers as they are when the turn comes; the turn ends when this goes.
class MountTurn : private DisabledCopyMove
{
public:
    using Handlers = std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>>;

    // Waits until the turn is held. Throws when the daemon lets the request go unrun (at its
    // end).
    static std::unique_ptr<MountTurn> take(QObject& daemon, RequestRunner& runner,
                                           const std::string& name, DaemonTables& tables)
    {
        // The worker and the step share the Grant, while Pending is to belong to the step alone.
        // The Grant thus outlives a step that is thrown away, and Pending's destructor can still
        // report to it.
        auto grant = std::make_shared<Grant>();
        auto pending = std::make_shared<Pending>(grant);
        on_daemon_thread(daemon,
                         [&runner, &tables, &name, pending]
                         {
                             runner.in_turn(
                                 {name},
                                 [&tables, name, pending](const RequestRunner::TurnPtr& turn)
                                 {
                                     // Looked up, never added: the instance may be gone. One
                                     // that a stop or suspend took down first starts nothing:
                                     // its mounts stay for its next start rather than failing
                                     // there and being removed.
                                     Handlers live;
                                     if (const auto table = tables.mount_handlers.find(name);
                                         table != tables.mount_handlers.end() &&
                                         still_up(tables, name))
                                         live.assign(table->second.begin(), table->second.end());
                                     pending->grant->settle(turn, std::move(live));
                                 });
                         });
        // Gives up the worker's own reference. If it were kept, Pending would survive a discarded
        // step and the wait below would never end.
        pending.reset();

        std::unique_lock lock{grant->mutex};
        // The predicate covers both a grant settled before the wait begins and a spurious wake-up.
        grant->settled.wait(lock, [&grant] { return grant->done; });
        // No turn means that Pending's destructor settled the grant, because the step was dropped
        // without running.
        if (!grant->turn)
            throw std::runtime_error{
                fmt::format("The daemon stopped before the mounts of '{}' came up", name)};
        return std::unique_ptr<MountTurn>{
            new MountTurn{daemon, runner, std::move(grant->turn), std::move(grant->live)}};
    }

    // The turn is ended on the daemon's thread. An exception must not leave here: destructors are
    // noexcept by default, so it would terminate the process.
    ~MountTurn()
    {
        try
        {
            on_daemon_thread(daemon, [this] { runner.end_turn(turn); });
        }
        catch (const std::exception& e)
        {
            logging::log_error(category, "Could not end the turn of a start's mounts: {}",
                               e.what());
        }
    }

    const Handlers& handlers() const noexcept { return live; }

private:
    // What the event loop hands the worker, under its lock.
    struct Grant
    {
        // The first call wins. After a step has run, Pending's destructor calls this again with a
        // null turn, and `done` keeps that from wiping the turn already granted.
        void settle(RequestRunner::TurnPtr held, Handlers handlers)
        {
            std::lock_guard lock{mutex};
            if (done)
                return;
            done = true;
            turn = std::move(held);
            live = std::move(handlers);
            settled.notify_all();
        }

        std::mutex mutex;
        std::condition_variable settled;
        bool done{false};
        RequestRunner::TurnPtr turn;
        Handlers live;
    };
    // The request's step holds it: once the step is gone, run or not, the worker stops waiting.
    struct Pending
    {
        explicit Pending(std::shared_ptr<Grant> grant) : grant{std::move(grant)} {}
        ~Pending() { grant->settle(nullptr, {}); }
        std::shared_ptr<Grant> grant;
    };

    MountTurn(QObject& daemon, RequestRunner& runner, RequestRunner::TurnPtr turn, Handlers live)
        : daemon{daemon}, runner{runner}, turn{std::move(turn)}, live{std::move(live)}
    {
    }

    // The destructor uses both references, so the daemon object and the runner must outlive the
    // turn.
    QObject& daemon;
    RequestRunner& runner;
    const RequestRunner::TurnPtr turn;
    const Handlers live;
};
} // namespace

InstanceReadiness::InstanceReadiness(DaemonTables& tables, const DaemonConfig& config,
                                     RequestRunner& runner, QObject& daemon)
    : tables{tables}, config{config}, runner{runner}, daemon{daemon}
{
}

std::unique_lock<std::mutex> InstanceReadiness::hold_waits()
{
    // The lock moves to the caller and lasts as long as the returned object. The mutex is not
    // recursive: the holder must not ask for it again on the same thread.
    return std::unique_lock{instance_start_mutex};
}

template <typename Reply, typename Request>
AsyncOperationStatus
InstanceReadiness::await_instances_ready(ServerStream<Reply, Request>* server,
                                         const std::vector<std::string>& names,
                                         std::chrono::seconds timeout, DaemonRpcContext* context,
                                         std::string errors, std::string warnings)
{
    std::vector<QFuture<std::string>> tasks;
    {
        // Lookup and insertion share one lock, so two requests cannot both start a task for the
        // same instance. A name given twice in `names` yields the same future twice, and its error
        // is then listed twice.
        std::lock_guard lock{instance_start_mutex};
        for (const auto& name : names)
        {
            auto running = readiness_tasks.find(name);
            // A request that joins takes the task as it was started, with the first request's
            // timeout, stream and reply family. The starter waits for its own tasks below, so its
            // stream is in use no longer than its wait.
            if (running == readiness_tasks.end())
                running =
                    readiness_tasks
                        .emplace(name, hand_over::run(&readiness_tasks,
                                                      [this, name, timeout, server] {
                                                          return bring_up_instance<Reply, Request>(
                                                              name, timeout, server);
                                                      }))
                        .first;
            tasks.push_back(running->second);
        }
    }

    // Every task is awaited before any entry is removed, so requests that arrive meanwhile still
    // find the tasks to join.
    for (auto& task : tasks)
        task.waitForFinished();
    // Every readiness task hands its result over under the table's address.
    hand_over::acquire(&readiness_tasks);

    {
        // A finished task has to leave the table, or a later request would join it and get the old
        // result instead of waiting anew. The futures held in `tasks` keep the results readable
        // after that.
        std::lock_guard lock{instance_start_mutex};
        for (const auto& name : names)
            readiness_tasks.erase(name);
    }

    for (auto& task : tasks)
    {
        const auto error = task.result();
        if (!error.empty())
            append_line(errors, error);
    }

    // Comes after all tasks have finished, so the update information and the earlier warnings
    // close the stream's messages. Without a stream nothing is written.
    if constexpr (ReadinessFamily<Reply>::writes_final_reply)
    {
        if (server)
        {
            Reply reply;
            config.update_prompt->fill_update_info_if_due(*reply.mutable_update_info());
            if (!warnings.empty())
                reply.set_log_line(warnings);
            server->Write(reply);
        }
    }

    return {format_error_list(errors), context};
}

template <typename Reply, typename Request>
std::string InstanceReadiness::bring_up_instance(const std::string& name,
                                                 std::chrono::seconds timeout,
                                                 ServerStream<Reply, Request>* server)
{
    // Declared outside the try block so that an exception's text is added to what was already
    // found, rather than replacing it.
    std::string error;
    try
    {
        // The lookup is made on the daemon's thread, and the worker carries on with a copy of the
        // table's pointer. Null stands for an instance that is not operative.
        const auto vm = on_daemon_thread(
            daemon,
            [this, &name]
            {
                const auto found = tables.operative_instances.find(name);
                return found == tables.operative_instances.end() ? nullptr : found->second;
            });
        if (!vm)
            return fmt::format(
                "Error starting mounts for VM `{}`, the VM is not in a operative state!", name);

        // The span is not divided between the two waits: a timeout of 300 seconds gives 300000 ms
        // to SSH and, on a launch, another 300000 ms to initialization.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
        vm->wait_until_ssh_up(wait);
        // The branch is discarded at compile time for the other families, whose streams do not
        // carry a LaunchReply.
        if constexpr (ReadinessFamily<Reply>::waits_for_initialization)
        {
            if (server)
            {
                LaunchReply reply;
                reply.set_reply_message("Waiting for initialization to complete");
                server->Write(reply);
            }
            vm->wait_for_initialization(wait);
        }

        // With privileged mounts off, the instance counts as ready once it answers: `error` is
        // still empty, and no turn is taken.
        if (!Settings::instance().get_as<bool>(daemon::privileged_mounts_key))
            return error;

        // The mounts come up in the instance's turn, from the handlers it has then: an umount or a
        // delete that came first has taken its handlers out, a mount that came first has put its
        // own in, and whatever comes later waits until these are up.
        const auto turn = MountTurn::take(daemon, runner, name, tables);

        std::string warning;
        std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>> invalid;
        // The loop walks the turn's own copy of the handlers, so changes to the table cannot
        // disturb it.
        for (const auto& [target, handler] : turn->handlers())
        {
            if (handler->is_instance_independent())
                continue;
            try
            {
                handler->start(
                    ReplyChannel{std::in_place_index<ReadinessFamily<Reply>::channel>, server},
                    mount_timeout);
            }
            catch (const SSHFSMissingError&)
            {
                append_line(error, fmt::format("Error enabling mount support in '{}'\n\nPlease "
                                               "install the 'kestrovia-sshfs' tolv manually "
                                               "inside the instance.",
                                               name));
                // The missing package concerns the instance as a whole, so no further handler is
                // tried. This one is not put into `invalid`, and its mount stays on record; mounts
                // that failed earlier in the loop are still removed below.
                break;
            }
            catch (const std::exception& e)
            {
                const auto line =
                    fmt::format("Removing mount \"{}\" from '{}': {}\n", target, name, e.what());
                logging::log_warning(category, "{}", line);
                warning += line;
                // Only noted here, because the tables belong to the daemon's thread.
                invalid.emplace_back(target, handler);
            }
        }

        // All failed mounts are removed in one visit to the daemon's thread, while the turn is
        // still held. The step refers to locals of this worker, so the call has to last until the
        // step has run.
        on_daemon_thread(daemon,
                         [this, &name, &invalid]
                         {
                             // Looked up once for all targets: the erasing below changes the inner
                             // map of this instance and leaves the outer iterator valid.
                             const auto table = tables.mount_handlers.find(name);
                             for (const auto& [target, handler] : invalid)
                             {
                                 // Only the handler that failed: the table may hold a new one for
                                 // the target by now.
                                 if (table != tables.mount_handlers.end())
                                     if (const auto found = table->second.find(target);
                                         found != table->second.end() && found->second == handler)
                                         table->second.erase(found);
                                 if (const auto record = tables.instance_specs.find(name);
                                     record != tables.instance_specs.end())
                                     record->second.mounts.erase(target);
                             }
                         });

        // Dropped mounts are reported as a log line and stay out of `error`, so they do not make
        // the wait fail.
        if (server && !warning.empty())
        {
            Reply reply;
            reply.set_log_line(warning);
            server->Write(reply);
        }
        // Has to follow the removal above, so that the records persisted no longer name the
        // dropped mounts. The turn ends only when the try block is left, after this call.
        runner.persist_instances();
    }
    catch (const std::exception& e)
    {
        error += e.what();
    }
    return error;
}

template <typename Reply, typename Request>
void InstanceReadiness::run_readiness_wait(ServerStream<Reply, Request>* server,
                                           std::vector<std::string> names,
                                           std::chrono::seconds timeout, DaemonRpcContext* context,
                                           std::string errors, std::string warnings,
                                           AsyncCallback on_finished)
{
    auto* watcher = runner.watch_async_operation(std::move(on_finished));
    // Names and texts are moved into the task because it outlives this function's frame. The
    // stream and the context are plain pointers and must stay valid until the operation has
    // completed.
    watcher->setFuture(hand_over::run(
        watcher,
        [this, server, names = std::move(names), timeout, context, errors = std::move(errors),
         warnings = std::move(warnings)]() mutable -> AsyncOperationStatus
        {
            // Only the wait knows its call: a failure that left it would leave the call open and
            // its client waiting for ever.
            try
            {
                return await_instances_ready<Reply, Request>(
                    server, names, timeout, context, std::move(errors), std::move(warnings));
            }
            catch (const std::exception& e)
            {
                logging::log_error(category, "Waiting for instances to be ready failed: {}",
                                   e.what());
                return {grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, e.what()}, context};
            }
        }));
}

// The header only declares these templates, so each family is instantiated here for the code that
// calls them. A further family also needs its own ReadinessFamily specialization, since the
// primary template has no definition.
#define KESTROVIA_READINESS_FAMILY(Reply, Request)                                                 \
    template AsyncOperationStatus InstanceReadiness::await_instances_ready<Reply, Request>(        \
        ServerStream<Reply, Request>*, const std::vector<std::string>&, std::chrono::seconds,      \
        DaemonRpcContext*, std::string, std::string);                                              \
    template std::string InstanceReadiness::bring_up_instance<Reply, Request>(                     \
        const std::string&, std::chrono::seconds, ServerStream<Reply, Request>*);                  \
    template void InstanceReadiness::run_readiness_wait<Reply, Request>(                           \
        ServerStream<Reply, Request>*, std::vector<std::string>, std::chrono::seconds,             \
        DaemonRpcContext*, std::string, std::string, AsyncCallback);

KESTROVIA_READINESS_FAMILY(LaunchReply, LaunchRequest)
KESTROVIA_READINESS_FAMILY(StartReply, StartRequest)
KESTROVIA_READINESS_FAMILY(RestartReply, RestartRequest)
#undef KESTROVIA_READINESS_FAMILY

void InstanceReadiness::wait_until_ready(std::vector<std::string> names,
                                         std::chrono::seconds timeout)
{
    // Sets the wait going and returns before the instances are ready. The null stream suppresses
    // every reply, and the start family is the one that skips initialization; errors still end up
    // in the operation's status.
    run_readiness_wait<StartReply, StartRequest>(nullptr, std::move(names), timeout, nullptr);
}
} // namespace kestrovia
