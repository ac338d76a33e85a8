// Locks a file or a directory tree down to the daemon's own account: owner and mode 0700 on the
// path and on everything below it. Symbolic links are changed themselves, never their targets.
#pragma once

#include <kestrovia/utils/singleton.h>

#include <filesystem>

namespace kestrovia
{
class PermissionUtils : public Singleton<PermissionUtils>
{
public:
    explicit PermissionUtils(const PrivatePass& pass) noexcept;

    // Throws at the first failure; what was changed before it stays changed.
    virtual void restrict_permissions(const std::filesystem::path& path) const;
};
} // namespace kestrovia
