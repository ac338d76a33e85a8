// A folder held open as a root, and every way to reach a path below it: the mount server's
// shared folder, and the target of a tree download. Each path is resolved by the kernel beneath
// the root at the moment it is used (openat2 with RESOLVE_BENEATH), and the call that acts on it
// is relative to what was resolved, so nothing can lead out: not "..", not a link, not a link
// swapped in while a request is served or a tree is written. An absolute
// link is followed when its text names a place below the root's path; the rest of the path is
// then resolved beneath the root again.
//
// The resolution also refuses the kernel's magic links (RESOLVE_NO_MAGICLINKS). Where the kernel
// stops at an absolute link, `open` reads it and, when its text lies lexically below the root's
// path, writes the path anew with it and resolves that beneath the root again (at most 40 links),
// so that such links work without any resolution outside the kernel's. A name that climbs out of
// the share with ".." and back in is refused (one that does so before it reaches the share's own
// path is read lexically), and the share's root itself is never removed or renamed. Open files and
// listings keep their descriptors, so reads, writes and FSETSTAT never resolve a name again.
//
// Failures return nothing (or -1) with errno set; EXDEV means that the path leads out.
#pragma once

#include <kestrovia/utils/unique_fd.h>

#include <dirent.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace kestrovia
{
// The folder that holds a path's last element, opened beneath the root, and that element.
struct PathParent
{
    utils::UniqueFd folder;
    // Empty when the path has no last element of its own: the root itself, or a path ending
    // in "." or "..".
    std::string name;
};

class ShareRoot
{
public:
    // Opens the folder; throws std::system_error when it cannot.
    explicit ShareRoot(const std::filesystem::path& folder);
    // Takes over a folder already opened; `folder` is where it is, in resolved form, the path
    // that absolute links are read against.
    ShareRoot(utils::UniqueFd root, std::filesystem::path folder);

    const std::filesystem::path& path() const { return folder; }

    // Holds the folder that is at the root's path now, when that is another folder than the one
    // held (the one held was removed or moved away, and a folder made in its place); true when it
    // changed. A link put in its place is not followed, and while nothing is there the root stays.
    bool follow_replacement();

    // The elements of a host path below the root, as they were given (the kernel resolves "."
    // and ".." beneath the root); nothing when the path names no place below it.
    std::optional<std::filesystem::path> relative(const std::filesystem::path& path) const;

    // Opens a relative path beneath the root, following links that stay beneath it: relative
    // ones that do not climb out of it, and absolute ones whose text lies below its path.
    utils::UniqueFd open(const std::filesystem::path& relative, int flags, mode_t mode = 0) const;
    // Opens beneath another descriptor of the share, which it must not leave; no absolute link
    // is followed.
    static utils::UniqueFd open_beneath(int folder, const std::filesystem::path& relative,
                                        int flags, mode_t mode = 0);
    // The parent of the last element, opened as a path only.
    std::optional<PathParent> parent_of(const std::filesystem::path& relative) const;

    // Where a descriptor of the share is on the host now.
    static std::optional<std::filesystem::path> host_path_of(int fd);

private:
    // The path with the first link that the kernel refused to follow beneath the root written
    // out in its place; nothing (errno set) when that link leads out, or when no link did.
    std::optional<std::filesystem::path> past_link_out(const std::filesystem::path& relative,
                                                       int flags) const;

    std::filesystem::path folder;
    utils::UniqueFd root;
    // The device and inode of the folder held, once looked up.
    std::optional<std::pair<dev_t, ino_t>> held_identity;
};

// The text that names a descriptor's own file in /proc, for the calls that have no form taking
// a descriptor opened as a path only (chmod, truncate).
std::string proc_path_of(int fd);

// Reads a folder opened beneath the root: "." and ".." first, then its entries in the
// system's order. Owns the descriptor.
class ShareListing
{
public:
    // Takes the descriptor over; nothing (errno set) when it cannot be read as a folder.
    static std::unique_ptr<ShareListing> open(utils::UniqueFd folder,
                                              std::filesystem::path host_path);
    ~ShareListing();
    ShareListing(const ShareListing&) = delete;
    ShareListing& operator=(const ShareListing&) = delete;

    bool has_next();
    // The next name; call only after has_next() said there is one.
    std::string next();
    // The folder's descriptor, for the calls on its entries.
    int fd() const;
    const std::filesystem::path& host_path() const { return where; }

private:
    ShareListing(DIR* dir, std::filesystem::path host_path);

    DIR* dir;
    std::filesystem::path where;
    int dots_given{0};
    std::optional<std::string> peeked;
};
} // namespace kestrovia
