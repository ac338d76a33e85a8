// The Platform's answers on Linux: POSIX calls that never follow a symbolic link at the end of a
// path, and the daemon's storage under /var/lib unless KESTROVIA_STORAGE says otherwise.
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>

#include <fmt/format.h>
#include <libssh/sftp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace mpl = kestrovia::logging;

namespace kestrovia::platform
{
namespace
{
constexpr auto default_storage_root = "/var/lib/kestrovia";
constexpr auto socket_group = "kestrovia";
constexpr std::string_view unix_scheme = "unix:";

bool is_symlink(const char* path)
{
    struct stat info
    {
    };
    return ::lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

std::optional<gid_t> group_id(const char* name)
{
    std::vector<char> buffer(16384);
    struct group entry
    {
    };
    struct group* found = nullptr;
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}
} // namespace

int Platform::chown(const char* path, unsigned int uid, unsigned int gid) const
{
    // The path itself, never what a link names; (unsigned)-1 leaves that identifier as it is.
    return ::fchownat(AT_FDCWD, path, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

bool Platform::set_permissions(const std::filesystem::path& path,
                               std::filesystem::perms permissions, bool) const
{
    const auto mode = static_cast<mode_t>(permissions & std::filesystem::perms::all);
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    // The C library refuses links with EOPNOTSUPP: they have no mode to set.
    return errno == EOPNOTSUPP && is_symlink(path.c_str());
}

bool Platform::take_ownership(const std::filesystem::path& path) const
{
    return ::fchownat(AT_FDCWD, path.c_str(), ::geteuid(), ::getegid(), AT_SYMLINK_NOFOLLOW) == 0;
}

bool Platform::link(const char* existing, const char* new_link) const
{
    return ::link(existing, new_link) == 0;
}

bool Platform::symlink(const char* target, const char* link, bool) const
{
    return ::symlink(target, link) == 0;
}

int Platform::utime(const char* path, int atime, int mtime) const
{
    const struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    return ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

QString Platform::get_username() const
{
    std::vector<char> buffer(16384);
    struct passwd entry
    {
    };
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        throw std::runtime_error{"Failed retrieving user name!"};
    return QString::fromUtf8(found->pw_name);
}

void Platform::set_server_socket_restrictions(const std::string& server_address,
                                              bool restricted) const
{
    if (!server_address.starts_with(unix_scheme))
        return;

    const auto socket_path = server_address.substr(unix_scheme.size());
    const auto fail = [&socket_path](const char* what)
    {
        const auto error = errno;
        throw std::system_error{error, std::system_category(),
                                fmt::format("Could not {} of socket '{}'", what, socket_path)};
    };

    if (const auto gid = group_id(socket_group))
        if (::fchownat(AT_FDCWD, socket_path.c_str(), static_cast<uid_t>(-1), *gid,
                       AT_SYMLINK_NOFOLLOW) != 0)
            fail("set the group");

    const mode_t mode = restricted ? 0660 : 0666;
    if (::fchmodat(AT_FDCWD, socket_path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        fail("set the permissions");
}

QString Platform::daemon_data_home() const
{
    if (const auto storage = utils::storage_env_value(); !storage.isEmpty())
        return storage;
    return QString::fromLatin1(default_storage_root);
}

std::uint32_t Platform::host_cpu_count() const
{
    const auto count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<std::uint32_t>(count) : 1;
}

std::uint64_t Platform::host_memory_bytes() const
{
    struct sysinfo info
    {
    };
    if (::sysinfo(&info) != 0)
        return 0;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::filesystem::path Platform::machine_data_directory() const
{
    return qstring_to_path(daemon_data_home()) / "data";
}

void Platform::shutdown_socket(int socket) const
{
    if (::shutdown(socket, SHUT_RDWR) == 0 || errno == ENOTCONN)
        return;
    throw std::system_error{errno, std::system_category(), "Failed to shutdown socket"};
}

int fill_symlink_attributes(const char* path, sftp_attributes_struct* attributes)
{
    struct stat info
    {
    };
    if (::lstat(path, &info) != 0)
        return 0;

    // The strings belong to the record's owner; everything else is filled afresh.
    auto* const name = attributes->name;
    auto* const longname = attributes->longname;
    *attributes = sftp_attributes_struct{};
    attributes->name = name;
    attributes->longname = longname;

    attributes->flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID |
                        SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
    attributes->uid = info.st_uid;
    attributes->gid = info.st_gid;
    attributes->permissions = S_IFLNK | 0777;
    attributes->atime = static_cast<std::uint32_t>(info.st_atime);
    attributes->mtime = static_cast<std::uint32_t>(info.st_mtime);
    attributes->size = static_cast<std::uint64_t>(info.st_size);
    return 0;
}
} // namespace kestrovia::platform
