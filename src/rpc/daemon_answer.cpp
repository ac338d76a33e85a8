#include <kestrovia/rpc/daemon_answer.h>

#include <thread>

namespace kestrovia
{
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
        PingReply reply;
        const auto status = stub.ping(&context, PingRequest{}, &reply);
        if (status.error_code() != grpc::StatusCode::UNAVAILABLE &&
            status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED)
            return true;
        if (Clock::now() >= end || (give_up && give_up()))
            return false;
        if (first && on_wait)
            on_wait();
        std::this_thread::sleep_for(pause);
    }
}
} // namespace kestrovia
