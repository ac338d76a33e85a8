// A client's wait for the daemon to answer, as after a change of its settings that restarts it.
#pragma once

#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <chrono>
#include <functional>

namespace kestrovia
{
// What a daemon that takes no more calls (it restarts, or stops) answers a call it has not served.
inline constexpr auto daemon_shutting_down_message = "The kestrovia daemon is shutting down";

// Whether the daemon refused the call without serving it because it takes no more calls.
bool refused_while_shutting_down(const grpc::Status& status);

// Pings the daemon until it answers (success, or a refusal of the caller or of the call; not a
// call cut off or timed out), at most for `deadline`. `on_wait` is called once when the
// first ping finds no daemon, so that a caller can say what it waits for; `give_up`, asked
// between pings, ends the wait early. Returns whether the daemon answered.
bool wait_until_daemon_answers(Rpc::StubInterface& stub, std::chrono::milliseconds deadline,
                               const std::function<void()>& on_wait = {},
                               const std::function<bool()>& give_up = {});
} // namespace kestrovia
