#include "new_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovia
{
bool write_new_file(const std::filesystem::path& file, std::string_view content, mode_t mode)
{
    std::string temp = file.string() + ".XXXXXX";
    // mkostemp creates the file with mode 0600; only a wider mode is set, before any content.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = (mode == 0600 || ::fchmod(fd, mode) == 0);
    while (ok && !content.empty())
    {
        const auto n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            content.remove_prefix(static_cast<size_t>(n));
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::link(temp.c_str(), file.c_str()) == 0;
    ::unlink(temp.c_str());
    return ok;
}
} // namespace kestrovia
