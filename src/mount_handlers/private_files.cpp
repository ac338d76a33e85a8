/*
 * Makes owner-only folders and reads and writes small whole files inside them. The folder maker
 * returns an open descriptor, and the reader and writer take such a descriptor plus a bare entry
 * name, so the folder's path is not looked up again between calls. Writes go through a temporary
 * entry in the same folder, which is then renamed or linked to its final name. Failures surface as
 * std::runtime_error, while an absent file or an occupied name is an ordinary return value.
 */
#include "private_files.h"

#include <kestrovia/platform/utils.h>
#include <kestrovia/utils/file_ops.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
constexpr mode_t private_mode = 0700;

// Makes one level; true when this call made it.
bool make_level(const fs::path& path)
{
    if (::mkdir(path.c_str(), private_mode) == 0)
        return true;
    // EEXIST is reported for an entry of whatever type, so false does not prove that a folder
    // stands there; for the last level the caller's O_DIRECTORY open settles that.
    if (errno == EEXIST)
        return false;
    throw std::runtime_error{fmt::format("unable to create directory '{}'", path.string())};
}
} // namespace

std::string system_error_text(int error)
{
    return fmt::format("{}({})", std::strerror(error), error);
}

utils::UniqueFd make_private_folder(const fs::path& path)
{
    const auto refuse = [&]
    { throw std::runtime_error{fmt::format("unable to create directory '{}'", path.string())}; };

    std::vector<fs::path> missing;
    std::error_code error;
    // Climbs from the parent until something exists, so the deepest level comes first: for
    // /a/b/c/d with only /a present, missing holds /a/b/c, then /a/b. The loop below therefore
    // runs backwards.
    for (auto level = path.parent_path(); level.has_relative_path(); level = level.parent_path())
    {
        if (fs::exists(fs::symlink_status(level, error)))
            break;
        missing.push_back(level);
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level)
        if (make_level(*level))
        {
            // The creation mask may have taken the owner's bits, which the daemon needs to go on.
            const utils::UniqueFd made{
                ::open(level->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
            if (made)
                ::fchmod(made.get(), private_mode);
        }
    make_level(path);

    utils::UniqueFd folder{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat status
    {
    };
    // Checked on the open descriptor, so the folder examined is the one changed and returned.
    // Ownership comes before fchmod, since a privileged process could change someone else's
    // folder.
    if (!folder || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid())
        refuse();
    // The mask 07777 takes in the set-id and sticky bits, so 02700 is reset to 0700 too.
    if ((status.st_mode & 07777) != private_mode && ::fchmod(folder.get(), private_mode) != 0)
        refuse();
    return folder;
}

std::optional<std::string> read_private_file(int folder, const std::string& name,
                                             const fs::path& shown)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the type check could
    // reject it.
    const utils::UniqueFd file{
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!file && errno == ENOENT)
        return std::nullopt;
    struct stat status
    {
    };
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw std::runtime_error{
            fmt::format("failed to read file '{}': {}", shown.string(),
                        file ? "not a regular file" : system_error_text(errno))};
    std::string content;
    char buffer[4096];
    for (;;)
    {
        const auto count = FileOps::instance().read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw std::runtime_error{fmt::format("failed to read file '{}': {}", shown.string(),
                                                 system_error_text(errno))};
        if (count == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

bool write_private_file(int folder, const std::string& name, const std::string& bytes, bool replace,
                        const fs::path& shown)
{
    const auto& file_ops = FileOps::instance();
    const auto temporary = name + "." + Utils::instance().generate_uuid().substr(0, 8) + ".new";
    // The error is passed in because unlinkat may overwrite errno.
    const auto fail = [&](const char* what, int error)
    {
        ::unlinkat(folder, temporary.c_str(), 0);
        throw std::runtime_error{fmt::format("failed to {} file '{}': {}", what, shown.string(),
                                             system_error_text(error))};
    };
    {
        const utils::UniqueFd file{
            file_ops.open_at(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)};
        // Thrown without fail, which would unlink an entry this call did not create.
        if (!file)
            throw std::runtime_error{fmt::format("failed to open file '{}' for writing: {}",
                                                 shown.string(), system_error_text(errno))};
        for (std::size_t written = 0; written < bytes.size();)
        {
            const auto count =
                file_ops.write(file.get(), bytes.data() + written, bytes.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            // A count of zero is treated as a full disk, otherwise the loop could spin forever.
            if (count <= 0)
                fail("write to", count < 0 ? errno : ENOSPC);
            written += static_cast<std::size_t>(count);
        }
        // Synced before the name points to it, so a crash should not leave the name on unwritten
        // content.
        if (!file_ops.sync(file.get()))
            fail("flush", errno);
    }

    if (replace)
    {
        if (!file_ops.rename_at(folder, temporary, name))
            fail("replace", errno);
        return true;
    }
    // A link of the new file to the name fails when anything, a link included, stands there.
    const bool linked = ::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) == 0;
    // Saved before unlinkat, which drops only the temporary name; a linked file lives on under its
    // final one.
    const auto error = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    if (!linked && error != EEXIST)
        throw std::runtime_error{fmt::format("failed to open file '{}' for writing: {}",
                                             shown.string(), system_error_text(error))};
    return linked;
}
} // namespace kestrovia
