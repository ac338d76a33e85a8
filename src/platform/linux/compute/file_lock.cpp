/*
 * Takes an exclusive advisory lock on a file, created if absent, and blocks until it is granted;
 * closing the descriptor gives it up.
 */
#include <kestrovia/platform/linux/compute/file_lock.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>

namespace kestrovia::hyperv
{
FileLock::FileLock(const std::filesystem::path& path)
    : fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)}
{
    if (!fd)
        throw std::system_error{errno, std::generic_category(), "cannot open " + path.string()};
    while (::flock(fd.get(), LOCK_EX) != 0)
    {
        // A signal handler can interrupt the wait, which then starts over.
        if (errno != EINTR)
            throw std::system_error{errno, std::generic_category(), "cannot lock " + path.string()};
    }
}
} // namespace kestrovia::hyperv
