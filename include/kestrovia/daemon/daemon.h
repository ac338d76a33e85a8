// The heart of the daemon: it owns the configuration, the instance database in memory, the
// instance objects and every per-instance table that the request handlers share, answers the
// requests that the RPC server turns into signals, and is the status monitor through which the
// instances report back. One per daemon process, made before the event loop runs.
//
// Threads. The event loop owns every table of the daemon (records, instance objects, mount
// handlers, countdowns, unavailable reasons, operation notes, the guest queries under way):
// handlers, timers, completions and the backends' queued reports run there, and only there are
// the tables read or changed. Long work runs on a thread pool: creation workers and readiness
// tasks on Qt's global pool, the guest queries of `info` and `list` on a pool of their own
// (guest_queries.h). Work on a pool never touches a table: it gets on the event loop a copy of
// what it needs (or the instance object, which serialises its own changes under its own lock),
// and it reads or changes tables only through on_daemon_thread (daemon_thread_call.h: a blocking
// call queued to the event loop) or hands its result back by a queued completion. The event
// loop never waits for a pool, so no lock order is needed between them. `allocated_macs` alone
// is shared with the pool, under `allocated_macs_mutex`, which is never held across any other
// wait.
// Operations that change an instance take turns on it (instance_turns): a handler does the quick
// part on the event loop (select, check, read and change the tables), hands the waiting part (a
// guest powering off, a disk step, a client's answer) to the pool with shared pointers to the
// instance objects and copies of what it needs, and finishes in a queued completion, so that it
// never holds up another client's request.
#pragma once

#include <kestrovia/daemon/async_periodic_task.h>
#include <kestrovia/daemon/daemon_requests.h>
#include <kestrovia/daemon/daemon_tables.h>
#include <kestrovia/daemon/request_runner.h>
#include <kestrovia/image_vault/vm_image.h>
#include <kestrovia/settings/settings_handler.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/utils/hand_over.h>
#include <kestrovia/virtual_machine_description.h>
#include <kestrovia/vm_status_monitor.h>

#include <QFuture>
#include <QFutureWatcher>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The calls' types are only named here: what handles a call includes daemon_calls.h, which
// defines them.
namespace grpc
{
class Status;
template <class W, class R>
class ServerReaderWriterInterface;
} // namespace grpc

namespace kestrovia
{
// The messages of each request of the list.
#define KESTROVIA_DAEMON_MESSAGES(method, Type, signal, gate, admission)                           \
    class Type##Request;                                                                           \
    class Type##Reply;
KESTROVIA_DAEMON_REQUESTS(KESTROVIA_DAEMON_MESSAGES)
#undef KESTROVIA_DAEMON_MESSAGES

struct DaemonConfig;
struct FailureCodes;
struct LaunchArguments;
class CreationRequests;
class DaemonRpc;
class DaemonRpcContext;
class DeletionRequests;
class DriverTransition;
class InstanceReadiness;
class LifecycleRequests;
class MountHandler;
class MountRequests;
class QueryRequests;
class SettingsRequests;
class SnapshotRequests;
class ZoneRequests;

template <typename Reply, typename Request>
using ServerStream = grpc::ServerReaderWriterInterface<Reply, Request>;

class Daemon : public QObject,
               public VMStatusMonitor,
               private RequestRunner,
               private DisabledCopyMove
{
    Q_OBJECT
    // The slots' arguments, complete for the meta-object code.
    Q_MOC_INCLUDE("daemon_calls.h")
public:
    using AsyncOperationStatus = kestrovia::AsyncOperationStatus;

    using Deadline = std::chrono::steady_clock::time_point;

    // Loads and repairs the persisted instances, connects the RPC server's requests to the
    // handlers and starts the background timers.
    explicit Daemon(std::unique_ptr<const DaemonConfig> config);
    // shut_down without a limit, then the members go.
    ~Daemon() override;

    // Shuts the RPC server down while the event loop keeps turning, so that calls in progress
    // can complete; true when the server has stopped by `deadline` (a call that waits for its
    // client is cancelled well before), false when a call was still being served then, which is
    // logged. Its failure reaches the caller.
    bool stop_rpc_server(Deadline deadline = Deadline::max());

    // The daemon's orderly end: waits for the operations under way, then saves and releases the
    // instances with their mounts and countdowns, writing their records. False, with nothing
    // released, when operations are still under way at `deadline` (what it waited for is
    // logged): the process is then to end as a kill would end it, which every state write is
    // made to survive. Once it has returned true, it does nothing more when called again, and
    // what remains of the daemon holds no state of its users.
    bool shut_down(Deadline deadline = Deadline::max());

    // The daemon's workers, and those of Qt's shared pool, still busy at `deadline`, each as a
    // count and what they do ("2 guest queries"); empty once all have ended. What is left of
    // the daemon after shut_down waits for them as it goes.
    std::vector<std::string> busy_workers(Deadline deadline);

    // Rewrites the whole instance database. From any thread: the write happens on the daemon's.
    void persist_instances() override;

    void on_suspend() override;
    void on_restart(const std::string& name) override;
    void store_instance_state(const std::string& name, VirtualMachine::State state) override;
    void store_instance_metadata(const std::string& name,
                                 const boost::json::object& metadata) override;
    boost::json::object read_instance_metadata(const std::string& name) override;

public slots:
    // One slot per request of the list, named for its method: the RPC server's signal of the
    // request is connected to it, and its family's handler serves it.
#define KESTROVIA_DAEMON_SLOT(method, Type, signal, gate, admission)                               \
    virtual void method(const Type##Request* request,                                              \
                        ServerStream<Type##Reply, Type##Request>* server,                          \
                        DaemonRpcContext* context);
    KESTROVIA_DAEMON_REQUESTS(KESTROVIA_DAEMON_SLOT)
#undef KESTROVIA_DAEMON_SLOT

protected:
    // What the request handlers share.

    VMImage fetch_image_for(const std::string& name) override;
    // True when the call was refused (and completed) because a driver migration runs.
    bool reject_if_migrating(const std::string& operation, DaemonRpcContext* context);
    void release_resources(const std::string& name) override;
    VMStatusMonitor& status_monitor() override
    {
        return *this;
    }

    // The watcher is owned by async_watchers.
    QFutureWatcher<AsyncOperationStatus>*
    watch_async_operation(AsyncCallback on_finished = {}) override;
    void complete_async_operation(const std::string& key);

    // Turns of the operations that change instances. Every such operation (start, launch's start,
    // stop, suspend, restart, delete, purge, recover, set, clone, snapshot, restore, mount,
    // umount) runs its steps in a turn over the instances it names, taken in the order the
    // requests came; a query takes no turn. A worker that holds a turn holds no lock that a
    // query takes across its slow step (the snapshot lock only for a restore's one short disk
    // step), so that queries about an instance under way are answered meanwhile; the rules are
    // in the architecture notes, "Threads and locks".
    // Runs `step` on the event loop once the operation holds the turns of `names` (every
    // instance when empty): at once when no other operation holds or waits for one of them.
    // `step` ends the turn with end_turn, or hands it to run_turn_work; a step that throws
    // has its turn ended (and must have completed its call). The daemon's own operations (a
    // countdown's end, a launch's start) take their turns so; a request takes them through
    // request_in_turn.
    void in_turn(std::vector<std::string> names, std::function<void(const TurnPtr&)> step) override;
    void end_turn(const TurnPtr& turn) override;
    void request_in_turn(std::vector<std::string> names, DaemonRpcContext* context,
                         const FailureCodes& failures, TurnStep step) override;
    void run_turn_work(const TurnPtr& turn, DaemonRpcContext* context, const FailureCodes& failures,
                       std::function<AsyncOperationStatus()> work,
                       AsyncCallback on_finished = {}) override;
    void run_turn_step(const TurnPtr& turn, DaemonRpcContext* context, const FailureCodes& failures,
                       std::function<grpc::Status()> work,
                       std::function<TurnOutcome(const grpc::Status&)> next) override;

    std::shared_ptr<ShutdownMessages> shutdown_messages_for(const std::string& name) override;
    void close_shutdown_messages(const std::string& name) override;

    // The config goes last, the tables right before it: the instance objects in the tables use
    // the backend the config owns, and what comes after the tables (the server, the timers, the
    // watchers, the pools) points into them. The order within the tables is theirs.
    std::unique_ptr<const DaemonConfig> config;
    DaemonTables tables;
    std::atomic_bool migration_in_progress{false};
    // The server, and the name it goes by here.
    std::unique_ptr<DaemonRpc> rpc_server;
    DaemonRpc& rpc;
    QTimer image_refresh_timer;
    AsyncPeriodicTask manifest_refresh_task;
    std::unordered_map<std::string, std::unique_ptr<QFutureWatcher<AsyncOperationStatus>>>
        async_watchers;
    SettingsHandler* instance_settings_handler{nullptr};
    SettingsHandler* snapshot_settings_handler{nullptr};

    // The request families, last: they hold references to everything above. The readiness wait
    // first, which the families that bring instances up share.
    std::unique_ptr<InstanceReadiness> instance_readiness;
    std::unique_ptr<MountRequests> mount_requests;
    std::unique_ptr<DeletionRequests> deletion_requests;
    std::unique_ptr<CreationRequests> creation_requests;
    std::unique_ptr<QueryRequests> query_requests;
    std::unique_ptr<LifecycleRequests> lifecycle_requests;
    std::unique_ptr<SettingsRequests> settings_requests;
    std::unique_ptr<SnapshotRequests> snapshot_requests;
    std::unique_ptr<ZoneRequests> zone_requests;

    void note_instance_operation(const std::string& name, const char* operation) override;
    void note_restore(const std::string& name, const Snapshot& snapshot,
                      const VMSpecs& specs) override;
    void forget_instance_operation(const std::string& name) override;

private:
    friend void connect_daemon_rpc_signals(Daemon& daemon, DaemonRpc& rpc);

    void repair_instances();
    // The records that start-up finds missing: rebuilt from each instance folder's own copy of
    // its record (or, failing that, with default resources, the instance then unavailable), or,
    // for an operation cut short before its record existed, rolled back. The notes of restores
    // cut short are left in `restores`, by instance, for finish_interrupted_steps. True when a
    // record was rebuilt.
    bool recover_missing_records(std::unordered_set<std::string>& unrecovered,
                                 std::unordered_map<std::string, std::string>& restores);
    // What a crash cut short on one instance's files, in the order in which each part reads what
    // the one before leaves: the backend's disk steps and the seed that goes with the disk they
    // leave, then the daemon's own note of a restore (`restore_note`), judged against that disk.
    // True when the record changed. Throws when the backend cannot repair the files; the note
    // stays then for the next start.
    bool finish_interrupted_steps(const std::string& name, const VMImage& image,
                                  const std::optional<std::string>& restore_note);
    // Re-creates the instance's image record from its folder when the vault lost it; the reason
    // it cannot, or nothing.
    std::optional<std::string> restore_image_record(const std::string& name);
    void make_unavailable(const std::string& name, const std::string& reason);
    void finish_interrupted_launch(const std::string& name);
    // An instance whose readiness wait has ended: running when the wait succeeded, otherwise in
    // whatever state its backend reports, rather than claimed to run. Nothing for an instance
    // gone meanwhile.
    void settle_after_readiness_wait(const std::string& name, bool ready);
    // Each instance's own copy of its record and image record in its folder, rewritten when it
    // changed since the last write.
    void write_instance_copies();
    std::filesystem::path operations_directory() const;
    void apply_instance_state(const std::string& name, VirtualMachine::State state);
    void apply_instance_metadata(const std::string& name, const boost::json::object& metadata);
    // True once nothing is under way; false when something still is at `deadline`, then logged.
    // What it waits for is logged every little while.
    bool wait_for_async_operations(Deadline deadline = Deadline::max());
    // What the daemon's end still waits for ("1 operation", "2 calls waiting for guests"), by
    // kind; empty when nothing.
    std::vector<std::string> work_under_way();
    bool released{false};
    // The server's end, kept when it did not come in time: its future waits as it goes.
    std::future<void> rpc_stopping;
    // The save at the stop, after the waits: what points to an instance goes (a countdown is
    // cancelled), then the instance objects; then the daemon writes every record itself, with the
    // state its instance had before its object went, while every table the write reads still
    // exists. No report of the save is taken: one that its backend queued from its own threads
    // would bring back a state the save went through (a running instance recorded suspended),
    // or miss a restart's exec.
    void save_instances();
    // Set once save_instances has noted the states: a state reported from then on is ignored.
    bool records_final{false};
    // At the stop, after the waits: an instance still starting because its wait was abandoned is
    // recorded as running.
    void record_abandoned_starts_as_running();
    QString backend_data_directory() const;
};

// Connects each request signal of the RPC server to the slot of the same method, as the list of
// requests (daemon_requests.h) names them; those it marks gated pass the migration gate first.
void connect_daemon_rpc_signals(Daemon& daemon, DaemonRpc& rpc);

} // namespace kestrovia
