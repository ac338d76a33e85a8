/*
 * Maps instance names to directories under one root and handles what happens to those directories:
 * cloning, removal, seed ISO creation and resuming interrupted steps. Work that depends on the
 * backend goes to clone_vm_impl, remove_resources_for_impl, networks and create_bridge_with; three
 * of these have versions here that throw NotImplementedOnThisBackendException. A clone copies disk
 * and ISO files, rewrites the copied seed, then hands a description to clone_vm_impl, with a guard
 * object undoing the copies on failure. Extra interfaces are prepared against one list of host
 * networks that grows as bridges are created.
 */
#include <kestrovia/image_vault/default_vm_image_vault.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/not_implemented_on_this_backend_exception.h>
#include <kestrovia/platform/backends/shared/base_virtual_machine.h>
#include <kestrovia/platform/backends/shared/base_vm_factory.h>
#include <kestrovia/platform/backends/shared/bootquill_file_ops.h>
#include <kestrovia/platform/backends/shared/bootquill_iso.h>
#include <kestrovia/platform/backends/shared/qemu_img/qemu_img_utils.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/validation.h>
#include <kestrovia/utils/yaml_node_utils.h>
#include <kestrovia/virtual_machine_description.h>
#include <kestrovia/vm_specs.h>

#include <QDir>
#include <QFileInfo>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
// Shared by prepare_seed_iso, which writes the seed, and clone_instance, which expects the copy
// under the same name. Its extension has to stay in clone_file_extensions, or the clone would have
// no seed to adapt.
constexpr auto seed_file_name = "bootquill-config.iso";

// Instance names become directory names: only a valid one ever reaches a path join, so that an
// empty name or "../x" can never name the instances directory itself or anything outside it.
// The length is not checked here: an instance made before names were bounded keeps its folder.
void check_instance_name(const std::string& name)
{
    if (!utils::matches_hostname_pattern(name))
        throw std::invalid_argument{fmt::format("Invalid instance name \"{}\"", name)};
}

fs::path as_path(const QString& text)
{
    return platform::Platform::instance().qstring_to_path(text);
}

// The extension as the clone compares it: from the last dot of the file name, dot included.
std::string extension_of(const QFileInfo& file)
{
    // "disk.tar.img" gives ".img", and ".img" gives itself. "disk" has no dot and gives an empty
    // string, which is not in the clone set, so such a file is not copied.
    const auto name = file.fileName().toStdString();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string{} : name.substr(dot);
}

// Hidden and system entries count as content, so a lone dotfile makes the directory non-empty. "."
// and ".." are left out, since they would otherwise make every directory look occupied.
bool is_empty_directory(const fs::path& dir)
{
    const auto entries = FileOps::instance().entry_info_list(
        QDir{platform::Platform::instance().path_to_qstring(dir)}, {},
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    return entries.isEmpty();
}

// Undoes a clone that did not finish: the destination directory goes when the clone made it,
// otherwise the files copied into it.
class CloneDestination
{
public:
    // Throwing from here skips the destructor, so a destination that already holds files is
    // refused without being touched. That also covers cloning an instance onto its own name. The
    // parameter is moved from in the initialiser list, which is why the body reads this->dir.
    CloneDestination(fs::path dir, std::string name) : dir{std::move(dir)}, name{std::move(name)}
    {
        std::error_code err;
        // A link in the destination's place would have the copies written wherever it points.
        if (fs::is_symlink(FileOps::instance().symlink_status(this->dir, err)))
            throw std::runtime_error{fmt::format(
                "Refusing to clone into '{}': it is a symbolic link", this->dir.string())};
        // False with no error means the directory already existed. The flag later decides between
        // removing the whole directory and removing only the copied files.
        created = FileOps::instance().create_directory(this->dir, err);
        if (err)
            throw fs::filesystem_error{"Cannot create the directory of the clone", this->dir, err};
        if (!created && !is_empty_directory(this->dir))
            throw std::runtime_error{fmt::format(
                "Cannot clone into '{}': the directory already holds files", this->dir.string())};
    }

    // Runs on normal exit and during exception unwinding alike; only commit() turns it into a
    // no-op. Failures are logged rather than thrown, because an exception leaving a destructor
    // ends the process.
    ~CloneDestination()
    {
        if (committed)
            return;
        bool cleaned = true;
        if (created)
        {
            // Takes everything in the directory, including files that clone_vm_impl put there and
            // that are not listed in copied.
            cleaned = QDir{platform::Platform::instance().path_to_qstring(dir)}.removeRecursively();
        }
        else
        {
            for (const auto& file : copied)
            {
                std::error_code err;
                // The removal stands left of && on purpose: with the operands swapped, one failure
                // would short-circuit and leave the remaining files in place.
                cleaned = FileOps::instance().remove(file, err) && cleaned;
            }
        }
        if (!cleaned)
            logging::log_error(name, "Could not clean up after the failed clone in '{}'",
                               dir.string());
    }
    // Two guards over one directory would each clean it up, and the uncommitted one could delete a
    // finished clone.
    CloneDestination(const CloneDestination&) = delete;
    CloneDestination& operator=(const CloneDestination&) = delete;

    void copy(const fs::path& source)
    {
        const auto target = dir / source.filename();
        // With no options set, a target that already exists is an error instead of being
        // overwritten.
        FileOps::instance().copy(source, target, fs::copy_options::none);
        copied.push_back(target);
    }

    const fs::path& path() const noexcept { return dir; }
    void commit() noexcept { committed = true; }

private:
    const fs::path dir;
    const std::string name;
    bool created = false;
    bool committed = false;
    std::vector<fs::path> copied;
};
} // namespace

// Compared with case kept, so "disk.IMG" is not cloned. Files with other extensions stay with the
// source.
const std::set<std::string, std::less<>> BaseVirtualMachineFactory::clone_file_extensions{
    ".iso", ".img", ".qcow2", ".raw", ".asif"};

BaseVirtualMachineFactory::BaseVirtualMachineFactory(const QString& instances_dir,
                                                     AvailabilityZoneManager& az_manager)
    : az_manager{az_manager}, instances_dir{instances_dir}
{
}

VirtualMachine::UPtr BaseVirtualMachineFactory::clone_instance(
    const VMSpecs& src_specs, const VMSpecs& dest_specs, const std::string& src_name,
    const std::string& dest_name, const VMImage& dest_image, const SSHKeyProvider& key_provider,
    VMStatusMonitor& monitor)
{
    // Both names are validated before the disk is touched, so a bad destination name throws with
    // nothing to undo.
    const auto src_dir = as_path(get_instance_directory(src_name));
    const auto dest_dir = as_path(get_instance_directory(dest_name));

    std::error_code err;
    // A regular file at this path yields false without an error code, so not_a_directory is filled
    // in to keep the exception from reporting success.
    if (!FileOps::instance().is_directory(src_dir, err))
        throw fs::filesystem_error{"Cannot list the instance directory of the clone's source",
                                   src_dir,
                                   err ? err : std::make_error_code(std::errc::not_a_directory)};

    // Constructed after the source check, so a missing source leaves no empty destination
    // directory behind. From here on, any exception triggers the cleanup.
    CloneDestination destination{dest_dir, dest_name};
    // Lists plain files only: subdirectories of the source are not cloned.
    const auto entries = FileOps::instance().entry_info_list(
        QDir{platform::Platform::instance().path_to_qstring(src_dir)}, {},
        QDir::Files | QDir::Hidden, QDir::Name);
    for (const auto& entry : entries)
        if (clone_file_extensions.contains(extension_of(entry)))
            destination.copy(as_path(entry.absoluteFilePath()));

    const auto seed_path = dest_dir / seed_file_name;
    // Must follow the copy loop, because it works on the seed copied into the destination. The
    // source's own seed keeps its MAC address and name.
    BootquillFileOps::instance().adapt_for_clone(dest_specs.default_mac_address,
                                                 dest_specs.extra_interfaces, dest_name, seed_path);

    VirtualMachineDescription desc;
    desc.num_cores = dest_specs.num_cores;
    desc.mem_size = dest_specs.mem_size;
    desc.disk_space = dest_specs.disk_space;
    desc.vm_name = dest_name;
    desc.zone = dest_specs.zone;
    desc.default_mac_address = dest_specs.default_mac_address;
    desc.extra_interfaces = dest_specs.extra_interfaces;
    desc.ssh_username = dest_specs.ssh_username;
    desc.image = dest_image;
    desc.bootquill_iso = seed_path.string();

    auto clone = clone_vm_impl(src_name, src_specs, desc, monitor, key_provider);
    // Comes after clone_vm_impl so that a backend failure still removes the copied files.
    destination.commit();
    return clone;
}

void BaseVirtualMachineFactory::finish_interrupted_steps(
    const std::string& name, const std::filesystem::path& disk,
    const std::vector<NetworkInterface>& recorded_interfaces)
{
    const auto directory =
        platform::Platform::instance().qstring_to_path(get_instance_directory(name));
    BaseVirtualMachine::finish_interrupted_seed_rewrite(directory, disk, name);
    BaseVirtualMachine::finish_interrupted_interface(directory, recorded_interfaces, name);
}

void BaseVirtualMachineFactory::remove_resources_for(const std::string& name)
{
    // Resolved first so that an invalid name throws before the backend has removed anything.
    const auto instance_dir = get_instance_directory(name);
    remove_resources_for_impl(name);

    // The removal is not undone or retried, but a partial one must not pass unnoticed: a seed
    // left behind would be reused by the next instance of that name. A link is removed, never
    // followed, whether it stands in place of the folder or inside it: what it points to is not
    // the instance's.
    std::error_code error;
    fs::remove_all(as_path(instance_dir), error);
    if (error)
        logging::log_error(name, "Could not remove the instance directory '{}' completely: {}",
                           instance_dir.toStdString(), error.message());
}

void BaseVirtualMachineFactory::prepare_networking(std::vector<NetworkInterface>& extra_interfaces)
{
    // A backend without networks still launches instances without extra interfaces.
    if (extra_interfaces.empty())
        return;

    // Fetched once and passed by reference to each call, so a bridge made for one interface is
    // visible to the next.
    auto host_networks = networks();
    for (auto& interface : extra_interfaces)
        prepare_interface(interface.id, host_networks);
}

MemorySize BaseVirtualMachineFactory::image_virtual_size(const fs::path& image_path) const
{
    return MemorySize{backend::read_image_info_field(image_path, "virtual-size")};
}

QString BaseVirtualMachineFactory::get_backend_directory_name() const
{
    return {};
}

// Source of every instance path here, so the name check cannot be bypassed. Throws
// std::invalid_argument for a name that fails it.
QString BaseVirtualMachineFactory::get_instance_directory(const std::string& name) const
{
    check_instance_name(name);
    return utils::join_path(instances_dir, QString::fromStdString(name));
}

std::unique_ptr<VMImageVault>
BaseVirtualMachineFactory::create_image_vault(std::vector<VMImageHost*> image_hosts,
                                              URLDownloader* downloader, const fs::path& cache_dir,
                                              const fs::path& data_dir, int days_to_expire)
{
    return std::make_unique<DefaultVMImageVault>(std::move(image_hosts), downloader, cache_dir,
                                                 data_dir, days_to_expire);
}

void BaseVirtualMachineFactory::prepare_seed_iso(VirtualMachineDescription& desc)
{
    const auto& platform = platform::Platform::instance();
    const QFileInfo image{platform.path_to_qstring(desc.image.path)};
    // The seed sits beside the image: "/data/vm1/disk.img" gives "/data/vm1/bootquill-config.iso".
    const auto iso_path = QDir{image.absolutePath()}.filePath(seed_file_name);
    const auto iso_file = platform.qstring_to_path(iso_path);

    // An existing seed is kept as it is, even when the configs in desc differ from those it was
    // built from.
    if (!FileOps::instance().exists(iso_file))
    {
        BootquillIso iso;
        iso.add_file("meta-data", utils::emit_bootquill_config(desc.meta_data_config));
        iso.add_file("vendor-data", utils::emit_bootquill_config(desc.vendor_data_config));
        iso.add_file("user-data", utils::emit_bootquill_config(desc.user_data_config));
        // A null node means no network configuration was given, so the entry is omitted rather
        // than written empty.
        if (!desc.network_data_config.IsNull())
            iso.add_file("network-config", utils::emit_bootquill_config(desc.network_data_config));
        iso.save(iso_file);
    }

    desc.bootquill_iso = iso_path.toStdString();
}

std::vector<NetworkInterfaceInfo> BaseVirtualMachineFactory::networks() const
{
    throw NotImplementedOnThisBackendException{"networks"};
}

bool BaseVirtualMachineFactory::supports_availability_zones() const
{
    return true;
}

std::string BaseVirtualMachineFactory::create_bridge_with(const NetworkInterfaceInfo&)
{
    throw NotImplementedOnThisBackendException{"bridge creation"};
}

// Rewrites network_id to a bridge's id when it names a host network that is not itself a bridge.
// For "eth0", an existing bridge over it is reused; otherwise one is created and recorded with
// "eth0" as its link. If creation throws, both arguments are left unchanged.
void BaseVirtualMachineFactory::prepare_interface(std::string& network_id,
                                                  std::vector<NetworkInterfaceInfo>& host_networks)
{
    const auto bridge_type = platform::Platform::instance().bridge_nomenclature();
    const auto requested =
        std::find_if(host_networks.begin(), host_networks.end(),
                     [&network_id](const auto& network) { return network.id == network_id; });
    // An id absent from the host list is not an error here; it passes through unchanged, as does
    // one that is already a bridge.
    if (requested == host_networks.end() || requested->type == bridge_type)
        return;

    if (const auto bridge = utils::find_bridge_with(host_networks, network_id, bridge_type))
    {
        network_id = bridge->id;
        return;
    }

    // Copied before the list grows: a later interface on the same adapter finds the new bridge.
    const auto adapter = *requested;
    auto bridge_name = create_bridge_with(adapter);
    host_networks.push_back({bridge_name, bridge_type, "new bridge", {adapter.id}, false});
    network_id = std::move(bridge_name);
}

// Reached only after clone_instance has copied the files, so this throw makes the guard there
// remove them again.
VirtualMachine::UPtr BaseVirtualMachineFactory::clone_vm_impl(const std::string&, const VMSpecs&,
                                                              const VirtualMachineDescription&,
                                                              VMStatusMonitor&,
                                                              const SSHKeyProvider&)
{
    throw NotImplementedOnThisBackendException{"clone"};
}
} // namespace kestrovia
