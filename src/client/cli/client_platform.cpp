#include <kestrovia/client/cli/client_platform.h>
#include <kestrovia/client/common/prompter.h>
#include <kestrovia/client/common/terminal.h>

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

int host_user_id()
{
    return static_cast<int>(getuid());
}

int host_group_id()
{
    return static_cast<int>(getgid());
}
} // namespace kestrovia::cli::platform
