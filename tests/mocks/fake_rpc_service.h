// A daemon side for client tests: each method of the Rpc service answers through a function the
// test sets (its stream in hand); a method without one answers UNIMPLEMENTED. Serve it with
// test::RpcTestServer.
#pragma once

#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <grpcpp/grpcpp.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrovia::test
{
// Turns each call of the service into a call of a std::function held in a public slot. The macro
// below pairs an `on_...` slot with an override of the same method, and the overrides all go
// through `answer`, which notes the caller's certificate, checks the slot and runs it. `replies`
// and `recording` build ready-made functions for the slots. gRPC runs the overrides on its own
// server threads, so fill a slot before the client makes the call that uses it.
class FakeRpcService : public Rpc::Service
{
public:
    // Reply comes before Request because ServerReaderWriter names the written type first and the
    // read type second.
    template <typename Reply, typename Request>
    using Handler = std::function<grpc::Status(grpc::ServerReaderWriter<Reply, Request>*)>;

    // The certificate the last caller presented, as PEM text.
    std::string caller_certificate;

// Takes the request type before the reply type and swaps them for Handler. `create` thus yields
// the slot `on_create` of type Handler<LaunchReply, LaunchRequest> and the override `create`;
// swapped arguments would give a signature that overrides nothing, which `override` rejects.
#define KESTROVIA_FAKE_METHOD(method, Request, Reply)                                              \
    Handler<Reply, Request> on_##method;                                                           \
    grpc::Status method(grpc::ServerContext* context,                                              \
                        grpc::ServerReaderWriter<Reply, Request>* stream) override                 \
    {                                                                                              \
        return answer(context, on_##method, stream);                                               \
    }

    KESTROVIA_FAKE_METHOD(create, LaunchRequest, LaunchReply)
    KESTROVIA_FAKE_METHOD(launch, LaunchRequest, LaunchReply)
    KESTROVIA_FAKE_METHOD(purge, PurgeRequest, PurgeReply)
    KESTROVIA_FAKE_METHOD(find, FindRequest, FindReply)
    KESTROVIA_FAKE_METHOD(info, InfoRequest, InfoReply)
    KESTROVIA_FAKE_METHOD(list, ListRequest, ListReply)
    KESTROVIA_FAKE_METHOD(networks, NetworksRequest, NetworksReply)
    KESTROVIA_FAKE_METHOD(mount, MountRequest, MountReply)
    KESTROVIA_FAKE_METHOD(recover, RecoverRequest, RecoverReply)
    KESTROVIA_FAKE_METHOD(ssh_info, SSHInfoRequest, SSHInfoReply)
    KESTROVIA_FAKE_METHOD(start, StartRequest, StartReply)
    KESTROVIA_FAKE_METHOD(stop, StopRequest, StopReply)
    KESTROVIA_FAKE_METHOD(suspend, SuspendRequest, SuspendReply)
    KESTROVIA_FAKE_METHOD(restart, RestartRequest, RestartReply)
    KESTROVIA_FAKE_METHOD(delet, DeleteRequest, DeleteReply)
    KESTROVIA_FAKE_METHOD(umount, UmountRequest, UmountReply)
    KESTROVIA_FAKE_METHOD(version, VersionRequest, VersionReply)
    KESTROVIA_FAKE_METHOD(get, GetRequest, GetReply)
    KESTROVIA_FAKE_METHOD(set, SetRequest, SetReply)
    KESTROVIA_FAKE_METHOD(keys, KeysRequest, KeysReply)
    KESTROVIA_FAKE_METHOD(authenticate, AuthenticateRequest, AuthenticateReply)
    KESTROVIA_FAKE_METHOD(snapshot, SnapshotRequest, SnapshotReply)
    KESTROVIA_FAKE_METHOD(restore, RestoreRequest, RestoreReply)
    KESTROVIA_FAKE_METHOD(clone, CloneRequest, CloneReply)
    KESTROVIA_FAKE_METHOD(daemon_info, DaemonInfoRequest, DaemonInfoReply)
    KESTROVIA_FAKE_METHOD(wait_ready, WaitReadyRequest, WaitReadyReply)
    KESTROVIA_FAKE_METHOD(zones, ZonesRequest, ZonesReply)
    KESTROVIA_FAKE_METHOD(zones_state, ZonesStateRequest, ZonesStateReply)
#undef KESTROVIA_FAKE_METHOD

    // A handler that reads the request, sends one reply per log line and ends with `status`.
    template <typename Reply, typename Request>
    static Handler<Reply, Request> replies(std::vector<std::string> log_lines,
                                           grpc::Status status = grpc::Status::OK)
    {
        // Captures copies, so the function can outlive the arguments and answer several calls
        // alike. Neither template argument can be deduced from the parameters, so a test has to
        // name both.
        return [log_lines, status](grpc::ServerReaderWriter<Reply, Request>* stream)
        {
            Request request;
            // The result is ignored: a client that sends no request still gets the replies.
            stream->Read(&request);
            for (const auto& line : log_lines)
            {
                Reply reply;
                reply.set_log_line(line);
                stream->Write(reply);
            }
            return status;
        };
    }

    // A handler that appends the call's request to `requests`, sends `replies` in order and
    // ends with `status`.
    template <typename Reply, typename Request>
    static Handler<Reply, Request> recording(std::vector<Request>& requests,
                                             std::vector<Reply> replies = {},
                                             grpc::Status status = grpc::Status::OK)
    {
        // `requests` is captured by reference and must outlive every call to the function; the
        // replies and status are copies.
        return [&requests, replies, status](grpc::ServerReaderWriter<Reply, Request>* stream)
        {
            Request request;
            // Nothing is appended when the stream ends without a request, so the size of
            // `requests` counts the requests really read.
            if (stream->Read(&request))
                requests.push_back(request);
            for (const auto& reply : replies)
                stream->Write(reply);
            return status;
        };
    }

private:
    template <typename H, typename Stream>
    grpc::Status answer(grpc::ServerContext* context, const H& handler, Stream* stream)
    {
        // Runs before the slot is checked, so a call answered with UNIMPLEMENTED records its
        // certificate too. A caller that presents none leaves the earlier value in place.
        if (const auto auth = context->auth_context())
            for (const auto& value : auth->FindPropertyValues("x509_pem_cert"))
                caller_certificate.assign(value.data(), value.size());
        if (!handler)
            return {grpc::StatusCode::UNIMPLEMENTED, "not in this test"};
        return handler(stream);
    }
};
} // namespace kestrovia::test
