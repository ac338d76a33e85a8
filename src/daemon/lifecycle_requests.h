// The lifecycle family of the daemon's requests: start, stop (at once, forced, or after a
// countdown that tells the instance's users), suspend and restart, each in the turns of the
// instances it names. The instances boot, power off, suspend and reboot on workers, the turns
// held; the wait for the guests to answer after a start or restart comes after the turn, through
// the readiness wait, so that a stop during a long boot is not held up.
#pragma once

#include <kestrovia/daemon/daemon.h>
#include <kestrovia/daemon/request_runner.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <QThreadPool>

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
struct DaemonConfig;
struct DaemonTables;
class InstanceReadiness;
class MountRequests;
class VirtualMachine;

class LifecycleRequests : private DisabledCopyMove
{
public:
    // `readiness` waits for the instances that a start or restart brings up; `mounts` gives the
    // mounts to stop before an instance goes down.
    LifecycleRequests(DaemonTables& tables, const DaemonConfig& config, RequestRunner& runner,
                      InstanceReadiness& readiness, MountRequests& mounts);

    // The Daemon's slots of the family, with their arguments.
    void start(const StartRequest* request, ServerStream<StartReply, StartRequest>* server,
               DaemonRpcContext* context);
    void stop(const StopRequest* request, ServerStream<StopReply, StopRequest>* server,
              DaemonRpcContext* context);
    void suspend(const SuspendRequest* request, ServerStream<SuspendReply, SuspendRequest>* server,
                 DaemonRpcContext* context);
    void restart(const RestartRequest* request, ServerStream<RestartReply, RestartRequest>* server,
                 DaemonRpcContext* context);

    // The countdown of a delayed stop, which replaces one under way: its messages go to the
    // instance's users from the pool, and its end powers the instance down in its turn.
    grpc::Status shutdown_vm(VirtualMachine& vm, std::chrono::milliseconds delay);
    grpc::Status cancel_delayed_shutdown(VirtualMachine& vm);

    // The pool of the power-offs that overtake graceful stops, for the daemon's end to wait for.
    QThreadPool& overtaking_workers() { return overtaking_pool; }

private:
    using TurnPtr = RequestRunner::TurnPtr;
    using TurnOutcome = RequestRunner::TurnOutcome;

    // A forced stop does not wait behind a graceful one that waits for its guest: the instances
    // of `names` (every one when empty) whose graceful stop is under way are powered off at once,
    // out of turn; the forced stop then takes its turn as usual and finds them off.
    void power_off_past_graceful_stops(const std::vector<std::string>& names);

    DaemonTables& tables;
    const DaemonConfig& config;
    RequestRunner& runner;
    InstanceReadiness& readiness;
    MountRequests& mount_requests;
    // The power-offs that overtake graceful stops: never queued behind the global pool's work.
    // Its tasks hold only their instance objects.
    QThreadPool overtaking_pool;
    // The reboots that restarts asked for, by instance, from the turn that asks the guest until
    // the wait for it to answer again ends; each has a number of its own, so that the end of one
    // never ends the next. A restart that comes meanwhile joins the reboot under way, and a start
    // waits for the guest with it.
    std::unordered_map<std::string, std::uint64_t> reboots_under_way;
    std::uint64_t last_reboot{0};
};
} // namespace kestrovia
