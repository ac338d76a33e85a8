// What the daemon asks of the active backend: create, clone and remove instances, prepare their
// images, seeds and networks, and tell what the backend offers. The daemon holds exactly one.
#pragma once

#include <kestrovia/image_vault/vm_image.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/utils/host_interface_info.h>
#include <kestrovia/utils/memory_size.h>
#include <kestrovia/virtual_machine.h>

#include <QString>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestrovia
{
class SSHKeyProvider;
class URLDownloader;
class VMImageHost;
class VMImageVault;
class VMStatusMonitor;
struct NetworkInterface;
struct VirtualMachineDescription;
struct VMSpecs;

// One host network as a backend lists it: a switch or bridge, or an adapter it can bridge.
using NetworkInterfaceInfo = HostInterfaceInfo;

class VirtualMachineFactory : private DisabledCopyMove
{
public:
    using UPtr = std::unique_ptr<VirtualMachineFactory>;

    virtual ~VirtualMachineFactory() = default;

    virtual VirtualMachine::UPtr create_virtual_machine(const VirtualMachineDescription& desc,
                                                        const SSHKeyProvider& key_provider,
                                                        VMStatusMonitor& monitor) = 0;
    // Copies the source instance's disk and seed files into a fresh directory for the
    // destination, adapts the copied seed to the destination and has the backend make it.
    virtual VirtualMachine::UPtr
    clone_instance(const VMSpecs& src_specs, const VMSpecs& dest_specs, const std::string& src_name,
                   const std::string& dest_name, const VMImage& dest_image,
                   const SSHKeyProvider& key_provider, VMStatusMonitor& monitor) = 0;
    // Finishes or undoes what the backend's own steps on an existing instance's files left
    // half-done when the daemon died (a snapshot's disk steps, a restore's seed, an added
    // interface's seed), in their order: the disks first, then what is judged against the disk
    // they leave, and what is judged against the record's interfaces. `disk` is the instance's
    // disk as its image record names it, `recorded_interfaces` the extra interfaces its record
    // names. The daemon's start-up runs it for each instance before it judges its own notes
    // against that disk and before the instance is made; no instance may be made over files for
    // which it threw (it says why).
    virtual void
    finish_interrupted_steps(const std::string& name, const std::filesystem::path& disk,
                             const std::vector<NetworkInterface>& recorded_interfaces) = 0;
    // Frees what the backend holds for the instance, then its directory.
    virtual void remove_resources_for(const std::string& name) = 0;
    // Afterwards every interface's id names the host network to attach it to.
    virtual void prepare_networking(std::vector<NetworkInterface>& extra_interfaces) = 0;
    // Throws std::runtime_error, saying why and how to get them, when instances cannot be given
    // interfaces on the host's networks now. Asked before any interface is prepared.
    virtual void check_extra_interfaces_supported() const {}
    // The fetched image in the backend's disk format.
    virtual VMImage prepare_source_image(const VMImage& source_image) = 0;
    // Makes the instance's own image fit the description (its disk size).
    virtual void prepare_instance_image(const VMImage& instance_image,
                                        const VirtualMachineDescription& desc) = 0;
    // The guest-visible size of a disk image.
    virtual MemorySize image_virtual_size(const std::filesystem::path& image_path) const = 0;
    // Throws when the hypervisor cannot run instances.
    virtual void hypervisor_health_check() = 0;
    virtual QString get_backend_directory_name() const = 0;
    // The directory that holds the instance's files (not created here). Throws
    // std::invalid_argument for a name that is not a valid instance name.
    virtual QString get_instance_directory(const std::string& name) const = 0;
    // "hcs", "hyperv", "virtualbox".
    virtual std::string backend_driver_name() const = 0;
    // The daemon's image vault over the hosts and the downloader (both outlive it), keeping its
    // cached images in `cache_dir` and its records of instance images in `data_dir`.
    virtual std::unique_ptr<VMImageVault> create_image_vault(std::vector<VMImageHost*> image_hosts,
                                                             URLDownloader* downloader,
                                                             const std::filesystem::path& cache_dir,
                                                             const std::filesystem::path& data_dir,
                                                             int days_to_expire) = 0;
    // Writes the first-boot seed image beside the instance's image (an existing one is kept) and
    // records its path in the description.
    virtual void prepare_seed_iso(VirtualMachineDescription& desc) = 0;
    virtual std::vector<NetworkInterfaceInfo> networks() const = 0;
    virtual bool supports_availability_zones() const = 0;
    // The name of a new bridge over the host network.
    virtual std::string create_bridge_with(const NetworkInterfaceInfo& interface) = 0;
};
} // namespace kestrovia
