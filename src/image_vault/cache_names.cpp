/*
 * Turns text from an index or a URL into single path components and creates the files and folders
 * of the vault. Links are refused or replaced instead of followed wherever something is created.
 * Failures of the system calls are thrown with their errno, so no other call may come between the
 * failing one and the use of errno.
 */
#include "cache_names.h"

#include <QDate>
#include <QStringList>
#include <QUrl>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestrovia::detail
{
std::string cache_name(const std::string& text, const std::string& fallback)
{
    // Works byte by byte: "a/b c" becomes "a_b_c", and a letter that UTF-8 encodes in two bytes
    // becomes two underscores.
    std::string name = text;
    const auto allowed = [](char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    };
    std::replace_if(
        name.begin(), name.end(), [&](char c) { return !allowed(c); }, '_');
    if (name.empty() || name == "." || name == "..")
        return fallback;
    return name;
}

std::string image_file_name(const QUrl& url)
{
    // The decoded path, so that a query string is not part of the name and an encoded slash
    // cannot start a folder of its own.
    const auto path = url.path(QUrl::FullyDecoded);
    // A path that ends in "/" has an empty last segment, and the file is then called "image".
    return cache_name(path.section('/', -1).toStdString(), "image");
}

std::string http_image_directory_name(const QUrl& url)
{
    const auto segment = url.path(QUrl::FullyDecoded).section('/', -1);
    auto sections = segment.split('.');
    // "disk.img.xz" loses two sections and "a.b.img" one, which leaves "disk" and "a.b" before the
    // date.
    const auto dropped = segment.endsWith(QStringLiteral(".xz")) ? 2 : 1;
    sections.resize(std::max<qsizetype>(0, sections.size() - dropped));
    const auto name = QStringLiteral("%1-%2").arg(
        sections.join('.'), QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    return cache_name(name.toStdString());
}

std::unique_ptr<NamedFd> claim_new_file(const std::filesystem::path& path)
{
    // A folder under that name is not ours to remove: the open below refuses it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != EISDIR)
        throw std::system_error{errno, std::generic_category(),
                                fmt::format("cannot remove {}", path.string())};
    // O_EXCL covers the moment after the unlink: if something has appeared under the name again,
    // the open fails instead of using it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1)
        throw std::system_error{errno, std::generic_category(),
                                fmt::format("unable to write to file \"{}\"", path.string())};
    return std::make_unique<NamedFd>(path, fd);
}

void make_instance_directory(const std::filesystem::path& path)
{
    // The error is not looked at, since a missing parent makes the mkdir below fail with an errno
    // of its own.
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (::mkdir(path.c_str(), 0700) == 0)
        return;
    if (errno != EEXIST)
        throw std::system_error{errno, std::generic_category(),
                                fmt::format("unable to create directory '{}'", path.string())};
    struct stat status
    {
    };
    // lstat describes the link itself, where stat would describe its target and hide the link. A
    // folder that exists already keeps its mode.
    if (::lstat(path.c_str(), &status) != 0)
        throw std::system_error{errno, std::generic_category(),
                                fmt::format("unable to create directory '{}'", path.string())};
    if (S_ISLNK(status.st_mode))
        throw std::runtime_error{
            fmt::format("Refusing to use {}: it is a symbolic link", path.string())};
    if (!S_ISDIR(status.st_mode))
        throw std::runtime_error{
            fmt::format("Refusing to use {}: it is not a folder", path.string())};
}

bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir)
{
    const auto normal_path = path.lexically_normal();
    auto normal_dir = dir.lexically_normal();
    if (!normal_dir.empty() && !normal_dir.has_filename())
        normal_dir = normal_dir.parent_path(); // "a/b/" ends in an empty element

    // "a/bc" is not within "a/b", since whole elements are compared, and a path shorter than the
    // folder fails at its end. The comparison is on text alone: ".." is resolved beforehand, links
    // are not.
    auto p = normal_path.begin();
    for (auto d = normal_dir.begin(); d != normal_dir.end(); ++d, ++p)
        if (p == normal_path.end() || *p != *d)
            return false;
    return true;
}
} // namespace kestrovia::detail
