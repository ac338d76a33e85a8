/*
 * Copies Hyper-V instances to the HCS backend one at a time and leaves the originals in place.
 * run() passes the recorded names to migrate_instance(), which checks that the VM is off and the
 * name free, maps its networks, lets a TargetMigrationTransaction copy and verify the disks, and
 * then stores the new records. A returned string means skipped, an InstanceMigrationError ends
 * that one instance, and a MigrationAbortError ends the run. The HCS factory and both network
 * lists are created on first need and reused for later instances.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_factory.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_disk_layout.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_errors.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_host.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_target_records.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_target_transaction.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/virtual_machine.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace kestrovia::hyperv
{
namespace
{
constexpr auto category = "Hyper-V migration";

std::unique_ptr<VirtualMachineFactory> make_hcs_factory_of_this_host(const QString& data_directory,
                                                                     AvailabilityZoneManager& zones)
{
    return std::make_unique<HCSVirtualMachineFactory>(data_directory, zones);
}

std::string summary_of(const std::vector<std::string>& migrated)
{
    if (migrated.empty())
        return "No instances were migrated.\n";
    return fmt::format(
        "The following instances were successfully migrated:{}{}\n\nThe original hyperv instances "
        "were retained. Do not run an original and its hcs copy at the same time because they "
        "share guest identity and MAC addresses.\n\nAfter validating the migrated instances, "
        "remove the originals with:\n  kestrovia set local.driver=hyperv\n  kestrovia delete "
        "--purge <instance-name>\n  kestrovia set local.driver=hcs\n",
        "\n  ", fmt::join(migrated, "\n  "));
}
} // namespace

// An empty make_hcs_factory selects the factory of this host. Inside the initializer that name
// means the parameter, which hides the member.
HyperVMigration::HyperVMigration(const InstanceRecords& records, const Instances& operative,
                                 const Instances& deleted, VirtualMachineFactory& legacy_factory,
                                 AvailabilityZoneManager& zones, QString data_directory,
                                 HyperVMigrationTargetRecords& target_records,
                                 HcsFactoryMaker make_hcs_factory)
    : records{records}, operative{operative}, deleted{deleted}, legacy_factory{legacy_factory},
      zones{zones}, data_directory{std::move(data_directory)}, target_records{target_records},
      make_hcs_factory{make_hcs_factory ? std::move(make_hcs_factory)
                                        : HcsFactoryMaker{make_hcs_factory_of_this_host}}
{
}

// The result tells how the run ended, not how many instances moved. Skipping one leaves the
// outcome alone, a failure sets instances_failed and later successes don't reset it, while
// cancelling or aborting overrides it. If a is skipped, b fails and c migrates, the outcome is
// instances_failed and the summary lists c.
MigrationOutcome HyperVMigration::run(const Report& report, const IsCancelled& is_cancelled)
{
    std::vector<std::string> names;
    for (const auto& [name, specs] : records)
        names.push_back(name);
    std::sort(names.begin(), names.end());

    auto outcome = MigrationOutcome::succeeded;
    std::vector<std::string> migrated;
    for (const auto& name : names)
    {
        // Polled between instances, so a migration that has begun is not interrupted by a cancel
        // request.
        if (is_cancelled())
        {
            logging::log_info(category, "Migration cancelled before processing '{}'", name);
            outcome = MigrationOutcome::cancelled;
            break;
        }
        try
        {
            if (const auto skipped = migrate_instance(name, report))
                report(MigrationMessage::log_line,
                       fmt::format("Cannot migrate {}: {}\n", name, *skipped));
            else
                migrated.push_back(name);
        }
        catch (const MigrationAbortError& e)
        {
            report(MigrationMessage::log_line,
                   fmt::format("Failed to migrate {}: {}\n", name, e.what()));
            logging::log_error(
                category, "Aborting migration after an unsafe target-store failure on '{}': {}",
                name, e.what());
            outcome = MigrationOutcome::aborted;
            break;
        }
        catch (const InstanceMigrationError& e)
        {
            report(MigrationMessage::log_line,
                   fmt::format("Failed to migrate {}: {}\n", name, e.what()));
            logging::log_warning(category, "Migration of '{}' failed: {}", name, e.what());
            outcome = MigrationOutcome::instances_failed;
        }
    }
    report(MigrationMessage::summary, summary_of(migrated));
    return outcome;
}

// Returns nothing on success and a reason when the instance can't be migrated in its present
// condition, for example because it is running. The disks are copied late, so that a problem found
// early costs no copying.
std::optional<std::string> HyperVMigration::migrate_instance(const std::string& name,
                                                             const Report& report)
{
    const auto record = records.find(name);
    if (record == records.end())
        throw InstanceMigrationError{fmt::format("source VM record for '{}' is missing", name)};
    if (record->second.deleted || deleted.contains(name))
        return "instance is deleted";
    const auto instance = operative.find(name);
    if (instance == operative.end() || !instance->second)
        return "instance is unavailable";
    auto& vm = *instance->second;

    const auto announce = [&](const char* phase)
    { report(MigrationMessage::phase, fmt::format("{}: {}", phase, name)); };

    try
    {
        QString output;
        QString error;
        if (!HyperVMigrationHost::instance().query_state(name, output, error))
            throw InstanceMigrationError{fmt::format("Could not query Hyper-V state for '{}': {}",
                                                     name, error.toStdString())};
        const auto state = output.trimmed().toStdString();
        if (state.empty())
            throw InstanceMigrationError{fmt::format("Hyper-V returned no state for '{}'", name)};
        // Another state than "Off" is a skip and not an error: the user can stop the instance and
        // run the migration again.
        if (state != "Off")
            return fmt::format("Hyper-V reports state '{}' and the instance needs to be stopped",
                               state);
        if (target_records.is_name_taken(name))
            return "name already taken by a hcs instance";

        announce("Preparing networking");
        auto specs = record->second;
        specs.state = VirtualMachine::State::stopped;
        specs.extra_interfaces = map_interfaces(record->second.extra_interfaces);

        // Read before any disk is copied, so a missing or invalid image record fails the instance
        // without a long wait.
        auto image_record = target_records.source_image_record(name);

        announce("inspecting source disk layout");
        auto layout = discover_legacy_disk_layout(name, vm);
        // Snapshots carry their own interface lists, and the transaction later writes these mapped
        // lists into the copied snapshot metadata.
        for (auto& snapshot : layout.snapshots)
            snapshot.extra_interfaces = map_interfaces(snapshot.extra_interfaces);

        // If anything from here up to commit() throws, leaving this block destroys the
        // transaction, and its destructor rolls the target directory back.
        TargetMigrationTransaction transaction{name,
                                               target_records.target_instance_directory(name)};
        announce("copying disks to the target instance");
        const auto source_directory =
            platform::Platform::instance().qstring_to_path(vm.instance_directory().absolutePath());
        const auto mapping = transaction.stage(layout, source_directory);
        announce("verifying the copied disks");
        transaction.verify(mapping);
        announce("committing the migrated instance");
        // After this the destructor leaves the directory alone. The manifest now says prepared,
        // which commit_target_records() requires.
        transaction.commit(mapping);

        // The record came from the source vault, so its path has to be pointed at the new
        // instance's own copy of the active disk.
        image_record.image.path = mapping.active_disk_target;
        announce("Committing target records");
        target_records.commit_target_records(name, specs, image_record);
        return std::nullopt;
    }
    catch (const MigrationAbortError&)
    {
        throw;
    }
    catch (const InstanceMigrationError&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        // Other exceptions, such as the std::runtime_error thrown by the transaction, become a
        // failure of this one instance. run() catches just the two migration errors, so without
        // this they would end the whole loop.
        throw InstanceMigrationError{e.what()};
    }
}

// Rewrites interface ids for the HCS backend. An id that already names an HCS network of the
// bridge type stays; otherwise the Hyper-V network with that id must bridge exactly one named
// adapter, whose link becomes the new id. A network "External" with links {"Ethernet"} turns into
// "Ethernet", while one with no links or with two throws.
std::vector<NetworkInterface>
HyperVMigration::map_interfaces(const std::vector<NetworkInterface>& interfaces)
{
    if (interfaces.empty())
        return {};
    auto& hcs_backend = hcs_factory();
    if (!legacy_networks)
        legacy_networks = legacy_factory.networks();
    if (!hcs_networks)
        hcs_networks = hcs_backend.networks();

    const auto bridge_type = platform::Platform::instance().bridge_nomenclature();
    auto mapped = interfaces;
    for (auto& interface : mapped)
    {
        const bool on_hcs_switch =
            std::any_of(hcs_networks->begin(), hcs_networks->end(),
                        [&](const NetworkInterfaceInfo& network)
                        { return network.id == interface.id && network.type == bridge_type; });
        if (on_hcs_switch)
            continue;

        const auto legacy = std::find_if(legacy_networks->begin(), legacy_networks->end(),
                                         [&](const NetworkInterfaceInfo& network)
                                         { return network.id == interface.id; });
        if (legacy == legacy_networks->end())
            throw InstanceMigrationError{
                fmt::format("Cannot migrate networking: source interface '{}' does not map to "
                            "any known Hyper-V network",
                            interface.id)};
        if (legacy->links.size() != 1)
            throw InstanceMigrationError{
                fmt::format("Cannot migrate networking: Hyper-V network '{}' does not bridge "
                            "exactly one physical adapter (it bridges {})",
                            interface.id, legacy->links.size())};
        if (legacy->links.front().empty())
            throw InstanceMigrationError{fmt::format("Cannot migrate networking: Hyper-V network "
                                                     "'{}' has an empty physical adapter link",
                                                     interface.id)};
        interface.id = legacy->links.front();
    }
    // Reached once every id has been mapped, so an interface without a match throws before
    // networking is prepared for part of the list.
    hcs_backend.prepare_networking(mapped);
    return mapped;
}

// Creates the factory on the first call and returns the same object from then on, so a run that
// meets no extra interfaces doesn't build one.
VirtualMachineFactory& HyperVMigration::hcs_factory()
{
    if (!hcs)
        hcs = make_hcs_factory(data_directory, zones);
    return *hcs;
}
} // namespace kestrovia::hyperv
