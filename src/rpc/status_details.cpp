/*
 * Puts a serialized protobuf message into the details of a failing gRPC status, and reads a
 * StartError back out of one. Both ways of building a start error end in status_with_details with
 * the code ABORTED, and start_error_of tests for that same code before it parses, so the two sides
 * have to change together.
 */
#include <kestrovia/rpc/error_list.h>
#include <kestrovia/rpc/status_details.h>
#include <kestrovia/utils/string_utils.h>

#include <fmt/format.h>

#include <stdexcept>

namespace kestrovia
{
grpc::Status status_with_details(grpc::StatusCode code, const std::string& message,
                                 const google::protobuf::MessageLite& details)
{
    if (code == grpc::StatusCode::OK)
        throw std::logic_error("an OK status carries no details");
    return grpc::Status{code, message, details.SerializeAsString()};
}

grpc::Status start_error_status(const StartError& error)
{
    return status_with_details(grpc::StatusCode::ABORTED, std::string{instances_missing_message},
                               error);
}

grpc::Status
start_error_status(const std::vector<std::pair<std::string, StartError::ErrorCode>>& refused)
{
    // Names are the map's keys; a valid one is far shorter than this.
    constexpr std::size_t max_name_length = 100;
    StartError error;
    // Names that shorten to the same text share one entry, and the later code replaces the
    // earlier.
    auto& errors = *error.mutable_instance_errors();
    for (std::size_t i = 0; i < refused.size() && i < max_listed_errors; ++i)
        errors[utils::elide_middle(refused[i].first, max_name_length)] = refused[i].second;
    // Exactly max_listed_errors refusals still take the plain message; three beyond that add "(...
    // and 3 more)".
    if (refused.size() <= max_listed_errors)
        return start_error_status(error);
    return status_with_details(grpc::StatusCode::ABORTED,
                               fmt::format("{} (... and {} more)", instances_missing_message,
                                           refused.size() - max_listed_errors),
                               error);
}

std::optional<StartError> start_error_of(const grpc::Status& status)
{
    if (status.error_code() != grpc::StatusCode::ABORTED)
        return std::nullopt;
    return parse_status_details<StartError>(status);
}
} // namespace kestrovia
