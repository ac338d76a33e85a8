// One instance of the Hyper-V backend: a Hyper-V virtual machine named like the instance, driven
// through the PowerShell session that the object owns. It creates the machine on first use (or
// adopts one of that name), clones machines by export and import, maps Hyper-V's machine state
// onto the instance states, starts, stops and saves the machine, finds the guest's address in the
// host's neighbour table on the Default Switch, resizes processors, memory and disk, adds network
// adapters and makes Hyper-V checkpoints as snapshots.
//
// The session is one per instance, named after it, and keeps `$switch` and `$imported_vm` between
// commands; the checkpoint of snapshot N is "@sN". Native mounts are SmbMountHandlers over the
// process's SmbManager, as for HCS. A forced shutdown of a starting instance waits for the start-up
// wait to acknowledge it, for at most a minute.
#pragma once

#include <kestrovia/platform/backends/shared/base_virtual_machine.h>
#include <kestrovia/platform/netio_api.h>
#include <kestrovia/virtual_machine_description.h>

#include <QDir>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovia
{
class PowerShellSession;
class VMStatusMonitor;
struct VMSpecs;

class HyperVVirtualMachine : public BaseVirtualMachine
{
public:
    static constexpr int ssh_port_number = 22;
    // How long a forced shutdown of a starting instance waits for the start to give up.
    static constexpr std::chrono::milliseconds default_start_abandon_timeout{60000};

    // Adopts the Hyper-V machine of the instance's name with its present state, or creates and
    // configures one. Throws std::runtime_error naming the step that failed.
    HyperVVirtualMachine(const VirtualMachineDescription& desc, VMStatusMonitor& monitor,
                         const SSHKeyProvider& key_provider, AvailabilityZone& zone,
                         const QDir& instance_dir);
    // Makes the machine by exporting the source instance's machine into `instance_dir` and
    // importing a copy of it under the new name, with the clone's seed and MAC addresses.
    HyperVVirtualMachine(const std::string& source_vm_name, const VMSpecs& source_specs,
                         const VirtualMachineDescription& desc, VMStatusMonitor& monitor,
                         const SSHKeyProvider& key_provider, AvailabilityZone& zone,
                         const QDir& instance_dir);
    // A running machine is saved in Hyper-V (its recorded state stays running).
    ~HyperVVirtualMachine() override;

    void start() override;
    void shutdown(ShutdownPolicy policy) override;
    void suspend() override;
    // Zones cannot make this backend's instances unavailable.
    bool set_available(bool available) override;
    State current_state() override;
    int ssh_port() override;
    std::string ssh_hostname() override;
    std::string ssh_username() override;
    std::optional<IPAddress> management_ipv4() override;
    void update_state() override;
    void update_cpus(int num_cores) override;
    void resize_memory(const MemorySize& new_size) override;
    void add_network_interface(int index, const std::string& default_mac_addr,
                               const NetworkInterface& extra_interface) override;
    // A native mount is a share of the host's served to the instance over SMB.
    std::unique_ptr<MountHandler> make_native_mount_handler(const std::string& target,
                                                            const VMMount& mount) override;

protected:
    void resize_disk(const MemorySize& new_size) override;
    std::shared_ptr<Snapshot> make_specific_snapshot(const std::string& snapshot_name,
                                                     const std::string& comment,
                                                     const std::string& instance_id,
                                                     const VMSpecs& specs,
                                                     std::shared_ptr<Snapshot> parent) override;
    std::shared_ptr<Snapshot> make_specific_snapshot(const QString& filename) override;

    virtual std::chrono::milliseconds start_abandon_timeout() const;

private:
    HyperVVirtualMachine(const VirtualMachineDescription& desc, VMStatusMonitor& monitor,
                         const SSHKeyProvider& key_provider, AvailabilityZone& zone,
                         const QDir& instance_dir, int);

    void create_machine();
    void clone_machine(const std::string& source_vm_name, const VMSpecs& source_specs);
    void add_adapter(const NetworkInterface& extra_interface);
    // What Hyper-V reports, mapped onto the instance states.
    State queried_state();
    std::optional<hyperv::NET_LUID> default_switch_host_interface();
    std::optional<hyperv::NET_LUID> lookup_default_switch_host_interface();

    const std::string name;
    std::unique_ptr<PowerShellSession> power_shell;
    VMStatusMonitor& monitor;
    bool update_suspend_status = true;
    // Read by `management_ipv4` and written by `start`, which may run on different threads.
    std::optional<hyperv::NET_LUID> default_switch_interface;
    std::mutex default_switch_mutex;
    // The base's copy is fixed; this one grows with the interfaces added later.
    VirtualMachineDescription description;
};
} // namespace kestrovia
