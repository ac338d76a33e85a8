#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/virtualbox/vboxmanage.h>
#include <kestrovia/platform/backends/virtualbox/virtualbox_snapshot.h>
#include <kestrovia/virtual_machine_description.h>

#include <fmt/format.h>

#include <stdexcept>

namespace kestrovia
{
namespace
{
QString text(const std::string& value)
{
    return QString::fromStdString(value);
}
} // namespace

bool snapshot_exists(const std::string& vm_name, const std::string& snapshot_id)
{
    return virtualbox::run_for_status({QStringLiteral("snapshot"), text(vm_name),
                                       QStringLiteral("showvminfo"), text(snapshot_id)},
                                      "Could not find snapshot: {}", vm_name,
                                      logging::Level::debug);
}

void require_unique_snapshot_id(const std::string& vm_name, const std::string& snapshot_id)
{
    if (snapshot_exists(vm_name, snapshot_id))
        throw std::runtime_error{fmt::format(
            "A snapshot with ID {} already exists for {} in VirtualBox", snapshot_id, vm_name)};
}

VirtualBoxSnapshot::VirtualBoxSnapshot(const std::string& name, const std::string& comment,
                                       const std::string& bootquill_instance_id,
                                       std::shared_ptr<Snapshot> parent, const std::string& vm_name,
                                       const VMSpecs& specs, const VirtualMachine& vm)
    : BaseSnapshot{name, comment, bootquill_instance_id, std::move(parent), specs, vm}, vm_name{
                                                                                            vm_name}
{
}

VirtualBoxSnapshot::VirtualBoxSnapshot(const QString& filename, VirtualMachine& vm,
                                       const VirtualMachineDescription& desc)
    : BaseSnapshot{filename, vm, desc}, vm_name{desc.vm_name}
{
}

void VirtualBoxSnapshot::capture_impl()
{
    const auto& id = get_id();
    try
    {
        require_unique_snapshot_id(vm_name, id);
    }
    catch (const std::runtime_error&)
    {
        // The snapshot VirtualBox holds under this id is not ours: the erase that follows a failed
        // capture must leave it alone.
        refused = true;
        throw;
    }

    const auto description = fmt::format("--description={}: {}", get_name(), get_comment());
    virtualbox::run_or_throw({QStringLiteral("snapshot"), text(vm_name), QStringLiteral("take"),
                              text(id), text(description)},
                             "Could not take snapshot: {}", vm_name);
}

void VirtualBoxSnapshot::erase_impl()
{
    if (refused)
        return;

    const auto& id = get_id();
    if (!snapshot_exists(vm_name, id))
    {
        logging::log_warning(
            vm_name, "Could not find underlying VirtualBox snapshot for \"{}\". Ignoring...",
            get_name());
        return;
    }
    virtualbox::run_or_throw(
        {QStringLiteral("snapshot"), text(vm_name), QStringLiteral("delete"), text(id)},
        "Could not delete snapshot: {}", vm_name);
}

void VirtualBoxSnapshot::apply_impl()
{
    virtualbox::run_or_throw(
        {QStringLiteral("snapshot"), text(vm_name), QStringLiteral("restore"), text(get_id())},
        "Could not restore snapshot: {}", vm_name);
}
} // namespace kestrovia
