#include <kestrovia/daemon/daemon.h>

#include <fmt/format.h>

#include <stdexcept>

// The request handlers that are not built yet: each completes its call at once, so that no
// client waits for an answer that never comes. A handler replaces its entry here when it lands.
namespace kestrovia
{
namespace
{
void not_available(DaemonRpcContext* context, const char* method)
{
    context->set_status(grpc::Status{grpc::StatusCode::UNIMPLEMENTED,
                                     fmt::format("The '{}' request is not available yet", method)});
}
} // namespace

void Daemon::create(const LaunchRequest*, ServerStream<LaunchReply, LaunchRequest>*,
                    DaemonRpcContext* context)
{
    not_available(context, "create");
}

void Daemon::launch(const LaunchRequest*, ServerStream<LaunchReply, LaunchRequest>*,
                    DaemonRpcContext* context)
{
    not_available(context, "launch");
}

void Daemon::purge(const PurgeRequest*, ServerStream<PurgeReply, PurgeRequest>*,
                   DaemonRpcContext* context)
{
    not_available(context, "purge");
}

void Daemon::find(const FindRequest*, ServerStream<FindReply, FindRequest>*,
                  DaemonRpcContext* context)
{
    not_available(context, "find");
}

void Daemon::info(const InfoRequest*, ServerStream<InfoReply, InfoRequest>*,
                  DaemonRpcContext* context)
{
    not_available(context, "info");
}

void Daemon::list(const ListRequest*, ServerStream<ListReply, ListRequest>*,
                  DaemonRpcContext* context)
{
    not_available(context, "list");
}

void Daemon::networks(const NetworksRequest*, ServerStream<NetworksReply, NetworksRequest>*,
                      DaemonRpcContext* context)
{
    not_available(context, "networks");
}

void Daemon::mount(const MountRequest*, ServerStream<MountReply, MountRequest>*,
                   DaemonRpcContext* context)
{
    not_available(context, "mount");
}

void Daemon::recover(const RecoverRequest*, ServerStream<RecoverReply, RecoverRequest>*,
                     DaemonRpcContext* context)
{
    not_available(context, "recover");
}

void Daemon::ssh_info(const SSHInfoRequest*, ServerStream<SSHInfoReply, SSHInfoRequest>*,
                      DaemonRpcContext* context)
{
    not_available(context, "ssh_info");
}

void Daemon::start(const StartRequest*, ServerStream<StartReply, StartRequest>*,
                   DaemonRpcContext* context)
{
    not_available(context, "start");
}

void Daemon::stop(const StopRequest*, ServerStream<StopReply, StopRequest>*,
                  DaemonRpcContext* context)
{
    not_available(context, "stop");
}

void Daemon::suspend(const SuspendRequest*, ServerStream<SuspendReply, SuspendRequest>*,
                     DaemonRpcContext* context)
{
    not_available(context, "suspend");
}

void Daemon::restart(const RestartRequest*, ServerStream<RestartReply, RestartRequest>*,
                     DaemonRpcContext* context)
{
    not_available(context, "restart");
}

void Daemon::delet(const DeleteRequest*, ServerStream<DeleteReply, DeleteRequest>*,
                   DaemonRpcContext* context)
{
    not_available(context, "delet");
}

void Daemon::umount(const UmountRequest*, ServerStream<UmountReply, UmountRequest>*,
                    DaemonRpcContext* context)
{
    not_available(context, "umount");
}

void Daemon::version(const VersionRequest*, ServerStream<VersionReply, VersionRequest>*,
                     DaemonRpcContext* context)
{
    not_available(context, "version");
}

void Daemon::get(const GetRequest*, ServerStream<GetReply, GetRequest>*, DaemonRpcContext* context)
{
    not_available(context, "get");
}

void Daemon::set(const SetRequest*, ServerStream<SetReply, SetRequest>*, DaemonRpcContext* context)
{
    not_available(context, "set");
}

void Daemon::keys(const KeysRequest*, ServerStream<KeysReply, KeysRequest>*,
                  DaemonRpcContext* context)
{
    not_available(context, "keys");
}

void Daemon::authenticate(const AuthenticateRequest*,
                          ServerStream<AuthenticateReply, AuthenticateRequest>*,
                          DaemonRpcContext* context)
{
    not_available(context, "authenticate");
}

void Daemon::clone(const CloneRequest*, ServerStream<CloneReply, CloneRequest>*,
                   DaemonRpcContext* context)
{
    not_available(context, "clone");
}

void Daemon::snapshot(const SnapshotRequest*, ServerStream<SnapshotReply, SnapshotRequest>*,
                      DaemonRpcContext* context)
{
    not_available(context, "snapshot");
}

void Daemon::restore(const RestoreRequest*, ServerStream<RestoreReply, RestoreRequest>*,
                     DaemonRpcContext* context)
{
    not_available(context, "restore");
}

void Daemon::daemon_info(const DaemonInfoRequest*,
                         ServerStream<DaemonInfoReply, DaemonInfoRequest>*,
                         DaemonRpcContext* context)
{
    not_available(context, "daemon_info");
}

void Daemon::zones(const ZonesRequest*, ServerStream<ZonesReply, ZonesRequest>*,
                   DaemonRpcContext* context)
{
    not_available(context, "zones");
}

void Daemon::zones_state(const ZonesStateRequest*,
                         ServerStream<ZonesStateReply, ZonesStateRequest>*,
                         DaemonRpcContext* context)
{
    not_available(context, "zones_state");
}

void Daemon::wait_ready(const WaitReadyRequest*, ServerStream<WaitReadyReply, WaitReadyRequest>*,
                        DaemonRpcContext* context)
{
    not_available(context, "wait_ready");
}

bool Daemon::is_bridged(const std::string&)
{
    return false;
}

void Daemon::add_bridged_interface(const std::string& name)
{
    throw std::runtime_error{fmt::format("Cannot bridge instance {}: not available yet", name)};
}
} // namespace kestrovia
