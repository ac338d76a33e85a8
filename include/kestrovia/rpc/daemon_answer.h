// A client's wait for the daemon to answer, as after a change of its settings that restarts it.
#pragma once

#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <chrono>
#include <functional>

namespace kestrovia
{
// Pings the daemon until it answers (success, or a refusal of the caller or of the call; not a
// call cut off or timed out), at most for `deadline`. `on_wait` is called once when the
// first ping finds no daemon, so that a caller can say what it waits for; `give_up`, asked
// between pings, ends the wait early. Returns whether the daemon answered.
bool wait_until_daemon_answers(Rpc::StubInterface& stub, std::chrono::milliseconds deadline,
                               const std::function<void()>& on_wait = {},
                               const std::function<bool()>& give_up = {});
} // namespace kestrovia
