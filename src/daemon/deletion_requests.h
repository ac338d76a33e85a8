// The deletion family of the daemon's requests: delete (with its question about the instances'
// snapshots), recover and purge, each in the turns of the instances it names. A delete takes one
// instance at a time on the event loop, powers it off on a worker and drops it from the tables in
// the completion; a delete or purge that fails part of the way persists what it did.
#pragma once

#include <kestrovia/daemon/daemon.h>
#include <kestrovia/daemon/instance_map.h>
#include <kestrovia/daemon/request_runner.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia
{
struct DaemonTables;
class MountHandler;
class MountRequests;
class ShutdownMessages;
class VirtualMachine;

class DeletionRequests : private DisabledCopyMove
{
public:
    // `mounts` gives a recovered instance its recorded mounts.
    DeletionRequests(DaemonTables& tables, RequestRunner& runner, MountRequests& mounts);

    // The Daemon's slots of the family, with their arguments (`delete_instances` is `delet`).
    void delete_instances(const DeleteRequest* request,
                          ServerStream<DeleteReply, DeleteRequest>* server,
                          DaemonRpcContext* context);
    void recover(const RecoverRequest* request, ServerStream<RecoverReply, RecoverRequest>* server,
                 DaemonRpcContext* context);
    void purge(const PurgeRequest* request, ServerStream<PurgeReply, PurgeRequest>* server,
               DaemonRpcContext* context);

private:
    using TurnPtr = RequestRunner::TurnPtr;
    using TurnOutcome = RequestRunner::TurnOutcome;

    // One instance of a delete: taken on the event loop, powered off by a worker (`vm` is null
    // when it is off already as a deleted one), dropped from the tables once it is down.
    struct Deletion
    {
        std::string name;
        // In deleted_instances rather than operative_instances.
        bool deleted{false};
        std::shared_ptr<VirtualMachine> vm;
        std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>> mounts;
        std::shared_ptr<ShutdownMessages> messages;
    };
    // The deletion of the instance of `entry`, its countdown cancelled; nothing when a plain
    // delete finds it deleted already.
    std::optional<Deletion> prepare_deletion(InstanceEntry entry, bool deleted, bool purge);
    // Stops the instance's mounts and powers it off, on a worker.
    static void power_off_for_deletion(const Deletion& deletion, bool purge);
    // Deletes (or purges) the instance from the tables; true when they changed.
    bool delete_instance(const Deletion& deletion, bool purge, DeleteReply& reply);
    // A delete's instances, deleted ones first, each in the order named: one instance's
    // snapshots, then the instance itself, before the next one is touched. A power-off waits on
    // a worker and the next instance follows from its completion; the first failure ends the
    // call, and the instances after it keep everything.
    // `confirmed`: the client has agreed that the instances' snapshots go too.
    TurnOutcome begin_deletion(const DeleteRequest& request,
                               ServerStream<DeleteReply, DeleteRequest>* server,
                               DaemonRpcContext* context, const TurnPtr& turn, bool confirmed);
    struct DeletionRun;
    TurnOutcome delete_in_order(const std::shared_ptr<DeletionRun>& run, std::size_t next);
    grpc::Status deletion_outcome(const DeletionRun& run, const grpc::Status& status);

    DaemonTables& tables;
    RequestRunner& runner;
    MountRequests& mounts;
};
} // namespace kestrovia
