// A snapshot of a VirtualBox instance, kept by VirtualBox itself under the snapshot's id ("@s"
// and its index); its name and comment travel in VirtualBox's description of the snapshot,
// written once when it is taken.
#pragma once

#include <kestrovia/platform/backends/shared/base_snapshot.h>

#include <QString>

#include <memory>
#include <string>

namespace kestrovia
{
struct VirtualMachineDescription;
struct VMSpecs;

// Whether VirtualBox knows a snapshot of that name for the VM; a failed probe (logged at debug)
// counts as no.
bool snapshot_exists(const std::string& vm_name, const std::string& snapshot_id);
// Throws std::runtime_error "A snapshot with ID {} already exists for {} in VirtualBox" when it
// does.
void require_unique_snapshot_id(const std::string& vm_name, const std::string& snapshot_id);

class VirtualBoxSnapshot : public BaseSnapshot
{
public:
    VirtualBoxSnapshot(const std::string& name, const std::string& comment,
                       const std::string& bootquill_instance_id, std::shared_ptr<Snapshot> parent,
                       const std::string& vm_name, const VMSpecs& specs, const VirtualMachine& vm);
    VirtualBoxSnapshot(const QString& filename, VirtualMachine& vm,
                       const VirtualMachineDescription& desc);

protected:
    void capture_impl() override;
    // A VirtualBox snapshot that is gone already is only warned about; one that refused this
    // snapshot's capture (it held the id before) is not touched.
    void erase_impl() override;
    void apply_impl() override;

private:
    const std::string vm_name;
    bool refused = false;
};
} // namespace kestrovia
