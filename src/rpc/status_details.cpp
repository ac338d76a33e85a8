#include <kestrovia/rpc/status_details.h>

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

std::optional<StartError> start_error_of(const grpc::Status& status)
{
    if (status.error_code() != grpc::StatusCode::ABORTED)
        return std::nullopt;
    return parse_status_details<StartError>(status);
}
} // namespace kestrovia
