// One streamed call to the daemon as a client makes it: the requests written, every reply read to
// the end, then the status. `start` opens the call on a context, as a stub's method does:
//
//     const auto [replies, status] = call<ListReply>(
//         [&](grpc::ClientContext* c) { return stub->list(c); }, ListRequest{});
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <utility>
#include <vector>

namespace kestrovia::test
{
template <typename Reply, typename Request, typename Start>
std::pair<std::vector<Reply>, grpc::Status>
call(Start start, const std::vector<Request>& requests,
     std::chrono::seconds deadline = std::chrono::seconds{900})
{
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    auto stream = start(&context);
    for (const auto& request : requests)
        stream->Write(request);
    stream->WritesDone();
    std::vector<Reply> replies;
    Reply reply;
    while (stream->Read(&reply))
        replies.push_back(reply);
    return {std::move(replies), stream->Finish()};
}

template <typename Reply, typename Request, typename Start>
std::pair<std::vector<Reply>, grpc::Status>
call(Start start, const Request& request, std::chrono::seconds deadline = std::chrono::seconds{900})
{
    return call<Reply>(start, std::vector<Request>{request}, deadline);
}
} // namespace kestrovia::test
