/*
 * Takes, restores and deletes the Hyper-V checkpoint behind one snapshot by running cmdlets in the
 * PowerShell session handed to the constructor. The checkpoint is named after the snapshot's id,
 * not its name, so the commands address it through vm_name and quoted_id. Capture and erase
 * consult checkpoint_exists() before they change anything, while apply goes straight to the
 * restore. Capture also leaves capture_refused behind for erase, which then knows whether a
 * checkpoint of that name may be this snapshot's own.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hyperv/hyperv_snapshot.h>
#include <kestrovia/platform/backends/hyperv/powershell_words.h>
#include <kestrovia/platform/powershell_session.h>
#include <kestrovia/virtual_machine.h>
#include <kestrovia/virtual_machine_description.h>

#include <fmt/format.h>

#include <stdexcept>

namespace kestrovia
{
namespace
{
namespace lg = kestrovia::logging;
using hyperv_backend::quote_for_powershell;

// Unquoted, PowerShell would take an id such as @s3 for the splatting of a variable s3; inside the
// quotes it stays plain text.
QString double_quoted(const std::string& id)
{
    // The id is "@s" and a number: nothing in it can expand between double quotes.
    return QStringLiteral("\"%1\"").arg(QString::fromStdString(id));
}
} // namespace

HyperVSnapshot::HyperVSnapshot(const std::string& name, const std::string& comment,
                               const std::string& bootquill_instance_id,
                               std::shared_ptr<Snapshot> parent, const VMSpecs& specs,
                               const std::string& vm_name, VirtualMachine& vm,
                               PowerShellSession& power_shell)
    : BaseSnapshot{name, comment, bootquill_instance_id, std::move(parent), specs, vm},
      quoted_id{double_quoted(get_id())}, vm_name{vm_name}, power_shell{power_shell}
{
}

// Loads a snapshot from its file. The base class is built first, so get_id() already has the
// loaded id when quoted_id is formed.
HyperVSnapshot::HyperVSnapshot(const QString& filename, VirtualMachine& vm,
                               const VirtualMachineDescription& desc,
                               PowerShellSession& power_shell)
    : BaseSnapshot{filename, vm, desc}, quoted_id{double_quoted(get_id())}, vm_name{desc.vm_name},
      power_shell{power_shell}
{
}

bool HyperVSnapshot::checkpoint_exists()
{
    QString error_output;
    if (power_shell.run({QStringLiteral("Get-VMCheckpoint"), QStringLiteral("-VMName"),
                         quote_for_powershell(vm_name), QStringLiteral("-Name"), quoted_id},
                        nullptr, &error_output))
        return true;
    // Only this error category counts as "no such checkpoint". Any other failure throws, so
    // capture can't mistake it for a free name, nor erase for a checkpoint already gone.
    if (error_output.contains(QStringLiteral("ObjectNotFound")))
        return false;

    lg::log_warning(vm_name, "Get-VMCheckpoint failed with unexpected output: {}",
                    error_output.toStdString());
    throw std::runtime_error{"Failure while looking for snapshot name"};
}

void HyperVSnapshot::capture_impl()
{
    // Until Hyper-V is asked for the checkpoint, a checkpoint of this name is not this capture's:
    // the erase that follows a failed capture must leave it alone.
    capture_refused = true;
    if (checkpoint_exists())
        throw std::runtime_error{
            fmt::format("A snapshot with ID {} already exists for {} in Hyper-V",
                        quoted_id.toStdString(), vm_name)};
    // From here on a checkpoint of this name can come from this capture, so erase may remove it
    // even if the command below fails.
    capture_refused = false;

    power_shell.run_or_throw({QStringLiteral("Checkpoint-VM"), QStringLiteral("-Name"),
                              quote_for_powershell(vm_name), QStringLiteral("-SnapshotName"),
                              quoted_id},
                             "Could not create snapshot");
}

void HyperVSnapshot::erase_impl()
{
    if (capture_refused)
        return;
    if (!checkpoint_exists())
    {
        // A checkpoint that is already gone leaves nothing to delete, so the erase ends normally
        // instead of failing.
        lg::log_warning(vm_name,
                        "Could not find underlying Hyper-V snapshot for \"{}\". Ignoring...",
                        get_name());
        return;
    }
    // The confirmation prompt is switched off because nobody is there to answer it in this
    // session.
    power_shell.run_or_throw({QStringLiteral("Remove-VMCheckpoint"), QStringLiteral("-VMName"),
                              quote_for_powershell(vm_name), QStringLiteral("-Name"), quoted_id,
                              QStringLiteral("-Confirm:$false")},
                             "Could not delete snapshot");
}

void HyperVSnapshot::apply_impl()
{
    power_shell.run_or_throw({QStringLiteral("Restore-VMCheckpoint"), QStringLiteral("-VMName"),
                              quote_for_powershell(vm_name), QStringLiteral("-Name"), quoted_id,
                              QStringLiteral("-Confirm:$false")},
                             "Could not apply snapshot");
}
} // namespace kestrovia
