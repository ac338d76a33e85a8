// The factory of the VirtualBox driver: instances as VirtualBox VMs (all in the first zone, as the
// driver knows no zones), images converted to VDI, each instance's copy with a disk UUID of its
// own and its requested size, the host adapters VirtualBox can bridge to, and the removal of an
// instance's VM. Every VirtualBox action runs VBoxManage.
//
// On a host without VBoxManage the daemon starts and answers, and each run fails to start with
// the tool's absence as its reason, which the failing request passes on (a launch's "Could not
// generate a new UUID: ...", a networks request's "Cannot list the host's interfaces: ...");
// `set local.driver=hcs` brings the default backend back. A networks request whose VBoxManage
// never ended by itself (it could not start, crashed or hung) fails with the reason rather than
// listing no interfaces, and a failed resize of a new instance's disk fails the launch rather than
// leaving the disk smaller than asked with only a warning.
#pragma once

#include <kestrovia/platform/backends/shared/base_vm_factory.h>

#include <QString>

#include <string>
#include <vector>

namespace kestrovia
{
class VirtualBoxVirtualMachineFactory : public BaseVirtualMachineFactory
{
public:
    // How long an image conversion may take.
    static constexpr int conversion_timeout_ms = 300000;

    // Instances live in "<data dir>/virtualbox/vault/instances". Nothing checks for VBoxManage
    // here: on a host without it every operation that runs it fails with the reason.
    VirtualBoxVirtualMachineFactory(const QString& data_dir, AvailabilityZoneManager& az_manager);

    VirtualMachine::UPtr create_virtual_machine(const VirtualMachineDescription& desc,
                                                const SSHKeyProvider& key_provider,
                                                VMStatusMonitor& monitor) override;
    // VirtualBox attaches extra interfaces to host adapters directly: nothing to prepare.
    void prepare_networking(std::vector<NetworkInterface>& extra_interfaces) override;
    // The VDI beside the source, "<dir>/<name up to its last dot>.vdi"; the source stays.
    VMImage prepare_source_image(const VMImage& source_image) override;
    // A fresh disk UUID, then the description's size; either failing fails the launch.
    void prepare_instance_image(const VMImage& instance_image,
                                const VirtualMachineDescription& desc) override;
    void hypervisor_health_check() override;
    QString get_backend_directory_name() const override;
    std::string backend_driver_name() const override;
    // Carries no version number.
    std::string get_backend_version_string() const;
    // The adapters of `VBoxManage list -l bridgedifs` that the host knows; one it does not know
    // is left out with a warning. Throws std::runtime_error when the tool did not end by itself
    // (it could not start, crashed or timed out).
    std::vector<NetworkInterfaceInfo> networks() const override;
    bool supports_availability_zones() const override;

protected:
    // Powers the VM off, unregisters and deletes it, and closes its seed medium; logs every
    // failure and throws none.
    void remove_resources_for_impl(const std::string& name) override;
    VirtualMachine::UPtr clone_vm_impl(const std::string& src_name, const VMSpecs& src_specs,
                                       const VirtualMachineDescription& desc,
                                       VMStatusMonitor& monitor,
                                       const SSHKeyProvider& key_provider) override;

private:
    AvailabilityZone& first_zone() const;
};
} // namespace kestrovia
