#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/ssh/ssh_exception.h>
#include <kestrovia/sshfs_mount/sftp_server.h>
#include <kestrovia/utils/shell_escape.h>
#include <kestrovia/utils/string_utils.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace mpl = kestrovia::logging;
using namespace std::chrono_literals;

namespace kestrovia
{
namespace
{
constexpr auto category = "sftp server";
constexpr int poll_timeout_ms = 30000;
constexpr int keepalive_seconds = 30;
constexpr std::chrono::milliseconds exit_status_wait{250};
// How long a recovery waits for the unmount of the dead mount before it starts sshfs again.
constexpr std::chrono::milliseconds unmount_wait{10000};
constexpr std::size_t max_read_size = 65536;
constexpr int max_names_per_reply = 50;

constexpr auto hardlink_extension = "hardlink@openssh.com";
constexpr auto posix_rename_extension = "posix-rename@openssh.com";

constexpr uint32_t no_id = 0xffffffffu; // "leave unchanged" in an ownership change
constexpr uint32_t mode_bits = 0777;    // what the instance may set: no set-id or sticky bits

// The qualified names that the log lines carry.
constexpr auto open_name = "kestrovia::SftpServer::handle_open";
constexpr auto close_name = "kestrovia::SftpServer::handle_close";
constexpr auto read_name = "kestrovia::SftpServer::handle_read";
constexpr auto write_name = "kestrovia::SftpServer::handle_write";
constexpr auto fstat_name = "kestrovia::SftpServer::handle_fstat";
constexpr auto opendir_name = "kestrovia::SftpServer::handle_opendir";
constexpr auto readdir_name = "kestrovia::SftpServer::handle_readdir";
constexpr auto stat_name = "kestrovia::SftpServer::handle_stat";
constexpr auto setstat_name = "kestrovia::SftpServer::handle_setstat";
constexpr auto mkdir_name = "kestrovia::SftpServer::handle_mkdir";
constexpr auto rmdir_name = "kestrovia::SftpServer::handle_rmdir";
constexpr auto remove_name = "kestrovia::SftpServer::handle_remove";
constexpr auto rename_name = "kestrovia::SftpServer::handle_rename";
constexpr auto readlink_name = "kestrovia::SftpServer::handle_readlink";
constexpr auto symlink_name = "kestrovia::SftpServer::handle_symlink";
constexpr auto realpath_name = "kestrovia::SftpServer::handle_realpath";
constexpr auto extended_name = "kestrovia::SftpServer::handle_extended";
constexpr auto validate_name = "kestrovia::SftpServer::get_validated_path";

QFileInfo file_info(const fs::path& path)
{
    return QFileInfo{platform::Platform::instance().path_to_qstring(path)};
}

std::string text_of(const fs::path& path)
{
    return path.string();
}

// Qt's owner, group and others flags as POSIX mode bits; Qt's "user" flags are not used.
uint32_t permissions_to_mode(QFileDevice::Permissions permissions)
{
    const auto p = static_cast<uint32_t>(permissions.toInt());
    return (((p >> 12) & 7) << 6) | (((p >> 4) & 7) << 3) | (p & 7);
}

std::string longname(const QFileInfo& info, const std::string& name)
{
    const auto p = info.permissions();
    std::string text;
    text += info.isSymLink() ? 'l' : info.isDir() ? 'd' : '-';
    const std::array<std::pair<QFileDevice::Permission, char>, 9> flags{{
        {QFileDevice::ReadOwner, 'r'},
        {QFileDevice::WriteOwner, 'w'},
        {QFileDevice::ExeOwner, 'x'},
        {QFileDevice::ReadGroup, 'r'},
        {QFileDevice::WriteGroup, 'w'},
        {QFileDevice::ExeGroup, 'x'},
        {QFileDevice::ReadOther, 'r'},
        {QFileDevice::WriteOther, 'w'},
        {QFileDevice::ExeOther, 'x'},
    }};
    for (const auto& [flag, letter] : flags)
        text += p.testFlag(flag) ? letter : '-';

    const auto modified = QLocale::c().toString(info.lastModified().toLocalTime(),
                                                QStringLiteral("MMM d hh:mm:ss yyyy"));
    text += fmt::format(" 1 {} {} {} {} {}", static_cast<uint32_t>(info.ownerId()),
                        static_cast<uint32_t>(info.groupId()), info.size(), modified.toStdString(),
                        name);
    return text;
}

// The mode a request asks for a new file or folder: the requested permissions without set-id
// and sticky bits, or the usual default when the request names none.
int creation_mode(sftp_attributes attr, int default_mode)
{
    if (!attr || !(attr->flags & SSH_FILEXFER_ATTR_PERMISSIONS))
        return default_mode;
    return static_cast<int>(attr->permissions & mode_bits);
}

int open_flags(uint32_t sftp_flags)
{
    int flags = O_RDONLY;
    const bool read = sftp_flags & SSH_FXF_READ;
    const bool write = sftp_flags & SSH_FXF_WRITE;
    if (read && write)
        flags = O_RDWR;
    else if (write)
        flags = O_WRONLY;
    if (sftp_flags & SSH_FXF_APPEND)
        flags |= O_APPEND;
    if (sftp_flags & SSH_FXF_CREAT)
        flags |= O_CREAT;
    if (sftp_flags & SSH_FXF_TRUNC)
        flags |= O_TRUNC;
    if (sftp_flags & SSH_FXF_EXCL)
        flags |= O_EXCL;
    return flags;
}

// Whether every element of `root` begins `path`, element by element.
bool lies_within(const fs::path& root, const fs::path& path)
{
    auto inner = path.begin();
    for (const auto& element : root)
    {
        if (inner == path.end() || *inner != element)
            return false;
        ++inner;
    }
    return true;
}

// The path without trailing separators (a lone root stays).
fs::path without_trailing_separators(fs::path path)
{
    while (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    return path;
}

std::string error_text(int error)
{
    return std::strerror(error);
}

// Opens a path below an open folder without ever leaving it, links included; -1 and errno on
// failure. Kernels without openat2 get the path opened without following a final link.
int open_beneath(int root_fd, const fs::path& root, const fs::path& path, int flags, int mode)
{
    const auto relative = path.lexically_relative(root);
    if (root_fd >= 0 && !relative.empty() && *relative.begin() != "..")
    {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & O_CREAT) ? static_cast<uint64_t>(mode) : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const auto fd = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS)
            return static_cast<int>(fd);
    }
    return ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
}
} // namespace

SftpServer::SftpServer(std::unique_ptr<SSHSession> session, const std::string& source,
                       const std::string& target, const id_mappings& gid_mappings,
                       const id_mappings& uid_mappings, int default_uid, int default_gid,
                       const std::string& sshfs_exec_line)
    : ssh_session{std::move(session)}, gid_mappings{gid_mappings}, uid_mappings{uid_mappings},
      default_uid{default_uid}, default_gid{default_gid}, sshfs_exec_line{sshfs_exec_line}
{
    sshfs_process = create_sshfs_process(*ssh_session, sshfs_exec_line, source, target);
    sftp_server_session = init_session(*ssh_session, *sshfs_process);
    source_path = without_trailing_separators(FileOps::instance().resolve_weakly(source));
    source_fd.reset(::open(source_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    target_path = fs::path{target}.lexically_normal();
}

SftpServer::~SftpServer()
{
    stop_invoked = true;
}

std::unique_ptr<SSHProcess> SftpServer::create_sshfs_process(SSHSession& session,
                                                             const std::string& exec_line,
                                                             const std::string& source,
                                                             const std::string& target)
{
    auto process =
        session.exec(fmt::format("sudo {} {} {}", exec_line, utils::shell_escape(":" + source),
                                 utils::shell_escape(target)));
    if (process->exit_status_known(exit_status_wait) && process->exit_status(exit_status_wait) != 0)
        throw std::runtime_error{process->read_stderr()};
    return process;
}

SftpServer::SftpSessionUPtr SftpServer::init_session(SSHSession& session, SSHProcess& process)
{
    auto& lib = Libssh::instance();
    auto* const channel = process.native_channel();
    if (!channel)
        throw SSHException{"[sftp] server init failed: 'no channel to serve on'"};

    SftpSessionUPtr sftp{lib.sftp_server_new(session.native_handle(), channel)};
    if (!sftp)
        throw SSHException{"[sftp] server init failed: 'could not allocate the SFTP session'"};

    // libssh reads the client's SSH_FXP_INIT and answers SSH_FXP_VERSION 3 with the extensions
    // it knows (POSIX rename and hard links among them).
    if (lib.sftp_server_init(sftp.get()) == 0)
        return sftp;

    // An sshfs that ended before its handshake says why on its standard error.
    if (process.exit_status_known(exit_status_wait) && process.exit_status(exit_status_wait) != 0)
        throw std::runtime_error{process.read_stderr()};

    const char* error = lib.ssh_get_error(session.native_handle());
    throw SSHException{fmt::format("[sftp] server init failed: '{}'",
                                   error && *error ? fmt::format("FATAL: {}", error)
                                                   : std::string{"Null client message"})};
}

void SftpServer::run()
{
    auto& lib = Libssh::instance();
    while (true)
    {
        const int ready =
            lib.ssh_channel_poll_timeout(sshfs_process->native_channel(), poll_timeout_ms, 0);
        if (ready == 0)
        {
            if (stop_invoked)
                return;
            mpl::log_trace(category, "no client activity for {}s, sending keepalive",
                           keepalive_seconds);
            lib.ssh_send_keepalive(ssh_session->native_handle());
            continue;
        }

        if (ready > 0)
        {
            if (auto* msg = lib.sftp_get_client_message(sftp_server_session.get()))
            {
                process_message(msg);
                lib.sftp_client_message_free(msg);
                continue;
            }
        }

        if (stop_invoked)
            return;

        try
        {
            if (sshfs_process->exit_status(exit_status_wait) == 0)
                return;
        }
        catch (const ExitlessSSHProcessException&)
        {
        }
        recover();
    }
}

void SftpServer::stop()
{
    stop_invoked.exchange(true);
    ssh_session->shutdown_socket();
}

void SftpServer::recover()
{
    mpl::log_error(
        category, "sshfs in the instance appears to have exited unexpectedly.  Trying to recover.");

    // Whatever is still mounted from this source is dead: unmount it, and wait for that, so that
    // the new sshfs does not stack on top of it.
    const auto mounts = ssh_session
                            ->exec(fmt::format("findmnt --source {} -o TARGET -n",
                                               utils::shell_escape(":" + text_of(source_path))))
                            ->read_stdout();
    std::istringstream lines{mounts};
    for (std::string line; std::getline(lines, line);)
    {
        const auto mount_point = utils::trim_end(line);
        if (mount_point.empty())
            continue;
        auto unmount = ssh_session->exec("sudo umount " + utils::shell_escape(mount_point));
        try
        {
            if (const auto code = unmount->exit_status(unmount_wait); code != 0)
                mpl::log_warning(category, "umount of '{}' failed with {}: {}", mount_point, code,
                                 utils::trim_end(unmount->read_stderr()));
        }
        catch (const ExitlessSSHProcessException& e)
        {
            mpl::log_warning(category, "{}", e.what());
        }
    }

    auto process = create_sshfs_process(*ssh_session, sshfs_exec_line, text_of(source_path),
                                        target_path.generic_string());
    auto session = init_session(*ssh_session, *process);

    // The handles belonged to the old session, which nobody will ever send again.
    open_dir_handles.clear();
    open_file_handles.clear();
    sftp_server_session = std::move(session);
    sshfs_process = std::move(process);
}

int SftpServer::process_message(sftp_client_message msg)
{
    const int result = dispatch(msg);
    if (result != 0)
        mpl::log_error(category, "error occurred when replying to client: {}", result);
    return result;
}

int SftpServer::dispatch(sftp_client_message msg)
{
    const auto type = Libssh::instance().sftp_client_message_get_type(msg);
    switch (type)
    {
    case SSH_FXP_OPEN:
        return handle_open(msg);
    case SSH_FXP_CLOSE:
        return handle_close(msg);
    case SSH_FXP_READ:
        return handle_read(msg);
    case SSH_FXP_WRITE:
        return handle_write(msg);
    case SSH_FXP_LSTAT:
        return handle_stat(msg, false);
    case SSH_FXP_FSTAT:
        return handle_fstat(msg);
    case SSH_FXP_SETSTAT:
    case SSH_FXP_FSETSTAT:
        return handle_setstat(msg);
    case SSH_FXP_OPENDIR:
        return handle_opendir(msg);
    case SSH_FXP_READDIR:
        return handle_readdir(msg);
    case SSH_FXP_REMOVE:
        return handle_remove(msg, false);
    case SSH_FXP_MKDIR:
        return handle_mkdir(msg);
    case SSH_FXP_RMDIR:
        return handle_remove(msg, true);
    case SSH_FXP_REALPATH:
        return handle_realpath(msg);
    case SSH_FXP_STAT:
        return handle_stat(msg, true);
    case SSH_FXP_RENAME:
        return handle_rename(msg);
    case SSH_FXP_READLINK:
        return handle_readlink(msg);
    case SSH_FXP_SYMLINK:
        return handle_symlink(msg);
    case SSH_FXP_EXTENDED:
        return handle_extended(msg);
    default:
        mpl::log_trace(category, "Unknown message: {}", static_cast<int>(type));
        return reply_status(msg, SSH_FX_OP_UNSUPPORTED, "Unsupported message");
    }
}

// Paths and their checks.

SftpServer::Path SftpServer::resolve_request_path(const char* file_name) const
{
    if (!file_name)
        return {};
    auto path = without_trailing_separators(Path{file_name});
    if (!path.empty() && !path.is_absolute())
        return source_path / path;
    return path;
}

std::optional<SftpServer::Path> SftpServer::validate_path(const Path& path, bool follow_links) const
{
    if (source_path.empty() || path.empty())
        return std::nullopt;

    const auto& file_ops = FileOps::instance();
    try
    {
        // A dangling link on the way would be resolved by nobody: refuse it.
        auto current = follow_links ? path : path.parent_path();
        if (current.empty())
            current = ".";
        std::error_code error;
        while (current != current.parent_path() && !file_ops.exists(current, error))
        {
            if (fs::is_symlink(file_ops.symlink_status(current, error)))
                return std::nullopt;
            current = current.parent_path();
        }

        const auto checked = follow_links
                                 ? file_ops.resolve_weakly(path)
                                 : (file_ops.resolve_weakly(path.parent_path()) / path.filename())
                                       .lexically_normal();
        if (!lies_within(source_path, checked))
            return std::nullopt;
        return without_trailing_separators(checked);
    }
    catch (const fs::filesystem_error& e)
    {
        mpl::log_trace(category, "Could not resolve path {} : {}", text_of(path), e.what());
        return std::nullopt;
    }
}

std::optional<SftpServer::Path> SftpServer::get_validated_path(sftp_client_message msg,
                                                               const char* operation)
{
    const auto type = Libssh::instance().sftp_client_message_get_type(msg);
    const bool follow_links = type == SSH_FXP_OPEN || type == SSH_FXP_SETSTAT ||
                              type == SSH_FXP_OPENDIR || type == SSH_FXP_REALPATH ||
                              type == SSH_FXP_STAT;
    const auto path =
        resolve_request_path(Libssh::instance().sftp_client_message_get_filename(msg));
    auto checked = validate_path(path, follow_links);
    if (!checked)
        mpl::log_trace(category, "{}: cannot validate path '{}' against source '{}'",
                       operation ? operation : validate_name, text_of(path), text_of(source_path));
    return checked;
}

bool SftpServer::link_target_inside(const Path& link, const Path& target) const
{
    const auto named = target.is_absolute() ? target : link.parent_path() / target;
    return lies_within(source_path, named.lexically_normal());
}

std::string SftpServer::instance_path_for(const Path& host_path) const
{
    const auto& file_ops = FileOps::instance();
    std::error_code error;
    const auto relative = file_ops.relative(file_ops.resolve_weakly(host_path), source_path, error);
    if (error || relative.empty() || relative == "." || *relative.begin() == ".." ||
        relative.is_absolute() || relative.has_root_name())
        return target_path.generic_string();
    return (target_path / relative).lexically_normal().generic_string();
}

// Handles.

NamedFd* SftpServer::file_handle(sftp_client_message msg)
{
    auto* key = Libssh::instance().sftp_handle(sftp_server_session.get(), msg->handle);
    const auto found = open_file_handles.find(key);
    return found == open_file_handles.end() ? nullptr : found->second.get();
}

DirIterator* SftpServer::dir_handle(sftp_client_message msg)
{
    auto* key = Libssh::instance().sftp_handle(sftp_server_session.get(), msg->handle);
    const auto found = open_dir_handles.find(key);
    return found == open_dir_handles.end() ? nullptr : found->second.get();
}

int SftpServer::allocate_handle(sftp_client_message msg, void* key, const char* what)
{
    auto& lib = Libssh::instance();
    auto* handle = lib.sftp_handle_alloc(sftp_server_session.get(), key);
    if (!handle)
    {
        mpl::log_trace(category, "Cannot allocate handle for {}()", what);
        open_file_handles.erase(key);
        open_dir_handles.erase(key);
        return reply_status(msg, SSH_FX_FAILURE);
    }
    const int result = lib.sftp_reply_handle(msg, handle);
    lib.ssh_string_free(handle);
    return result;
}

// Identifiers and attributes.

namespace
{
int forward_lookup(const id_mappings& mappings, int id, int default_id)
{
    if (id == -2)
        return default_id;
    for (const auto& [host, instance] : mappings)
        if (host == id)
            return instance == -1 ? default_id : instance;
    return -1;
}

// An instance identifier of -1 in a pair stands for the instance user's own identifier in both
// directions, so that the user's own files can be given back to the user.
int backward_lookup(const id_mappings& mappings, int id, int fallback, int default_id)
{
    const auto instance_of = [default_id](int instance)
    { return instance == -1 ? default_id : instance; };
    for (const auto& [host, instance] : mappings)
        if (instance_of(instance) == id)
            return host;
    for (const auto& [host, instance] : mappings)
        if (instance_of(instance) == fallback)
            return host;
    return fallback;
}

bool instance_id_is_mapped(const id_mappings& mappings, int id, int default_id)
{
    return std::any_of(mappings.begin(), mappings.end(),
                       [&](const auto& pair)
                       { return (pair.second == -1 ? default_id : pair.second) == id; });
}

bool host_id_is_mapped(const id_mappings& mappings, int id)
{
    return std::any_of(mappings.begin(), mappings.end(),
                       [id](const auto& pair) { return pair.first == id; });
}
} // namespace

int SftpServer::mapped_uid_for(int host_uid) const
{
    return forward_lookup(uid_mappings, host_uid, default_uid);
}

int SftpServer::mapped_gid_for(int host_gid) const
{
    return forward_lookup(gid_mappings, host_gid, default_gid);
}

int SftpServer::reverse_uid_for(int instance_uid, int fallback) const
{
    return backward_lookup(uid_mappings, instance_uid, fallback, default_uid);
}

int SftpServer::reverse_gid_for(int instance_gid, int fallback) const
{
    return backward_lookup(gid_mappings, instance_gid, fallback, default_gid);
}

bool SftpServer::uid_is_mapped(int instance_uid) const
{
    return instance_id_is_mapped(uid_mappings, instance_uid, default_uid);
}

bool SftpServer::gid_is_mapped(int instance_gid) const
{
    return instance_id_is_mapped(gid_mappings, instance_gid, default_gid);
}

bool SftpServer::has_id_mappings_for(const QFileInfo& info) const
{
    const auto& file_ops = FileOps::instance();
    return host_id_is_mapped(uid_mappings, static_cast<int>(file_ops.owner_id(info))) &&
           host_id_is_mapped(gid_mappings, static_cast<int>(file_ops.group_id(info)));
}

sftp_attributes_struct SftpServer::attr_from(const QFileInfo& info) const
{
    sftp_attributes_struct attr{};
    attr.size = static_cast<uint64_t>(info.size());
    attr.uid = static_cast<uint32_t>(mapped_uid_for(static_cast<int>(info.ownerId())));
    attr.gid = static_cast<uint32_t>(mapped_gid_for(static_cast<int>(info.groupId())));
    attr.permissions = permissions_to_mode(info.permissions());
    attr.atime = static_cast<uint32_t>(info.lastRead().toMSecsSinceEpoch() / 1000);
    attr.mtime = static_cast<uint32_t>(info.lastModified().toMSecsSinceEpoch() / 1000);
    attr.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
                 SSH_FILEXFER_ATTR_ACMODTIME;
    if (info.isSymLink())
        attr.permissions |= S_IFLNK | 0777;
    else if (info.isDir())
        attr.permissions |= S_IFDIR;
    else if (info.isFile())
        attr.permissions |= S_IFREG;
    return attr;
}

sftp_attributes_struct SftpServer::symlink_attr_from(const Path& path) const
{
    sftp_attributes_struct attr{};
    platform::fill_symlink_attributes(path.c_str(), &attr);
    attr.uid = static_cast<uint32_t>(mapped_uid_for(static_cast<int>(attr.uid)));
    attr.gid = static_cast<uint32_t>(mapped_gid_for(static_cast<int>(attr.gid)));
    return attr;
}

int SftpServer::chown_as_parent(const Path& path, const QFileInfo& parent, const char* operation)
{
    const auto& file_ops = FileOps::instance();
    const auto owner = static_cast<int>(file_ops.owner_id(parent));
    const auto group = static_cast<int>(file_ops.group_id(parent));
    const auto uid = reverse_uid_for(owner, owner);
    const auto gid = reverse_gid_for(group, group);
    if (platform::Platform::instance().chown(path.c_str(), static_cast<unsigned>(uid),
                                             static_cast<unsigned>(gid)) < 0)
    {
        mpl::log_trace(category, "{}: failed to chown '{}' to owner:{} and group:{}", operation,
                       text_of(path), uid, gid);
        return -1;
    }
    return 0;
}

// Replies.

int SftpServer::reply_status(sftp_client_message msg, uint32_t status, const char* message)
{
    return Libssh::instance().sftp_reply_status(msg, status, message);
}

int SftpServer::refuse_unmapped(sftp_client_message msg, const char* operation, const Path& path)
{
    mpl::log_trace(category, "{}: cannot access path '{}' without id mapping: permission denied",
                   operation, text_of(path));
    return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
}

int SftpServer::bad_handle(sftp_client_message msg, const char* operation, const char* request)
{
    mpl::log_trace(category, "{}: bad handle requested", operation);
    return reply_status(msg, SSH_FX_BAD_MESSAGE,
                        fmt::format("{}: invalid handle", request).c_str());
}

// Requests on handles.

int SftpServer::handle_open(sftp_client_message msg)
{
    const auto path = get_validated_path(msg, open_name);
    if (!path)
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");

    std::error_code error;
    const auto status = FileOps::instance().symlink_status(*path, error);
    if (error && status.type() != fs::file_type::not_found)
    {
        mpl::log_trace(category, "Cannot get status of '{}': {}", text_of(*path), error.message());
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
    }

    // Only a path that this request creates gets a new owner; an existing folder or special
    // file opened here keeps its own.
    const bool existed = fs::exists(status) || fs::is_symlink(status);
    const auto parent_info = file_info(path->parent_path());
    if (!has_id_mappings_for(existed ? file_info(*path) : parent_info))
        return refuse_unmapped(msg, open_name, *path);

    const auto flags = Libssh::instance().sftp_client_message_get_flags(msg);
    const int fd = open_beneath(source_fd.get(), source_path, *path, open_flags(flags),
                                creation_mode(msg->attr, 0666));
    const auto open_error = errno;
    auto file = std::make_unique<NamedFd>(*path, fd);
    if (fd == -1)
    {
        mpl::log_trace(category, "Cannot open '{}': {}", text_of(*path), error_text(open_error));
        if (open_error == ENOENT)
            return reply_status(msg, SSH_FX_NO_SUCH_FILE, "no such file");
        return reply_status(msg, SSH_FX_FAILURE);
    }

    if (!existed && chown_as_parent(*path, parent_info, open_name) < 0)
        return reply_status(msg, SSH_FX_FAILURE);

    auto* key = file.get();
    open_file_handles.emplace(key, std::move(file));
    return allocate_handle(msg, key, "open");
}

int SftpServer::handle_close(sftp_client_message msg)
{
    auto& lib = Libssh::instance();
    auto* key = lib.sftp_handle(sftp_server_session.get(), msg->handle);
    if (!key || (!open_file_handles.erase(key) && !open_dir_handles.erase(key)))
        return bad_handle(msg, close_name, "close");
    lib.sftp_handle_remove(sftp_server_session.get(), key);
    return reply_status(msg, SSH_FX_OK);
}

int SftpServer::handle_read(sftp_client_message msg)
{
    auto* file = file_handle(msg);
    if (!file)
        return bad_handle(msg, read_name, "read");

    const auto& file_ops = FileOps::instance();
    if (file_ops.lseek(file->fd, static_cast<off_t>(msg->offset), SEEK_SET) < 0)
    {
        mpl::log_trace(category, "{}: cannot seek to position {} in '{}'", read_name, msg->offset,
                       text_of(file->path));
        return reply_status(msg, SSH_FX_FAILURE);
    }

    std::vector<char> buffer(std::min<std::size_t>(msg->len, max_read_size));
    const auto count = file_ops.read(file->fd, buffer.data(), buffer.size());
    if (count > 0)
        return Libssh::instance().sftp_reply_data(msg, buffer.data(), static_cast<int>(count));
    if (count == 0)
        return reply_status(msg, SSH_FX_EOF, "End of file");

    const auto text = error_text(errno);
    mpl::log_trace(category, "{}: read failed for '{}': {}", read_name, text_of(file->path), text);
    return reply_status(msg, SSH_FX_FAILURE, text.c_str());
}

int SftpServer::handle_write(sftp_client_message msg)
{
    auto* file = file_handle(msg);
    if (!file)
        return bad_handle(msg, write_name, "write");

    const auto& file_ops = FileOps::instance();
    if (file_ops.lseek(file->fd, static_cast<off_t>(msg->offset), SEEK_SET) < 0)
    {
        mpl::log_trace(category, "{}: cannot seek to position {} in '{}'", write_name, msg->offset,
                       text_of(file->path));
        return reply_status(msg, SSH_FX_FAILURE);
    }

    auto& lib = Libssh::instance();
    std::size_t left = msg->data ? lib.ssh_string_len(msg->data) : 0;
    const char* data = left ? lib.ssh_string_get_char(msg->data) : nullptr;
    while (left > 0)
    {
        const auto written = file_ops.write(file->fd, data, left);
        // A write that takes nothing would never finish.
        if (written <= 0)
        {
            const auto text = written < 0 ? error_text(errno) : std::string{"nothing written"};
            mpl::log_trace(category, "{}: write failed for '{}': {}", write_name,
                           text_of(file->path), text);
            return reply_status(msg, SSH_FX_FAILURE);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return reply_status(msg, SSH_FX_OK);
}

int SftpServer::handle_fstat(sftp_client_message msg)
{
    auto* file = file_handle(msg);
    if (!file)
        return bad_handle(msg, fstat_name, "fstat");

    if (!validate_path(file->path, false))
    {
        mpl::log_trace(category, "{}: cannot validate target path '{}' against source '{}'",
                       fstat_name, text_of(file->path), text_of(source_path));
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
    }

    auto info = file_info(file->path);
    if (info.isSymLink())
        info = QFileInfo{info.symLinkTarget()};
    auto attr = attr_from(info);
    return Libssh::instance().sftp_reply_attr(msg, &attr);
}

int SftpServer::handle_opendir(sftp_client_message msg)
{
    const auto path = get_validated_path(msg, opendir_name);
    if (!path)
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");

    std::error_code error;
    auto dir = FileOps::instance().dir_iterator(*path, error);
    if (error)
    {
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        {
            mpl::log_trace(category, "Cannot open directory '{}': {}", text_of(*path),
                           error.message());
            return reply_status(msg, SSH_FX_NO_SUCH_FILE, "no such directory");
        }
        if (error == std::errc::permission_denied)
        {
            mpl::log_trace(category, "Cannot read directory '{}': {}", text_of(*path),
                           error.message());
            return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
        }
    }

    if (!has_id_mappings_for(file_info(*path)))
        return refuse_unmapped(msg, opendir_name, *path);

    auto* key = dir.get();
    open_dir_handles.emplace(key, std::move(dir));
    return allocate_handle(msg, key, "opendir");
}

int SftpServer::handle_readdir(sftp_client_message msg)
{
    auto* dir = dir_handle(msg);
    if (!dir)
        return bad_handle(msg, readdir_name, "readdir");
    if (!dir->hasNext())
        return reply_status(msg, SSH_FX_EOF);

    auto& lib = Libssh::instance();
    for (int count = 0; count < max_names_per_reply && dir->hasNext(); ++count)
    {
        const auto& entry = dir->next();
        const auto& entry_path = entry.path();
        const auto info = file_info(entry_path);

        std::error_code error;
        auto attr = entry.is_symlink(error) ? symlink_attr_from(entry_path) : attr_from(info);
        const auto long_name = longname(info, text_of(entry_path));
        lib.sftp_reply_names_add(msg, text_of(entry_path.filename()).c_str(), long_name.c_str(),
                                 &attr);
    }
    return lib.sftp_reply_names(msg);
}

// Requests on paths.

int SftpServer::handle_stat(sftp_client_message msg, bool follow_links)
{
    const auto path = get_validated_path(msg, stat_name);
    if (!path)
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");

    auto info = file_info(*path);
    if (!info.isSymLink() && !info.exists())
    {
        mpl::log_trace(category, "{}: cannot stat '{}': no such file", stat_name, text_of(*path));
        return reply_status(msg, SSH_FX_NO_SUCH_FILE, "no such file");
    }

    sftp_attributes_struct attr{};
    if (!follow_links && info.isSymLink())
        attr = symlink_attr_from(*path);
    else
    {
        if (info.isSymLink())
            info = QFileInfo{info.symLinkTarget()};
        attr = attr_from(info);
    }
    return Libssh::instance().sftp_reply_attr(msg, &attr);
}

int SftpServer::handle_setstat(sftp_client_message msg)
{
    std::optional<Path> path;
    if (Libssh::instance().sftp_client_message_get_type(msg) == SSH_FXP_FSETSTAT)
    {
        auto* file = file_handle(msg);
        if (!file)
            return bad_handle(msg, setstat_name, "setstat");
        path = file->path;
    }
    else
    {
        path = get_validated_path(msg, setstat_name);
        if (!path)
            return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
        const auto info = file_info(*path);
        if (!info.isSymLink() && !info.exists())
        {
            mpl::log_trace(category, "{}: cannot setstat '{}': no such file", setstat_name,
                           text_of(*path));
            return reply_status(msg, SSH_FX_NO_SUCH_FILE, "no such file");
        }
    }

    if (!has_id_mappings_for(file_info(*path)))
        return refuse_unmapped(msg, setstat_name, *path);

    const auto* attr = msg->attr;
    if (!attr)
        return reply_status(msg, SSH_FX_OK);

    // An ownership change that the maps do not allow refuses the whole request before anything
    // else of it is applied.
    const bool change_owner = attr->flags & SSH_FILEXFER_ATTR_UIDGID;
    const auto uid = static_cast<int>(attr->uid);
    const auto gid = static_cast<int>(attr->gid);
    if (change_owner &&
        !((attr->uid == no_id || uid_is_mapped(uid)) && (attr->gid == no_id || gid_is_mapped(gid))))
    {
        mpl::log_trace(category, "{}: cannot set ownership for '{}' without id mapping",
                       setstat_name, text_of(*path));
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
    }

    const auto& platform = platform::Platform::instance();
    if (attr->flags & SSH_FILEXFER_ATTR_SIZE)
    {
        QFile file{platform.path_to_qstring(*path)};
        if (!FileOps::instance().resize(file, static_cast<qint64>(attr->size)))
        {
            mpl::log_trace(category, "{}: cannot resize '{}'", setstat_name, text_of(*path));
            return reply_status(msg, SSH_FX_FAILURE);
        }
    }

    if (attr->flags & SSH_FILEXFER_ATTR_PERMISSIONS)
    {
        if (!platform.set_permissions(*path, static_cast<fs::perms>(attr->permissions & mode_bits),
                                      false))
        {
            mpl::log_trace(category, "{}: set permissions failed for '{}'", setstat_name,
                           text_of(*path));
            return reply_status(msg, SSH_FX_FAILURE);
        }
    }

    if (attr->flags & SSH_FILEXFER_ATTR_ACMODTIME)
    {
        if (platform.utime(path->c_str(), static_cast<int>(attr->atime),
                           static_cast<int>(attr->mtime)) != 0)
        {
            mpl::log_trace(category, "{}: cannot set modification date for '{}'", setstat_name,
                           text_of(*path));
            return reply_status(msg, SSH_FX_FAILURE);
        }
    }

    if (change_owner)
    {
        const auto host_uid = attr->uid == no_id ? no_id : reverse_uid_for(uid, uid);
        const auto host_gid = attr->gid == no_id ? no_id : reverse_gid_for(gid, gid);
        if (platform.chown(path->c_str(), static_cast<unsigned>(host_uid),
                           static_cast<unsigned>(host_gid)) < 0)
        {
            mpl::log_trace(category, "{}: cannot set ownership for '{}'", setstat_name,
                           text_of(*path));
            return reply_status(msg, SSH_FX_FAILURE);
        }
    }

    return reply_status(msg, SSH_FX_OK);
}

int SftpServer::handle_mkdir(sftp_client_message msg)
{
    const auto path = get_validated_path(msg, mkdir_name);
    if (!path)
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");

    const auto parent = file_info(path->parent_path());
    if (!parent.exists())
    {
        mpl::log_trace(category, "{}: mkdir failed for '{}': no such folder", mkdir_name,
                       text_of(*path));
        return reply_status(msg, SSH_FX_NO_SUCH_FILE, "no such file");
    }
    if (!has_id_mappings_for(parent))
    {
        mpl::log_trace(category,
                       "{}: cannot create path '{}' with permissions '{}:{}': permission denied",
                       mkdir_name, text_of(*path), static_cast<uint32_t>(parent.ownerId()),
                       static_cast<uint32_t>(parent.groupId()));
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
    }

    std::error_code error;
    if (!FileOps::instance().create_directory(*path, error) || error)
    {
        mpl::log_trace(category, "{}: mkdir failed for '{}'", mkdir_name, text_of(*path));
        return reply_status(msg, SSH_FX_FAILURE);
    }

    const auto mode = static_cast<fs::perms>(creation_mode(msg->attr, 0777));
    if (!platform::Platform::instance().set_permissions(*path, mode, false))
    {
        mpl::log_trace(category, "{}: set permissions failed for '{}'", mkdir_name, text_of(*path));
        return reply_status(msg, SSH_FX_FAILURE);
    }

    if (chown_as_parent(*path, parent, mkdir_name) < 0)
        return reply_status(msg, SSH_FX_FAILURE);
    return reply_status(msg, SSH_FX_OK);
}

int SftpServer::handle_remove(sftp_client_message msg, bool directory)
{
    const auto* const operation = directory ? rmdir_name : remove_name;
    const auto path = get_validated_path(msg, operation);
    if (!path)
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");

    const auto info = file_info(*path);
    const bool present = info.exists() || info.isSymLink();
    if (present && !has_id_mappings_for(info))
        return refuse_unmapped(msg, operation, *path);

    std::error_code error;
    const bool removed = FileOps::instance().remove(*path, error);
    if (!removed && !error)
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    if (!error)
        return reply_status(msg, SSH_FX_OK);

    if (directory)
        mpl::log_trace(category, "{}: rmdir failed for '{}': {}", operation, text_of(*path),
                       error.message());
    else
        mpl::log_trace(category, "{}: cannot remove '{}': {}", operation, text_of(*path),
                       error.message());
    if (error == std::errc::no_such_file_or_directory)
        return reply_status(msg, SSH_FX_NO_SUCH_FILE, "no such file");
    return reply_status(msg, SSH_FX_FAILURE);
}

int SftpServer::handle_rename(sftp_client_message msg)
{
    const auto old_path = get_validated_path(msg, rename_name);
    if (!old_path)
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");

    const auto old_info = file_info(*old_path);
    if (!old_info.isSymLink() && !old_info.exists())
    {
        mpl::log_trace(category, "{}: cannot rename '{}': no such file", rename_name,
                       text_of(*old_path));
        return reply_status(msg, SSH_FX_NO_SUCH_FILE, "no such file");
    }
    if (!has_id_mappings_for(old_info))
        return refuse_unmapped(msg, rename_name, *old_path);

    const auto requested =
        resolve_request_path(Libssh::instance().sftp_client_message_get_data(msg));
    const auto new_path = validate_path(requested, false);
    if (!new_path)
    {
        mpl::log_trace(category, "{}: cannot validate target path '{}' against source '{}'",
                       rename_name, text_of(requested), text_of(source_path));
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
    }

    const auto new_info = file_info(*new_path);
    if (new_info.exists() || new_info.isSymLink())
    {
        if (!has_id_mappings_for(new_info))
            return refuse_unmapped(msg, rename_name, *new_path);
        // Only a file may be replaced; a folder in the way stays and fails the request.
        if (new_info.isDir() && !new_info.isSymLink())
        {
            mpl::log_trace(category, "{}: cannot remove '{}' for renaming", rename_name,
                           text_of(*new_path));
            return reply_status(msg, SSH_FX_FAILURE);
        }
    }

    // One rename(2) replaces the target in the same step, so that a failure loses nothing.
    try
    {
        FileOps::instance().rename(*old_path, *new_path);
    }
    catch (const std::exception&)
    {
        mpl::log_trace(category, "{}: failed renaming '{}' to '{}'", rename_name,
                       text_of(*old_path), text_of(*new_path));
        return reply_status(msg, SSH_FX_FAILURE);
    }
    return reply_status(msg, SSH_FX_OK);
}

int SftpServer::handle_readlink(sftp_client_message msg)
{
    const auto path = get_validated_path(msg, readlink_name);
    if (!path)
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");

    std::error_code error;
    const auto target = FileOps::instance().read_symlink(*path, error);
    if (error)
    {
        mpl::log_trace(category, "{}: invalid link for '{}'", readlink_name, text_of(*path));
        return reply_status(msg, SSH_FX_NO_SUCH_FILE, "invalid link");
    }
    // The link's own owner decides, not its target's: a link may point anywhere, or nowhere, and
    // its text is all that is read here.
    sftp_attributes_struct own{};
    platform::fill_symlink_attributes(path->c_str(), &own);
    if (!(own.flags & SSH_FILEXFER_ATTR_UIDGID) ||
        !host_id_is_mapped(uid_mappings, static_cast<int>(own.uid)) ||
        !host_id_is_mapped(gid_mappings, static_cast<int>(own.gid)))
        return refuse_unmapped(msg, readlink_name, *path);

    auto& lib = Libssh::instance();
    sftp_attributes_struct no_attributes{};
    const auto text = text_of(target);
    lib.sftp_reply_names_add(msg, text.c_str(), text.c_str(), &no_attributes);
    return lib.sftp_reply_names(msg);
}

int SftpServer::handle_symlink(sftp_client_message msg)
{
    auto& lib = Libssh::instance();
    const char* target = lib.sftp_client_message_get_filename(msg);
    if (!target || !*target)
    {
        mpl::log_trace(category, "{}: cannot create an empty symlink", symlink_name);
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
    }

    const auto requested = resolve_request_path(lib.sftp_client_message_get_data(msg));
    const auto link = validate_path(requested, false);
    if (!link)
    {
        mpl::log_trace(category, "{}: cannot validate path '{}' against source '{}'", symlink_name,
                       text_of(requested), text_of(source_path));
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
    }

    // A link is a path too: one that leads out of the shared folder is never made, so that no
    // host program that follows it later is led out either.
    if (!link_target_inside(*link, target))
    {
        mpl::log_trace(category, "{}: refusing a symlink from '{}' to '{}' outside source '{}'",
                       symlink_name, text_of(*link), target, text_of(source_path));
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
    }

    const auto link_info = file_info(*link);
    if ((link_info.exists() || link_info.isSymLink()) && !has_id_mappings_for(link_info))
        return refuse_unmapped(msg, symlink_name, *link);

    const Path target_path_text{target};
    const auto named =
        target_path_text.is_absolute() ? target_path_text : link->parent_path() / target_path_text;
    const bool is_dir = file_info(named).isDir();
    if (!platform::Platform::instance().symlink(target, link->c_str(), is_dir))
    {
        mpl::log_trace(category, "{}: failure creating symlink from '{}' to '{}'", symlink_name,
                       target, text_of(*link));
        return reply_status(msg, SSH_FX_FAILURE);
    }
    return reply_status(msg, SSH_FX_OK);
}

int SftpServer::handle_realpath(sftp_client_message msg)
{
    const auto path = get_validated_path(msg, realpath_name);
    if (!path)
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
    // A path yet to be made is judged by its folder, as for a new file.
    const auto info = file_info(*path);
    if (!has_id_mappings_for(info.exists() ? info : file_info(path->parent_path())))
        return refuse_unmapped(msg, realpath_name, *path);

    sftp_attributes_struct no_attributes{};
    return Libssh::instance().sftp_reply_name(msg, instance_path_for(*path).c_str(),
                                              &no_attributes);
}

int SftpServer::handle_extended(sftp_client_message msg)
{
    const char* name = Libssh::instance().sftp_client_message_get_submessage(msg);
    if (!name)
    {
        mpl::log_trace(category, "{}: invalid submesage requested", extended_name);
        return reply_status(msg, SSH_FX_FAILURE);
    }
    if (std::strcmp(name, hardlink_extension) == 0)
        return handle_hardlink(msg);
    if (std::strcmp(name, posix_rename_extension) == 0)
        return handle_rename(msg);

    mpl::log_trace(category, "Unhandled extended method requested: {}", name);
    return reply_status(msg, SSH_FX_OP_UNSUPPORTED, "Unsupported message");
}

int SftpServer::handle_hardlink(sftp_client_message msg)
{
    const auto existing = get_validated_path(msg, extended_name);
    if (!existing)
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");

    const auto requested =
        resolve_request_path(Libssh::instance().sftp_client_message_get_data(msg));
    const auto new_link = validate_path(requested, false);
    if (!new_link)
    {
        mpl::log_trace(category, "{}: cannot validate path '{}' against source '{}'", extended_name,
                       text_of(requested), text_of(source_path));
        return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
    }
    if (!has_id_mappings_for(file_info(*existing)))
        return refuse_unmapped(msg, extended_name, *existing);

    if (!platform::Platform::instance().link(existing->c_str(), new_link->c_str()))
    {
        mpl::log_trace(category, "{}: failed creating link from '{}' to '{}'", extended_name,
                       text_of(*existing), text_of(*new_link));
        return reply_status(msg, SSH_FX_FAILURE);
    }
    return reply_status(msg, SSH_FX_OK);
}
} // namespace kestrovia
