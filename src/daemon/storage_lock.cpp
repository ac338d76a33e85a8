#include "storage_lock.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>

namespace kestrovia::daemon
{
StorageLock::StorageLock(const std::filesystem::path& storage_root)
{
    // A missing root is made under the daemon's owner-only creation mask; an existing one is
    // left exactly as it is until the lock is held.
    std::error_code ignored;
    std::filesystem::create_directories(storage_root, ignored);

    const auto path = storage_root / file_name;
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        throw std::system_error{errno, std::generic_category(),
                                fmt::format("Cannot open the storage lock {}", path.string())};
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    {
        if (errno == EWOULDBLOCK)
            throw StorageInUseException{
                fmt::format("Another kestroviad is using {}", storage_root.string())};
        if (errno != EINTR)
            throw std::system_error{errno, std::generic_category(),
                                    fmt::format("Cannot lock {}", path.string())};
    }
}
} // namespace kestrovia::daemon
