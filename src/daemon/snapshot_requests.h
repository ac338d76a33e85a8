// The snapshots family of the daemon's requests: snapshot, restore and clone, each in the turns of
// the instances it names. The checks run on the event loop, the disk work on the pool, and the
// completion brings the tables in line with what the disks say (a restored record, a new clone) or
// takes back what a failed clone made.
#pragma once

#include <kestrovia/daemon/daemon.h>
#include <kestrovia/daemon/request_runner.h>
#include <kestrovia/utils/disabled_copy_move.h>

namespace kestrovia
{
struct DaemonConfig;
struct DaemonTables;
class MountRequests;

class SnapshotRequests : private DisabledCopyMove
{
public:
    // `mounts` gives a restored instance and a clone their recorded mounts.
    SnapshotRequests(DaemonTables& tables, const DaemonConfig& config, RequestRunner& runner,
                     MountRequests& mounts);

    // The Daemon's slots of the family, with their arguments.
    void snapshot(const SnapshotRequest* request,
                  ServerStream<SnapshotReply, SnapshotRequest>* server, DaemonRpcContext* context);
    void restore(const RestoreRequest* request, ServerStream<RestoreReply, RestoreRequest>* server,
                 DaemonRpcContext* context);
    void clone(const CloneRequest* request, ServerStream<CloneReply, CloneRequest>* server,
               DaemonRpcContext* context);

private:
    using TurnPtr = RequestRunner::TurnPtr;
    using TurnOutcome = RequestRunner::TurnOutcome;

    DaemonTables& tables;
    const DaemonConfig& config;
    RequestRunner& runner;
    MountRequests& mounts;
};
} // namespace kestrovia
