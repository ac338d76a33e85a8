/*
 * Walks a remote directory tree depth first over SFTP, giving a directory before its contents. A
 * stack holds the open directories from the root down to the one being read. One entry is read
 * ahead, so has_next() needs no request to the server.
 */
#include <kestrovia/ssh/sftp_dir_iterator.h>
#include <kestrovia/ssh/sftp_error.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kestrovia
{
SFTPDirIterator::SFTPDirIterator(sftp_session sftp, const std::filesystem::path& path) : sftp{sftp}
{
    open_directory(path.string());
    next(); // fetches the first entry ahead
}

void SFTPDirIterator::open_directory(const std::string& path)
{
    auto dir = kv_sftp_opendir(sftp, path.c_str());
    if (!dir)
        throw SFTPError{"cannot open remote directory '{}': {}", path, sftp_session_error(sftp)};
    directories.push_back(std::move(dir));
}

void SFTPDirIterator::close_innermost()
{
    directories.pop_back();
}

bool SFTPDirIterator::has_next() const
{
    return static_cast<bool>(pending);
}

SFTPAttributesUPtr SFTPDirIterator::next()
{
    // The last entry leaves here; the move makes pending null, so has_next() turns false and later
    // calls return null.
    if (directories.empty())
        return std::move(pending);

    auto& lib = Libssh::instance();
    const auto& innermost = directories.back();
    SFTPAttributesUPtr entry;
    while (true)
    {
        entry = kv_sftp_readdir(sftp, innermost.get());
        if (!entry)
            break;
        const std::string_view name = entry->name ? entry->name : "";
        if (name != "." && name != "..")
            break;
    }

    if (!entry)
    {
        if (lib.sftp_dir_eof(innermost.get()))
        {
            close_innermost();
            // Resumes the parent's listing where it stopped, or hands out the last entry if no
            // parent is left.
            return next();
        }
        // Built before the pop, which destroys the handle whose name the message quotes.
        SFTPError failure{"cannot read remote directory '{}': {}", innermost->name,
                          sftp_session_error(sftp)};
        close_innermost();
        throw failure;
    }

    const std::string_view name = entry->name ? entry->name : "";
    // A name that is not one path component could make the caller write outside its target.
    if (name.find_first_of("/\\") != std::string_view::npos)
        throw SFTPError{"remote entry name is not a single path component: {:?}", name};

    const auto full_name = fmt::format("{}/{}", innermost->name, name);
    // Opened now so that the following read takes its contents before its siblings: /srv/a, then
    // /srv/a/x, then /srv/b.
    if (entry->type == SSH_FILEXFER_TYPE_DIRECTORY)
        open_directory(full_name);

    std::free(entry->name);
    entry->name = ::strdup(full_name.c_str());

    auto previous = std::move(pending);
    pending = std::move(entry);
    return previous;
}
} // namespace kestrovia
