// The zones family of the daemon's requests: zones, which lists the availability zones, and
// zones_state, which makes zones available or not in a turn over every instance in them (their
// instances stop or start with the zone, and those that start are waited for afterwards).
#pragma once

#include <kestrovia/daemon/daemon.h>
#include <kestrovia/daemon/request_runner.h>
#include <kestrovia/utils/disabled_copy_move.h>

namespace kestrovia
{
struct DaemonConfig;
struct DaemonTables;
class InstanceReadiness;
class MountRequests;

class ZoneRequests : private DisabledCopyMove
{
public:
    // `readiness` waits for the instances that a zone's return starts; `mounts` names the mounts
    // of those that a zone's end powers off.
    ZoneRequests(DaemonTables& tables, const DaemonConfig& config, RequestRunner& runner,
                 InstanceReadiness& readiness, MountRequests& mounts);

    // The Daemon's slots of the family, with their arguments.
    void zones(const ZonesRequest* request, ServerStream<ZonesReply, ZonesRequest>* server,
               DaemonRpcContext* context);
    void zones_state(const ZonesStateRequest* request,
                     ServerStream<ZonesStateReply, ZonesStateRequest>* server,
                     DaemonRpcContext* context);

private:
    using TurnPtr = RequestRunner::TurnPtr;
    using TurnOutcome = RequestRunner::TurnOutcome;

    DaemonTables& tables;
    const DaemonConfig& config;
    RequestRunner& runner;
    InstanceReadiness& readiness;
    MountRequests& mount_requests;
};
} // namespace kestrovia
