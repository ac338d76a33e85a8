// A gRPC server and its clients over mutual TLS on a unix socket in a temporary folder, with
// certificates made for the test. Plug in any service (a fake of the Rpc service, or the
// daemon's own); or use only the address and the credentials for a server made elsewhere.
//
//     FakeRpc service;                       // derives from kestrovia::Rpc::Service
//     kestrovia::test::RpcTestServer server{service};
//     auto stub = server.stub();             // presents the fixture's client certificate
#pragma once

#include "support/rpc_test_certificates.h"
#include "support/temp_dir.h"

#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace kestrovia::test
{
struct RpcTestServerOptions
{
    // Mutual TLS by default: a client must present a certificate of the test authority. The
    // daemon's own mode asks for a certificate but verifies none
    // (GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY).
    grpc_ssl_client_certificate_request_type client_certificate_request =
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    // A folder of the test's for the socket and the certificates, made by the first server that
    // uses it and taken up by each later one: a daemon served again from another process keeps
    // its address and the certificates its clients trust. Empty: a temporary folder of this
    // object's own, and certificates of its own.
    std::filesystem::path kept_in;
};

class RpcTestServer
{
public:
    using Options = RpcTestServerOptions;

    // Certificates and address only; `serve` starts a server.
    explicit RpcTestServer(Options options);
    RpcTestServer() : RpcTestServer(Options{}) {}
    // Serves `service`, which must outlive this object, from construction on.
    explicit RpcTestServer(grpc::Service& service, Options options = {});
    ~RpcTestServer();
    RpcTestServer(const RpcTestServer&) = delete;
    RpcTestServer& operator=(const RpcTestServer&) = delete;

    void serve(grpc::Service& service);
    // Ends the calls still open (after a grace period) and stops serving. Also done on
    // destruction.
    void shutdown();

    // "unix:" followed by the socket's path.
    const std::string& address() const noexcept { return server_address; }
    const std::filesystem::path& socket_path() const noexcept { return socket; }
    const std::filesystem::path& folder() const noexcept
    {
        return options.kept_in.empty() ? dir.path() : options.kept_in;
    }

    const TestCertificateAuthority& authority() const noexcept { return certificate_authority; }
    // The root the server's certificate was issued by: the authority's, or the one kept.
    const std::string& root_pem() const noexcept { return root; }
    const TlsIdentity& server_identity() const noexcept { return server_tls; }
    const TlsIdentity& client_identity() const noexcept { return client_tls; }
    std::shared_ptr<grpc::ServerCredentials> server_credentials() const;

    // Channel credentials that trust the test authority and present `identity`.
    std::shared_ptr<grpc::ChannelCredentials> client_credentials(const TlsIdentity& identity) const;
    // ... presenting the fixture's own client certificate.
    std::shared_ptr<grpc::ChannelCredentials> client_credentials() const
    {
        return client_credentials(client_tls);
    }
    // ... presenting none.
    std::shared_ptr<grpc::ChannelCredentials> credentials_without_certificate() const;

    std::shared_ptr<grpc::Channel>
    channel(const std::shared_ptr<grpc::ChannelCredentials>& credentials) const;
    std::shared_ptr<grpc::Channel> channel() const { return channel(client_credentials()); }
    std::unique_ptr<Rpc::Stub>
    stub(const std::shared_ptr<grpc::ChannelCredentials>& credentials) const
    {
        return Rpc::NewStub(channel(credentials));
    }
    std::unique_ptr<Rpc::Stub> stub() const { return stub(client_credentials()); }

    // A deadline far enough away for a loaded machine, so that a broken call fails the test
    // instead of hanging it.
    static std::chrono::system_clock::time_point
    deadline(std::chrono::seconds from_now = std::chrono::seconds{30});

private:
    // The library stays initialised from the first serve to the last shutdown, so that servers
    // made one after another in the same process share one set-up instead of each tearing the
    // library down and starting it again.
    struct LibraryHold
    {
        LibraryHold() { grpc_init(); }
        ~LibraryHold() { grpc_shutdown(); }
        LibraryHold(const LibraryHold&) = delete;
        LibraryHold& operator=(const LibraryHold&) = delete;
    };
    LibraryHold library;
    Options options;
    TempDir dir;
    std::filesystem::path socket;
    std::string server_address;
    TestCertificateAuthority certificate_authority;
    std::string root;
    TlsIdentity server_tls;
    TlsIdentity client_tls;
    std::unique_ptr<grpc::Server> server;
};
} // namespace kestrovia::test
