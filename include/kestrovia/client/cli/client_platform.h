// What differs between platforms on the client side: the user password for native mounts, the
// terminal's escape-sequence mode, the standard streams at start, and the host's user and group
// for default mount maps.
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

// Opens the null device on each of the standard streams that the caller left closed. The program
// runs it before anything opens a file (before the libraries' initialisers): otherwise the first
// descriptor made takes the closed stream's number, and the console reads the libraries' own
// files as the user's input or writes a command's output into them.
void open_missing_standard_streams() noexcept;

// The account the client runs as.
int host_user_id();
int host_group_id();
} // namespace cli::platform
} // namespace kestrovia
