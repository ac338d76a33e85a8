#include <kestrovia/rpc/daemon_answer.h>

#include <thread>

namespace kestrovia
{
bool refused_while_shutting_down(const grpc::Status& status)
{
    return status.error_code() == grpc::StatusCode::UNAVAILABLE &&
           status.error_message() == daemon_shutting_down_message;
}

bool wait_until_daemon_answers(Rpc::StubInterface& stub, std::chrono::milliseconds deadline,
                               const std::function<void()>& on_wait,
                               const std::function<bool()>& give_up)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto ping_deadline = std::chrono::seconds{2};
    constexpr auto pause = std::chrono::milliseconds{100};
    const auto end = Clock::now() + deadline;
    for (bool first = true;; first = false)
    {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + ping_deadline);
        // A call that waits for the connection drives it: one that fails fast leaves a
        // reconnection to gRPC's background poller, which looks at it only every few seconds.
        context.set_wait_for_ready(true);
        PingReply reply;
        const auto status = stub.ping(&context, PingRequest{}, &reply);
        // A daemon answers, or refuses the caller; a call cut off by a daemon that shuts down
        // ends cancelled, unknown or internal, and is no answer.
        const auto code = status.error_code();
        if (code == grpc::StatusCode::OK || code == grpc::StatusCode::UNAUTHENTICATED ||
            code == grpc::StatusCode::PERMISSION_DENIED || code == grpc::StatusCode::UNIMPLEMENTED)
            return true;
        if (Clock::now() >= end || (give_up && give_up()))
            return false;
        if (first && on_wait)
            on_wait();
        std::this_thread::sleep_for(pause);
    }
}
} // namespace kestrovia
