// The abstract instance: one object per instance, made by the backend's factory and shared by the
// daemon's instance tables, its mount handlers and its snapshots. The states an instance passes
// through are persisted by their number.
#pragma once

#include <kestrovia/ip_address.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <QDir>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia
{
class VirtualMachine : public DisabledCopyMove
{
public:
    // Stored by number in instance records and snapshot descriptions: never renumber.
    enum class State : std::int32_t
    {
        off = 0,
        stopped = 1,
        starting = 2,
        restarting = 3,
        running = 4,
        delayed_shutdown = 5,
        suspending = 6,
        suspended = 7,
        unknown = 8,
        unavailable = 9,
    };

    // How shutdown stops the instance: asked of the guest, or forced.
    enum class ShutdownPolicy : std::int32_t
    {
        Powerdown = 0,
        Poweroff = 1,
        Halt = 2,
    };

    explicit VirtualMachine(State initial_state) : state{initial_state} {}
    virtual ~VirtualMachine() = default;

    // Boots the instance, or resumes it when it is paused or suspended.
    virtual void start() = 0;
    virtual void shutdown(ShutdownPolicy policy) = 0;
    virtual void suspend() = 0;
    // Asks the hypervisor, records the answer in `state` and returns it.
    virtual State current_state() = 0;
    // Empty while the backend has no address for the guest.
    virtual std::optional<IPAddress> management_ipv4() = 0;
    virtual std::vector<IPAddress> get_all_ipv4() = 0;
    // The command's standard output without trailing white space; throws on a failed command.
    virtual std::string ssh_exec(const std::string& command, bool quiet) = 0;
    // Afterwards an SSH session is cached and the state is running; throws on time-out.
    virtual void wait_until_ssh_up(std::chrono::milliseconds timeout) = 0;
    // Returns once the guest's first-boot agent has finished; throws on time-out.
    virtual void wait_for_initialization(std::chrono::milliseconds timeout) = 0;
    // Reports `state` to the daemon's status monitor.
    virtual void update_state() = 0;
    // Reads the instance's snapshot files; called once after the object is made.
    virtual void load_snapshots() = 0;
    // A copy of the handle of the directory that holds the instance's files, among them its
    // first-boot seed "bootquill-config.iso".
    virtual QDir instance_directory() const = 0;
    virtual const std::string& vm_name() const = 0;

    // Assigned directly by other components as well (the delayed shutdown of the daemon); the
    // instance's own SSH operations change it under `state_mutex`.
    State state;
    std::condition_variable state_wait;
    std::mutex state_mutex;
};
} // namespace kestrovia
