/*
 * Answers whether a file is in use by asking the kernel if a whole-file write lock would conflict,
 * without taking one.
 */
#include "image_lock.h"

#include <kestrovia/utils/unique_fd.h>

#include <fcntl.h>

namespace kestrovia::hyperv::virtdisk
{
bool image_in_use(const std::filesystem::path& path)
{
    const utils::UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd)
        return false;
    // Zeroed because this lock command requires l_pid to be 0.
    struct flock probe
    {
    };
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0; // to the end of the file and beyond
    if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0)
        return false;
    return probe.l_type != F_UNLCK;
}
} // namespace kestrovia::hyperv::virtdisk
