// A daemon side for client tests: each method the client tests call answers through a function
// the test sets (its stream in hand); a method without one answers UNIMPLEMENTED. Serve it with
// test::RpcTestServer.
#pragma once

#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <grpcpp/grpcpp.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrovia::test
{
class FakeRpcService : public Rpc::Service
{
public:
    template <typename Reply, typename Request>
    using Handler = std::function<grpc::Status(grpc::ServerReaderWriter<Reply, Request>*)>;

    Handler<ListReply, ListRequest> on_list;
    // The certificate the last caller presented, as PEM text.
    std::string caller_certificate;
    Handler<ZonesReply, ZonesRequest> on_zones;
    Handler<InfoReply, InfoRequest> on_info;
    Handler<SSHInfoReply, SSHInfoRequest> on_ssh_info;

    grpc::Status list(grpc::ServerContext* context,
                      grpc::ServerReaderWriter<ListReply, ListRequest>* stream) override
    {
        return answer(context, on_list, stream);
    }
    grpc::Status zones(grpc::ServerContext* context,
                       grpc::ServerReaderWriter<ZonesReply, ZonesRequest>* stream) override
    {
        return answer(context, on_zones, stream);
    }
    grpc::Status info(grpc::ServerContext* context,
                      grpc::ServerReaderWriter<InfoReply, InfoRequest>* stream) override
    {
        return answer(context, on_info, stream);
    }
    grpc::Status ssh_info(grpc::ServerContext* context,
                          grpc::ServerReaderWriter<SSHInfoReply, SSHInfoRequest>* stream) override
    {
        return answer(context, on_ssh_info, stream);
    }

    // A handler that reads the request, sends one reply per log line and ends with `status`.
    template <typename Reply, typename Request>
    static Handler<Reply, Request> replies(std::vector<std::string> log_lines,
                                           grpc::Status status = grpc::Status::OK)
    {
        return [log_lines, status](grpc::ServerReaderWriter<Reply, Request>* stream)
        {
            Request request;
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

private:
    template <typename H, typename Stream>
    grpc::Status answer(grpc::ServerContext* context, const H& handler, Stream* stream)
    {
        if (const auto auth = context->auth_context())
            for (const auto& value : auth->FindPropertyValues("x509_pem_cert"))
                caller_certificate.assign(value.data(), value.size());
        if (!handler)
            return {grpc::StatusCode::UNIMPLEMENTED, "not in this test"};
        return handler(stream);
    }
};
} // namespace kestrovia::test
