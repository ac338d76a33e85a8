// The one way a client command calls the daemon: one streamed call, one request, every reply
// read to the end with its log line shown, then the final status handed to the success or the
// failure handler, whose result is the command's.
//
// An unreachable daemon keeps the status code UNAVAILABLE, so that it ends the command with
// DaemonFail (3), but its message says what to check: "cannot connect to the kestrovia socket",
// or, for a unix socket the user may not open, "kestrovia socket access denied"; the details
// name the address. A daemon that has no such method at all (one older than this client) answers
// UNIMPLEMENTED with no message; the code stays, the message then says so.
#pragma once

#include <kestrovia/client/common/return_code.h>
#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <grpcpp/grpcpp.h>

#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

namespace kestrovia::cmd
{
template <typename Request, typename Reply>
using StreamMethod = std::unique_ptr<grpc::ClientReaderWriterInterface<Request, Reply>> (
    Rpc::StubInterface::*)(grpc::ClientContext*);

// The standard reply handler: a non-empty log line goes to the stream unchanged.
inline auto log_line_writer(std::ostream& cerr)
{
    return [&cerr](const auto& reply)
    {
        if (!reply.log_line().empty())
            cerr << reply.log_line();
    };
}

namespace detail
{
// The deprecated-driver warning is shown once per process: the first log line that carries it
// stays, later ones are cleared.
void drop_repeated_deprecation_warning(std::string& log_line);
// The failed status of an unreachable daemon, explained for the peer address of the call. The
// refusal of a daemon that takes no more calls as it shuts down keeps the daemon's words.
grpc::Status explain_unavailable(const grpc::Status& status, const std::string& peer);
// The failed status of a daemon that does not know the method; one with a message of its own
// comes back unchanged.
grpc::Status explain_unimplemented(const grpc::Status& status);
} // namespace detail

// `on_success(reply)` gets the last reply (an empty one when none came); `on_failure(status)` or
// `on_failure(status, last reply)` the failed status; `on_reply(reply)` or `on_reply(reply,
// stream)` every reply as it comes, and may write further requests on the stream. The handlers'
// exceptions pass through.
template <typename Request, typename Reply, typename OnSuccess, typename OnFailure,
          typename OnReply>
ReturnCodeVariant dispatch(Rpc::StubInterface& stub, StreamMethod<Request, Reply> method,
                           const Request& request, OnSuccess&& on_success, OnFailure&& on_failure,
                           OnReply&& on_reply)
{
    using Stream = grpc::ClientReaderWriterInterface<Request, Reply>;

    Reply reply;
    grpc::ClientContext context;
    const auto stream = (stub.*method)(&context);
    // A failed write shows in the final status.
    stream->Write(request);

    while (stream->Read(&reply))
    {
        detail::drop_repeated_deprecation_warning(*reply.mutable_log_line());
        if constexpr (std::is_invocable_v<OnReply&, Reply&, Stream*>)
            on_reply(reply, stream.get());
        else
            on_reply(reply);
    }

    auto status = stream->Finish();
    if (status.ok())
        return ReturnCodeVariant{on_success(reply)};

    if (status.error_code() == grpc::StatusCode::UNAVAILABLE)
        status = detail::explain_unavailable(status, context.peer());
    else if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED)
        status = detail::explain_unimplemented(status);

    if constexpr (std::is_invocable_v<OnFailure&, grpc::Status&, Reply&>)
        return ReturnCodeVariant{on_failure(status, reply)};
    else
        return ReturnCodeVariant{on_failure(status)};
}
} // namespace kestrovia::cmd
