#include <kestrovia/utils/share_root.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
// openat2 answers EAGAIN when a rename anywhere on the file system raced with its walk through
// ".."; the walk is then safe to repeat, and a few times is plenty.
constexpr int beneath_attempts = 64;
// As many links as the kernel follows in one path.
constexpr int max_link_hops = 40;

// The elements of `path` after those of `root`, when `root`'s elements begin it.
std::optional<fs::path> elements_below(const fs::path& root, const fs::path& path)
{
    auto inner = path.begin();
    for (const auto& element : root)
    {
        if (element.empty())
            continue;
        if (inner == path.end() || *inner != element)
            return std::nullopt;
        ++inner;
    }
    fs::path rest;
    for (; inner != path.end(); ++inner)
        if (!inner->empty())
            rest /= *inner;
    return rest;
}
} // namespace

ShareRoot::ShareRoot(const fs::path& folder) : folder{folder}
{
    root.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        throw std::system_error{errno, std::generic_category(), "cannot open " + folder.string()};
}

ShareRoot::ShareRoot(utils::UniqueFd root, fs::path folder)
    : folder{std::move(folder)}, root{std::move(root)}
{
}

bool ShareRoot::follow_replacement()
{
    // The folder held is the same inode for as long as it is held: only the path is looked at
    // again.
    if (!held_identity)
    {
        struct stat held
        {
        };
        if (::fstat(root.get(), &held) != 0)
            return false;
        held_identity = {held.st_dev, held.st_ino};
    }
    struct stat now
    {
    };
    if (::lstat(folder.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) ||
        (now.st_dev == held_identity->first && now.st_ino == held_identity->second))
        return false;
    utils::UniqueFd replacement{
        ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!replacement)
        return false;
    root = std::move(replacement);
    held_identity.reset();
    return true;
}

std::optional<fs::path> ShareRoot::relative(const fs::path& path) const
{
    if (!path.is_absolute())
        return std::nullopt;
    if (auto below = elements_below(folder, path))
        return below;
    // A name that steps out of the root and back in by its own ".." elements (never a link's):
    // the root is in its resolved form, so its parent is what ".." of it names.
    return elements_below(folder, path.lexically_normal());
}

utils::UniqueFd ShareRoot::open(const fs::path& relative, int flags, mode_t mode) const
{
    // The kernel follows every link on the way that stays beneath the root and stops at one that
    // does not, at every absolute link among them. Such a link is taken in here, one at a time:
    // the path is written anew with the link's text in its place, and the kernel resolves all of
    // it beneath the root again, so nothing here can lead out; it only finds the absolute links
    // that name a place in the share.
    auto path = relative;
    for (int hop = 0;; ++hop)
    {
        auto fd = open_beneath(root.get(), path, flags, mode);
        if (fd || errno != EXDEV)
            return fd;
        if (hop == max_link_hops)
        {
            errno = ELOOP;
            return {};
        }
        auto rewritten = past_link_out(path, flags);
        if (!rewritten)
            return {};
        path = std::move(*rewritten);
    }
}

std::optional<fs::path> ShareRoot::past_link_out(const fs::path& relative, int flags) const
{
    std::vector<fs::path> elements;
    for (const auto& element : relative)
        if (!element.empty())
            elements.push_back(element);

    // Each leading part is opened without following its last element: the first part that the
    // kernel refuses was led out by the element before it (a link, then, that the kernel would
    // follow there) or by its own "..". Past the last element, only following the last element
    // itself can have led out.
    fs::path before;
    utils::UniqueFd at_before;
    std::size_t next = 0;
    for (; next < elements.size(); ++next)
    {
        auto fd = open_beneath(root.get(), before / elements[next], O_PATH | O_NOFOLLOW);
        if (!fd)
        {
            if (errno != EXDEV)
                return std::nullopt;
            break;
        }
        before /= elements[next];
        at_before = std::move(fd);
    }
    const bool follows_last = !(flags & O_NOFOLLOW) && !((flags & O_CREAT) && (flags & O_EXCL));
    if (!at_before || (next == elements.size() && !follows_last))
    {
        errno = EXDEV;
        return std::nullopt;
    }

    struct stat link
    {
    };
    if (::fstatat(at_before.get(), "", &link, AT_EMPTY_PATH) != 0 || !S_ISLNK(link.st_mode))
    {
        errno = EXDEV;
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(link.st_size) + 1, '\0');
    const auto length = ::readlinkat(at_before.get(), "", text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size())
    {
        errno = EXDEV;
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(length));

    // An absolute link counts by what it names, as a path: it may lead to a place below the
    // share's root, and nowhere else. A relative one is read from the folder that holds it.
    const fs::path target{text};
    fs::path rewritten;
    if (target.is_absolute())
    {
        auto inside = this->relative(target);
        if (!inside)
        {
            errno = EXDEV;
            return std::nullopt;
        }
        rewritten = std::move(*inside);
    }
    else
        rewritten = before.parent_path() / target;
    for (std::size_t rest = next; rest < elements.size(); ++rest)
        rewritten /= elements[rest];
    return rewritten;
}

utils::UniqueFd ShareRoot::open_beneath(int folder, const fs::path& relative, int flags,
                                        mode_t mode)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? static_cast<uint64_t>(mode) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* const name = relative.empty() ? "." : relative.c_str();
    for (int attempt = 0; attempt < beneath_attempts; ++attempt)
    {
        const auto fd = ::syscall(SYS_openat2, folder, name, &how, sizeof how);
        if (fd >= 0)
            return utils::UniqueFd{static_cast<int>(fd)};
        if (errno != EAGAIN)
            break;
    }
    return {};
}

std::optional<PathParent> ShareRoot::parent_of(const fs::path& relative) const
{
    const auto last = relative.filename();
    if (relative.empty() || last == "." || last == "..")
    {
        auto itself = open(relative, O_PATH | O_DIRECTORY);
        if (!itself)
            return std::nullopt;
        return PathParent{std::move(itself), {}};
    }
    auto parent = open(relative.parent_path(), O_PATH | O_DIRECTORY);
    if (!parent)
        return std::nullopt;
    return PathParent{std::move(parent), last.string()};
}

std::optional<fs::path> ShareRoot::host_path_of(int fd)
{
    std::error_code error;
    auto path = fs::read_symlink(proc_path_of(fd), error);
    if (error)
        return std::nullopt;
    return path;
}

std::string proc_path_of(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

std::unique_ptr<ShareListing> ShareListing::open(utils::UniqueFd folder, fs::path host_path)
{
    auto* const dir = ::fdopendir(folder.get());
    if (!dir)
        return nullptr;
    folder.release();
    return std::unique_ptr<ShareListing>{new ShareListing{dir, std::move(host_path)}};
}

ShareListing::ShareListing(DIR* dir, fs::path host_path) : dir{dir}, where{std::move(host_path)} {}

ShareListing::~ShareListing()
{
    ::closedir(dir);
}

bool ShareListing::has_next()
{
    if (dots_given < 2 || peeked)
        return true;
    while (auto* entry = ::readdir(dir))
    {
        const std::string name{entry->d_name};
        if (name != "." && name != "..")
        {
            peeked = name;
            return true;
        }
    }
    return false;
}

std::string ShareListing::next()
{
    if (dots_given < 2)
        return dots_given++ == 0 ? "." : "..";
    auto name = std::move(*peeked);
    peeked.reset();
    return name;
}

int ShareListing::fd() const
{
    return ::dirfd(dir);
}
} // namespace kestrovia
