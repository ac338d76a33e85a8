// The abstract instance: one object per instance, made by the backend's factory and held by the
// daemon's instance table. BaseVirtualMachine supplies the SSH, snapshot, availability and
// shutdown-check operations; each backend supplies the hypervisor ones.
#pragma once

#include <kestrovia/ip_address.h>
#include <kestrovia/network_interface.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/utils/memory_size.h>

#include <QDir>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia
{
class AvailabilityZone;
class MountHandler;
class Snapshot;
class SSHProcess;
class SSHSession;
class VMMount;
struct VMSpecs;

// How `shutdown` stops an instance; the rules of each are those of check_state_for_shutdown.
enum class ShutdownPolicy : std::int32_t
{
    Powerdown = 0, // graceful: the guest is asked to shut down
    Poweroff = 1,  // forced from any state; only off, stopped and unavailable need nothing
    Halt = 2,      // forced; a suspended instance counts as already stopped
};

class VirtualMachine : private DisabledCopyMove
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
    using ShutdownPolicy = kestrovia::ShutdownPolicy;

    using UPtr = std::unique_ptr<VirtualMachine>;
    using ShPtr = std::shared_ptr<VirtualMachine>;
    using SnapshotVista = std::vector<std::shared_ptr<const Snapshot>>;
    // Selects snapshots for view_snapshots; an empty filter selects all of them.
    using SnapshotFilter = std::function<bool(const Snapshot&)>;

    explicit VirtualMachine(State initial_state) noexcept : recorded_state{initial_state} {}
    virtual ~VirtualMachine() = default;

    // Boots the instance, or resumes it when it is paused or suspended.
    virtual void start() = 0;
    // As start(), and appends what the user should be told about how the instance started (a
    // saved state given up for a cold boot, say) to `notices`.
    virtual void start_and_report(std::vector<std::string>& /*notices*/) { start(); }
    // Stops the instance. Nothing to do for the policy is not an error; a state in which the
    // policy is not allowed throws VMStateInvalidException.
    virtual void shutdown(ShutdownPolicy policy) = 0;
    // Pauses the instance and saves its memory state to disk.
    virtual void suspend() = 0;
    // Follows the availability of the instance's zone; true when the instance should be started
    // again now that its zone is back.
    virtual bool set_available(bool available) = 0;
    // Asks the hypervisor, records the answer in `state` and returns it.
    virtual State current_state() = 0;
    // Why the hypervisor paused the instance by itself (a disk it could not write, say), as it
    // tells it; empty when it did not.
    virtual std::string pause_reason() { return {}; }
    virtual int ssh_port() = 0;
    virtual std::string ssh_hostname() = 0;
    virtual std::string ssh_username() = 0;
    // The address through which the daemon reaches the guest; empty while there is none.
    virtual std::optional<IPAddress> management_ipv4() = 0;
    // Every global IPv4 address of the guest, read over SSH.
    virtual std::vector<IPAddress> get_all_ipv4() = 0;
    // The command's standard output without trailing white space; SSHExecFailure for a non-zero
    // exit status. Quiet commands are logged at trace level instead of debug.
    virtual std::string ssh_exec(const std::string& cmd, bool quiet) = 0;
    virtual std::unique_ptr<SSHProcess> ssh_exec_process(const std::string& cmd, bool quiet) = 0;
    // A quiet ssh_exec of a short command that only reads the guest's state (its addresses, its
    // figures), which a backend may run on a shell it keeps open for such commands.
    virtual std::string ssh_query(const std::string& cmd) { return ssh_exec(cmd, true); }
    virtual std::unique_ptr<SSHSession> new_ssh_session() = 0;
    // Waits until an SSH session can be opened and caches it; the state is then `running`.
    virtual void wait_until_ssh_up(std::chrono::milliseconds timeout) = 0;
    // Waits until the guest's first-boot agent has finished.
    virtual void wait_for_initialization(std::chrono::milliseconds timeout) = 0;
    // Reports `state` to the daemon, which stores it in the instance database.
    virtual void update_state() = 0;
    // Resource changes of a stopped instance.
    virtual void update_cpus(int num_cores) = 0;
    virtual void resize_memory(const MemorySize& new_size) = 0;
    // Grows the primary disk and appends what the user should be told to `notices`.
    virtual void resize_disk_and_report(const MemorySize& new_size,
                                        std::vector<std::string>& notices) = 0;
    // Throws NotImplementedOnThisBackendException ("networks") where the backend has none.
    virtual void add_network_interface(int index, const std::string& default_mac_addr,
                                       const NetworkInterface& extra_interface) = 0;
    // Undoes the last `add_network_interface`, of that interface, whose change could not be
    // recorded: the instance is again as it was before it.
    virtual void take_back_network_interface(const NetworkInterface& extra_interface) = 0;
    // The last `add_network_interface`, of that interface, is recorded: what was kept to take it
    // back, or for the next start to take it back had the daemon died first, goes.
    virtual void keep_network_interface(const NetworkInterface& extra_interface) noexcept = 0;
    // Throws NotImplementedOnThisBackendException ("native mounts") where the backend has none.
    virtual std::unique_ptr<MountHandler> make_native_mount_handler(const std::string& target,
                                                                    const VMMount& mount) = 0;

    // The snapshot tree.
    virtual SnapshotVista view_snapshots(SnapshotFilter filter) = 0;
    virtual int get_num_snapshots() = 0;
    // The snapshot the current disk state descends from; empty when there is none.
    virtual std::shared_ptr<const Snapshot> get_head_snapshot() = 0;
    virtual std::shared_ptr<const Snapshot> get_snapshot(int index) const = 0;
    virtual std::shared_ptr<const Snapshot> get_snapshot(const std::string& name) const = 0;
    virtual std::shared_ptr<Snapshot> get_snapshot(int index) = 0;
    virtual std::shared_ptr<Snapshot> get_snapshot(const std::string& name) = 0;
    // An empty name asks for a generated one.
    virtual std::shared_ptr<const Snapshot> take_snapshot(const VMSpecs& specs,
                                                          const std::string& snapshot_name,
                                                          const std::string& comment) = 0;
    virtual void rename_snapshot(const std::string& old_name, const std::string& new_name) = 0;
    virtual void delete_snapshot(const std::string& name) = 0;
    // Returns the instance to the snapshot and overwrites `specs` with its resources.
    virtual void restore_snapshot(const std::string& name, VMSpecs& specs) = 0;
    // Reads the instance's snapshot files; called once at start-up.
    virtual void load_snapshots() = 0;
    virtual std::vector<std::string> get_childrens_names(const Snapshot* parent) const = 0;
    // How many snapshots were ever taken (it numbers new ones), not how many there are now.
    virtual int get_snapshot_count() const = 0;

    // A copy of the handle of the directory that holds the instance's files, among them its
    // first-boot seed "bootquill-config.iso".
    virtual QDir instance_directory() const = 0;
    virtual const std::string& vm_name() const = 0;
    virtual const AvailabilityZone& get_zone() const = 0;

    // The state last recorded, by the backend from what the hypervisor said or by an operation.
    // Reading it never waits, on any thread; `current_state` is what asks the hypervisor.
    State state() const noexcept { return recorded_state.load(); }
    // The one way the recorded state changes, from any thread: `change` gets the state recorded
    // and returns the next one, which replaces it only if no other thread changed the state
    // meanwhile; otherwise `change` runs again with the newer state, so it must only compute.
    // Returns the state it replaced. No lock is taken: nothing can wait on a state change.
    State change_state(const std::function<State(State)>& change);
    State change_state(State next) noexcept { return recorded_state.exchange(next); }

    // Set by a daemon that stops: the waits for the instance to come up end at their next
    // attempt, rather than keep the stop (and every client) waiting for minutes; the instance
    // goes on booting, and the next daemon waits for it again.
    std::atomic<bool> start_waits_abandoned{false};

private:
    std::atomic<State> recorded_state;
};

inline VirtualMachine::State VirtualMachine::change_state(const std::function<State(State)>& change)
{
    State current = recorded_state.load();
    while (!recorded_state.compare_exchange_weak(current, change(current)))
    {
    }
    return current;
}

// "off", "stopped", ... as in the enumeration; "(undefined)" for any other value.
constexpr std::string_view to_string(VirtualMachine::State state) noexcept
{
    using enum VirtualMachine::State;
    switch (state)
    {
    case off:
        return "off";
    case stopped:
        return "stopped";
    case starting:
        return "starting";
    case restarting:
        return "restarting";
    case running:
        return "running";
    case delayed_shutdown:
        return "delayed_shutdown";
    case suspending:
        return "suspending";
    case suspended:
        return "suspended";
    case unknown:
        return "unknown";
    case unavailable:
        return "unavailable";
    }
    return "(undefined)";
}

// Running for SSH purposes: `running` or `delayed_shutdown`.
constexpr bool is_running(VirtualMachine::State state) noexcept
{
    return state == VirtualMachine::State::running ||
           state == VirtualMachine::State::delayed_shutdown;
}

constexpr bool is_off_or_stopped(VirtualMachine::State state) noexcept
{
    return state == VirtualMachine::State::off || state == VirtualMachine::State::stopped;
}
} // namespace kestrovia

template <>
struct fmt::formatter<kestrovia::VirtualMachine::State> : fmt::formatter<std::string_view>
{
    template <typename FormatContext>
    auto format(kestrovia::VirtualMachine::State state, FormatContext& ctx) const
    {
        return fmt::formatter<std::string_view>::format(kestrovia::to_string(state), ctx);
    }
};
