/*
 * Serves a gRPC service over TLS on a unix socket and makes the matching credentials and channels
 * for its clients. Construction settles the folder, the address and the certificates, either fresh
 * or taken from a kept folder; serve() then binds the address, and shutdown() frees the object to
 * serve again. Server and client credentials read the same root, so each side can verify the
 * other.
 */
#include "support/rpc_test_server.h"

#include "support/file_text.h"

#include <stdexcept>

namespace kestrovia::test
{
// folder() reads `options` and `dir`, so both must stay declared ahead of `socket` in the class.
RpcTestServer::RpcTestServer(Options given)
    : options{std::move(given)}, socket{folder() / "rpc.socket"}, server_address{"unix:" +
                                                                                 socket.string()},
      root{certificate_authority.root_pem()}, server_tls{certificate_authority.issue_server()},
      client_tls{certificate_authority.issue_client("kestrovia test client")}
{
    if (options.kept_in.empty())
        return;
    const auto& kept = options.kept_in;
    if (!std::filesystem::exists(kept / "server.pem"))
    {
        write_text(kept / "root.pem", root);
        write_text(kept / "server-key.pem", server_tls.private_key_pem);
        write_text(kept / "client.pem", client_tls.certificate_pem);
        write_text(kept / "client-key.pem", client_tls.private_key_pem);
        // Written last: its presence says the others are complete.
        write_text(kept / "server.pem", server_tls.certificate_pem);
        return;
    }
    // The kept set replaces the identities just issued, but certificate_authority remains the new
    // one: what it issues from now on does not chain to this root.
    root = read_text(kept / "root.pem");
    server_tls = {read_text(kept / "server.pem"), read_text(kept / "server-key.pem")};
    client_tls = {read_text(kept / "client.pem"), read_text(kept / "client-key.pem")};
}

// Once the delegated constructor has finished, the object counts as constructed, so the destructor
// runs even if serve() throws.
RpcTestServer::RpcTestServer(grpc::Service& service, Options options) : RpcTestServer(options)
{
    serve(service);
}

RpcTestServer::~RpcTestServer()
{
    shutdown();
}

void RpcTestServer::serve(grpc::Service& service)
{
    if (server)
        throw std::logic_error("the test server already serves");
    grpc::ServerBuilder builder;
    builder.AddListeningPort(server_address, server_credentials());
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    // BuildAndStart reports failure, such as an address it cannot bind, by returning null.
    if (!server)
        throw std::runtime_error("cannot serve at " + server_address);
}

void RpcTestServer::shutdown()
{
    // Makes a second call harmless, as when a test shuts down itself and the destructor follows.
    if (!server)
        return;
    // Open calls get five seconds to finish before they are cancelled. The service must stay alive
    // until Wait returns, since handlers may still be running in it.
    server->Shutdown(deadline(std::chrono::seconds{5}));
    server->Wait();
    server.reset();
}

std::shared_ptr<grpc::ServerCredentials> RpcTestServer::server_credentials() const
{
    grpc::SslServerCredentialsOptions ssl{options.client_certificate_request};
    ssl.pem_root_certs = root;
    // The key comes first in gRPC's pair, the reverse of TlsIdentity; both are strings, so a swap
    // would still compile.
    ssl.pem_key_cert_pairs.push_back({server_tls.private_key_pem, server_tls.certificate_pem});
    return grpc::SslServerCredentials(ssl);
}

std::shared_ptr<grpc::ChannelCredentials>
RpcTestServer::client_credentials(const TlsIdentity& identity) const
{
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = root;
    ssl.pem_private_key = identity.private_key_pem;
    ssl.pem_cert_chain = identity.certificate_pem;
    return grpc::SslCredentials(ssl);
}

std::shared_ptr<grpc::ChannelCredentials> RpcTestServer::credentials_without_certificate() const
{
    // With the key and chain left empty the client presents nothing, which the default options'
    // server refuses.
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = root;
    return grpc::SslCredentials(ssl);
}

std::shared_ptr<grpc::Channel>
RpcTestServer::channel(const std::shared_ptr<grpc::ChannelCredentials>& credentials) const
{
    // A unix socket has no host name; the server's certificate is checked for "localhost".
    grpc::ChannelArguments arguments;
    arguments.SetSslTargetNameOverride("localhost");
    return grpc::CreateCustomChannel(server_address, credentials, arguments);
}

std::chrono::system_clock::time_point RpcTestServer::deadline(std::chrono::seconds from_now)
{
    return std::chrono::system_clock::now() + from_now;
}
} // namespace kestrovia::test
