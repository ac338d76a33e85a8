/*
 * Runs the RPC server on a Unix socket or a TCP port and calls it with gRPC clients that bring
 * certificates, or none. Handlers run on the test's thread while its event loop turns, so the
 * clients' side runs on another thread inside while_serving(); on one thread the two would wait
 * for each other. Server and checks share one certificate store and one capturing logger. Most
 * tests fill the store, start the server, connect a handler and only then call. They cover who is
 * let in, how guesses are limited, which log lines a client gets and how calls end at a shutdown.
 */
#include "daemon/daemon_event_loop.h"
#include "daemon_rpc.h"
#include "support/capturing_logger.h"
#include "support/qt_application.h"
#include "support/rpc_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/cert/cert_provider.h>
#include <kestrovia/cert/client_cert_store.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/logging/multiplexing_logger.h>

#include <QMetaMethod>
#include <QTimer>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrovia
{
namespace
{
using namespace std::chrono_literals;
using test::RpcTestServer;
using test::TlsIdentity;
using testing::HasSubstr;

// Compared as a whole, so a change to the server's wording has to be made here too.
constexpr auto unauthenticated_message =
    "The user is not authenticated with the Kestrovia service.\n\nPlease authenticate before "
    "proceeding (e.g. via 'kestrovia authenticate'). Note that you first need an authenticated "
    "user to set and provide you with a trusted passphrase (e.g. via 'kestrovia set "
    "local.passphrase').";

// Hands the server an identity from the test's own certificates, the set from which the clients'
// credentials are also made.
class FixedCertProvider : public CertProvider
{
public:
    explicit FixedCertProvider(TlsIdentity identity) : identity{std::move(identity)} {}
    std::string certificate_pem() const override { return identity.certificate_pem; }
    std::string private_key_pem() const override { return identity.private_key_pem; }

private:
    TlsIdentity identity;
};

// What one call brought its client. Log lines travel in the same message type as results, so
// replies holds both, in the order of their arrival.
template <typename Reply>
struct CallResult
{
    grpc::Status status;
    std::vector<Reply> replies;

    // Leaves out the replies without a log line, so that log lines and results can be counted
    // apart.
    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        for (const auto& reply : replies)
            if (!reply.log_line().empty())
                lines.push_back(reply.log_line());
        return lines;
    }
};

// One streamed call: the request (unless none is to be sent), then every reply to the end.
template <typename Reply, typename Request, typename Method>
CallResult<Reply> call(Rpc::Stub& stub, Method method, const std::optional<Request>& request)
{
    grpc::ClientContext context;
    // The deadline covers the whole call, so a server that never answers gives an error and not a
    // test that hangs.
    context.set_deadline(RpcTestServer::deadline());
    auto stream = (stub.*method)(&context);
    // The result of the write is not looked at: on a call that was already refused it fails, and
    // Finish() then tells the reason.
    if (request)
        stream->Write(*request);
    // Tells the server that nothing more will come. Without a request before it, this is how the
    // server learns that there is none.
    stream->WritesDone();

    CallResult<Reply> result;
    Reply reply;
    // Read() gives false once the server has ended the call and its replies are used up; only then
    // is the status asked for.
    while (stream->Read(&reply))
        result.replies.push_back(reply);
    result.status = stream->Finish();
    return result;
}

// The default verbosity of 0 still lets error lines through, so the version need not be the first
// reply.
CallResult<VersionReply> call_version(Rpc::Stub& stub, int verbosity = 0)
{
    VersionRequest request;
    request.set_verbosity_level(verbosity);
    return call<VersionReply>(stub, &Rpc::Stub::version, std::optional{request});
}

// ping is a plain call with one reply and no stream, so call() cannot serve it.
grpc::Status ping(Rpc::Stub& stub)
{
    grpc::ClientContext context;
    context.set_deadline(RpcTestServer::deadline());
    PingReply reply;
    return stub.ping(&context, PingRequest{}, &reply);
}

// Runs the client's side on a thread of its own while this thread turns the event loop that the
// handlers run on.
template <typename Function>
auto while_serving(Function&& function)
{
    // The function must not wait for anything that this thread does beyond turning the loop. What
    // it returns, or throws, comes out of get() on the test's thread.
    auto done = std::async(std::launch::async, std::forward<Function>(function));
    EXPECT_TRUE(test::spin_until([&] { return done.wait_for(0s) == std::future_status::ready; }));
    return done.get();
}

mode_t socket_mode(const std::filesystem::path& path)
{
    struct stat info
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    // Keeps the permission bits and drops the type of the file: a socket's mode of 0140660 gives
    // 0660.
    return info.st_mode & 07777;
}

// Binding to port 0 lets the system pick a free port, and getsockname() reads back which one it
// was. The socket is closed again so that a server can take the port.
int free_tcp_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Read as well as written by getsockname(), so it must hold the size of the address
    // beforehand.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Holds the server, its store and the identities of the clients. What a test puts in the store
// decides who may come in: an empty one takes its first caller on a Unix socket, while a test that
// first adds the client's certificate gets a daemon that already trusts somebody and refuses
// strangers.
class DaemonRpcTest : public testing::Test
{
protected:
    // The system logger takes lines from trace up, so what a client gets depends on that client's
    // verbosity alone.
    DaemonRpcTest()
        : system_logger{new test::CapturingLogger{logging::Level::trace}},
          logger{std::make_shared<logging::MultiplexingLogger>(
              std::unique_ptr<logging::Logger>{system_logger})}
    {
        logging::set_logger(logger);
    }
    // The server goes first, while the store and the logger that it was given are still there.
    // Only then is the global logger cleared.
    ~DaemonRpcTest() override
    {
        rpc.reset();
        logging::set_logger(nullptr);
    }

    // With accept false the server listens but holds its calls until accept_calls(). If the
    // constructor throws, the assignment does not happen, and rpc stays empty in a test that had
    // no server yet.
    void start(const std::string& address, bool accept = true)
    {
        rpc = std::make_unique<DaemonRpc>(address, server_cert, &store, logger);
        if (accept)
            rpc->accept_calls();
    }
    void start() { start(certs.address()); }

    // A version handler that logs one line at each level, writes its reply and completes.
    void serve_version()
    {
        connect_request(*rpc, DaemonRpc::on_version, &receiver,
                        [this](const VersionRequest*, auto* server, DaemonRpcContext* context)
                        {
                            // Counts the calls that got as far as the handler, which tells a call
                            // that was refused from one that was served.
                            ++handled;
                            logging::log_error("daemon", "an error");
                            logging::log_warning("daemon", "a warning");
                            logging::log_info("daemon", "Goodbye!");
                            logging::log_debug("daemon", "a debug line");
                            logging::log_trace("daemon", "a trace line");
                            VersionReply reply;
                            reply.set_version("1.2.3");
                            server->Write(reply);
                            // Comes last, because the status ends the call and nothing written
                            // later would reach the client.
                            context->set_status(grpc::Status::OK);
                        });
    }

    // For callers other than the one whose certificate the tests usually register; that one uses
    // certs.stub().
    std::unique_ptr<Rpc::Stub> stub_for(const TlsIdentity& identity) const
    {
        return certs.stub(certs.client_credentials(identity));
    }

    // Declared first, since the server's identity and the stranger's are both taken from it when
    // the members are initialised.
    RpcTestServer certs{RpcTestServer::Options{}};
    FixedCertProvider server_cert{certs.server_identity()};
    test::TempDir store_dir;
    ClientCertStore store{QString::fromStdString(store_dir.path().string())};
    test::CapturingLogger* system_logger;
    std::shared_ptr<logging::MultiplexingLogger> logger;
    QObject receiver;
    std::atomic_int handled{0};
    std::unique_ptr<DaemonRpc> rpc;
    // Has a certificate from the test's authority, so the handshake succeeds and only the missing
    // entry in the store keeps it out.
    const TlsIdentity stranger{certs.authority().issue_client("stranger")};
};

TEST_F(DaemonRpcTest, servesRegisteredClientsAndRefusesOthersWithTheFixedMessage)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start();
    serve_version();
    EXPECT_TRUE(system_logger->contains(logging::Level::info, "rpc",
                                        "gRPC listening on " + certs.address()));

    const auto served = while_serving([&] { return call_version(*certs.stub()); });
    EXPECT_TRUE(served.status.ok()) << served.status.error_message();
    ASSERT_FALSE(served.replies.empty());
    // The last reply is the version: the handler's error line, which passes at verbosity 0, comes
    // before it as a reply of its own.
    EXPECT_EQ(served.replies.back().version(), "1.2.3");
    EXPECT_TRUE(while_serving([&] { return ping(*certs.stub()); }).ok());

    const auto refused = while_serving([&] { return call_version(*stub_for(stranger)); });
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(refused.status.error_message(), unauthenticated_message);
    EXPECT_EQ(refused.status.error_details(), "");
    // Not even a log line goes to a refused caller.
    EXPECT_TRUE(refused.replies.empty());
    // Still 1, so the stranger was turned away before the handler.
    EXPECT_EQ(handled, 1);

    const auto stranger_ping = while_serving([&] { return ping(*stub_for(stranger)); });
    EXPECT_EQ(stranger_ping.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    // A refused ping carries the bare code, whereas a streamed call brings the fixed message.
    EXPECT_EQ(stranger_ping.error_message(), "");
}

TEST_F(DaemonRpcTest, clientWithoutCertificateCompletesTheHandshakeButIsRefused)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start();
    serve_version();
    const auto anonymous = certs.stub(certs.credentials_without_certificate());

    // The code tells the two failures apart: a handshake that failed would end the call as
    // UNAVAILABLE, while UNAUTHENTICATED is the daemon's own answer.
    EXPECT_EQ(while_serving([&] { return ping(*anonymous); }).error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
    const auto refused = while_serving([&] { return call_version(*anonymous); });
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(handled, 0);
}

TEST_F(DaemonRpcTest, firstCallerOfAFreshStoreOnAUnixSocketIsRegistered)
{
    start();
    serve_version();
    // Only the owner and group may reach a fresh daemon: whoever calls first is trusted.
    EXPECT_EQ(socket_mode(certs.socket_path()), 0660);

    // A ping does not count as the first call. It is refused and registers nobody, so the version
    // call after it is the one that does.
    EXPECT_FALSE(while_serving([&] { return ping(*certs.stub()); }).ok());
    EXPECT_TRUE(while_serving([&] { return call_version(*certs.stub()); }).status.ok());
    EXPECT_TRUE(store.verify_certificate(certs.client_identity().certificate_pem));
    // With a client registered, the certificate decides who gets in, and the socket opens to the
    // other users: 0660 becomes 0666.
    EXPECT_EQ(socket_mode(certs.socket_path()), 0666);
    EXPECT_TRUE(while_serving([&] { return ping(*certs.stub()); }).ok());

    // The same call that let the first client in is refused now, because the store is no longer
    // empty.
    const auto second = while_serving([&] { return call_version(*stub_for(stranger)); });
    EXPECT_EQ(second.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_FALSE(store.verify_certificate(stranger.certificate_pem));
}

TEST_F(DaemonRpcTest, onlyOneOfManyConcurrentFirstCallersIsLetIn)
{
    start();
    serve_version();
    std::vector<TlsIdentity> callers;
    for (int i = 0; i < 6; ++i)
        callers.push_back(certs.authority().issue_client("caller " + std::to_string(i)));

    // Six callers, each on a thread of its own, compete for the one empty store. Which of them
    // wins is not fixed, so only the number is checked.
    const auto admitted = while_serving(
        [&]
        {
            std::vector<std::future<grpc::Status>> calls;
            for (const auto& caller : callers)
                calls.push_back(std::async(std::launch::async,
                                           [&] { return call_version(*stub_for(caller)).status; }));
            int ok = 0;
            for (auto& status : calls)
                ok += status.get().ok();
            return ok;
        });

    EXPECT_EQ(admitted, 1);
    // One admitted call is not enough: none of the five losers may have left its certificate in
    // the store, or it would get in next time.
    int stored = 0;
    for (const auto& caller : callers)
        stored += store.verify_certificate(caller.certificate_pem);
    EXPECT_EQ(stored, 1);
}

// An address at which the server would listen where no client looks for it (gRPC takes a port
// beyond 65535 modulo 65536, a missing port for 443 and port 0 for any free one, and a client the
// path of a socket with a comma for two) is refused with the reason, before anything listens.
TEST_F(DaemonRpcTest, anAddressNoClientCouldReachIsRefused)
{
    const auto port = free_tcp_port();
    // A folder that is there: a daemon listens in it when nothing stops it.
    const test::TempDir folder;
    std::filesystem::create_directory(folder / "data, copy");
    // The first address adds 65536 to a free port, so 50000 would become 115536. Modulo 65536 that
    // is 50000 again, a port that could be bound if nothing refused the address.
    for (const auto& address :
         {"127.0.0.1:" + std::to_string(port + 65536), std::string{"127.0.0.1:"},
          std::string{"127.0.0.1:0"}, std::string{"127.0.0.1:-1"}, std::string{"localhost"},
          std::string{"[::1]"}, std::string{":" + std::to_string(port)}, std::string{"unix:"},
          "unix:" + (folder / "data, copy" / "daemon.socket").string()})
    {
        SCOPED_TRACE(address);
        try
        {
            start(address);
            ADD_FAILURE() << "the daemon listens at an address no client reaches";
        }
        catch (const std::runtime_error& e)
        {
            // The reason that follows differs from case to case, so only the common beginning is
            // compared.
            EXPECT_THAT(e.what(), testing::StartsWith("Failed to start kestrovia gRPC service at " +
                                                      address + ". The address "));
        }
        // The constructor threw, so there is no server left behind.
        EXPECT_FALSE(rpc);
    }
    // The other side of the rule: an ordinary port, the highest one at an IPv6 address in
    // brackets, and the path of the socket that the other tests use must all pass.
    EXPECT_NO_THROW(refuse_unusable_server_address("127.0.0.1:" + std::to_string(port)));
    EXPECT_NO_THROW(refuse_unusable_server_address("[::1]:65535"));
    EXPECT_NO_THROW(refuse_unusable_server_address(certs.address()));
}

TEST_F(DaemonRpcTest, tcpAddressHasNoFirstCallerRule)
{
    const auto address = "127.0.0.1:" + std::to_string(free_tcp_port());
    start(address);
    serve_version();
    auto stub =
        Rpc::NewStub(grpc::CreateCustomChannel(address, certs.client_credentials(),
                                               []
                                               {
                                                   grpc::ChannelArguments arguments;
                                                   arguments.SetSslTargetNameOverride("localhost");
                                                   return arguments;
                                               }()));

    // On a Unix socket this empty store would let the caller in. Over TCP the caller is refused
    // and is not registered either.
    EXPECT_EQ(while_serving([&] { return call_version(*stub); }).status.error_code(),
              grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_TRUE(store.is_empty());
}

TEST_F(DaemonRpcTest, authenticateStoresTheCallerOnlyWhenTheHandlerSucceeds)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start();
    serve_version();
    // The handler only judges the passphrase and never touches the store. The server itself adds
    // the caller's certificate, and does so only when the handler's status is OK.
    connect_request(*rpc, DaemonRpc::on_authenticate, &receiver,
                    [](const AuthenticateRequest* request, auto*, DaemonRpcContext* context)
                    {
                        if (request->passphrase() == "right")
                            context->set_status(grpc::Status::OK);
                        else
                            context->set_status({grpc::StatusCode::INVALID_ARGUMENT,
                                                 "Passphrase is not correct. Please try again.",
                                                 "details"});
                    });
    // Calls as the stranger, whose certificate is not in the store: authenticate is open to such a
    // caller, while version is not.
    const auto authenticate = [&](const std::string& passphrase)
    {
        AuthenticateRequest request;
        request.set_passphrase(passphrase);
        return while_serving(
            [&]
            {
                return call<AuthenticateReply>(*stub_for(stranger), &Rpc::Stub::authenticate,
                                               std::optional{request});
            });
    };

    const auto wrong = authenticate("wrong");
    EXPECT_EQ(wrong.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(wrong.status.error_message(), "Passphrase is not correct. Please try again.");
    EXPECT_EQ(wrong.status.error_details(), "details");
    EXPECT_FALSE(store.verify_certificate(stranger.certificate_pem));

    EXPECT_TRUE(authenticate("right").status.ok());
    EXPECT_TRUE(store.verify_certificate(stranger.certificate_pem));
    // The certificate stored by the call above now opens the other methods, without the
    // passphrase.
    EXPECT_TRUE(while_serving([&] { return call_version(*stub_for(stranger)); }).status.ok());
}

// A client that keeps guessing is held back after a few wrong guesses, without its guesses
// reaching the handler, and says so in the log; a new certificate for each guess gains it nothing,
// nor do guesses sent side by side. Once the hold-off has passed, a client with the right
// passphrase gets in. A caller without a certificate of its own has nothing to authenticate.
class DaemonRpcGuessingTest : public DaemonRpcTest
{
protected:
    DaemonRpcGuessingTest()
    {
        // With one certificate in the store, no guesser can come in as the first caller.
        store.add_certificate(certs.client_identity().certificate_pem);
        start();
        // Each judgement takes a while, as the passphrase's digest does.
        connect_request(*rpc, DaemonRpc::on_authenticate, &receiver,
                        [this](const AuthenticateRequest* request, auto*, DaemonRpcContext* context)
                        {
                            // Counted on arrival, so this is the number of guesses that reached
                            // the handler. One that the server holds back adds nothing.
                            ++guesses;
                            const auto status =
                                request->passphrase() == "right"
                                    ? grpc::Status::OK
                                    : grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                                                   "Passphrase is not correct."};
                            // A timer gives the answer, so the event loop stays free and more
                            // guesses can arrive while this one is being judged. The context may
                            // be used until its status is set, which happens here once.
                            QTimer::singleShot(100ms, &receiver,
                                               [context, status] { context->set_status(status); });
                        });
    }

    // Blocks until the call has ended, so it belongs on a client's thread inside while_serving().
    grpc::Status authenticate(const TlsIdentity& identity, const std::string& passphrase)
    {
        AuthenticateRequest request;
        request.set_passphrase(passphrase);
        return call<AuthenticateReply>(*stub_for(identity), &Rpc::Stub::authenticate,
                                       std::optional{request})
            .status;
    }

    // Stands for a client that changes its certificate between guesses.
    TlsIdentity fresh_identity() { return certs.authority().issue_client("guesser"); }

    std::atomic_int guesses{0};
};

TEST_F(DaemonRpcGuessingTest, aClientThatKeepsGuessingIsHeldBackWhateverItsCertificate)
{
    const auto statuses = while_serving(
        [&]
        {
            std::vector<grpc::Status> statuses;
            // Runs one time more than there are free failures. With three of them, attempts 0 to 3
            // are four wrong guesses, which is the 4 in the log line below, and the held-back
            // calls have the indexes 4 and 5.
            for (int attempt = 0; attempt <= daemon::AuthenticationThrottle::free_failures;
                 ++attempt)
                statuses.push_back(authenticate(stranger, "wrong"));
            // Even the right passphrase is held back now, from the same certificate and then from
            // a new one, so a new certificate does not start a new count.
            statuses.push_back(authenticate(stranger, "right"));
            statuses.push_back(authenticate(fresh_identity(), "right"));
            return statuses;
        });
    for (int attempt = 0; attempt <= daemon::AuthenticationThrottle::free_failures; ++attempt)
        EXPECT_EQ(statuses[attempt].error_code(), grpc::StatusCode::INVALID_ARGUMENT) << attempt;
    for (const auto& held_back : {statuses[4], statuses[5]})
    {
        EXPECT_EQ(held_back.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_THAT(held_back.error_message(),
                    HasSubstr("Too many failed attempts to authenticate. Try again in"));
    }
    // Six calls were made, but the two held back never reached the handler.
    EXPECT_EQ(guesses, daemon::AuthenticationThrottle::free_failures + 1);
    EXPECT_FALSE(store.verify_certificate(stranger.certificate_pem));
    EXPECT_TRUE(
        system_logger->contains(logging::Level::warning, "rpc",
                                "(4 failed attempts in a row): its next attempt waits 1 s"));

    // A little longer than the 1 s of hold-off that the log line announced.
    std::this_thread::sleep_for(1100ms);
    const auto newcomer = fresh_identity();
    EXPECT_TRUE(while_serving([&] { return authenticate(newcomer, "right"); }).ok());
    EXPECT_TRUE(store.verify_certificate(newcomer.certificate_pem));

    // No hold-off is under way any more, so this refusal is about the missing certificate and not
    // about the number of guesses.
    const auto anonymous = while_serving(
        [&]
        {
            AuthenticateRequest request;
            request.set_passphrase("right");
            return call<AuthenticateReply>(*certs.stub(certs.credentials_without_certificate()),
                                           &Rpc::Stub::authenticate, std::optional{request})
                .status;
        });
    EXPECT_EQ(anonymous.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(anonymous.error_message(),
              "The client sent no certificate of its own: a client authenticates with its "
              "certificate, which the daemon trusts from then on.");
}

TEST_F(DaemonRpcGuessingTest, guessesSentSideBySideAreHeldBackAsThoseSentInTurn)
{
    constexpr int side_by_side = 10;
    const auto held_back = while_serving(
        [&]
        {
            std::vector<std::future<grpc::Status>> calls;
            for (int i = 0; i < side_by_side; ++i)
                calls.push_back(std::async(std::launch::async,
                                           [&] { return authenticate(stranger, "wrong"); }));
            int held_back = 0;
            for (auto& call : calls)
                held_back += call.get().error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED;
            return held_back;
        });
    // With three free failures, 4 of the 10 guesses reach the handler and 6 are held back. Each
    // judgement takes 100 ms, so a count of finished failures alone would let more of them
    // through; those still being judged have to count as well.
    EXPECT_EQ(guesses, daemon::AuthenticationThrottle::free_failures + 1);
    EXPECT_EQ(held_back, side_by_side - guesses);
}

// A stranger's call that never sends its request is refused at once: it holds none of the
// server's threads, however many the stranger opens, and the trusted client is served meanwhile.
TEST_F(DaemonRpcTest, aStrangersSilentCallsAreRefusedWithoutWaitingForTheirRequests)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start();
    serve_version();
    const auto outcome = while_serving(
        [&]
        {
            const auto stub = stub_for(stranger);
            // A context has to outlive its stream. Declared first, the contexts are destroyed
            // last.
            std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
            std::vector<std::unique_ptr<grpc::ClientReaderWriter<VersionRequest, VersionReply>>>
                streams;
            // The calls are opened but never written to or ended, so they stay open on the
            // client's side until Finish() below.
            for (int i = 0; i < 50; ++i)
            {
                contexts.push_back(std::make_unique<grpc::ClientContext>());
                // A call that the server left waiting would end at this deadline with
                // DEADLINE_EXCEEDED, and the check of the codes would fail.
                contexts.back()->set_deadline(std::chrono::system_clock::now() + 20s);
                streams.push_back(stub->version(contexts.back().get()));
            }
            // Made while the silent calls are open, so it is answered only if they leave the
            // server a thread for it.
            const auto trusted = call_version(*certs.stub());
            std::vector<grpc::StatusCode> codes;
            for (auto& stream : streams)
                codes.push_back(stream->Finish().error_code());
            return std::pair{trusted.status.ok(), codes};
        });
    EXPECT_TRUE(outcome.first);
    EXPECT_THAT(outcome.second, testing::Each(grpc::StatusCode::UNAUTHENTICATED));
    // Only the trusted call was handled; the 50 others ended before a handler saw them.
    EXPECT_EQ(handled, 1);
}

// Anyone with a certificate may try a passphrase, so an authentication that sends nothing ends
// after the first request's limit, and only a few may be under way at once: the others are
// told to try again, and the daemon's other callers never wait for them.
TEST_F(DaemonRpcTest, silentAuthenticationsEndAfterTheLimitAndAreFewAtOnce)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    // Small values keep the test short: 2 s for the first request and three authentications at
    // once. The limits not named keep their defaults.
    const DaemonRpc::Limits limits{.first_request = 2s, .authentications = 3};
    // Built here and not by start(), which has no way to pass limits.
    rpc = std::make_unique<DaemonRpc>(certs.address(), server_cert, &store, logger, limits);
    rpc->accept_calls();
    serve_version();
    connect_request(*rpc, DaemonRpc::on_authenticate, &receiver,
                    [](const AuthenticateRequest*, auto*, DaemonRpcContext* context)
                    { context->set_status(grpc::Status::OK); });

    const auto outcome = while_serving(
        [&]
        {
            const auto silent_stub = stub_for(certs.authority().issue_client("silent"));
            std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
            std::vector<
                std::unique_ptr<grpc::ClientReaderWriter<AuthenticateRequest, AuthenticateReply>>>
                streams;
            const auto began = std::chrono::steady_clock::now();
            // Three silent calls fill the three places for authentications.
            for (int i = 0; i < 3; ++i)
            {
                contexts.push_back(std::make_unique<grpc::ClientContext>());
                contexts.back()->set_deadline(std::chrono::system_clock::now() + 20s);
                streams.push_back(silent_stub->authenticate(contexts.back().get()));
            }
            // Well within the limit, the silent calls have reached the server.
            std::this_thread::sleep_for(300ms);
            // An ordinary call does not take one of those places, so it is served while they are
            // full.
            const bool trusted = call_version(*certs.stub()).status.ok();
            AuthenticateRequest request;
            request.set_passphrase("right");
            // The fourth authentication sends its request and a passphrase that the handler would
            // accept. It is refused only because no place is free.
            const auto crowded = call<AuthenticateReply>(*silent_stub, &Rpc::Stub::authenticate,
                                                         std::optional{request});
            std::vector<grpc::StatusCode> silent;
            // Finish() blocks until the server gives up on the silent calls. That frees their
            // places, which is why the stranger's later authentication succeeds.
            for (auto& stream : streams)
                silent.push_back(stream->Finish().error_code());
            const auto waited = std::chrono::steady_clock::now() - began;
            const auto later = call<AuthenticateReply>(
                *stub_for(stranger), &Rpc::Stub::authenticate, std::optional{request});
            return std::tuple{trusted, crowded.status, silent, waited, later.status};
        });
    const auto& [trusted, crowded, silent, waited, later] = outcome;
    EXPECT_TRUE(trusted);
    EXPECT_EQ(crowded.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_THAT(crowded.error_message(), HasSubstr("Too many authentications"));
    EXPECT_THAT(silent, testing::Each(grpc::StatusCode::CANCELLED));
    // Well under the clients' deadline of 20 s, so it was the server's limit of 2 s that ended the
    // silent calls.
    EXPECT_LT(waited, 10s);
    EXPECT_TRUE(later.ok()) << later.error_message();
    EXPECT_TRUE(store.verify_certificate(stranger.certificate_pem));
}

// A caller of a fresh store without a certificate of its own has nothing to be trusted by.
TEST_F(DaemonRpcTest, aFirstCallerWithoutACertificateIsToldSoAndNothingIsStored)
{
    start();
    serve_version();
    const auto anonymous = certs.stub(certs.credentials_without_certificate());
    const auto refused = while_serving([&] { return call_version(*anonymous); });
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_THAT(refused.status.error_message(), HasSubstr("sent no certificate"));
    EXPECT_TRUE(store.is_empty());
    // The refused caller has not used up the first place: the store is still empty, and the next
    // caller with a certificate is registered.
    EXPECT_TRUE(while_serving([&] { return call_version(*certs.stub()); }).status.ok());
}

TEST_F(DaemonRpcTest, streamsLogLinesUpToTheRequestedVerbosity)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start();
    serve_version();
    // Time with milliseconds, level, category and text. The whole line has to match, so a missing
    // line break at the end fails, and so does a second one inside the text.
    const std::regex line_format{
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\] \[(\w+)\] \[(\w+)\] [^\n]+\n)"};

    // The first entry is a trace line of the server itself, which it logs before the handler's
    // five.
    const std::vector<std::string> everything{"trace rpc",   "error daemon", "warning daemon",
                                              "info daemon", "debug daemon", "trace daemon"};
    // The verbosity is the number of levels allowed beyond error: at 2 these are warning and info.
    // Below 0 not even errors pass, and above 4 there is nothing more to add, so 9 gives the same
    // as 4.
    const struct
    {
        int verbosity;
        std::vector<std::string> lines;
    } cases[] = {{-1, {}},
                 {0, {"error daemon"}},
                 {2, {"error daemon", "warning daemon", "info daemon"}},
                 {4, everything},
                 {9, everything}};
    for (const auto& [verbosity, expected] : cases)
    {
        SCOPED_TRACE(verbosity);
        const auto result = while_serving([&] { return call_version(*certs.stub(), verbosity); });
        ASSERT_TRUE(result.status.ok());
        std::vector<std::string> received;
        for (const auto& line : result.log_lines())
        {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, line_format)) << line;
            // The level and the category are enough to compare, as in error daemon; the times
            // differ from run to run.
            received.push_back(match[1].str() + " " + match[2].str());
            if (match[1] == "info")
            {
                EXPECT_THAT(line, testing::EndsWith("] [info] [daemon] Goodbye!\n"));
            }
        }
        EXPECT_EQ(received, expected);
    }
}

TEST_F(DaemonRpcTest, aLineLoggedDuringTwoCallsReachesEachByItsOwnFilter)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start();
    // Used without a lock, since the handlers run one after another on the test's thread.
    std::vector<DaemonRpcContext*> waiting;
    connect_request(*rpc, DaemonRpc::on_version, &receiver,
                    [&](const VersionRequest*, auto*, DaemonRpcContext* context)
                    {
                        waiting.push_back(context);
                        // The first call returns without a status and so stays open. The shared
                        // line is logged only when the second has come and both are listening.
                        if (waiting.size() < 2)
                            return;
                        logging::log_warning("daemon", "shared line");
                        for (auto* each : waiting)
                            each->set_status(grpc::Status::OK);
                        // After the status, nothing more reaches either client.
                        logging::log_error("daemon", "too late");
                    });

    // Either call may arrive first, for the filter goes by the client's verbosity: 0 takes errors
    // only, so the warning reaches just the client that asked for 1.
    const auto [quiet, chatty] = while_serving(
        [&]
        {
            auto first =
                std::async(std::launch::async, [&] { return call_version(*certs.stub(), 0); });
            auto second = call_version(*certs.stub(), 1);
            return std::pair{first.get(), second};
        });

    // The late line is an error and would pass both filters, so the empty list here and the single
    // line below also show that the status had closed both calls to it.
    EXPECT_TRUE(quiet.log_lines().empty());
    ASSERT_EQ(chatty.log_lines().size(), 1u);
    EXPECT_THAT(chatty.log_lines()[0], HasSubstr("[warning] [daemon] shared line"));
}

TEST_F(DaemonRpcTest, callWithoutRequestIsNotServed)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start();
    serve_version();

    const auto result = while_serving(
        [&]
        {
            // An empty optional makes call() end its side without having written anything.
            return call<VersionReply>(*certs.stub(), &Rpc::Stub::version,
                                      std::optional<VersionRequest>{});
        });
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(handled, 0);

    // Bytes that are no request of the method's (a number whose encoding never ends) are not
    // served either, and the answer says the request could not be read.
    const auto malformed = while_serving(
        [&]
        {
            // A generated stub would only send a well-formed request. The generic one sends raw
            // bytes and names the method by its path.
            grpc::GenericStub stub{certs.channel()};
            grpc::ClientContext context;
            context.set_deadline(RpcTestServer::deadline());
            grpc::CompletionQueue queue;
            // In protobuf's encoding of numbers, a set top bit says that another byte follows. It
            // is set in each of the repeated bytes, so the number has no end.
            const std::string bytes = "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";
            grpc::Slice slice{bytes};
            grpc::ByteBuffer request{&slice, 1};
            auto call = stub.PrepareCall(&context, "/kestrovia.Rpc/version", &queue);
            void* tag = nullptr;
            bool ok = false;
            // The generic call is asynchronous: each operation puts its tag in the queue when it
            // is done. Waiting here after each one keeps just one under way and the steps in
            // order.
            const auto next = [&](int step)
            {
                queue.Next(&tag, &ok);
                return reinterpret_cast<std::intptr_t>(tag) == step;
            };
            call->StartCall(reinterpret_cast<void*>(1));
            next(1);
            call->Write(request, reinterpret_cast<void*>(2));
            next(2);
            call->WritesDone(reinterpret_cast<void*>(3));
            next(3);
            grpc::Status status;
            call->Finish(&status, reinterpret_cast<void*>(4));
            next(4);
            return status;
        });
    EXPECT_EQ(malformed.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(malformed.error_message(), HasSubstr("could not be read"));
    EXPECT_EQ(handled, 0);
}

// Each method of the service reaches the signal of its own request, which the Daemon's slot of the
// same name is connected to: create and launch share their messages, delete's method is `delet`.
// (authenticate admits its caller by the passphrase and has tests of its own.)
TEST_F(DaemonRpcTest, everyMethodReachesTheSignalOfItsOwnRequest)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start();
    std::vector<std::string> seen;
    std::vector<std::string> names;
    std::vector<std::function<grpc::Status()>> calls;
    // Reply and Request are deduced from the signal and from the stub's method together, so a pair
    // with different messages does not compile. create and launch share theirs, and the compiler
    // would accept them crossed; only the comparison of the names finds that.
    const auto route = [&]<typename Reply, typename Request>(
                           const char* name, const DaemonRpcSignal<Reply, Request>& signal,
                           std::unique_ptr<grpc::ClientReaderWriter<Request, Reply>> (
                               Rpc::Stub::*method)(grpc::ClientContext*))
    {
        connect_request(*rpc, signal, &receiver,
                        [&seen, name](const Request*, auto*, DaemonRpcContext* context)
                        {
                            seen.push_back(name);
                            context->set_status(grpc::Status::OK);
                        });
        names.push_back(name);
        // The calls are kept for later, because they have to run on a client's thread while this
        // one turns the loop.
        calls.push_back(
            [this, method]
            { return call<Reply>(*certs.stub(), method, std::optional{Request{}}).status; });
    };
    using R = DaemonRpc;
    using S = Rpc::Stub;
    route("create", R::on_create, &S::create);
    route("launch", R::on_launch, &S::launch);
    route("purge", R::on_purge, &S::purge);
    route("find", R::on_find, &S::find);
    route("info", R::on_info, &S::info);
    route("list", R::on_list, &S::list);
    route("clone", R::on_clone, &S::clone);
    route("networks", R::on_networks, &S::networks);
    route("mount", R::on_mount, &S::mount);
    route("recover", R::on_recover, &S::recover);
    route("ssh_info", R::on_ssh_info, &S::ssh_info);
    route("start", R::on_start, &S::start);
    route("stop", R::on_stop, &S::stop);
    route("suspend", R::on_suspend, &S::suspend);
    route("restart", R::on_restart, &S::restart);
    route("delete", R::on_delete, &S::delet);
    route("umount", R::on_umount, &S::umount);
    route("version", R::on_version, &S::version);
    route("get", R::on_get, &S::get);
    route("set", R::on_set, &S::set);
    route("keys", R::on_keys, &S::keys);
    route("snapshot", R::on_snapshot, &S::snapshot);
    route("restore", R::on_restore, &S::restore);
    route("daemon_info", R::on_daemon_info, &S::daemon_info);
    route("wait_ready", R::on_wait_ready, &S::wait_ready);
    route("zones", R::on_zones, &S::zones);
    route("zones_state", R::on_zones_state, &S::zones_state);

    const auto statuses = while_serving(
        [&]
        {
            std::vector<grpc::Status> ended;
            // One call after another, so that the handlers enter their names in the order of the
            // routes and the two lists can be compared whole.
            for (const auto& make_call : calls)
                ended.push_back(make_call());
            return ended;
        });
    // A crossed route shows as a name in the wrong place, and a request that reached two signals
    // as one name too many.
    EXPECT_EQ(seen, names);
    for (std::size_t i = 0; i < statuses.size(); ++i)
        EXPECT_TRUE(statuses[i].ok()) << names[i] << ": " << statuses[i].error_message();
}

// A connection to a request's signal that leaves out connect_request, whose handler would read
// the call before taking it over from the serving thread.
using VersionStream = grpc::ServerReaderWriterInterface<VersionReply, VersionRequest>;
// True if a plain connect to the request's name or to its signal compiles. The class is a template
// parameter so that an expression that does not compile makes the concept false; with the class
// written out, it would be an error in the test itself.
template <typename Rpc>
concept connectable_by_hand = requires(Rpc* rpc, QObject* receiver,
                                       void (*slot)(const VersionRequest*, VersionStream*,
                                                    DaemonRpcContext*))
{
    QObject::connect(rpc, &Rpc::on_version, receiver, slot);
}
|| requires(Rpc* rpc, QObject* receiver,
            void (*slot)(const VersionRequest*, VersionStream*, DaemonRpcContext*))
{
    QObject::connect(rpc, &Rpc::on_version_signal, receiver, slot);
};

// Neither the request's name nor its signal connects without connect_request; one made by the
// signal's name, past the rules of access, stops the process as it is made. QObject's own
// signals connect as anywhere.
TEST_F(DaemonRpcTest, aRequestSignalConnectsOnlyThroughConnectRequest)
{
    EXPECT_FALSE(connectable_by_hand<DaemonRpc>);

    // In this style the child is a fresh run of the program and not just a fork, which would carry
    // over only one thread of a process in which gRPC has several.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start();
    EXPECT_TRUE(QObject::connect(rpc.get(), &QObject::objectNameChanged, &receiver, [] {}));
    const auto* meta = rpc->metaObject();
    // methodOffset() is the index of the first method that the class adds to those of its base.
    // Qt's meta-object lists signals before slots, so this is one of the request signals, as the
    // next line confirms.
    const auto signal = meta->method(meta->methodOffset());
    ASSERT_EQ(signal.methodType(), QMetaMethod::Signal);
    // A connect by meta-method needs some slot, and each QObject has this one. It never runs,
    // since the process stops while the connection is being made.
    const auto slot = receiver.metaObject()->method(
        receiver.metaObject()->indexOfSlot(QMetaObject::normalizedSignature("deleteLater()")));
    // The death test's child runs this test again from its start, fixture and all, and dies
    // without removing the folders it made: it makes them inside one of this process's own.
    test::TempDir childs_folders;
    test::ScopedEnv childs_temp{"TMPDIR",
                                QByteArray::fromStdString(childs_folders.path().string())};
    // The statement runs in the child alone. The parent checks that the child died and that its
    // error output has this text.
    EXPECT_DEATH(QObject::connect(rpc.get(), signal, &receiver, slot),
                 "was connected without connect_request");
}

TEST_F(DaemonRpcTest, repliesAndLogLinesWrittenAtOnceAllArrive)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start();
    constexpr int count = 200;
    connect_request(*rpc, DaemonRpc::on_version, &receiver,
                    [&](const VersionRequest*, auto* server, DaemonRpcContext* context)
                    {
                        // Log lines and replies go to one stream from two threads at the same
                        // time. gRPC allows a single write at a time on a stream, so the server
                        // has to put them in order.
                        std::thread logger_thread{[]
                                                  {
                                                      for (int i = 0; i < count; ++i)
                                                          logging::log_info("worker", "line {}", i);
                                                  }};
                        VersionReply reply;
                        reply.set_version("v");
                        for (int i = 0; i < count; ++i)
                            server->Write(reply);
                        // The thread is joined before the status is set, because a line logged
                        // after it would not reach the client.
                        logger_thread.join();
                        context->set_status(grpc::Status::OK);
                    });

    // Verbosity 2 lets the info lines through and keeps out the server's own trace line, which
    // would upset the count.
    const auto result = while_serving([&] { return call_version(*certs.stub(), 2); });
    ASSERT_TRUE(result.status.ok());
    // 200 replies and 200 log lines make 400 messages, so a lost or doubled one would show.
    EXPECT_EQ(result.replies.size(), 2u * count);
    EXPECT_EQ(result.log_lines().size(), static_cast<std::size_t>(count));
}

TEST_F(DaemonRpcTest, callsWaitUntilTheDaemonAcceptsThem)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start(certs.address(), false);
    serve_version();

    auto pending = std::async(std::launch::async, [&] { return call_version(*certs.stub()); });
    // The loop turns all this time, so a call that was not held back would have reached the
    // handler.
    test::spin_for(300ms);
    EXPECT_EQ(handled, 0);

    rpc->accept_calls();
    EXPECT_TRUE(
        test::spin_until([&] { return pending.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(pending.get().status.ok());
}

TEST_F(DaemonRpcTest, heldCallsEndWhenTheServerGoesBeforeAccepting)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start(certs.address(), false);
    serve_version();

    auto pending = std::async(std::launch::async, [&] { return call_version(*certs.stub()); });
    test::spin_for(300ms);
    // The held call has to be let go here; otherwise its client would wait on for a server that no
    // longer accepts anything.
    rpc.reset();

    // Needs no turn of the event loop, because the call ends without a handler.
    const auto result = pending.get();
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(handled, 0);
}

TEST_F(DaemonRpcTest, shutdownWaitsForTheCallInProgress)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start();
    DaemonRpcContext* in_progress = nullptr;
    // The handler keeps the context and returns without a status, which leaves the call in
    // progress for as long as the test wants.
    connect_request(*rpc, DaemonRpc::on_version, &receiver,
                    [&](const VersionRequest*, auto*, DaemonRpcContext* context)
                    { in_progress = context; });

    auto pending = std::async(std::launch::async, [&] { return call_version(*certs.stub()); });
    ASSERT_TRUE(test::spin_until([&] { return in_progress != nullptr; }));
    // Returns at once with a future that becomes ready when the server has ended.
    auto stopped = rpc->shutdown();
    // The loop goes on turning, so a shutdown that did not wait for the call would be finished by
    // the next check.
    test::spin_for(300ms);
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);

    // A status set after the shutdown began still has to reach the client, with its code and its
    // text.
    in_progress->set_status({grpc::StatusCode::ABORTED, "finished late"});
    EXPECT_TRUE(
        test::spin_until([&] { return stopped.wait_for(0s) == std::future_status::ready; }));
    const auto result = pending.get();
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(result.status.error_message(), "finished late");
}

// A client that holds a call open and sends nothing (no request, no answer, no reading) cannot
// keep the server from ending: after the grace its call is cancelled, and the calls that the
// daemon was still serving got their answers first.
TEST_F(DaemonRpcTest, aClientThatSendsNothingHoldsTheShutdownUpOnlyForTheGrace)
{
    store.add_certificate(certs.client_identity().certificate_pem);
    start();
    serve_version();

    const auto stub = certs.stub();
    grpc::ClientContext silent;
    // Much longer than the grace and the 30 s of spinning below, so the client's own deadline
    // cannot be what ends the call.
    silent.set_deadline(std::chrono::system_clock::now() + 120s);
    const auto stream = stub->version(&silent);
    // The call has reached the server once an answered call made after it is back.
    ASSERT_TRUE(while_serving([&] { return call_version(*certs.stub()); }).status.ok());

    const auto began = std::chrono::steady_clock::now();
    auto stopped = rpc->shutdown(500ms);
    EXPECT_TRUE(
        test::spin_until([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 30s));
    stopped.get();
    // The bound lies a little under the grace of 500 ms, so that small differences in timing do
    // not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms) << "the call had its grace";
    const auto status = stream->Finish();
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(handled, 1) << "the silent call never reached a handler";
}

TEST_F(DaemonRpcTest, secondServerOnAHeldAddressFailsToStart)
{
    // This server holds the Unix socket. For the TCP address the loop makes a first server of its
    // own, which lasts until the end of that round.
    start();
    for (const auto& address : {certs.address(), "127.0.0.1:" + std::to_string(free_tcp_port())})
    {
        SCOPED_TRACE(address);
        std::unique_ptr<DaemonRpc> first;
        if (address != certs.address())
            first = std::make_unique<DaemonRpc>(address, server_cert, &store, logger);
        try
        {
            DaemonRpc second{address, server_cert, &store, logger};
            ADD_FAILURE() << "a second server started";
        }
        catch (const std::runtime_error& e)
        {
            // The message ends after the address, without a reason about the address itself, as
            // this one is usable and merely taken.
            EXPECT_EQ(std::string{e.what()},
                      "Failed to start kestrovia gRPC service at " + address + ".");
        }
    }
    // The first server still has its socket.
    store.add_certificate(certs.client_identity().certificate_pem);
    // A second server could have replaced the socket's file on its way to failing. An answered
    // ping shows that the path still leads to the first.
    EXPECT_TRUE(while_serving([&] { return ping(*certs.stub()); }).ok());
}
} // namespace
} // namespace kestrovia
