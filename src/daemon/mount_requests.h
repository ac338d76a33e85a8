// The mounts family of the daemon's requests: mount and umount, each in the turns of the instances
// it names, and the inactive mount handlers that an instance's record asks for, which the other
// families make through it (at start-up, after a recover, a clone or a restore). On the event loop
// only; the handlers start and stop on the pool.
#pragma once

#include <kestrovia/daemon/daemon.h>
#include <kestrovia/daemon/request_runner.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrovia
{
struct DaemonConfig;
struct DaemonTables;
class MountHandler;
class VirtualMachine;
class VMMount;

// Stops each of the instance's `handlers` before it goes down, logging one that will not stop and
// stopping the others all the same. From any thread.
void stop_mounts(
    const std::string& name,
    const std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>>& handlers);

class MountRequests : private DisabledCopyMove
{
public:
    MountRequests(DaemonTables& tables, const DaemonConfig& config, RequestRunner& runner);

    // The Daemon's slots of the family, with their arguments.
    void mount(const MountRequest* request, ServerStream<MountReply, MountRequest>* server,
               DaemonRpcContext* context);
    void umount(const UmountRequest* request, ServerStream<UmountReply, UmountRequest>* server,
                DaemonRpcContext* context);

    // Gives each mount recorded for the instance an inactive handler; writes the database when a
    // mount had to be dropped.
    void refresh_mounts_for(const std::string& name);
    // Gives every recorded mount without a handler an inactive one; a mount whose handler cannot
    // be made is logged and dropped from the record. True when a mount was dropped.
    bool init_mounts(std::unordered_map<std::string, VMMount>& mounts,
                     std::unordered_map<std::string, std::shared_ptr<MountHandler>>& handlers,
                     VirtualMachine& vm);
    // The instance's mounts that depend on it running, to be stopped before it goes down (from
    // any thread, through stop_mounts).
    std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>>
    instance_dependent_mounts(const std::string& name);
    // Stops them at once.
    void stop_backend_unmanaged_mounts(const std::string& name);
    // Takes down the native mounts' shares that no record names: a crash between a share's
    // making and its mount's record leaves one served for nobody. At start-up, before any mount
    // can start but those of the records.
    void remove_unrecorded_shares();

private:
    using TurnPtr = RequestRunner::TurnPtr;
    using TurnOutcome = RequestRunner::TurnOutcome;

    // A new, inactive handler of the mount's kind: the backend's for a native mount, an SSHFS one
    // otherwise. Throws when the source is not a readable folder or the backend has no native
    // mounts.
    std::unique_ptr<MountHandler> make_mount_handler(VirtualMachine& vm, const std::string& target,
                                                     const VMMount& mount);

    DaemonTables& tables;
    const DaemonConfig& config;
    RequestRunner& runner;
};
} // namespace kestrovia
