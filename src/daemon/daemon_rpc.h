// The daemon's RPC front end: the gRPC server on the daemon's address (TCP, or a "unix:" socket),
// speaking TLS with a certificate requested from every client but verified against none. Who may
// call is decided per call against the client certificate store; each call that passes becomes
// one Qt signal carrying its first request, its reply stream and its context, which the Daemon
// answers on its own event loop. The serving thread waits until the Daemon completes the context.
#pragma once

#include "authentication_throttle.h"
#include "idle_heap_trim.h"

#include <kestrovia/daemon/daemon_requests.h>
#include <kestrovia/daemon/daemon_rpc_context.h>
#include <kestrovia/rpc/kestrovia.grpc.pb.h>
#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/utils/hand_over.h>

#include <QObject>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
// running daemon ends when its settings file changes, even in its mode or owner. An address that
// no client could reach is refused first (refuse_unusable_server_address).
void refuse_held_server_address(const std::string& server_address);
// Throws the same error, with the reason, for an address that no client could reach the daemon
// at: a port that is not from 1 to 65535, a missing host or port, a "unix:" without a socket file.
void refuse_unusable_server_address(const std::string& server_address);

// What a caller that is not trusted yet may hold of DaemonRpc's server: a serving thread each
// call of `authenticate`, which anyone with a certificate may make.
struct DaemonRpcLimits
{
    // How long such a call may take to send its request before it is cancelled.
    std::chrono::milliseconds first_request{std::chrono::seconds{10}};
    // How many such calls are served at once; the others are told to try again.
    std::size_t authentications{16};
};

class DaemonRpc;

// One request's signal of DaemonRpc as connect_request takes it: DaemonRpc::on_launch and the
// others of the list. What a handler reads of a call was made on a serving thread, and only
// connect_request takes that hand-over; so the signals themselves are private, only DaemonRpc
// makes these, and only connect_request reads the signal out of one. A connection by hand does
// not compile (and one by the signal's name stops the daemon, see DaemonRpc::connectNotify).
template <typename Reply, typename Request>
class DaemonRpcSignal
{
private:
    using Signal = void (DaemonRpc::*)(const Request*,
                                       grpc::ServerReaderWriterInterface<Reply, Request>*,
                                       DaemonRpcContext*);
    constexpr explicit DaemonRpcSignal(Signal signal) : signal{signal} {}

    Signal signal;

    friend class DaemonRpc;
    template <typename R, typename Q, typename Handler>
    friend QMetaObject::Connection connect_request(DaemonRpc& rpc,
                                                   const DaemonRpcSignal<R, Q>& signal,
                                                   const QObject* receiver, Handler handler);
};

// What each line of the request list declares in DaemonRpc: the private signal (moc reads the
// signals through these lines), and the public name that connect_request takes.
#define KESTROVIA_DAEMON_REQUEST_SIGNAL(method, Type, signal, gate, admission)                     \
    Q_SIGNAL void signal##_signal(                                                                 \
        const kestrovia::Type##Request* request,                                                   \
        grpc::ServerReaderWriterInterface<kestrovia::Type##Reply, kestrovia::Type##Request>*       \
            server,                                                                                \
        kestrovia::DaemonRpcContext* context);
#define KESTROVIA_DAEMON_REQUEST_NAME(method, Type, signal, gate, admission)                       \
    static constexpr DaemonRpcSignal<kestrovia::Type##Reply, kestrovia::Type##Request> signal{     \
        &DaemonRpc::signal##_signal};
#define KESTROVIA_DAEMON_REQUEST_METHOD(method, Type, signal, gate, admission)                     \
    grpc::Status method(grpc::ServerContext* context,                                              \
                        RpcStream<Type##Reply, Type##Request>* stream) override;

class DaemonRpc : public QObject, public Rpc::Service
{
    Q_OBJECT

    // One per request of the list: the call's first request, its reply stream and its context.
    KESTROVIA_DAEMON_REQUESTS(KESTROVIA_DAEMON_REQUEST_SIGNAL)

public:
    using Limits = DaemonRpcLimits;

    // The requests' signals, for connect_request: DaemonRpc::on_create, DaemonRpc::on_launch...
    KESTROVIA_DAEMON_REQUESTS(KESTROVIA_DAEMON_REQUEST_NAME)

    // Listens as soon as it returns; throws std::runtime_error "Failed to start kestrovia gRPC
    // service at <address>." when the server cannot start. The store and the logger must outlive
    // this object.
    DaemonRpc(const std::string& server_address, const CertProvider& cert_provider,
              CertStore* client_cert_store, std::shared_ptr<logging::MultiplexingLogger> logger,
              Limits limits = {});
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

    // Hands a call to its request's handler as a serving thread does, for a caller that brings
    // its own request, stream and context instead of the server's (the Daemon's tests and
    // fuzzing). The three must stay valid until the handler completes the context.
    template <typename Reply, typename Request>
    void deliver(const DaemonRpcSignal<Reply, Request>& signal, const Request* request,
                 grpc::ServerReaderWriterInterface<Reply, Request>* server,
                 DaemonRpcContext* context)
    {
        hand_over::release(context);
        emit(this->*signal.signal)(request, server, context);
    }

protected:
    // Stops the daemon at a connection to a request's signal that did not come through
    // connect_request: one made by the signal's name, which access rules cannot keep out.
    void connectNotify(const QMetaMethod& signal) override;

private:
    template <typename Reply, typename Request>
    using RpcStream = grpc::ServerReaderWriter<Reply, Request>;
    template <typename Reply, typename Request>
    using Signal = void (DaemonRpc::*)(const Request*,
                                       grpc::ServerReaderWriterInterface<Reply, Request>*,
                                       DaemonRpcContext*);

    // The service's methods; gRPC runs each call on one of its serving threads.
    grpc::Status ping(grpc::ServerContext* context, const PingRequest* request,
                      PingReply* reply) override;
    KESTROVIA_DAEMON_REQUESTS(KESTROVIA_DAEMON_REQUEST_METHOD)

    // The gate of every method but ping and authenticate: lets the call through when the
    // caller's certificate is in the store, or when it is the first caller of a unix socket whose
    // store is empty (whose certificate is then stored). Any other caller is refused before its
    // request is read, so that a stranger's calls hold no serving thread while they send nothing.
    template <typename Reply, typename Request>
    grpc::Status serve_if_authenticated(Signal<Reply, Request> signal,
                                        const std::string& client_certificate,
                                        RpcStream<Reply, Request>* stream);
    // Hands the call to the Daemon and waits for its status.
    template <typename Reply, typename Request>
    grpc::Status emit_and_wait(Signal<Reply, Request> signal, RpcStream<Reply, Request>* stream,
                               const Request& request);

    // Reads an authentication's passphrase, within the limits of a stranger's call, and has the
    // Daemon judge it: the handler's status, or why it was not heard.
    grpc::Status judge_passphrase(grpc::ServerContext* context,
                                  RpcStream<AuthenticateReply, AuthenticateRequest>* stream);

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
    const Limits limits;
    // The calls of authenticate being served, at most `limits.authentications`.
    std::mutex authentications_mutex;
    std::size_t authentications{0};

    // Every finished call counts as work: what a burst of calls freed goes back to the system a
    // few seconds after the last of them.
    IdleHeapTrim heap_trim{std::chrono::seconds{5}};

    // How many connect_request calls this thread is in: connectNotify lets only theirs through.
    static inline thread_local int connecting_requests{0};
    template <typename R, typename Q, typename Handler>
    friend QMetaObject::Connection connect_request(DaemonRpc& rpc,
                                                   const DaemonRpcSignal<R, Q>& signal,
                                                   const QObject* receiver, Handler handler);
};

// Runs `handler` on `receiver`'s thread for each call of the request that `signal` carries. The
// request, its stream and its context were made on a serving thread and cross to the handler
// through Qt's queue; the connection takes that hand-over before the handler reads any of them,
// so that no handler can leave it out.
template <typename Reply, typename Request, typename Handler>
QMetaObject::Connection connect_request(DaemonRpc& rpc,
                                        const DaemonRpcSignal<Reply, Request>& signal,
                                        const QObject* receiver, Handler handler)
{
    ++DaemonRpc::connecting_requests;
    struct Done
    {
        ~Done() { --DaemonRpc::connecting_requests; }
    } done;
    return QObject::connect(
        &rpc, signal.signal, receiver,
        [handler = std::move(handler)](const Request* request,
                                       grpc::ServerReaderWriterInterface<Reply, Request>* server,
                                       DaemonRpcContext* context) mutable
        {
            hand_over::acquire(context);
            handler(request, server, context);
        });
}

#undef KESTROVIA_DAEMON_REQUEST_METHOD
#undef KESTROVIA_DAEMON_REQUEST_NAME
#undef KESTROVIA_DAEMON_REQUEST_SIGNAL
} // namespace kestrovia
