// The wire form of an instance's state. InstanceStatus.Status is numbered apart from the
// instance states: off and stopped are both STOPPED, and DELETED never comes from a state.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <type_traits>

namespace kestrovia
{
// `state` is the number of an instance state: 0 off, 1 stopped, 2 starting, 3 restarting,
// 4 running, 5 delayed_shutdown, 6 suspending, 7 suspended, 8 unknown, 9 unavailable. Unknown
// and every number outside these give UNKNOWN.
InstanceStatus::Status instance_state_to_reply_status(int state) noexcept;

template <typename State>
requires std::is_enum_v<State> InstanceStatus::Status instance_state_to_reply_status(State state)
noexcept
{
    return instance_state_to_reply_status(static_cast<int>(state));
}
} // namespace kestrovia
