// The factory of the HCS backend: instances that run as compute systems of the Host Compute
// Service, each in the network of its availability zone; images prepared as dynamic VHDX disks;
// bridges to host adapters; clones made from a full copy of the source's disk; and the removal of
// what an instance leaves in the compute services.
#pragma once

#include <kestrovia/platform/backends/shared/base_vm_factory.h>

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace kestrovia::hyperv
{
struct HCSVirtualMachineFactory : public BaseVirtualMachineFactory
{
    // Creates, or finds again, one host network per zone of the manager; throws
    // CreateNetworkException when a zone's network can be neither.
    HCSVirtualMachineFactory(const QString& data_dir, AvailabilityZoneManager& az_manager);
    ~HCSVirtualMachineFactory() override;

    VirtualMachine::UPtr create_virtual_machine(const VirtualMachineDescription& desc,
                                                const SSHKeyProvider& key_provider,
                                                VMStatusMonitor& monitor) override;
    // HCSVirtualMachine::finish_interrupted_steps: the disks first, then the seed that goes
    // with the disk they leave and with the record's interfaces.
    void
    finish_interrupted_steps(const std::string& name, const std::filesystem::path& disk,
                             const std::vector<NetworkInterface>& recorded_interfaces) override;
    // A source already in VHDX format is used as it is; any other is converted beside it into
    // "<target>.part", which becomes the target only once the tool succeeded. An image that
    // refers to a backing file or an external data file is refused.
    VMImage prepare_source_image(const VMImage& source_image) override;
    void prepare_instance_image(const VMImage& instance_image,
                                const VirtualMachineDescription& desc) override;
    void hypervisor_health_check() override;
    QString get_backend_directory_name() const override;
    std::string backend_driver_name() const override;
    std::vector<NetworkInterfaceInfo> networks() const override;
    // The host's compute network may not connect instances to other networks (see
    // Platform::host_network_restriction).
    void check_extra_interfaces_supported() const override;
    std::string create_bridge_with(const NetworkInterfaceInfo& interface) override;

    // How long an image conversion may take.
    static constexpr int conversion_timeout_ms = 300000;

protected:
    void remove_resources_for_impl(const std::string& name) override;
    VirtualMachine::UPtr clone_vm_impl(const std::string& src_name, const VMSpecs& src_specs,
                                       const VirtualMachineDescription& desc,
                                       VMStatusMonitor& monitor,
                                       const SSHKeyProvider& key_provider) override;

private:
    void revoke_instance_grants(const std::string& name) const;

    // Zone name -> the GUID of the zone's network; filled once, only read afterwards.
    std::unordered_map<std::string, std::string> zone_networks;
};

// Throws WindowsFeatureNotEnabledException when the host's virtual-machine feature is known and
// not enabled.
void check_virtual_machine_platform_feature();
// The same for a feature state as the host reports it (1 enabled, 2 disabled, 3 absent); none
// means the state could not be learnt, which passes.
void check_virtual_machine_platform_feature(std::optional<std::int32_t> install_state);
} // namespace kestrovia::hyperv
