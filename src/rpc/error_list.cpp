#include <kestrovia/rpc/error_list.h>

namespace kestrovia
{
grpc::Status format_error_list(const std::string& buffer, grpc::StatusCode code)
{
    if (!buffer.empty() && code == grpc::StatusCode::OK)
        code = grpc::StatusCode::INVALID_ARGUMENT;
    if (code == grpc::StatusCode::OK)
        return grpc::Status::OK;
    return grpc::Status{code, fmt::format("{}{}", error_list_header, buffer)};
}
} // namespace kestrovia
