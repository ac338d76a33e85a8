/*
 * Builds the Error values that the GUI's async state carries and turns them into text; an error
 * with a gRPC code is described together with that code, one without it by its text alone.
 */
#include <kestrovia/client/gui/state/async.h>

#include <fmt/format.h>

namespace kestrovia::gui
{
Error Error::rpc(grpc::StatusCode code, std::string message)
{
    Error error;
    error.rpc_code = code;
    error.text = std::move(message);
    return error;
}

Error Error::rpc(const grpc::Status& status)
{
    return rpc(status.error_code(), status.error_message());
}

Error Error::other(std::string text)
{
    Error error;
    error.text = std::move(text);
    return error;
}

std::string Error::describe() const
{
    if (!rpc_code)
        return text;
    return fmt::format("gRPC Error (code: {}, message: {})", static_cast<int>(*rpc_code), text);
}

// The pointer must not be null, as std::rethrow_exception requires. A thrown object outside
// std::exception has no message to read, so it gets a fixed text.
Error error_from_exception(std::exception_ptr exception)
{
    try
    {
        std::rethrow_exception(exception);
    }
    catch (const std::exception& e)
    {
        return Error::other(e.what());
    }
    catch (...)
    {
        return Error::other("unknown exception");
    }
}
} // namespace kestrovia::gui
