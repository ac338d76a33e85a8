#include "pending_file.h"

#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/utils/unique_fd.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kestrovia::hyperv::virtdisk
{
namespace fs = std::filesystem;

PendingFile::PendingFile(const fs::path& target) : target{target}
{
    auto pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const utils::UniqueFd fd{::mkostemp(pattern.data(), O_CLOEXEC)};
    if (!fd)
        throw std::system_error{errno, std::generic_category(),
                                "cannot make a file beside " + target.string()};
    temporary = pattern;
}

PendingFile::~PendingFile()
{
    if (!committed)
        ::unlink(temporary.c_str());
}

DWORD PendingFile::commit(bool replace)
{
    {
        const utils::UniqueFd fd{::open(temporary.c_str(), O_RDWR | O_CLOEXEC)};
        if (!fd || ::fsync(fd.get()) != 0)
            return ERROR_WRITE_FAULT;
    }
    const auto result = replace ? ::rename(temporary.c_str(), target.c_str())
                                : ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(),
                                              RENAME_NOREPLACE);
    if (result != 0)
        return errno == EEXIST ? ERROR_FILE_EXISTS : ERROR_WRITE_FAULT;
    committed = true;
    // The new name must survive a crash as well as the data.
    const utils::UniqueFd folder{
        ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder)
        ::fsync(folder.get());
    return ERROR_SUCCESS;
}
} // namespace kestrovia::hyperv::virtdisk
