/*
 * Connects the daemon's generic instance handling to the Host Compute Service: it readies disk
 * images, builds machine objects and clears up after them. A source image is first turned into a
 * dynamic VHDX by the image tool, an instance's copy is then resized to the requested disk space,
 * and a machine is finally created on the network of its zone. Cloning joins the same path at its
 * last step, after copying the source instance's disk. The zone networks are set up once at
 * construction and looked up by zone name afterwards. Failures in preparing or cloning disks are
 * thrown, while failures to revoke file grants during removal are only logged.
 */
#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/hcs/hcs_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/backends/hcs/hcs_factory_exceptions.h>
#include <kestrovia/platform/backends/hcs/hcs_host_networks.h>
#include <kestrovia/platform/backends/hcs/hcs_resources.h>
#include <kestrovia/platform/backends/hcs/hcs_virtual_machine.h>
#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_factory.h>
#include <kestrovia/platform/backends/shared/qemu_img/image_format_probe.h>
#include <kestrovia/platform/netio_api.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/process/qemuimg_process_spec.h>
#include <kestrovia/utils/directory_iterator.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/virtual_machine_description.h>

#include <QDir>
#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace kestrovia::hyperv
{
namespace
{
namespace fs = std::filesystem;
namespace lg = kestrovia::logging;
using Clock = std::chrono::steady_clock;

constexpr auto category = "HyperV-Virtual-Machine-Factory";
// Serves as the driver name as well as the directory name, and the constructor composes the
// instances path from it. Changing it would make the backend look for existing instances in
// another place.
constexpr auto backend_directory = "hcs";

QString tool_path_text(const fs::path& path)
{
    return platform::Platform::instance().path_to_qstring(path);
}

// Outcome of one tool run. Success needs both `finished` and a successful `state`; `finished`
// alone says that the process ended, not that it did its work.
struct ToolRun
{
    bool finished;
    ProcessState state;
    std::string standard_output;
    std::string standard_error;
};

// The image tool on its own, within the time limit; a run that does not end in time is killed.
ToolRun run_image_tool(const QStringList& arguments, const fs::path& source, const fs::path& target,
                       int timeout_ms)
{
    auto process = ProcessFactory::instance().create_process(
        std::make_unique<QemuImgProcessSpec>(arguments, source, target));
    // One deadline covers starting and running together, on a clock that changes to the system
    // time do not move. With a limit of 10000 ms and a start that takes 3000 ms, about 7000 ms
    // remain for the work.
    const auto deadline = Clock::now() + std::chrono::milliseconds{timeout_ms};
    const auto remaining_ms = [&deadline]
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Clamped at zero because a deadline already passed gives a negative count, and Qt's wait
        // functions take -1 as no limit at all.
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    };

    process->start();
    // False when the tool could not be started as well as when it ran out of time; the second wait
    // is skipped if the first fails.
    const bool finished =
        process->wait_for_started(remaining_ms()) && process->wait_for_finished(remaining_ms());
    if (!finished)
    {
        // Logged before the kill, so that the text describes the failed wait and not the effect of
        // killing the process.
        lg::log_error(category, "The image tool did not finish: {}",
                      process->error_string().toStdString());
        process->kill();
    }
    return {finished, process->process_state(), process->read_all_standard_output().toStdString(),
            process->read_all_standard_error().toStdString()};
}

// The image's format from its own header, once the image is known not to make the tool open
// other files of the host (a downloaded image could name any of them).
std::string standalone_image_format(const fs::path& image)
{
    // A refused image and an unreadable header both leave here as the exception type that a failed
    // conversion throws, so callers of prepare_source_image() handle one type for these cases.
    try
    {
        backend::check_self_contained_image(image);
        return backend::probe_image_format(image);
    }
    catch (const std::exception& e)
    {
        throw ImageConversionException{
            "Conversion of image {} to VHDX failed with following error: {}", image.string(),
            e.what()};
    }
}
} // namespace

// The networks are created for the zones known at this moment. create_virtual_machine() finds them
// by zone name, so a zone missing from this set has no network to attach a machine to. The
// subdirectory name is converted with its explicit length and needs no terminating null.
HCSVirtualMachineFactory::HCSVirtualMachineFactory(const QString& data_dir,
                                                   AvailabilityZoneManager& az_manager)
    : BaseVirtualMachineFactory{Utils::instance().compose_instances_dir(
                                    data_dir, backend_directory,
                                    QString::fromUtf8(
                                        instances_subdir.data(),
                                        static_cast<qsizetype>(instances_subdir.size()))),
                                az_manager},
      zone_networks{create_zone_networks(std::as_const(az_manager).get_zones())}
{
}

HCSVirtualMachineFactory::~HCSVirtualMachineFactory() = default;

// Works from the instance's name and recorded data alone, without a machine object; the factory's
// part is to supply the instance directory.
void HCSVirtualMachineFactory::finish_interrupted_steps(
    const std::string& name, const fs::path& disk,
    const std::vector<NetworkInterface>& recorded_interfaces)
{
    HCSVirtualMachine::finish_interrupted_steps(
        platform::Platform::instance().qstring_to_path(get_instance_directory(name)), disk,
        recorded_interfaces, name);
}

VirtualMachine::UPtr
HCSVirtualMachineFactory::create_virtual_machine(const VirtualMachineDescription& desc,
                                                 const SSHKeyProvider& key_provider,
                                                 VMStatusMonitor& monitor)
{
    const QDir instance_directory{get_instance_directory(desc.vm_name)};
    auto& zone = az_manager.get_zone(desc.zone);
    // The lookup throws for a zone without an entry, before any machine object is made.
    const auto& network_guid = zone_networks.at(zone.get_name());
    return std::make_unique<HCSVirtualMachine>(network_guid, desc, monitor, key_provider, zone,
                                               instance_directory);
}

VMImage HCSVirtualMachineFactory::prepare_source_image(const VMImage& source_image)
{
    const auto& files = FileOps::instance();
    const auto& source = source_image.path;
    if (!files.exists(source))
        throw ImageConversionException{"Image {} does not exist", source.string()};

    // Converting a VHDX into itself would destroy it; it is in the backend's format already.
    const auto format = standalone_image_format(source);
    // Decided by the probed format, not by the file name: a VHDX called `disk.img` is returned
    // unchanged, while a qcow2 file called `disk.vhdx` is still converted.
    if (format == "vhdx")
        return source_image;

    auto target = source;
    // For `jammy.img` the target is `jammy.vhdx` and the tool writes `jammy.vhdx.part`. If the
    // source already ends in `.vhdx`, target and source are the same path, and the final rename
    // replaces the source.
    target.replace_extension(".vhdx");
    // Written under a name of its own, so that a failed or interrupted conversion leaves no disk
    // that looks complete (and a source named ".vhdx" is never written while it is read).
    auto partial = target;
    partial += ".part";
    std::error_code ignored;
    // Clears what an earlier interrupted conversion may have left. A missing file is no problem
    // here, hence the ignored error.
    files.remove(partial, ignored);

    // The probed format is passed explicitly with `-f`, so the tool does not guess it again and
    // cannot arrive at a different one from the format that was checked.
    const auto run =
        run_image_tool({"convert", "-f", QString::fromStdString(format), "-o", "subformat=dynamic",
                        "-O", "vhdx", tool_path_text(source), tool_path_text(partial)},
                       source, partial, conversion_timeout_ms);
    // The cleanup comes before both throws and ignores its own error, so that the caller sees why
    // the conversion failed.
    if (!run.finished || !run.state.completed_successfully())
        files.remove(partial, ignored);
    if (!run.finished)
        throw ImageConversionException{"Conversion of image {} to VHDX timed out", source.string()};
    if (!run.state.completed_successfully())
        throw ImageConversionException{
            "Conversion of image {} to VHDX failed with following error: {}", source.string(),
            run.standard_error};

    if (files.exists(partial))
        files.rename(partial, target);
    if (!files.exists(target))
        throw ImageConversionException{"Converted VHDX `{}` does not exist!", target.string()};

    // Only the path changes; the other fields of the source image carry over.
    auto prepared = source_image;
    prepared.path = target;
    return prepared;
}

void HCSVirtualMachineFactory::prepare_instance_image(const VMImage& instance_image,
                                                      const VirtualMachineDescription& desc)
{
    // The size is passed on in bytes: 5 GiB becomes 5368709120. The file at the image path is
    // resized in place, so it must already be the instance's own VHDX, not the shared prepared
    // image.
    const auto size = static_cast<std::uint64_t>(desc.disk_space.in_bytes());
    const auto result =
        virtdisk::VirtDiskWrapper::instance().resize_virtual_disk(instance_image.path, size);
    if (!result)
        throw ImageResizeException{"Failed to resize VHDX file `{}`, virtdisk API error code `{}`",
                                   instance_image.path.string(), result};
}

void HCSVirtualMachineFactory::hypervisor_health_check()
{
    check_virtual_machine_platform_feature();
}

QString HCSVirtualMachineFactory::get_backend_directory_name() const
{
    return backend_directory;
}

std::string HCSVirtualMachineFactory::backend_driver_name() const
{
    return backend_directory;
}

std::vector<NetworkInterfaceInfo> HCSVirtualMachineFactory::networks() const
{
    return list_host_networks();
}

void HCSVirtualMachineFactory::check_extra_interfaces_supported() const
{
    // The restriction, when there is one, is itself the message shown to the user; no value means
    // that extra interfaces are allowed.
    if (const auto restriction = platform::Platform::instance().host_network_restriction())
        throw std::runtime_error{*restriction};
}

std::string HCSVirtualMachineFactory::create_bridge_with(const NetworkInterfaceInfo& interface)
{
    return create_bridge(interface);
}

void HCSVirtualMachineFactory::remove_resources_for_impl(const std::string& name)
{
    lg::log_debug(category, "remove_resources_for_impl() -> VM: {}", name);
    // Compute resources are released before the grants are withdrawn, so access to the files is
    // not taken from a system that still exists.
    release_hcs_resources(name);
    revoke_instance_grants(name);
}

// The instance's compute systems were granted its folder and the files in it (the disks of the
// chain, the seed, the state files); the grants go with the instance.
void HCSVirtualMachineFactory::revoke_instance_grants(const std::string& name) const
{
    const auto& files = FileOps::instance();
    const auto& hcs = hcs::HCSWrapper::instance();
    const auto directory =
        platform::Platform::instance().qstring_to_path(get_instance_directory(name));
    if (!files.exists(directory))
        return;

    // The folder itself comes first, then its direct entries; the listing does not descend into
    // subfolders. Skipping `..` matters because it names the parent folder, which other instances
    // share.
    std::vector<fs::path> granted{directory};
    std::error_code error;
    const auto listing = files.dir_iterator(directory, error);
    while (!error && listing->hasNext())
        if (const auto& entry = listing->next();
            entry.path().filename() != "." && entry.path().filename() != "..")
            granted.push_back(entry.path());
    if (error)
        lg::log_warning(category, "Could not list `{}` to revoke its grants: {}",
                        directory.string(), error.message());
    // A failure is logged for its own path and the loop goes on, so one stubborn file neither
    // keeps the other grants in place nor stops the removal.
    for (const auto& path : granted)
        if (const auto revoked = hcs.revoke_vm_access(name, path); !revoked)
            lg::log_warning(category, "Could not revoke the access of `{}` to `{}`: {}", name,
                            path.string(), revoked);
}

VirtualMachine::UPtr HCSVirtualMachineFactory::clone_vm_impl(const std::string& src_name,
                                                             const VMSpecs&,
                                                             const VirtualMachineDescription& desc,
                                                             VMStatusMonitor& monitor,
                                                             const SSHKeyProvider& key_provider)
{
    const auto& files = FileOps::instance();
    const auto source_directory =
        platform::Platform::instance().qstring_to_path(get_instance_directory(src_name));
    if (!files.exists(source_directory))
        throw std::runtime_error{"Source VM instance directory is missing!"};

    std::error_code error;
    const auto listing = files.dir_iterator(source_directory, error);
    if (error)
        throw fs::filesystem_error{"Cannot list the source instance directory", source_directory,
                                   error};
    std::optional<fs::path> source_disk;
    // Stops at the first match in listing order. The extension must be exactly `.vhdx`, so a
    // snapshot disk such as `2.avhdx` is passed over.
    while (!source_disk && listing->hasNext())
    {
        const auto& entry = listing->next();
        if (entry.path().extension() == ".vhdx")
            source_disk = entry.path();
    }
    if (!source_disk)
        throw std::runtime_error{"Could not locate source VM's vhdx file!"};

    // The new disk is written to the path in the clone's own description, which must therefore
    // already point to the clone's place and not to the source's. The machine is created
    // afterwards from that same description.
    const auto copied = virtdisk::VirtDiskWrapper::instance().create_virtual_disk(
        {0, desc.image.path, virtdisk::SourcePathParameters{*source_disk}});
    if (!copied)
        throw std::runtime_error{fmt::format("Could not copy the disk of \"{}\": {}", src_name,
                                             disk_failure_reason(copied, desc.image.path))};
    return create_virtual_machine(desc, key_provider, monitor);
}

void check_virtual_machine_platform_feature()
{
    check_virtual_machine_platform_feature(
        get_optional_feature_install_state(u"VirtualMachinePlatform"));
}

void check_virtual_machine_platform_feature(std::optional<std::int32_t> state)
{
    // An unknown state is let through, so a failed query does not block the backend. State 1
    // passes, 3 is reported as "Absent", and other values, such as 2, are reported as "Disabled".
    if (!state || *state == 1)
        return;
    throw WindowsFeatureNotEnabledException{
        "Hyper-V HCS backend requires `Virtual Machine Platform` feature to be enabled. Current "
        "state is : {0}",
        *state == 3 ? "Absent" : "Disabled"};
}
} // namespace kestrovia::hyperv
