#include "daemon_status.h"

#include "bridge_exceptions.h"

#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/settings/instance_settings_handler.h>
#include <kestrovia/settings/specs/settings_exception.h>
#include <kestrovia/virtual_machine_exceptions.h>

#include <algorithm>

namespace kestrovia
{
namespace
{
using Code = grpc::StatusCode;

// The kind of the failure and its text. The more derived types come first: a bridge failure is
// an instance settings failure too.
std::pair<Failure, std::string> classify(const std::exception_ptr& failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch (const VMStateInvalidException& e)
    {
        return {Failure::state_invalid, e.what()};
    }
    catch (const SnapshotNameTakenException& e)
    {
        return {Failure::snapshot_name_taken, e.what()};
    }
    catch (const NoSuchSnapshotException& e)
    {
        return {Failure::no_such_snapshot, e.what()};
    }
    catch (const AvailabilityZoneNotFound& e)
    {
        return {Failure::zone_not_found, e.what()};
    }
    catch (const BridgeFailureException& e)
    {
        return {Failure::bridge_failure, e.what()};
    }
    catch (const NonAuthorizedBridgeSettingsException& e)
    {
        return {Failure::bridge_not_authorized, e.what()};
    }
    catch (const UnrecognizedSettingException& e)
    {
        return {Failure::unrecognized_setting, e.what()};
    }
    catch (const InstanceStateSettingsException& e)
    {
        return {Failure::instance_state_setting, e.what()};
    }
    catch (const InvalidSettingException& e)
    {
        return {Failure::invalid_setting, e.what()};
    }
    catch (const std::exception& e)
    {
        return {Failure::other, e.what()};
    }
    catch (...)
    {
        return {Failure::other, "unknown failure"};
    }
}
} // namespace

grpc::Status status_of(const std::exception_ptr& failure, const FailureCodes& codes)
{
    auto [kind, text] = classify(failure);
    const auto typed = std::find_if(codes.typed.begin(), codes.typed.end(),
                                    [kind = kind](const auto& row) { return row.first == kind; });
    return {typed == codes.typed.end() ? codes.otherwise : typed->second, std::move(text)};
}

grpc::Status status_of_current(const FailureCodes& codes)
{
    return status_of(std::current_exception(), codes);
}

grpc::Status failed_precondition(const std::string& message)
{
    return {Code::FAILED_PRECONDITION, message};
}

namespace failures
{
const FailureCodes precondition{Code::FAILED_PRECONDITION, {}};
const FailureCodes stop_or_delete{Code::INTERNAL,
                                  {{Failure::state_invalid, Code::FAILED_PRECONDITION}}};
const FailureCodes snapshot{Code::INTERNAL,
                            {{Failure::snapshot_name_taken, Code::INVALID_ARGUMENT}}};
const FailureCodes restore{Code::INTERNAL, {{Failure::no_such_snapshot, Code::NOT_FOUND}}};
const FailureCodes clone{Code::INTERNAL, {}};
const FailureCodes settings{Code::INTERNAL,
                            {{Failure::bridge_failure, Code::INVALID_ARGUMENT},
                             {Failure::bridge_not_authorized, Code::FAILED_PRECONDITION},
                             {Failure::unrecognized_setting, Code::INVALID_ARGUMENT},
                             {Failure::instance_state_setting, Code::FAILED_PRECONDITION},
                             {Failure::invalid_setting, Code::INVALID_ARGUMENT}}};
const FailureCodes get{Code::INTERNAL, {{Failure::unrecognized_setting, Code::INVALID_ARGUMENT}}};
const FailureCodes zones_state{Code::FAILED_PRECONDITION,
                               {{Failure::zone_not_found, Code::INVALID_ARGUMENT}}};
const FailureCodes internal{Code::INTERNAL, {}};
} // namespace failures
} // namespace kestrovia
