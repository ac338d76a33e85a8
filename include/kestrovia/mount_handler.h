// One mount of a host folder into an instance: the base of the SSHFS and the native handlers.
// Starts and stops are serialised by the handler's own lock and tracked by its active flag, so a
// caller may ask for either at any time.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/vm_mount.h>

#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <mutex>
#include <string>
#include <variant>

namespace kestrovia
{
class SSHKeyProvider;
class VirtualMachine;

// The stream of the call that caused a start, for messages to the client; a null pointer means
// there is none.
using ReplyChannel = std::variant<grpc::ServerReaderWriterInterface<StartReply, StartRequest>*,
                                  grpc::ServerReaderWriterInterface<LaunchReply, LaunchRequest>*,
                                  grpc::ServerReaderWriterInterface<MountReply, MountRequest>*,
                                  grpc::ServerReaderWriterInterface<RestartReply, RestartRequest>*>;

class MountHandler : private DisabledCopyMove
{
public:
    MountHandler(VirtualMachine* vm, const SSHKeyProvider* ssh_key_provider, VMMount mount_spec,
                 const std::string& target)
        : vm{vm}, ssh_key_provider{ssh_key_provider}, mount_spec{std::move(mount_spec)}, target{
                                                                                             target}
    {
    }
    virtual ~MountHandler() = default;

    virtual bool is_active() const { return active; }
    // A handler for which this holds is kept alive by the backend itself, whatever the
    // instance's state: the daemon neither starts nor stops it with the instance.
    virtual bool is_instance_independent() const { return false; }

    void start(ReplyChannel channel, std::chrono::milliseconds timeout)
    {
        std::lock_guard lock{active_mutex};
        if (!is_active())
            start_impl(channel, timeout);
        active = true;
    }

    void stop(bool force = false)
    {
        std::lock_guard lock{active_mutex};
        if (is_active())
            stop_impl(force);
        active = false;
    }

protected:
    virtual void start_impl(ReplyChannel channel, std::chrono::milliseconds timeout) = 0;
    virtual void stop_impl(bool force) = 0;

    VirtualMachine* vm;
    const SSHKeyProvider* ssh_key_provider;
    const VMMount mount_spec;
    const std::string target;
    bool active{false};
    std::mutex active_mutex;
};
} // namespace kestrovia
