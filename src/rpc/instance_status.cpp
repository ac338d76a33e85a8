/*
 * Maps the integer code of an instance's state to the status enum for replies: 0 and 1 both become
 * STOPPED, and a code with no case of its own, 8 or 42 say, gives UNKNOWN instead of an error.
 */
#include <kestrovia/rpc/instance_status.h>

namespace kestrovia
{
InstanceStatus::Status instance_state_to_reply_status(int state) noexcept
{
    switch (state)
    {
    case 0: // off
    case 1: // stopped
        return InstanceStatus::STOPPED;
    case 2:
        return InstanceStatus::STARTING;
    case 3:
        return InstanceStatus::RESTARTING;
    case 4:
        return InstanceStatus::RUNNING;
    case 5:
        return InstanceStatus::DELAYED_SHUTDOWN;
    case 6:
        return InstanceStatus::SUSPENDING;
    case 7:
        return InstanceStatus::SUSPENDED;
    case 9:
        return InstanceStatus::UNAVAILABLE;
    default: // 8 unknown, and anything out of range
        return InstanceStatus::UNKNOWN;
    }
}
} // namespace kestrovia
