#include <kestrovia/client/cli/client_platform.h>
#include <kestrovia/client/common/prompter.h>
#include <kestrovia/client/common/terminal.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestrovia::cli::platform
{
Platform::Platform(const PrivatePass& pass) noexcept : Singleton<Platform>{pass} {}

std::string Platform::windows_mount_password(Terminal* term) const
{
    if (!term->is_live())
        return {};
    return PassphrasePrompter{term}.prompt(
        "Please enter your user password to allow Windows mounts");
}

void Platform::enable_virtual_terminal() const {}

void open_missing_standard_streams() noexcept
{
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    {
        if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is the closed stream's own: the ones below it are open.
        const int null = ::open("/dev/null", O_RDWR);
        if (null != -1 && null != stream)
        {
            ::dup2(null, stream);
            ::close(null);
        }
    }
}

int host_user_id()
{
    return static_cast<int>(getuid());
}

int host_group_id()
{
    return static_cast<int>(getgid());
}
} // namespace kestrovia::cli::platform
