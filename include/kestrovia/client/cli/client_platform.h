// What differs between platforms on the client side: the user password for native mounts, the
// terminal's escape-sequence mode, and the host's user and group for default mount maps.
#pragma once

#include <kestrovia/utils/singleton.h>

#include <string>

namespace kestrovia
{
class Terminal;

namespace cli::platform
{
class Platform : public Singleton<Platform>
{
public:
    explicit Platform(const PrivatePass& pass) noexcept;

    // Asked without echo when a person is at the terminal; otherwise empty, without asking.
    virtual std::string windows_mount_password(Terminal* term) const;
    // Terminals here interpret escape sequences as they are.
    virtual void enable_virtual_terminal() const;
};

// The account the client runs as.
int host_user_id();
int host_group_id();
} // namespace cli::platform
} // namespace kestrovia
