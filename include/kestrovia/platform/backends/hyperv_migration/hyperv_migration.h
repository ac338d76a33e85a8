// The migration of the stopped instances of the Hyper-V backend into the HCS backend's store,
// one instance at a time in name order, with progress for the client that asked for the change of
// driver. Source instances, their disks and records stay as they are; each copy gets disks of its
// own and entries in the HCS backend's instance database and image records.
//
// DriverTransition (daemon/driver_transition.h) runs it inside a `set` of "local.driver" from
// "hyperv" to "hcs": the HCS store is checked and recovered, then each stopped instance is copied
// through a TargetMigrationTransaction into "<data>/hcs/vault/instances/<name>" and recorded
// (image record, then instance record, then the manifest goes), streaming SetReplies. Disks are
// named by their resolved paths, native separators kept. A stored change keeps the migration flag
// until the restart, and the refusal says so; an aborted run leaves the driver as it was, so that
// the next change recovers the store first.
//
// Tests: tests/platform/backends/hyperv_migration/legacy_instance.h builds a legacy instance on
// real qemu-img chains with a fake Hyper-V; tests/daemon/driver_transition_test.cpp runs the `set`
// handler.
#pragma once

#include <kestrovia/network_interface.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/vm_factory.h>
#include <kestrovia/vm_specs.h>

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
class AvailabilityZoneManager;
class VirtualMachine;
} // namespace kestrovia

namespace kestrovia::hyperv
{
class HyperVMigrationTargetRecords;

// Which field of the client's reply carries a text.
enum class MigrationMessage
{
    phase = 0,
    log_line = 1,
    summary = 2,
};

enum class MigrationOutcome
{
    succeeded = 0,
    instances_failed = 1,
    cancelled = 2,
    aborted = 3,
};

class HyperVMigration : private DisabledCopyMove
{
public:
    using InstanceRecords = std::unordered_map<std::string, VMSpecs>;
    using Instances = std::unordered_map<std::string, std::shared_ptr<VirtualMachine>>;
    using Report = std::function<void(MigrationMessage, const std::string&)>;
    using IsCancelled = std::function<bool()>;
    // Builds the HCS backend's factory on first need (tests hand in their own).
    using HcsFactoryMaker = std::function<std::unique_ptr<VirtualMachineFactory>(
        const QString& data_directory, AvailabilityZoneManager& zones)>;

    HyperVMigration(const InstanceRecords& records, const Instances& operative,
                    const Instances& deleted, VirtualMachineFactory& legacy_factory,
                    AvailabilityZoneManager& zones, QString data_directory,
                    HyperVMigrationTargetRecords& target_records,
                    HcsFactoryMaker make_hcs_factory = {});

    // Failures of single instances are reported, never thrown; other exceptions pass.
    MigrationOutcome run(const Report& report, const IsCancelled& is_cancelled);
    // Nothing when migrated, else the reason it was left alone. Throws InstanceMigrationError or
    // MigrationAbortError.
    std::optional<std::string> migrate_instance(const std::string& name, const Report& report);
    // The interfaces on host networks the HCS backend accepts, its networking prepared for them.
    std::vector<NetworkInterface> map_interfaces(const std::vector<NetworkInterface>& interfaces);

private:
    VirtualMachineFactory& hcs_factory();

    const InstanceRecords& records;
    const Instances& operative;
    const Instances& deleted;
    VirtualMachineFactory& legacy_factory;
    AvailabilityZoneManager& zones;
    const QString data_directory;
    HyperVMigrationTargetRecords& target_records;
    HcsFactoryMaker make_hcs_factory;

    std::optional<std::vector<NetworkInterfaceInfo>> legacy_networks;
    std::optional<std::vector<NetworkInterfaceInfo>> hcs_networks;
    std::unique_ptr<VirtualMachineFactory> hcs;
};
} // namespace kestrovia::hyperv
