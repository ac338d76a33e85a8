// A daemon-side setting that could not be read or written: the failed call's status, for the
// client core to report as the command's failure.
#pragma once

#include <grpcpp/support/status.h>

#include <stdexcept>

namespace kestrovia
{
class RemoteHandlerException : public std::runtime_error
{
public:
    explicit RemoteHandlerException(grpc::Status status)
        : std::runtime_error{"Error accessing remote setting"}, status{std::move(status)}
    {
    }

    grpc::Status get_status() const { return status; }

private:
    grpc::Status status;
};
} // namespace kestrovia
