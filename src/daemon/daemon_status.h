// How the daemon's requests answer a failure: each request's table of the exception types it
// tells apart, with the gRPC code each one answers with, and the code of any other failure. The
// text of the status is always the failure's own. The tables stand together here so that what
// a client can be told of a failure is read in one place.
#pragma once

#include <grpcpp/support/status.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia
{
// The failures that some request answers with a code of their own.
enum class Failure
{
    state_invalid,          // VMStateInvalidException
    snapshot_name_taken,    // SnapshotNameTakenException
    no_such_snapshot,       // NoSuchSnapshotException
    zone_not_found,         // AvailabilityZoneNotFound
    bridge_failure,         // BridgeFailureException
    bridge_not_authorized,  // NonAuthorizedBridgeSettingsException
    unrecognized_setting,   // UnrecognizedSettingException
    instance_state_setting, // InstanceStateSettingsException
    invalid_setting,        // InvalidSettingException
    other,
};

struct FailureCodes
{
    // The code of a failure that `typed` does not name.
    grpc::StatusCode otherwise;
    std::vector<std::pair<Failure, grpc::StatusCode>> typed;
};

// The status of `failure` under `codes`: the code its type is given, else `otherwise`.
grpc::Status status_of(const std::exception_ptr& failure, const FailureCodes& codes);
// The status of the exception being handled: call it from a catch block only.
grpc::Status status_of_current(const FailureCodes& codes);

grpc::Status failed_precondition(const std::string& message);

namespace failures
{
// The requests whose every failure is a precondition the instance or host did not meet: start,
// suspend, restart, mount, umount, recover, purge, create, launch and the queries.
extern const FailureCodes precondition;
// Stop and delete: a state that refuses the stop is a precondition, anything else internal (a
// delete's unknown snapshot too).
extern const FailureCodes stop_or_delete;
extern const FailureCodes snapshot;
extern const FailureCodes restore;
extern const FailureCodes clone;
extern const FailureCodes settings;
extern const FailureCodes get;
extern const FailureCodes zones_state;
// What a step that gives no status of its own ended with.
extern const FailureCodes internal;
} // namespace failures
} // namespace kestrovia
