// The creation family of the daemon's requests: create, which makes an instance, and launch, which
// makes it and starts it, then waits until it is ready. The checks and the name's reservation run
// on the event loop; the image, the disk and the first-boot data are made by a creation worker on
// the pool; back on the event loop the completion records the instance and creates its object,
// and a launch then starts it in its turn. A launch whose instance could not be made or started
// takes back what it made, and its note of the operation lets the next start finish or roll back
// what a crash cut short.
#pragma once

#include <kestrovia/daemon/daemon.h>
#include <kestrovia/daemon/request_runner.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/virtual_machine_description.h>

#include <QFutureWatcher>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>

namespace kestrovia
{
struct DaemonConfig;
struct DaemonTables;
class InstanceReadiness;
struct LaunchArguments;

class CreationRequests : private DisabledCopyMove
{
public:
    // `readiness` waits for a launched instance before its call completes.
    CreationRequests(DaemonTables& tables, const DaemonConfig& config, RequestRunner& runner,
                     InstanceReadiness& readiness);

    // The Daemon's slots of the family, with their arguments.
    void create(const LaunchRequest* request, ServerStream<LaunchReply, LaunchRequest>* server,
                DaemonRpcContext* context);
    void launch(const LaunchRequest* request, ServerStream<LaunchReply, LaunchRequest>* server,
                DaemonRpcContext* context);

    // The creation workers still under way; the daemon ends only once there are none.
    std::size_t instances_being_made() const { return creation_watchers.size(); }

    // The requested name, or a generated one that no instance has, is being made, or holds a
    // record under.
    std::string unique_instance_name(const std::string& requested);

    // Reserves the name, runs the creation worker on the thread pool and, back on the event loop,
    // records and creates the instance, then completes the call (create) or starts it and waits
    // until it is ready (launch).
    void start_instance_creation(ServerStream<LaunchReply, LaunchRequest>* server,
                                 const LaunchRequest& request, DaemonRpcContext* context,
                                 const std::string& name, const std::string& zone,
                                 LaunchArguments arguments, std::chrono::seconds timeout,
                                 bool start);

private:
    using TurnPtr = RequestRunner::TurnPtr;
    using AsyncOperationStatus = kestrovia::AsyncOperationStatus;

    void create_vm(const LaunchRequest& request, ServerStream<LaunchReply, LaunchRequest>* server,
                   DaemonRpcContext* context, bool start);
    VirtualMachineDescription
    create_instance_worker(ServerStream<LaunchReply, LaunchRequest>* server,
                           const LaunchRequest& request, const std::string& name,
                           const std::string& zone, LaunchArguments arguments);
    void finish_instance_creation(ServerStream<LaunchReply, LaunchRequest>* server,
                                  DaemonRpcContext* context, const std::string& name,
                                  std::chrono::seconds timeout, bool start);
    // In the new instance's turn: records the instance and, for a launch, starts it on a worker,
    // which ends the turn. A failure is thrown, the turn still held.
    void make_instance(ServerStream<LaunchReply, LaunchRequest>* server, DaemonRpcContext* context,
                       const TurnPtr& turn, const std::string& name,
                       const VirtualMachineDescription& description, std::chrono::seconds timeout,
                       bool start);
    // A launch whose instance could not be made or started takes back what it made.
    void roll_back_launch(DaemonRpcContext* context, const std::string& name,
                          const std::exception& e);

    DaemonTables& tables;
    const DaemonConfig& config;
    RequestRunner& runner;
    InstanceReadiness& readiness;
    // The creation workers under way, by instance name.
    std::unordered_map<std::string, std::unique_ptr<QFutureWatcher<VirtualMachineDescription>>>
        creation_watchers;
};
} // namespace kestrovia
