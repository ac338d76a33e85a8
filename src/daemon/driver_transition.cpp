#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/daemon/driver_transition.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/settings/settings.h>

#include <fmt/format.h>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
constexpr auto hcs_driver = "hcs";
constexpr auto hyperv_driver = "hyperv";
} // namespace

DriverTransition::DriverTransition(std::atomic_bool& migration_in_progress,
                                   const std::unordered_set<std::string>& preparing_instances)
    : migration_in_progress{migration_in_progress}, preparing_instances{preparing_instances}
{
}

DriverTransition::~DriverTransition()
{
    release();
}

void DriverTransition::release()
{
    if (holds_flag)
        migration_in_progress.store(false);
    holds_flag = false;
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
    if (!to_hcs && !from_hcs)
        return grpc::Status::OK;

    if (migration_in_progress.exchange(true))
        return grpc::Status{
            grpc::StatusCode::FAILED_PRECONDITION,
            fmt::format("Cannot {} while a Hyper-V instance migration is in progress. Please "
                        "wait for the migration to finish and try again.",
                        "change settings")};
    holds_flag = true;

    if (!preparing_instances.empty())
    {
        release();
        return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                            "Cannot change driver while an instance is being prepared"};
    }
    migration_armed = to_hcs;
    return grpc::Status::OK;
}

grpc::Status DriverTransition::complete(grpc::ServerReaderWriterInterface<SetReply, SetRequest>*)
{
    if (migration_armed)
        logging::log_info(category, "No Hyper-V instances to migrate");
    return grpc::Status::OK;
}

void DriverTransition::acknowledge()
{
    release();
}
} // namespace kestrovia
