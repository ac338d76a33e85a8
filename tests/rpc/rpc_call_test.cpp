// Calls of the Rpc service over the mutual-TLS fixture: failure details, refused callers, the
// service base's defaults and the method paths.
#include "support/rpc_test_server.h"

#include <kestrovia/rpc/status_details.h>

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace testing;
using kestrovia::test::RpcTestServer;
using kestrovia::test::TestCertificateAuthority;

namespace
{
// Refuses every start the way the daemon refuses missing instances, after one log line.
class StartRefusingService : public kestrovia::Rpc::Service
{
public:
    grpc::Status
    start(grpc::ServerContext*,
          grpc::ServerReaderWriter<kestrovia::StartReply, kestrovia::StartRequest>* stream) override
    {
        kestrovia::StartRequest request;
        // Read returns false when the client closes its side without sending a message.
        if (!stream->Read(&request))
            return {grpc::StatusCode::INVALID_ARGUMENT, "no request"};
        kestrovia::StartError error;
        // The map is keyed by name, so a name requested twice gives one entry. For "gone" and
        // "nowhere" the entries are INSTANCE_DELETED and DOES_NOT_EXIST.
        for (const auto& name : request.instance_names().instance_name())
            (*error.mutable_instance_errors())[name] = name == "gone"
                                                           ? kestrovia::StartError::INSTANCE_DELETED
                                                           : kestrovia::StartError::DOES_NOT_EXIST;
        kestrovia::StartReply reply;
        reply.set_log_line("[2024-01-01T00:00:00.000] [debug] [daemon] checking names\n");
        // Replies go out before the status that ends the call, so the client can read this line
        // although the start fails.
        stream->Write(reply);
        return kestrovia::start_error_status(error);
    }
};

// Answers ping and notes the client certificate that the TLS layer saw, if any.
class PingService : public kestrovia::Rpc::Service
{
public:
    grpc::Status ping(grpc::ServerContext* context, const kestrovia::PingRequest*,
                      kestrovia::PingReply*) override
    {
        ++pings;
        // Handlers run on the server's threads while the test reads the certificate from its own,
        // so both sides take the mutex.
        std::lock_guard lock{mutex};
        // Clearing first keeps a caller without a certificate from appearing with the one of the
        // caller before.
        seen_certificate.reset();
        // The values are views into the authentication context, so the bytes are copied to outlast
        // the call.
        for (const auto& value : context->auth_context()->FindPropertyValues("x509_pem_cert"))
            seen_certificate = std::string(value.data(), value.size());
        return grpc::Status::OK;
    }

    grpc::Status
    delet(grpc::ServerContext*,
          grpc::ServerReaderWriter<kestrovia::DeleteReply, kestrovia::DeleteRequest>*) override
    {
        ++deletes;
        return grpc::Status::OK;
    }

    // Returns a copy made under the lock, so the caller holds no reference to guarded data.
    std::optional<std::string> certificate()
    {
        std::lock_guard lock{mutex};
        return seen_certificate;
    }

    // Atomic because handlers count on server threads while the test compares the values without
    // the mutex.
    std::atomic<int> pings{0};
    std::atomic<int> deletes{0};

private:
    std::mutex mutex;
    std::optional<std::string> seen_certificate;
};

// A ClientContext serves one call only, so each ping makes its own. The deadline turns a server
// that does not answer into a failed status instead of a hanging test.
grpc::Status ping(kestrovia::Rpc::Stub& stub)
{
    grpc::ClientContext context;
    context.set_deadline(RpcTestServer::deadline());
    kestrovia::PingReply reply;
    return stub.ping(&context, kestrovia::PingRequest{}, &reply);
}

// A unary call of any path, as a client of another make could send it.
grpc::Status call_path(const std::shared_ptr<grpc::Channel>& channel, const std::string& path)
{
    // The generic stub sends raw bytes to a path given at run time, so it can also reach paths for
    // which the generated stub has no method.
    grpc::GenericStub generic{channel};
    grpc::ClientContext context;
    context.set_deadline(RpcTestServer::deadline());
    // Zero bytes are the valid encoding of a protobuf message with no field set, so the server can
    // parse this as any request without required fields.
    grpc::Slice empty_message{std::string{}};
    const grpc::ByteBuffer request{&empty_message, 1};
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    generic.UnaryCall(&context, path, grpc::StubOptions{}, &request, &response,
                      [&done](grpc::Status status) { done.set_value(std::move(status)); });
    // Blocks until the callback has delivered the status. The call works through pointers to the
    // context, request and response above, so these locals must not go away earlier.
    return done.get_future().get();
}
} // namespace

TEST(RpcCall, startErrorInTheStatusDetailsReachesTheClient)
{
    StartRefusingService service;
    RpcTestServer server{service};
    auto stub = server.stub();

    grpc::ClientContext context;
    context.set_deadline(RpcTestServer::deadline());
    auto stream = stub->start(&context);
    kestrovia::StartRequest request;
    request.mutable_instance_names()->add_instance_name("gone");
    request.mutable_instance_names()->add_instance_name("nowhere");
    ASSERT_TRUE(stream->Write(request));
    // Tells the server that no more requests follow; the client can still read.
    stream->WritesDone();

    std::vector<std::string> lines;
    kestrovia::StartReply reply;
    // Reads until the server has no more replies, and only then asks for the status with Finish.
    while (stream->Read(&reply))
        lines.push_back(reply.log_line());
    const grpc::Status status = stream->Finish();

    EXPECT_THAT(lines, ElementsAre(HasSubstr("checking names")))
        << "replies written before the failure stay valid";
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(status.error_message(), "instance(s) missing");
    const auto error = kestrovia::start_error_of(status);
    ASSERT_TRUE(error.has_value());
    // The pairs are compared in any order, since a protobuf map has no defined iteration order.
    EXPECT_THAT(error->instance_errors(),
                UnorderedElementsAre(Pair("gone", kestrovia::StartError::INSTANCE_DELETED),
                                     Pair("nowhere", kestrovia::StartError::DOES_NOT_EXIST)));
}

TEST(RpcCall, mutualTlsRefusesClientsWithoutACertificateOfTheAuthority)
{
    PingService service;
    RpcTestServer server{service};
    // This accepted call shows that the server is up, so the UNAVAILABLE results below come from
    // the credentials and not from a dead server. It also sets the count to 1 for the final check.
    ASSERT_TRUE(ping(*server.stub()).ok()) << "the fixture's own client is accepted";
    ASSERT_EQ(service.pings, 1);

    // Issues certificates in the same way as the fixture's authority, but the server was not told
    // to trust it.
    const TestCertificateAuthority stranger_authority;
    const struct
    {
        const char* who;
        std::shared_ptr<grpc::ChannelCredentials> credentials;
    } refused[]{
        {"no certificate", server.credentials_without_certificate()},
        {"another authority's certificate",
         server.client_credentials(stranger_authority.issue_client("stranger"))},
        {"a self-signed certificate",
         server.client_credentials(TestCertificateAuthority::self_signed("stranger"))},
    };
    for (const auto& client : refused)
    {
        // The connection fails in the TLS handshake, before any method runs, so the client sees a
        // transport error and not a status chosen by the service.
        const grpc::Status status = ping(*server.stub(client.credentials));
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << client.who;
    }
    EXPECT_EQ(service.pings, 1) << "no refused call reaches the service";
}

TEST(RpcCall, theDaemonsModeLetsAnyClientInAndShowsItsCertificate)
{
    PingService service;
    // The server asks for a certificate but does not check who issued it, and a client may also
    // send none. Deciding about the caller is then left to code that looks at the certificate.
    RpcTestServer server{
        service,
        {.client_certificate_request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY}};

    // No authority vouches for this certificate, so the mutual-TLS test's server would refuse it.
    const auto own = TestCertificateAuthority::self_signed("a client of its own");
    ASSERT_TRUE(ping(*server.stub(server.client_credentials(own))).ok());
    EXPECT_EQ(service.certificate(), own.certificate_pem);

    // Comes second on purpose of the check: the service still holds the first caller's
    // certificate, and ping has to clear it.
    ASSERT_TRUE(ping(*server.stub(server.credentials_without_certificate())).ok());
    EXPECT_EQ(service.certificate(), std::nullopt);
}

TEST(RpcCall, methodsThatAreNotOverriddenAreUnimplemented)
{
    // The generated base class can be used as it is; its methods answer UNIMPLEMENTED by default.
    kestrovia::Rpc::Service bare;
    RpcTestServer server{bare};
    auto stub = server.stub();

    const grpc::Status unary = ping(*stub);
    EXPECT_EQ(unary.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(unary.error_message(), "");

    grpc::ClientContext context;
    context.set_deadline(RpcTestServer::deadline());
    auto stream = stub->version(&context);
    kestrovia::VersionRequest request;
    request.set_verbosity_level(4);
    // The result is not checked, because the server may end the call before this message is sent.
    stream->Write(request);
    stream->WritesDone();
    kestrovia::VersionReply reply;
    // No reply ever arrives, so the first Read already fails and Finish gives the reason.
    EXPECT_FALSE(stream->Read(&reply));
    const grpc::Status streamed = stream->Finish();
    EXPECT_EQ(streamed.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(streamed.error_message(), "");
    EXPECT_EQ(streamed.error_details(), "");
}

TEST(RpcCall, theDeleteMethodLivesAtDelet)
{
    PingService service;
    RpcTestServer server{service};

    // The path is made of package, service and method name as declared. Since delete is a C++
    // keyword, it could not name the generated method directly.
    EXPECT_TRUE(call_path(server.channel(), "/kestrovia.Rpc/delet").ok());
    EXPECT_EQ(service.deletes, 1);
    // An unknown method gets the same code as one that is not overridden, so the unchanged count
    // of 1 confirms that the handler was not reached.
    EXPECT_EQ(call_path(server.channel(), "/kestrovia.Rpc/delete").error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(service.deletes, 1);
}
