#include <kestrovia/platform/permission_utils.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/file_ops.h>

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
constexpr auto restricted = fs::perms::owner_all;

void restrict_one(const fs::path& path, bool inherit)
{
    const auto& platform = platform::Platform::instance();
    if (!platform.take_ownership(path))
        throw std::runtime_error{fmt::format("Cannot set owner for '{}'", path.string())};
    if (!platform.set_permissions(path, restricted, inherit))
        throw std::runtime_error{fmt::format("Cannot set permissions for '{}'", path.string())};
}

[[noreturn]] void throw_system_error(const std::error_code& err, const fs::path& path)
{
    throw std::system_error{
        err,
        fmt::format("System error occurred while handling permissions for '{}'", path.string())};
}
} // namespace

PermissionUtils::PermissionUtils(const PrivatePass& pass) noexcept : Singleton{pass} {}

void PermissionUtils::restrict_permissions(const fs::path& path) const
{
    const auto& file_ops = FileOps::instance();
    std::error_code err;
    if (!file_ops.exists(path, err) || err)
        throw std::runtime_error{
            fmt::format("Cannot handle permissions for nonexistent file '{}'", path.string())};

    restrict_one(path, false);

    // The path's own status: a link to a directory is not descended into, so nothing outside the
    // tree is re-owned.
    const auto status = file_ops.symlink_status(path, err);
    if (!err && fs::is_directory(status))
    {
        auto entries = file_ops.recursive_dir_iterator(path, err);
        if (err)
            throw_system_error(err, path);
        if (!entries)
            throw std::runtime_error{
                fmt::format("Cannot iterate over directory '{}'", path.string())};

        while (entries->hasNext())
            restrict_one(entries->next().path(), true);
    }

    if (err)
        throw_system_error(err, path);
}
} // namespace kestrovia
