// The daemon's RPC front end: the gRPC server on the daemon's address (TCP, or a "unix:" socket),
// speaking TLS with a certificate requested from every client but verified against none. Who may
// call is decided per call against the client certificate store; each call that passes becomes
// one Qt signal carrying its first request, its reply stream and its context, which the Daemon
// answers on its own event loop. The serving thread waits until the Daemon completes the context.
#pragma once

#include "authentication_throttle.h"
#include "idle_heap_trim.h"

#include <kestrovia/daemon/daemon_rpc_context.h>
#include <kestrovia/rpc/kestrovia.grpc.pb.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <QObject>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace kestrovia
{
class CertProvider;
class CertStore;

namespace logging
{
class MultiplexingLogger;
}

// Throws the error that DaemonRpc's construction throws for an address it cannot take when a
// program already accepts connections there (a "unix:" socket, or a TCP host and port). A daemon
// started beside a running one refuses with it before it touches the storage they share: the
// running daemon ends when its settings file changes, even in its mode or owner.
void refuse_held_server_address(const std::string& server_address);

class DaemonRpc : public QObject, public Rpc::Service
{
    Q_OBJECT
public:
    // Listens as soon as it returns; throws std::runtime_error "Failed to start kestrovia gRPC
    // service at <address>." when the server cannot start. The store and the logger must outlive
    // this object.
    DaemonRpc(const std::string& server_address, const CertProvider& cert_provider,
              CertStore* client_cert_store, std::shared_ptr<logging::MultiplexingLogger> logger);
    ~DaemonRpc() override;

    // Calls are held until the handlers are connected: the Daemon opens the gate once it has
    // connected every request signal. Calls still held when the server goes end UNAVAILABLE.
    void accept_calls();

    // From now on every new call, ping included, ends UNAVAILABLE while the calls in progress go
    // on: a daemon about to restart refuses work before it acknowledges the change that restarts
    // it, so that a client that waits for it to answer again never mistakes it for its successor.
    void refuse_new_calls();

    // Stops taking calls and gives the calls in progress `grace` to finish; then those that
    // still wait for their client (a request it never sends, an answer it never gives, a reply
    // it does not read) are cancelled, so that no client can hold the server up. The future is
    // ready when the server has ended. The daemon's event loop must keep turning meanwhile.
    std::future<void> shutdown(std::chrono::milliseconds grace = std::chrono::seconds{10});

signals:
    void on_create(
        const kestrovia::LaunchRequest* request,
        grpc::ServerReaderWriterInterface<kestrovia::LaunchReply, kestrovia::LaunchRequest>* server,
        kestrovia::DaemonRpcContext* context);
    void on_launch(
        const kestrovia::LaunchRequest* request,
        grpc::ServerReaderWriterInterface<kestrovia::LaunchReply, kestrovia::LaunchRequest>* server,
        kestrovia::DaemonRpcContext* context);
    void on_purge(
        const kestrovia::PurgeRequest* request,
        grpc::ServerReaderWriterInterface<kestrovia::PurgeReply, kestrovia::PurgeRequest>* server,
        kestrovia::DaemonRpcContext* context);
    void
    on_find(const kestrovia::FindRequest* request,
            grpc::ServerReaderWriterInterface<kestrovia::FindReply, kestrovia::FindRequest>* server,
            kestrovia::DaemonRpcContext* context);
    void
    on_info(const kestrovia::InfoRequest* request,
            grpc::ServerReaderWriterInterface<kestrovia::InfoReply, kestrovia::InfoRequest>* server,
            kestrovia::DaemonRpcContext* context);
    void
    on_list(const kestrovia::ListRequest* request,
            grpc::ServerReaderWriterInterface<kestrovia::ListReply, kestrovia::ListRequest>* server,
            kestrovia::DaemonRpcContext* context);
    void on_clone(
        const kestrovia::CloneRequest* request,
        grpc::ServerReaderWriterInterface<kestrovia::CloneReply, kestrovia::CloneRequest>* server,
        kestrovia::DaemonRpcContext* context);
    void on_networks(const kestrovia::NetworksRequest* request,
                     grpc::ServerReaderWriterInterface<kestrovia::NetworksReply,
                                                       kestrovia::NetworksRequest>* server,
                     kestrovia::DaemonRpcContext* context);
    void on_mount(
        const kestrovia::MountRequest* request,
        grpc::ServerReaderWriterInterface<kestrovia::MountReply, kestrovia::MountRequest>* server,
        kestrovia::DaemonRpcContext* context);
    void on_recover(const kestrovia::RecoverRequest* request,
                    grpc::ServerReaderWriterInterface<kestrovia::RecoverReply,
                                                      kestrovia::RecoverRequest>* server,
                    kestrovia::DaemonRpcContext* context);
    void on_ssh_info(const kestrovia::SSHInfoRequest* request,
                     grpc::ServerReaderWriterInterface<kestrovia::SSHInfoReply,
                                                       kestrovia::SSHInfoRequest>* server,
                     kestrovia::DaemonRpcContext* context);
    void on_start(
        const kestrovia::StartRequest* request,
        grpc::ServerReaderWriterInterface<kestrovia::StartReply, kestrovia::StartRequest>* server,
        kestrovia::DaemonRpcContext* context);
    void
    on_stop(const kestrovia::StopRequest* request,
            grpc::ServerReaderWriterInterface<kestrovia::StopReply, kestrovia::StopRequest>* server,
            kestrovia::DaemonRpcContext* context);
    void on_suspend(const kestrovia::SuspendRequest* request,
                    grpc::ServerReaderWriterInterface<kestrovia::SuspendReply,
                                                      kestrovia::SuspendRequest>* server,
                    kestrovia::DaemonRpcContext* context);
    void on_restart(const kestrovia::RestartRequest* request,
                    grpc::ServerReaderWriterInterface<kestrovia::RestartReply,
                                                      kestrovia::RestartRequest>* server,
                    kestrovia::DaemonRpcContext* context);
    void on_delete(
        const kestrovia::DeleteRequest* request,
        grpc::ServerReaderWriterInterface<kestrovia::DeleteReply, kestrovia::DeleteRequest>* server,
        kestrovia::DaemonRpcContext* context);
    void on_umount(
        const kestrovia::UmountRequest* request,
        grpc::ServerReaderWriterInterface<kestrovia::UmountReply, kestrovia::UmountRequest>* server,
        kestrovia::DaemonRpcContext* context);
    void on_version(const kestrovia::VersionRequest* request,
                    grpc::ServerReaderWriterInterface<kestrovia::VersionReply,
                                                      kestrovia::VersionRequest>* server,
                    kestrovia::DaemonRpcContext* context);
    void
    on_get(const kestrovia::GetRequest* request,
           grpc::ServerReaderWriterInterface<kestrovia::GetReply, kestrovia::GetRequest>* server,
           kestrovia::DaemonRpcContext* context);
    void
    on_set(const kestrovia::SetRequest* request,
           grpc::ServerReaderWriterInterface<kestrovia::SetReply, kestrovia::SetRequest>* server,
           kestrovia::DaemonRpcContext* context);
    void
    on_keys(const kestrovia::KeysRequest* request,
            grpc::ServerReaderWriterInterface<kestrovia::KeysReply, kestrovia::KeysRequest>* server,
            kestrovia::DaemonRpcContext* context);
    void on_authenticate(const kestrovia::AuthenticateRequest* request,
                         grpc::ServerReaderWriterInterface<kestrovia::AuthenticateReply,
                                                           kestrovia::AuthenticateRequest>* server,
                         kestrovia::DaemonRpcContext* context);
    void on_snapshot(const kestrovia::SnapshotRequest* request,
                     grpc::ServerReaderWriterInterface<kestrovia::SnapshotReply,
                                                       kestrovia::SnapshotRequest>* server,
                     kestrovia::DaemonRpcContext* context);
    void on_restore(const kestrovia::RestoreRequest* request,
                    grpc::ServerReaderWriterInterface<kestrovia::RestoreReply,
                                                      kestrovia::RestoreRequest>* server,
                    kestrovia::DaemonRpcContext* context);
    void on_daemon_info(const kestrovia::DaemonInfoRequest* request,
                        grpc::ServerReaderWriterInterface<kestrovia::DaemonInfoReply,
                                                          kestrovia::DaemonInfoRequest>* server,
                        kestrovia::DaemonRpcContext* context);
    void on_wait_ready(const kestrovia::WaitReadyRequest* request,
                       grpc::ServerReaderWriterInterface<kestrovia::WaitReadyReply,
                                                         kestrovia::WaitReadyRequest>* server,
                       kestrovia::DaemonRpcContext* context);
    void on_zones(
        const kestrovia::ZonesRequest* request,
        grpc::ServerReaderWriterInterface<kestrovia::ZonesReply, kestrovia::ZonesRequest>* server,
        kestrovia::DaemonRpcContext* context);
    void on_zones_state(const kestrovia::ZonesStateRequest* request,
                        grpc::ServerReaderWriterInterface<kestrovia::ZonesStateReply,
                                                          kestrovia::ZonesStateRequest>* server,
                        kestrovia::DaemonRpcContext* context);

private:
    template <typename Reply, typename Request>
    using RpcStream = grpc::ServerReaderWriter<Reply, Request>;
    template <typename Reply, typename Request>
    using Signal = void (DaemonRpc::*)(const Request*,
                                       grpc::ServerReaderWriterInterface<Reply, Request>*,
                                       DaemonRpcContext*);

    // The service's methods; gRPC runs each call on one of its serving threads.
    grpc::Status create(grpc::ServerContext* context,
                        RpcStream<LaunchReply, LaunchRequest>* stream) override;
    grpc::Status launch(grpc::ServerContext* context,
                        RpcStream<LaunchReply, LaunchRequest>* stream) override;
    grpc::Status purge(grpc::ServerContext* context,
                       RpcStream<PurgeReply, PurgeRequest>* stream) override;
    grpc::Status find(grpc::ServerContext* context,
                      RpcStream<FindReply, FindRequest>* stream) override;
    grpc::Status info(grpc::ServerContext* context,
                      RpcStream<InfoReply, InfoRequest>* stream) override;
    grpc::Status list(grpc::ServerContext* context,
                      RpcStream<ListReply, ListRequest>* stream) override;
    grpc::Status networks(grpc::ServerContext* context,
                          RpcStream<NetworksReply, NetworksRequest>* stream) override;
    grpc::Status mount(grpc::ServerContext* context,
                       RpcStream<MountReply, MountRequest>* stream) override;
    grpc::Status ping(grpc::ServerContext* context, const PingRequest* request,
                      PingReply* reply) override;
    grpc::Status recover(grpc::ServerContext* context,
                         RpcStream<RecoverReply, RecoverRequest>* stream) override;
    grpc::Status ssh_info(grpc::ServerContext* context,
                          RpcStream<SSHInfoReply, SSHInfoRequest>* stream) override;
    grpc::Status start(grpc::ServerContext* context,
                       RpcStream<StartReply, StartRequest>* stream) override;
    grpc::Status stop(grpc::ServerContext* context,
                      RpcStream<StopReply, StopRequest>* stream) override;
    grpc::Status suspend(grpc::ServerContext* context,
                         RpcStream<SuspendReply, SuspendRequest>* stream) override;
    grpc::Status restart(grpc::ServerContext* context,
                         RpcStream<RestartReply, RestartRequest>* stream) override;
    grpc::Status delet(grpc::ServerContext* context,
                       RpcStream<DeleteReply, DeleteRequest>* stream) override;
    grpc::Status umount(grpc::ServerContext* context,
                        RpcStream<UmountReply, UmountRequest>* stream) override;
    grpc::Status version(grpc::ServerContext* context,
                         RpcStream<VersionReply, VersionRequest>* stream) override;
    grpc::Status get(grpc::ServerContext* context,
                     RpcStream<GetReply, GetRequest>* stream) override;
    grpc::Status set(grpc::ServerContext* context,
                     RpcStream<SetReply, SetRequest>* stream) override;
    grpc::Status keys(grpc::ServerContext* context,
                      RpcStream<KeysReply, KeysRequest>* stream) override;
    grpc::Status authenticate(grpc::ServerContext* context,
                              RpcStream<AuthenticateReply, AuthenticateRequest>* stream) override;
    grpc::Status snapshot(grpc::ServerContext* context,
                          RpcStream<SnapshotReply, SnapshotRequest>* stream) override;
    grpc::Status restore(grpc::ServerContext* context,
                         RpcStream<RestoreReply, RestoreRequest>* stream) override;
    grpc::Status clone(grpc::ServerContext* context,
                       RpcStream<CloneReply, CloneRequest>* stream) override;
    grpc::Status daemon_info(grpc::ServerContext* context,
                             RpcStream<DaemonInfoReply, DaemonInfoRequest>* stream) override;
    grpc::Status wait_ready(grpc::ServerContext* context,
                            RpcStream<WaitReadyReply, WaitReadyRequest>* stream) override;
    grpc::Status zones(grpc::ServerContext* context,
                       RpcStream<ZonesReply, ZonesRequest>* stream) override;
    grpc::Status zones_state(grpc::ServerContext* context,
                             RpcStream<ZonesStateReply, ZonesStateRequest>* stream) override;

    // The gate of every method but ping and authenticate: reads the first request and lets the
    // call through when the caller's certificate is in the store, or when it is the first caller
    // of a unix socket whose store is empty (whose certificate is then stored).
    template <typename Reply, typename Request>
    grpc::Status serve_if_authenticated(Signal<Reply, Request> signal,
                                        const std::string& client_certificate,
                                        RpcStream<Reply, Request>* stream);
    // Hands the call to the Daemon and waits for its status.
    template <typename Reply, typename Request>
    grpc::Status emit_and_wait(Signal<Reply, Request> signal, RpcStream<Reply, Request>* stream,
                               const Request& request);

    // False when the server went before the gate opened.
    bool wait_until_accepting();
    void close_gate();
    bool refusing_calls();
    // Ends the process when the socket's mode cannot be set.
    void set_socket_restrictions(bool restricted) const;
    // Stores the caller's certificate and opens the socket to everyone: the store now decides.
    void store_certificate(const std::string& client_certificate);
    bool is_authenticated(const std::string& client_certificate);

    const std::string server_address;
    std::unique_ptr<grpc::Server> server;
    const bool uses_unix_socket;
    CertStore* const client_cert_store;
    std::shared_ptr<logging::MultiplexingLogger> logger;

    // The store's check and addition are one step, so that two first callers of a fresh store
    // cannot both be let in.
    std::mutex store_mutex;

    enum class GateState
    {
        holding,
        accepting,
        closed
    };
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    GateState gate{GateState::holding};

    // Wrong passphrases per client certificate: a client that keeps guessing waits ever longer.
    daemon::AuthenticationThrottle authentication_throttle;

    // Every finished call counts as work: what a burst of calls freed goes back to the system a
    // few seconds after the last of them.
    IdleHeapTrim heap_trim{std::chrono::seconds{5}};
};
} // namespace kestrovia
