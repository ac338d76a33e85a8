#include "daemon_rpc.h"

#include "daemon_rpc_context_impl.h"
#include "serialized_server_stream.h"

#include <kestrovia/cert/cert_provider.h>
#include <kestrovia/cert/cert_store.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/logging/multiplexing_logger.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/rpc/daemon_answer.h>
#include <kestrovia/rpc/error_list.h>
#include <kestrovia/utils/hand_over.h>

#include <QMetaMethod>
#include <fmt/format.h>
#include <grpcpp/alarm.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrovia
{
namespace
{
constexpr auto category = "rpc";
constexpr std::string_view unix_scheme = "unix:";
constexpr auto shutting_down_message = daemon_shutting_down_message;

constexpr auto unauthenticated_message =
    "The user is not authenticated with the Kestrovia service.\n\n"
    "Please authenticate before proceeding (e.g. via 'kestrovia authenticate'). Note that you "
    "first need an authenticated user to set and provide you with a trusted passphrase (e.g. via "
    "'kestrovia set local.passphrase').";

// Whether something answers a plaintext ping at the address.
bool daemon_answers_at(const std::string& server_address)
{
    auto stub =
        Rpc::NewStub(grpc::CreateChannel(server_address, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds{100});
    PingRequest request;
    PingReply reply;
    return stub->ping(&context, request, &reply).ok();
}

// Whether a program accepts connections on the unix socket of the address. gRPC removes a socket
// file in its way when it binds, which would take a running daemon's socket from it.
bool unix_socket_in_use(const std::string& server_address)
{
    if (!server_address.starts_with(unix_scheme))
        return false;
    const auto path = server_address.substr(unix_scheme.size());
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;

    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Whether a program accepts TCP connections at "host:port" ("[v6 address]:port" too), tried for
// a short while per address that the host resolves to.
bool tcp_address_in_use(const std::string& server_address)
{
    const auto colon = server_address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == server_address.size())
        return false;
    auto host = server_address.substr(0, colon);
    const auto port = server_address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses{found, ::freeaddrinfo};

    constexpr int wait_ms = 500;
    for (auto* address = addresses.get(); address; address = address->ai_next)
    {
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                     address->ai_protocol);
        if (fd < 0)
            continue;
        bool connected = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
        if (!connected && errno == EINPROGRESS)
        {
            pollfd writable{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            connected = ::poll(&writable, 1, wait_ms) == 1 &&
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
        ::close(fd);
        if (connected)
            return true;
    }
    return false;
}

std::string server_start_failure(const std::string& server_address)
{
    return fmt::format(
        "Failed to start kestrovia gRPC service at {}.{}", server_address,
        daemon_answers_at(server_address) ? " A kestrovia daemon is already running there." : "");
}

// A new unix socket is created closed to all but its owner and group: the first caller of an
// empty store is let in, and the socket's restrictions are set only once the server listens.
class SocketCreationMask
{
public:
    explicit SocketCreationMask(bool active) : active{active}
    {
        if (active)
            previous = ::umask(S_IXUSR | S_IXGRP | S_IRWXO);
    }
    ~SocketCreationMask()
    {
        if (active)
            ::umask(previous);
    }
    SocketCreationMask(const SocketCreationMask&) = delete;
    SocketCreationMask& operator=(const SocketCreationMask&) = delete;

private:
    const bool active;
    mode_t previous{};
};

std::unique_ptr<grpc::Server> make_server(const std::string& server_address,
                                          const CertProvider& cert_provider, grpc::Service& service)
{
    // A certificate is asked of every client, but none is checked against a root: the store
    // decides per call who may call.
    grpc::SslServerCredentialsOptions options{GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY};
    options.pem_root_certs.clear();
    options.pem_key_cert_pairs.push_back(
        {cert_provider.private_key_pem(), cert_provider.certificate_pem()});
    options.force_client_auth = false;

    grpc::ServerBuilder builder;
    // gRPC shares a TCP port between servers by default on Linux: a second daemon would take
    // half of the first one's connections instead of failing to start.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort(server_address, grpc::SslServerCredentials(options));
    builder.RegisterService(&service);

    const SocketCreationMask mask{server_address.starts_with(unix_scheme)};
    return builder.BuildAndStart();
}

std::string client_certificate_of(grpc::ServerContext* context)
{
    const auto auth_context = context->auth_context();
    if (!auth_context)
        return {};
    const auto values = auth_context->FindPropertyValues("x509_pem_cert");
    if (values.empty())
        return {};
    return std::string{values.front().data(), values.front().size()};
}

constexpr auto no_certificate_message =
    "The client sent no certificate of its own: a client authenticates with its certificate, "
    "which the daemon trusts from then on.";

// Who a call comes from, for the log: "ipv4:127.0.0.1:53012", "unix:", ...
std::string peer_of(const grpc::ServerContext& context)
{
    auto peer = context.peer();
    return peer.empty() ? std::string{"an unknown peer"} : peer;
}

// Where a call comes from, without the port that each connection has of its own:
// "ipv4:127.0.0.1", "ipv6:[::1]", "unix:...".
std::string caller_source(const std::string& peer)
{
    if (!peer.starts_with("ipv4:") && !peer.starts_with("ipv6:"))
        return peer;
    const auto colon = peer.rfind(':');
    return colon > 4 ? peer.substr(0, colon) : peer;
}

// A call whose first read delivers nothing is not served: an empty request can mean "every
// instance" to a handler. gRPC's read tells a call that sent nothing from one whose bytes were no
// request of its method's in no way, so the answer covers both.
grpc::Status no_request_status()
{
    return {grpc::StatusCode::INVALID_ARGUMENT,
            "The call carried no request, or one that could not be read"};
}

// Reads a call's first request, cancelling the call when it has not come within `limit`. The
// cancellation runs on gRPC's own timer and reaches the call only while this read waits.
template <typename Request, typename Stream>
bool read_within(grpc::ServerContext* context, Stream* stream, Request* request,
                 std::chrono::milliseconds limit)
{
    struct Waiting
    {
        std::mutex mutex;
        grpc::ServerContext* context;
    };
    const auto waiting = std::make_shared<Waiting>();
    waiting->context = context;
    grpc::Alarm alarm;
    // gRPC runs the callback on a thread of its own, handed over inside the library.
    alarm.Set(std::chrono::system_clock::now() + limit,
              hand_over::carried(
                  [waiting](bool expired)
                  {
                      std::lock_guard lock{waiting->mutex};
                      if (expired && waiting->context)
                          waiting->context->TryCancel();
                  }));
    const bool read = stream->Read(request);
    {
        std::lock_guard lock{waiting->mutex};
        waiting->context = nullptr;
    }
    alarm.Cancel();
    return read;
}

// One of the calls that `counter` counts while it lives, when fewer than `most` are counted.
class CountedCall
{
public:
    CountedCall(std::mutex& mutex, std::size_t& counter, std::size_t most)
        : mutex{mutex}, counter{counter}
    {
        std::lock_guard lock{mutex};
        admitted = counter < most;
        if (admitted)
            ++counter;
    }
    ~CountedCall()
    {
        std::lock_guard lock{mutex};
        if (admitted)
            --counter;
    }
    CountedCall(const CountedCall&) = delete;
    CountedCall& operator=(const CountedCall&) = delete;
    bool admitted_call() const { return admitted; }

private:
    std::mutex& mutex;
    std::size_t& counter;
    bool admitted{false};
};
} // namespace

void refuse_unusable_server_address(const std::string& server_address)
{
    const auto refuse = [&server_address](const std::string& reason)
    {
        throw std::runtime_error{fmt::format("Failed to start kestrovia gRPC service at {}. {}",
                                             server_address, reason)};
    };
    if (server_address.starts_with(unix_scheme))
    {
        if (server_address.size() == unix_scheme.size())
            refuse("The address names no socket file: it takes the form unix:<socket file>.");
        // A client's channel takes "unix:a,b" for two sockets, "a" and "b", and reaches neither.
        if (server_address.find(',') != std::string::npos)
            refuse("The address names a socket file whose path holds a comma, which clients read "
                   "as a list of sockets: choose a path without one.");
        return;
    }

    // gRPC takes a port beyond 65535 modulo 65536, a missing one for 443 and 0 for any free
    // one: a daemon would listen where no client looks for it.
    const auto colon = server_address.rfind(':');
    const auto host = colon == std::string::npos
                          ? std::string_view{}
                          : std::string_view{server_address}.substr(0, colon);
    const auto port = colon == std::string::npos
                          ? std::string_view{}
                          : std::string_view{server_address}.substr(colon + 1);
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (host.empty() || host == "[]" || port.empty() || error != std::errc{} ||
        end != port.data() + port.size() || number < 1 || number > 65535)
        refuse("The address takes the form <host>:<port>, [<IPv6 address>]:<port> or "
               "unix:<socket file>, with a port from 1 to 65535.");
}

void refuse_held_server_address(const std::string& server_address)
{
    refuse_unusable_server_address(server_address);
    const bool held = server_address.starts_with(unix_scheme) ? unix_socket_in_use(server_address)
                                                              : tcp_address_in_use(server_address);
    if (held)
        throw std::runtime_error{server_start_failure(server_address)};
}

DaemonRpc::DaemonRpc(const std::string& server_address, const CertProvider& cert_provider,
                     CertStore* client_cert_store,
                     std::shared_ptr<logging::MultiplexingLogger> logger, Limits limits)
    : server_address{server_address}, uses_unix_socket{server_address.size() > 3 &&
                                                       server_address.starts_with("unix")},
      client_cert_store{client_cert_store}, logger{std::move(logger)}, limits{limits}
{
    refuse_unusable_server_address(server_address);
    if (!unix_socket_in_use(server_address))
        server = make_server(server_address, cert_provider, *this);
    if (!server)
        throw std::runtime_error{server_start_failure(server_address)};

    set_socket_restrictions(client_cert_store->is_empty());
    logging::log_info(category, "gRPC listening on {}", server_address);
}

DaemonRpc::~DaemonRpc()
{
    // Held calls go first, then the server waits for the calls in progress, which may still use
    // the members below it.
    close_gate();
    server.reset();
}

void DaemonRpc::accept_calls()
{
    {
        std::lock_guard lock{gate_mutex};
        if (gate == GateState::holding)
            gate = GateState::accepting;
    }
    gate_changed.notify_all();
}

void DaemonRpc::close_gate()
{
    {
        std::lock_guard lock{gate_mutex};
        if (gate == GateState::holding)
            gate = GateState::closed;
    }
    gate_changed.notify_all();
}

void DaemonRpc::refuse_new_calls()
{
    {
        std::lock_guard lock{gate_mutex};
        gate = GateState::closed;
    }
    gate_changed.notify_all();
}

bool DaemonRpc::refusing_calls()
{
    std::lock_guard lock{gate_mutex};
    return gate == GateState::closed;
}

bool DaemonRpc::wait_until_accepting()
{
    std::unique_lock lock{gate_mutex};
    gate_changed.wait(lock, [this] { return gate != GateState::holding; });
    return gate == GateState::accepting;
}

std::future<void> DaemonRpc::shutdown(std::chrono::milliseconds grace)
{
    close_gate();
    return std::async(std::launch::async,
                      [this, deadline = std::chrono::system_clock::now() + grace]
                      {
                          server->Shutdown(deadline);
                          server->Wait();
                      });
}

void DaemonRpc::set_socket_restrictions(bool restricted) const
{
    try
    {
        platform::Platform::instance().set_server_socket_restrictions(server_address, restricted);
    }
    catch (const std::exception& e)
    {
        logging::log_error(category, "Fatal error: Cannot set server socket restrictions: {}",
                           e.what());
        Utils::instance().exit_process(EXIT_FAILURE);
    }
}

bool DaemonRpc::is_authenticated(const std::string& client_certificate)
{
    std::lock_guard lock{store_mutex};
    return client_cert_store->verify_certificate(client_certificate);
}

void DaemonRpc::store_certificate(const std::string& client_certificate)
{
    std::lock_guard lock{store_mutex};
    client_cert_store->add_certificate(client_certificate);
    set_socket_restrictions(false);
}

void DaemonRpc::connectNotify(const QMetaMethod& signal)
{
    // Each signal that DaemonRpc declares carries a call; QObject's own are anyone's.
    if (connecting_requests > 0 || signal.enclosingMetaObject() != &staticMetaObject)
        return;
    // A handler on this connection would read the call without taking it over from the serving
    // thread: a daemon wired so must not run at all.
    std::fprintf(stderr,
                 "DaemonRpc's signal %s was connected without connect_request, which alone takes "
                 "the call over from the serving thread\n",
                 signal.methodSignature().constData());
    std::abort();
}

template <typename Reply, typename Request>
grpc::Status DaemonRpc::serve_if_authenticated(Signal<Reply, Request> signal,
                                               const std::string& client_certificate,
                                               RpcStream<Reply, Request>* stream)
{
    // Who may call is known before the request comes: the caller's certificate is trusted, or
    // this may be the first caller of a fresh store.
    const auto may_be_first = [this]
    {
        std::lock_guard lock{store_mutex};
        return uses_unix_socket && client_cert_store->is_empty();
    };
    if (!may_be_first() && !is_authenticated(client_certificate))
        return {grpc::StatusCode::UNAUTHENTICATED, unauthenticated_message, ""};

    Request request;
    if (!stream->Read(&request))
        return no_request_status();

    bool admitted = false;
    if (uses_unix_socket)
    {
        std::lock_guard lock{store_mutex};
        if (client_cert_store->is_empty())
        {
            if (client_certificate.empty())
                return {grpc::StatusCode::UNAUTHENTICATED, no_certificate_message};
            try
            {
                client_cert_store->add_certificate(client_certificate);
            }
            catch (const std::exception& e)
            {
                return {grpc::StatusCode::INTERNAL, e.what(), ""};
            }
            set_socket_restrictions(false);
            admitted = true;
        }
    }

    if (!admitted && !is_authenticated(client_certificate))
        return {grpc::StatusCode::UNAUTHENTICATED, unauthenticated_message, ""};

    return emit_and_wait(signal, stream, request);
}

template <typename Reply, typename Request>
grpc::Status DaemonRpc::emit_and_wait(Signal<Reply, Request> signal,
                                      RpcStream<Reply, Request>* stream, const Request& request)
{
    if (!wait_until_accepting())
        return {grpc::StatusCode::UNAVAILABLE, shutting_down_message};

    std::promise<grpc::Status> status_promise;
    auto status = status_promise.get_future();
    SerializedServerStream<Reply, Request> serialized{*stream};
    {
        DaemonRpcContextImpl<Reply, Request> context{&status_promise, &serialized,
                                                     request.verbosity_level(), logger.get()};
        // The caller asked for every line sees its own call begin.
        logging::log_trace(category, "Serving {}", Request::descriptor()->name());
        // The request, the stream and the context reach the handler through Qt's queue, under
        // the context's address (connect_daemon_rpc_signals takes them over).
        hand_over::release(static_cast<DaemonRpcContext*>(&context));
        emit(this->*signal)(&request, &serialized, &context);
        // This thread alone writes to the client, so nothing else ever waits for it to read.
        serialized.write_until_finished();
        status.wait();
    }
    heap_trim.note_work();
    if (const auto dropped = serialized.dropped_log_lines())
        logging::log_warning(category,
                             "{} log lines of a call of {} were dropped: its client did not take "
                             "them in time",
                             dropped, Request::descriptor()->name());
    // A message beyond the trailers' limit would reach the client as a protocol error in place
    // of its text.
    return bounded_status(status.get());
}

grpc::Status DaemonRpc::ping(grpc::ServerContext* context, const PingRequest*, PingReply*)
{
    if (refusing_calls())
        return {grpc::StatusCode::UNAVAILABLE, shutting_down_message};
    const auto client_certificate = client_certificate_of(context);
    if (!client_certificate.empty() && is_authenticated(client_certificate))
        return grpc::Status::OK;
    return {grpc::StatusCode::UNAUTHENTICATED, ""};
}

grpc::Status DaemonRpc::judge_passphrase(grpc::ServerContext* context,
                                         RpcStream<AuthenticateReply, AuthenticateRequest>* stream)
{
    // Anyone with a certificate gets this far, with as many calls as they like: only a few are
    // served at once, and each has a while to send its passphrase.
    const CountedCall counted{authentications_mutex, authentications, limits.authentications};
    if (!counted.admitted_call())
    {
        logging::log_warning(category, "Refusing an authentication from {}: {} are under way",
                             peer_of(*context), limits.authentications);
        return {grpc::StatusCode::RESOURCE_EXHAUSTED,
                "Too many authentications are under way. Try again shortly."};
    }
    AuthenticateRequest request;
    if (!read_within(context, stream, &request, limits.first_request))
        return no_request_status();
    return emit_and_wait(&DaemonRpc::on_authenticate_signal, stream, request);
}

grpc::Status DaemonRpc::authenticate(grpc::ServerContext* context,
                                     RpcStream<AuthenticateReply, AuthenticateRequest>* stream)
{
    // What the daemon trusts once the passphrase is right is the caller's certificate: without
    // one there is nothing to trust, and no passphrase is tried.
    const auto certificate = client_certificate_of(context);
    if (certificate.empty())
        return {grpc::StatusCode::UNAUTHENTICATED, no_certificate_message};

    // A client that keeps guessing is not heard for a while, nor is anybody else from where it
    // calls: a new certificate costs nothing. Every guess heard counts until it is judged.
    const daemon::AuthenticationThrottle::Accounts accounts{
        "certificate " + certificate, "source " + caller_source(peer_of(*context))};
    const auto guess = authentication_throttle.guess(accounts);
    if (guess.wait)
    {
        logging::log_debug(category, "Ignoring a passphrase from {}: it must wait {} s",
                           peer_of(*context), guess.wait->count());
        return {grpc::StatusCode::RESOURCE_EXHAUSTED,
                fmt::format("Too many failed attempts to authenticate. Try again in {} s.",
                            guess.wait->count())};
    }

    const auto status = judge_passphrase(context, stream);
    if (status.error_code() == grpc::StatusCode::INVALID_ARGUMENT)
    {
        const auto& failure = guess.if_wrong;
        logging::log_warning(category,
                             "A wrong passphrase came from {} ({} failed attempt{} in a row){}",
                             peer_of(*context), failure.in_a_row, failure.in_a_row == 1 ? "" : "s",
                             failure.hold_off ? fmt::format(": its next attempt waits {} s",
                                                            failure.hold_off->count())
                                              : std::string{});
        return status;
    }
    if (!status.ok())
    {
        authentication_throttle.not_judged(accounts);
        return status;
    }
    authentication_throttle.succeeded(accounts);

    try
    {
        store_certificate(certificate);
    }
    catch (const std::exception& e)
    {
        return {grpc::StatusCode::INTERNAL, e.what(), ""};
    }
    return status;
}

// Every method of the list but authenticate's, which admits its caller by the passphrase (above),
// lets the call through on the caller's certificate.
#define KESTROVIA_SERVE_certificate(method, Type, signal)                                          \
    grpc::Status DaemonRpc::method(grpc::ServerContext* context,                                   \
                                   RpcStream<Type##Reply, Type##Request>* stream)                  \
    {                                                                                              \
        return serve_if_authenticated(&DaemonRpc::signal##_signal, client_certificate_of(context), \
                                      stream);                                                     \
    }
#define KESTROVIA_SERVE_passphrase(method, Type, signal)
#define KESTROVIA_SERVE(method, Type, signal, gate, admission)                                     \
    KESTROVIA_SERVE_##admission(method, Type, signal)

KESTROVIA_DAEMON_REQUESTS(KESTROVIA_SERVE)

#undef KESTROVIA_SERVE
#undef KESTROVIA_SERVE_passphrase
#undef KESTROVIA_SERVE_certificate
} // namespace kestrovia
