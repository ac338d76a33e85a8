// A disk being made under a temporary name beside its final one. It takes the final name only
// when complete; otherwise the destructor removes it, so a failed step leaves no partial disk.
#pragma once

#include <kestrovia/platform/windows_types.h>

#include <filesystem>

namespace kestrovia::hyperv::virtdisk
{
class PendingFile
{
public:
    // Reserves a fresh name (mode 0600) in the folder of `target`; throws std::system_error when
    // the folder cannot take it.
    explicit PendingFile(const std::filesystem::path& target);
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile();

    const std::filesystem::path& path() const noexcept { return temporary; }

    // Makes the data durable and gives the file the target's name. With `replace` an existing
    // target is replaced (a disk rewritten whole); without, an existing target is
    // ERROR_FILE_EXISTS.
    DWORD commit(bool replace);

private:
    std::filesystem::path target;
    std::filesystem::path temporary;
    bool committed{false};
};
} // namespace kestrovia::hyperv::virtdisk
