// The socket library's one-time start-up. Sockets need no start-up here, so the wrapper only
// records that it "started" with status 0; the type stays so that callers read the same.
#pragma once

#include <kestrovia/utils/formatted_exception_base.h>

#include <stdexcept>

namespace kestrovia
{
struct WSAInitException : public FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

class WSAInitWrapper
{
public:
    WSAInitWrapper();
    WSAInitWrapper(const WSAInitWrapper&) = delete;
    WSAInitWrapper& operator=(const WSAInitWrapper&) = delete;

    int status() const noexcept { return start_status; }

private:
    int start_status{0};
};
} // namespace kestrovia
