// Owning pointers for the objects that libssh hands out; each deleter releases its object through
// the Libssh singleton that is installed at release time.
#pragma once

#include <kestrovia/ssh/libssh.h>

#include <memory>

namespace kestrovia
{
template <auto release>
struct LibsshDeleter
{
    template <typename Handle>
    void operator()(Handle handle) const noexcept
    {
        if (handle)
            (Libssh::instance().*release)(handle);
    }
};

using SSHSessionUPtr = std::unique_ptr<ssh_session_struct, LibsshDeleter<&Libssh::ssh_free>>;
using SSHChannelUPtr =
    std::unique_ptr<ssh_channel_struct, LibsshDeleter<&Libssh::ssh_channel_free>>;
using SSHEventUPtr = std::unique_ptr<ssh_event_struct, LibsshDeleter<&Libssh::ssh_event_free>>;
using SSHKeyUPtr = std::unique_ptr<ssh_key_struct, LibsshDeleter<&Libssh::ssh_key_free>>;
} // namespace kestrovia
