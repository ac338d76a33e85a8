// The factory of the Hyper-V backend: it checks that the host runs Hyper-V, lists and creates
// Hyper-V switches as host networks, turns images into VHDX disks, sizes instance disks, makes
// and clones HyperVVirtualMachine objects and removes an instance's Hyper-V machine. Everything
// it asks of Hyper-V goes through PowerShell: a session of its own per task, or a one-off process.
//
// Chosen by `local.driver` "hyperv". On this host the session is /bin/sh, which knows no cmdlets:
// the health check refuses with "Kestrovia support for Hyper-V requires Windows 10 or newer", and
// the daemon says so and keeps serving. The switch list is read as CSV with quoted fields, so a
// comma or a line break in a name or note stays in its field. Images become VHDX through qemu-img
// told the source format, under "<target>.part" until complete; a VHDX source is kept as it is.
//
// Tests: tests/platform/backends/hyperv/scripted_power_shell.h replaces the process factory so that
// every interpreter a session starts is answered from a script by exact command line;
// hyperv_instance_fixture.h adds a machine whose state follows Start-VM, Stop-VM and Save-VM.
#pragma once

#include <kestrovia/platform/backends/shared/base_vm_factory.h>

#include <QString>

#include <string>
#include <vector>

namespace kestrovia
{
class AvailabilityZoneManager;

class HyperVVirtualMachineFactory final : public BaseVirtualMachineFactory
{
public:
    // How long a conversion of an image to VHDX may take.
    static constexpr int image_conversion_timeout_ms = 300000;

    // Instances live in "<data_dir>/vault/instances/<name>". Runs nothing.
    HyperVVirtualMachineFactory(const QString& data_dir, AvailabilityZoneManager& az_manager);

    // Every instance joins the zone manager's first zone.
    VirtualMachine::UPtr create_virtual_machine(const VirtualMachineDescription& desc,
                                                const SSHKeyProvider& key_provider,
                                                VMStatusMonitor& monitor) override;
    // "<folder>/<name without its last extension>.vhdx"; an image that is VHDX already is kept
    // as it is. Throws std::runtime_error when the conversion fails, times out or leaves no file.
    VMImage prepare_source_image(const VMImage& source_image) override;
    // Clears the disk's sparse flag and sizes it to the description's disk size.
    void prepare_instance_image(const VMImage& instance_image,
                                const VirtualMachineDescription& desc) override;
    // Throws std::runtime_error with what keeps the host from running Hyper-V instances.
    void hypervisor_health_check() override;
    // "hyperv"
    std::string backend_driver_name() const override;
    // The Hyper-V switches, then the host's Ethernet adapters (those that no external switch
    // uses need the user's authorization to be bridged).
    std::vector<NetworkInterfaceInfo> networks() const override;
    bool supports_availability_zones() const override;
    // Creates the external switch "ExtSwitch (<adapter>)" and returns its name.
    std::string create_bridge_with(const NetworkInterfaceInfo& interface) override;

protected:
    // Removes the Hyper-V machine; one that is already gone is fine.
    void remove_resources_for_impl(const std::string& name) override;
    VirtualMachine::UPtr clone_vm_impl(const std::string& src_name, const VMSpecs& src_specs,
                                       const VirtualMachineDescription& desc,
                                       VMStatusMonitor& monitor,
                                       const SSHKeyProvider& key_provider) override;
};
} // namespace kestrovia
