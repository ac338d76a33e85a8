// The readiness wait of the requests that bring instances up (start, restart, wait_ready, a
// launch's start) and of the daemon's own restarts and repairs: on the pool, it waits for each
// instance's SSH (and, on a launch, its first boot), then activates its mounts in the instance's
// turn, dropping those that fail with a warning. Requests for an instance whose wait is under way
// join that wait, so one instance is waited for once however many calls ask.
#pragma once

#include <kestrovia/daemon/daemon.h>
#include <kestrovia/daemon/request_runner.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <QFuture>
#include <QObject>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
struct DaemonConfig;
struct DaemonTables;

class InstanceReadiness : private DisabledCopyMove
{
public:
    using AsyncCallback = RequestRunner::AsyncCallback;

    // `daemon` is the object whose event loop owns the tables: the wait reads them there.
    InstanceReadiness(DaemonTables& tables, const DaemonConfig& config, RequestRunner& runner,
                      QObject& daemon);

    // The wait of `names` as an asynchronous operation of the runner, whose status completes the
    // call of `context` (none when null); `errors` and `warnings` found before the wait go into
    // its status and final reply. For the families of LaunchReply, StartReply and RestartReply.
    template <typename Reply, typename Request>
    void run_readiness_wait(ServerStream<Reply, Request>* server, std::vector<std::string> names,
                            std::chrono::seconds timeout, DaemonRpcContext* context,
                            std::string errors = {}, std::string warnings = {},
                            AsyncCallback on_finished = {});
    // Waits as a start does, outside any turn and for no client.
    void wait_until_ready(std::vector<std::string> names, std::chrono::seconds timeout);

    // While held, no wait joins or leaves the waits under way (the daemon's repair starts its
    // instances under it).
    std::unique_lock<std::mutex> hold_waits();

private:
    template <typename Reply, typename Request>
    AsyncOperationStatus
    await_instances_ready(ServerStream<Reply, Request>* server,
                          const std::vector<std::string>& names, std::chrono::seconds timeout,
                          DaemonRpcContext* context, std::string errors, std::string warnings);
    // The wait of one instance, on a worker: its error, or nothing.
    template <typename Reply, typename Request>
    std::string bring_up_instance(const std::string& name, std::chrono::seconds timeout,
                                  ServerStream<Reply, Request>* server);

    DaemonTables& tables;
    const DaemonConfig& config;
    RequestRunner& runner;
    QObject& daemon;
    // The waits under way, by instance, under instance_start_mutex.
    std::unordered_map<std::string, QFuture<std::string>> readiness_tasks;
    std::mutex instance_start_mutex;
};
} // namespace kestrovia
