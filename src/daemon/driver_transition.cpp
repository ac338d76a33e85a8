#include "driver_transition.h"

#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/hcs_resources.h>
#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_factory.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_target_records.h>
#include <kestrovia/settings/settings.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace kestrovia
{
namespace
{
constexpr auto hcs_driver = "hcs";
constexpr auto hyperv_driver = "hyperv";

bool is_stopped(VirtualMachine& vm)
{
    const auto state = vm.current_state();
    return state == VirtualMachine::State::off || state == VirtualMachine::State::stopped;
}
} // namespace

std::string migration_refusal(const std::string& operation)
{
    return fmt::format("Cannot {} while a Hyper-V instance migration is in progress. Please wait "
                       "for the migration to finish and try again.",
                       operation);
}

DriverTransition::DriverTransition(const DaemonConfig& config, InstanceRecords records,
                                   Instances operative, Instances deleted,
                                   std::atomic_bool& migration_in_progress,
                                   std::unordered_set<std::string> preparing_instances)
    : config{config}, records{std::move(records)}, operative{std::move(operative)},
      deleted{std::move(deleted)}, migration_in_progress{migration_in_progress},
      preparing_instances{std::move(preparing_instances)}
{
}

DriverTransition::~DriverTransition()
{
    if (owns_flag && !acknowledged)
        migration_in_progress.store(false);
    target_records.reset();
}

grpc::Status DriverTransition::guard_setting_change(const QString& key, const QString& value)
{
    if (key != QString::fromLatin1(daemon::driver_key))
        return grpc::Status::OK;

    const auto current = Settings::instance().get(key);
    const bool to_hcs =
        current == QString::fromLatin1(hyperv_driver) && value == QString::fromLatin1(hcs_driver);
    const bool from_hcs =
        current == QString::fromLatin1(hcs_driver) && value != QString::fromLatin1(hcs_driver);
    if (to_hcs)
    {
        hyperv::check_virtual_machine_platform_feature();
        target_records =
            std::make_unique<hyperv::HyperVMigrationTargetRecords>(config.data_directory);
        target_records->verify_target_store();
    }
    else if (!from_hcs)
    {
        return grpc::Status::OK;
    }

    if (migration_in_progress.exchange(true))
        return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                            migration_refusal("change settings")};
    owns_flag = true;

    // The flag stays ours, so that destruction gives it back.
    if (!preparing_instances.empty())
        return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                            "Cannot change driver while an instance is being prepared"};
    if (to_hcs)
    {
        target_records->prepare_target_store();
        return grpc::Status::OK;
    }
    return release_hcs_resources();
}

grpc::Status DriverTransition::release_hcs_resources() const
{
    std::vector<std::string> running;
    for (const auto* instances : {&operative, &deleted})
        for (const auto& [name, vm] : *instances)
            if (vm && !is_stopped(*vm))
                running.push_back(name);
    if (!running.empty())
    {
        std::sort(running.begin(), running.end());
        return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                            fmt::format("{} must be stopped first", fmt::join(running, ", "))};
    }

    for (const auto& [name, specs] : records)
        if (!hyperv::release_hcs_resources(name))
            throw std::runtime_error{fmt::format("Could not release HCS resources for '{}'", name)};
    return grpc::Status::OK;
}

grpc::Status
DriverTransition::complete(grpc::ServerReaderWriterInterface<SetReply, SetRequest>* server)
{
    if (!target_records)
        return grpc::Status::OK;

    bool client_gone = false;
    const auto report = [&](hyperv::MigrationMessage kind, const std::string& text)
    {
        SetReply reply;
        switch (kind)
        {
        case hyperv::MigrationMessage::phase:
            reply.mutable_hcs_migration_report()->set_phase(text);
            break;
        case hyperv::MigrationMessage::log_line:
            reply.set_log_line(text);
            break;
        case hyperv::MigrationMessage::summary:
            reply.mutable_hcs_migration_report()->set_summary(text);
            break;
        }
        if (!server->Write(reply, grpc::WriteOptions{}))
            client_gone = true;
    };

    hyperv::MigrationOutcome outcome;
    {
        hyperv::HyperVMigration migration{
            records,         operative,          deleted,
            *config.factory, *config.az_manager, config.data_directory,
            *target_records};
        outcome = migration.run(report, [&] { return client_gone; });
    }

    switch (outcome)
    {
    case hyperv::MigrationOutcome::succeeded:
        return grpc::Status::OK;
    case hyperv::MigrationOutcome::instances_failed:
        return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                            "Driver change succeeded, but one or more instances failed to migrate"};
    case hyperv::MigrationOutcome::cancelled:
        return grpc::Status{grpc::StatusCode::CANCELLED,
                            "Driver change succeeded, but the migration was cancelled"};
    case hyperv::MigrationOutcome::aborted:
        return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                            "Driver change succeeded, but the migration was aborted"};
    }
    throw std::logic_error{"Unknown Hyper-V migration outcome"};
}

bool DriverTransition::acknowledge()
{
    acknowledged = owns_flag;
    return owns_flag;
}
} // namespace kestrovia
