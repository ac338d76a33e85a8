#include <kestrovia/client/cli/dispatch.h>
#include <kestrovia/rpc/daemon_answer.h>
#include <kestrovia/utils/unique_fd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sys/socket.h>
#include <sys/un.h>

namespace kestrovia::cmd
{
namespace
{
// Whether a client on this account may connect to the unix socket at `path`.
bool access_denied(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());

    const utils::UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!socket)
        return false;
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
               0 &&
           (errno == EACCES || errno == EPERM);
}
} // namespace

void detail::drop_repeated_deprecation_warning(std::string& log_line)
{
    static const std::regex warning{R"(^\*\*\* Warning! The \S+ driver is deprecated)"};
    static std::atomic<bool> shown{false};

    if (std::regex_search(log_line, warning) && shown.exchange(true))
        log_line.clear();
}

grpc::Status detail::explain_unavailable(const grpc::Status& status, const std::string& peer)
{
    // The daemon answered, and said why it did not serve the call.
    if (refused_while_shutting_down(status))
        return status;
    auto shown = peer;
    if (const auto colon = peer.find(':');
        colon != std::string::npos && peer.substr(0, colon) == "unix")
    {
        shown = peer.substr(colon + 1);
        if (access_denied(shown))
            return {
                status.error_code(), "kestrovia socket access denied",
                fmt::format("Please check that you have read/write permissions to '{}'", shown)};
    }
    return {status.error_code(), "cannot connect to the kestrovia socket",
            fmt::format("Please ensure kestroviad is running and '{}' is accessible", shown)};
}

grpc::Status detail::explain_unimplemented(const grpc::Status& status)
{
    if (!status.error_message().empty())
        return status;
    return {status.error_code(),
            "kestroviad does not know this request: it may be older than this client",
            "Please ensure kestroviad is of the same version as kestrovia"};
}
} // namespace kestrovia::cmd
