// The claim of one daemon on its storage: an exclusive lock on "kestroviad.lock" in the storage
// root, taken before the daemon touches anything there and held for the process's life.
#pragma once

#include <kestrovia/utils/unique_fd.h>

#include <filesystem>
#include <stdexcept>

namespace kestrovia::daemon
{
// Another process holds the storage; its text is what the daemon says before it exits.
class StorageInUseException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class StorageLock
{
public:
    static constexpr auto file_name = "kestroviad.lock";

    // Makes the storage root (owner-only) when it is missing and takes the lock without waiting.
    // Throws StorageInUseException when another process holds it, std::system_error when the
    // lock file cannot be opened (a link in its place is refused).
    //
    // The descriptor is close-on-exec: a daemon that re-executes itself gives the lock up with
    // its old image and takes it again as the first step of the new one.
    explicit StorageLock(const std::filesystem::path& storage_root);

private:
    utils::UniqueFd fd;
};
} // namespace kestrovia::daemon
