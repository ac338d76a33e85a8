// A call's failure can carry one serialized message of the schema as its binary details (the
// "grpc-status-details-bin" trailer): a LaunchError for create and launch, a StartError for start.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/status.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovia
{
inline constexpr std::string_view instances_missing_message = "instance(s) missing";

// A failure status whose details hold `details` serialized. `code` must not be OK: an OK status
// carries neither message nor details.
grpc::Status status_with_details(grpc::StatusCode code, const std::string& message,
                                 const google::protobuf::MessageLite& details);

// The details of a failed call read as `Details`; nothing when the call succeeded, carried no
// details, or carried bytes that are not such a message.
template <typename Details>
std::optional<Details> parse_status_details(const grpc::Status& status)
{
    if (status.ok())
        return std::nullopt;
    const std::string bytes = status.error_details();
    if (bytes.empty())
        return std::nullopt;
    Details details;
    if (!details.ParseFromString(bytes))
        return std::nullopt;
    return details;
}

// How a start that names missing or deleted instances ends: ABORTED, "instance(s) missing", the
// StartError as details.
grpc::Status start_error_status(const StartError& error);

// The same for the refused names in the order they are to be reported: the details name the
// first max_listed_errors of them (a long name shortened), and the message counts the others,
// "instance(s) missing (... and N more)", so that the status stays small however many names
// were refused.
grpc::Status
start_error_status(const std::vector<std::pair<std::string, StartError::ErrorCode>>& refused);

// The StartError of a start call, read only from an ABORTED status with details, as the
// client's failure handling does; any other status gives nothing.
std::optional<StartError> start_error_of(const grpc::Status& status);
} // namespace kestrovia
