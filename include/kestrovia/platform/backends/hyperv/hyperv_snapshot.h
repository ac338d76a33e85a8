// A snapshot of a Hyper-V instance, kept by Hyper-V as a checkpoint of the instance's machine
// named after the snapshot's id ("@s3" for snapshot 3). The records are BaseSnapshot's; this class
// makes, removes and restores the checkpoint through the instance's PowerShell session.
#pragma once

#include <kestrovia/platform/backends/shared/base_snapshot.h>

#include <QString>

#include <memory>
#include <string>

namespace kestrovia
{
class PowerShellSession;
class VirtualMachine;
struct VirtualMachineDescription;
struct VMSpecs;

class HyperVSnapshot : public BaseSnapshot
{
public:
    // A new snapshot; nothing happens in Hyper-V until it is captured. `power_shell` is the
    // instance's session, which outlives its snapshots.
    HyperVSnapshot(const std::string& name, const std::string& comment,
                   const std::string& bootquill_instance_id, std::shared_ptr<Snapshot> parent,
                   const VMSpecs& specs, const std::string& vm_name, VirtualMachine& vm,
                   PowerShellSession& power_shell);
    // A snapshot read from its file.
    HyperVSnapshot(const QString& filename, VirtualMachine& vm,
                   const VirtualMachineDescription& desc, PowerShellSession& power_shell);

protected:
    // Refuses when Hyper-V holds a checkpoint of that name already.
    void capture_impl() override;
    // A checkpoint that is gone already is fine. After a capture that was refused before it made
    // a checkpoint, the checkpoint of that name is someone else's and stays.
    void erase_impl() override;
    void apply_impl() override;

private:
    // Throws "Failure while looking for snapshot name" when Hyper-V cannot tell.
    bool checkpoint_exists();

    const QString quoted_id;
    const std::string vm_name;
    PowerShellSession& power_shell;
    // Set while a capture has not yet asked Hyper-V for the checkpoint.
    bool capture_refused = false;
};
} // namespace kestrovia
