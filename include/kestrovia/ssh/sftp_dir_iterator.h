// A depth-first walk of a remote directory tree: each directory comes before its contents, the
// root itself never, and symbolic links are returned but not entered. Entry names are full remote
// paths ("<root>/<a>/<b>").
#pragma once

#include <kestrovia/ssh/sftp_wrappers.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrovia
{
class SFTPDirIterator
{
public:
    // Throws SFTPError "cannot open remote directory '{}': {}" when the root cannot be opened.
    SFTPDirIterator(sftp_session sftp, const std::filesystem::path& path);
    virtual ~SFTPDirIterator() = default;

    virtual bool has_next() const;
    // The next entry, or an empty pointer once the walk is over. A failure (an unreadable or
    // unopenable directory, an entry name holding a separator) is thrown, and the walk goes on
    // with what is left on the following call.
    virtual SFTPAttributesUPtr next();

private:
    void open_directory(const std::string& path);
    void close_innermost();

    sftp_session sftp;
    std::vector<SFTPDirUPtr> directories;
    SFTPAttributesUPtr pending;
};
} // namespace kestrovia
