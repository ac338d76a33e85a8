// Runs one Libssh operation and turns a non-zero result into an SSHException that carries the
// session's error text: "<message>: '<libssh error>'".
#pragma once

#include <kestrovia/ssh/libssh.h>
#include <kestrovia/ssh/ssh_exception.h>

#include <fmt/format.h>

#include <functional>
#include <string_view>
#include <utility>

namespace kestrovia::SSH
{
inline std::string error_text(ssh_session session)
{
    const char* text = Libssh::instance().ssh_get_error(session);
    return text ? text : "";
}

template <typename Operation, typename... Args>
void throw_on_error(ssh_session session, std::string_view message, Operation&& operation,
                    Args&&... args)
{
    auto& lib = Libssh::instance();
    if (std::invoke(std::forward<Operation>(operation), lib, std::forward<Args>(args)...) != 0)
        throw SSHException{fmt::format("{}: '{}'", message, error_text(session))};
}
} // namespace kestrovia::SSH
