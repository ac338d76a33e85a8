// One instance of the VirtualBox driver: a VirtualBox VM of the instance's name, driven through
// VBoxManage. The VM has a fixed shape: one SATA controller "SATA_0" with the disk on port 0 and
// the first-boot seed as a DVD on port 1; adapter 1 on NAT, through which a forwarding rule "ssh"
// from 127.0.0.1 reaches the guest's port 22; adapters 2 to 8 bridged for the extra interfaces;
// EFI, ACPI, the clock in UTC, no audio, booting from disk only; the serial console written to a
// log file in the instance's directory.
//
// The rule "ssh" listens on 127.0.0.1 only, on a port that VirtualBox binds itself (picked above
// the kernel's range for outgoing connections; a port taken meanwhile fails the rule and another
// is tried). The console's "<name>.log" is made owner-only beforehand, never through a link. A
// failed start puts the state back; a shutdown of a starting instance waits a bounded time for the
// start-up wait to see it.
//
// Tests: tests/platform/backends/virtualbox/fake_vboxmanage.h is a ProcessFactory that plays the
// tool (recorded argument lists, scripted answers, one VM's state) and lets qemu-img run.
#pragma once

#include <kestrovia/platform/backends/shared/base_virtual_machine.h>

#include <QDir>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia
{
class VMStatusMonitor;

class VirtualBoxVirtualMachine : public BaseVirtualMachine
{
public:
    // Adapters 2 to 8.
    static constexpr std::size_t max_extra_interfaces = 7;
    // VirtualBox's NAT gives the guest this address; the host never reaches it there.
    static constexpr const char* nat_guest_address = "10.0.2.15";

    // Creates the VirtualBox VM, unless one of the instance's name is registered already, whose
    // state is then taken over. Throws before any command for more than seven extra interfaces.
    VirtualBoxVirtualMachine(const VirtualMachineDescription& desc, VMStatusMonitor& monitor,
                             const SSHKeyProvider& key_provider, AvailabilityZone& zone,
                             const QDir& instance_dir);
    // Clones the registered VM of the source instance, with the clone's own seed, MAC addresses
    // and serial log, and without the source's VirtualBox snapshots.
    VirtualBoxVirtualMachine(const std::string& source_vm_name,
                             const VirtualMachineDescription& desc, VMStatusMonitor& monitor,
                             const SSHKeyProvider& key_provider, AvailabilityZone& zone,
                             const QDir& instance_dir);
    // A VM that VirtualBox reports running is saved, while the state recorded for it stays.
    ~VirtualBoxVirtualMachine() override;

    void start() override;
    void shutdown(ShutdownPolicy policy) override;
    void suspend() override;
    // VirtualBox instances have no zones to follow.
    bool set_available(bool available) override;
    // VirtualBox's state, except that a pending delayed shutdown over a running VM and a start
    // in progress are kept.
    State current_state() override;
    // Installs the forwarding rule once (again after each shutdown) and returns its host port.
    int ssh_port() override;
    std::string ssh_hostname() override;
    std::string ssh_username() override;
    // None: the daemon reaches the guest only through the forwarded port.
    std::optional<IPAddress> management_ipv4() override;
    std::vector<IPAddress> get_all_ipv4() override;
    void update_state() override;
    void update_cpus(int num_cores) override;
    void resize_memory(const MemorySize& new_size) override;
    void add_network_interface(int index, const std::string& default_mac_addr,
                               const NetworkInterface& extra_interface) override;

    // "<instance directory>/<name>.log"
    std::filesystem::path serial_log_path() const;

    // The words of "modifyvm" that give a new VM its shape (28 words, then the adapters').
    static QStringList modifyvm_arguments(const QString& name,
                                          const VirtualMachineDescription& desc,
                                          const QString& serial_log);
    // "--nic<n>", "bridged", "--nictype<n>", "virtio", "--macaddress<n>", the MAC without ":",
    // "--bridgeadapter<n>" and the host's description of the adapter.
    static QStringList bridged_adapter_arguments(int adapter, const NetworkInterface& interface);

protected:
    void resize_disk(const MemorySize& new_size) override;
    std::shared_ptr<Snapshot> make_specific_snapshot(const std::string& snapshot_name,
                                                     const std::string& comment,
                                                     const std::string& instance_id,
                                                     const VMSpecs& specs,
                                                     std::shared_ptr<Snapshot> parent) override;
    std::shared_ptr<Snapshot> make_specific_snapshot(const QString& filename) override;

    // How long a shutdown of a starting instance waits for the start-up wait to see it.
    virtual std::chrono::milliseconds start_acknowledgement_timeout() const;

private:
    // What VirtualBox reports; throws when the tool cannot be run to its end.
    State instance_state_for() const;
    void create_vm();
    void update_clone_mac_addresses();
    void remove_all_snapshots();
    std::uint16_t install_ssh_forwarding();

    const QString name;
    std::atomic<std::uint16_t> forwarded_ssh_port{0};
    std::atomic<bool> port_forwarding_set{false};
    VMStatusMonitor& monitor;
    std::atomic<bool> update_suspend_status{true};
};
} // namespace kestrovia
