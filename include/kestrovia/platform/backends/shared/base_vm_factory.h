// What every backend factory shares: where instance directories lie, the first-boot seed, the file
// copies of a clone, the mapping of requested networks onto host switches and bridges, an image's
// virtual size and the removal of an instance's directory.
//
// Instance directories are "<instances dir>/<name>" for names that match the host-name pattern
// only (utils::matches_hostname_pattern): anything else, "" and "../x" among them, throws before a
// path is formed, so removal can never reach the instances directory itself (longer names of
// instances made before names were bounded still pass). A clone copies the disk and seed files
// into a directory of its own, which goes again when the clone fails. `image_virtual_size` reads
// "virtual-size" of `qemu-img info` through backend::read_image_info_field.
#pragma once

#include <kestrovia/vm_factory.h>

#include <QString>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia
{
class AvailabilityZoneManager;

class BaseVirtualMachineFactory : public VirtualMachineFactory
{
public:
    // The extensions of the files a clone copies (disk images and the seed), compared exactly.
    static const std::set<std::string, std::less<>> clone_file_extensions;
    // Below the data directory (and the backend's own directory, if any).
    static constexpr std::string_view instances_subdir = "vault/instances";

    BaseVirtualMachineFactory(const QString& instances_dir, AvailabilityZoneManager& az_manager);

    VirtualMachine::UPtr clone_instance(const VMSpecs& src_specs, const VMSpecs& dest_specs,
                                        const std::string& src_name, const std::string& dest_name,
                                        const VMImage& dest_image,
                                        const SSHKeyProvider& key_provider,
                                        VMStatusMonitor& monitor) override;
    // The seed of a restore cut short (BaseVirtualMachine::finish_interrupted_seed_rewrite), then
    // that of an interface's addition cut short (BaseVirtualMachine::finish_interrupted_interface);
    // a backend with disk steps of its own repairs its disks before it calls this.
    void
    finish_interrupted_steps(const std::string& name, const std::filesystem::path& disk,
                             const std::vector<NetworkInterface>& recorded_interfaces) override;
    void remove_resources_for(const std::string& name) override;
    void prepare_networking(std::vector<NetworkInterface>& extra_interfaces) override;
    MemorySize image_virtual_size(const std::filesystem::path& image_path) const override;
    QString get_backend_directory_name() const override;
    QString get_instance_directory(const std::string& name) const override;
    // A DefaultVMImageVault.
    std::unique_ptr<VMImageVault> create_image_vault(std::vector<VMImageHost*> image_hosts,
                                                     URLDownloader* downloader,
                                                     const std::filesystem::path& cache_dir,
                                                     const std::filesystem::path& data_dir,
                                                     int days_to_expire) override;
    void prepare_seed_iso(VirtualMachineDescription& desc) override;
    std::vector<NetworkInterfaceInfo> networks() const override;
    bool supports_availability_zones() const override;
    std::string create_bridge_with(const NetworkInterfaceInfo& interface) override;

protected:
    // Replaces `network_id` with the host network of the bridge type to attach to: the network
    // itself when it is one (or unknown), else an existing bridge over it, else a new bridge,
    // which is added to `host_networks` so that later interfaces find it.
    virtual void prepare_interface(std::string& network_id,
                                   std::vector<NetworkInterfaceInfo>& host_networks);
    virtual void remove_resources_for_impl(const std::string& name) = 0;
    virtual VirtualMachine::UPtr clone_vm_impl(const std::string& src_name,
                                               const VMSpecs& src_specs,
                                               const VirtualMachineDescription& desc,
                                               VMStatusMonitor& monitor,
                                               const SSHKeyProvider& key_provider);

    AvailabilityZoneManager& az_manager;

private:
    const QString instances_dir;
};
} // namespace kestrovia
