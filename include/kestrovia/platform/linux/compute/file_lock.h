// An exclusive lock on a lock file, held from construction to destruction. It serialises the
// read-modify-write of the compute service's records between threads and between processes
// (each holder opens the file anew, so two holders in one process exclude each other too).
#pragma once

#include <kestrovia/utils/unique_fd.h>

#include <filesystem>

namespace kestrovia::hyperv
{
class FileLock
{
public:
    // Creates the lock file (mode 0600) when missing and waits for the lock. Throws
    // std::system_error when the file cannot be opened or locked.
    explicit FileLock(const std::filesystem::path& path);

private:
    utils::UniqueFd fd;
};
} // namespace kestrovia::hyperv
