#include <kestrovia/logging/log.h>
#include <kestrovia/ssh/ssh_exception.h>
#include <kestrovia/sshfs_mount/sftp_server.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/share_root.h>
#include <kestrovia/utils/shell_escape.h>
#include <kestrovia/utils/string_utils.h>

#include <QDateTime>
#include <QLocale>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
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
// An SSH_FXP_DATA answer's length, type, id and the length of its data.
constexpr std::size_t data_header_bytes = 4 + 1 + 4 + 4;
// The data that one channel packet carries: the instance's SSH server takes packets of 32 KiB in a
// session channel, and libssh puts that less 10 bytes, which it leaves for the headers, into one.
// An answer that leaves in pieces of this size, save its last, takes no more packets than its
// bytes need.
constexpr std::size_t channel_packet_bytes = 32768 - 10;
constexpr int max_names_per_reply = 50;
// sshfs does not wait for a write's answer before it sends the next write, and each answer that
// reaches the instance on its own wakes its SSH server and sshfs once more. So while writes stream
// in, the answers to successful ones wait for what follows, at most this many of them (2 to 4 MiB
// of writes): sshfs hears of its writes in runs instead of one by one, and never long after. What
// they wait for comes without them: sshfs writes each request whole, and the channel's window
// opens as this server reads.
constexpr int writes_done_held_at_most = 64;
// Requests shorter than this are written to sshfs's pipe in one piece, so they reach the
// server whole.
constexpr int small_request_bytes = 4096;

// The instance's shell around sshfs, which it replaces by exec: the channel's streams and exit
// status stay sshfs's own. Beside it, a watcher with none of the channel's streams does two
// things for the mount that sshfs makes.
//
// It raises the kernel's read-ahead on the mount from its default of 128 KiB to 1 MiB, so that
// sshfs asks for larger runs of a file being read at once and the instance, whose processor
// bounds a read, spends less of it per byte. The mount appears only once this server answers
// sshfs's first requests, so the watcher waits for it, beside sshfs, in the instance; and the
// kernel sets the read-ahead once more when sshfs has answered its opening request, which the
// first look at the mount's root waits for, so the watcher looks before it writes. Every mount
// is made here, a first one and one made again after sshfs died, and a mount made again is a new
// device that starts at the default: each gets its own watcher. The mount is known by a device
// other than what the target was before sshfs started (nothing, or a mount below that stays), and
// its device numbers name its own entry under /sys/class/bdi, so no other device is touched. A
// mount whose read-ahead it cannot write keeps the default and only loses the speed.
//
// And it keeps a read cut off by the end of this server from reaching a reader as the file's end.
// sshfs answers a read that lost its server, or that this server answered with an error, with
// what it has of it, often nothing: the kernel takes that for the end of the file, or, when the
// file's attributes came back meanwhile, hands the reader zeros in place of the missing part. So
// sshfs never learns of the connection's end: the watcher holds a writer of its input and a reader
// of its output (taken before sshfs starts), waits for the instance's SSH server process of this
// connection to end, and then kills sshfs, whose end makes the kernel fail every read still
// waiting for it, and takes its dead mount away: the sshfs mount on top of the target, when it
// lies right over what was there before (the target's mounts are listed lowest first), never one
// that a newer sshfs made over it. It does so only while sshfs still reads that input: after an
// unmount ends sshfs it does nothing. The read-ahead's wait runs beside that wait, not before it:
// a look at a mount whose server is gone waits for sshfs, which waits for the server, so a
// connection that ends while the mount is still being made would otherwise hold both for good.
// The watcher ends with sshfs's connection, or at once where it finds no SSH server above it. It
// waits in the system's tail, which looks once a second without starting anything (a shell's own
// tail, as BusyBox's is, may not wait for a process), and else in a loop that starts a sleep each
// second. Its arguments: the target, then sshfs's command line.
constexpr auto raise_read_ahead_then_exec =
    "t=$1; shift; b=$(mountpoint -d -- \"$t\" 2>/dev/null) || b=; "
    "command exec 4<>/proc/self/fd/0 5</proc/self/fd/1; "
    "( s=$PPID; while [ \"$s\" -gt 1 ] 2>/dev/null; do "
    "case $(cat \"/proc/$s/comm\") in sshd*) break;; esac; "
    "s=$(sed \"s/.*) //\" \"/proc/$s/stat\" | cut -d\" \" -f2); done; "
    "( i=0; while [ $i -lt 600 ]; do "
    "d=$(mountpoint -d -- \"$t\" 2>/dev/null) && [ \"$d\" != \"$b\" ] && [ -d \"$t/.\" ] && "
    "{ echo 1024 > \"/sys/class/bdi/$d/read_ahead_kb\"; break; }; "
    "kill -0 $$ 2>/dev/null || exit; i=$((i+1)); sleep 0.1; done ) 4>&- 5>&- & "
    "[ \"$s\" -gt 1 ] 2>/dev/null || exit; "
    "/usr/bin/tail --pid=\"$s\" -f /dev/null 2>/dev/null || "
    "while kill -0 \"$s\" 2>/dev/null; do sleep 1; done; "
    "[ \"$(readlink /proc/$$/fd/0)\" = \"$(readlink /proc/self/fd/4)\" ] || exit; "
    "kill -9 $$; c=; p=; y=; findmnt -n -r -o MAJ:MIN,FSTYPE --mountpoint \"$t\" | "
    "{ while read -r m f; do p=$c; c=$m; y=$f; done; "
    "[ \"$y\" = fuse.sshfs ] && [ \"$p\" = \"$b\" ] && umount -l -- \"$t\"; } ) "
    "</dev/null >/dev/null 2>&1 & exec \"$@\" 4>&- 5>&-";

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

std::string text_of(const fs::path& path)
{
    return path.string();
}

// A directory entry's line as a long listing shows it; owner and group as the host has them.
std::string longname(const struct stat& info, const std::string& name)
{
    std::string text;
    text += S_ISLNK(info.st_mode) ? 'l' : S_ISDIR(info.st_mode) ? 'd' : '-';
    constexpr std::array<std::pair<mode_t, char>, 9> flags{{
        {S_IRUSR, 'r'},
        {S_IWUSR, 'w'},
        {S_IXUSR, 'x'},
        {S_IRGRP, 'r'},
        {S_IWGRP, 'w'},
        {S_IXGRP, 'x'},
        {S_IROTH, 'r'},
        {S_IWOTH, 'w'},
        {S_IXOTH, 'x'},
    }};
    for (const auto& [flag, letter] : flags)
        text += (info.st_mode & flag) ? letter : '-';

    const auto modified =
        QLocale::c().toString(QDateTime::fromSecsSinceEpoch(info.st_mtim.tv_sec).toLocalTime(),
                              QStringLiteral("MMM d hh:mm:ss yyyy"));
    text +=
        fmt::format(" 1 {} {} {} {} {}", static_cast<uint32_t>(info.st_uid),
                    static_cast<uint32_t>(info.st_gid), info.st_size, modified.toStdString(), name);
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

// A mount point as the mount table lists it: the bytes that would break its line (blanks,
// newlines, backslashes) are written as "\xHH".
std::string unescaped_mount_point(const std::string& listed)
{
    std::string text;
    for (std::size_t at = 0; at < listed.size(); ++at)
    {
        if (listed[at] == '\\' && at + 3 < listed.size() && listed[at + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(listed[at + 2])) &&
            std::isxdigit(static_cast<unsigned char>(listed[at + 3])))
        {
            text += static_cast<char>(std::stoi(listed.substr(at + 2, 2), nullptr, 16));
            at += 3;
            continue;
        }
        text += listed[at];
    }
    return text;
}

std::string error_text(int error)
{
    return std::strerror(error);
}

// The answer the protocol's peers expect for an error of the host: refusals as refusals, what
// is not there as missing. EXDEV and ELOOP are the resolution's own refusals: a path or a link
// that leads out of the shared folder, or a link that is never followed.
uint32_t status_for(int error)
{
    switch (error)
    {
    case EACCES:
    case EPERM:
    case EROFS:
    case EXDEV:
    case ELOOP:
        return SSH_FX_PERMISSION_DENIED;
    case ENOENT:
    case ENOTDIR:
        return SSH_FX_NO_SUCH_FILE;
    default:
        return SSH_FX_FAILURE;
    }
}

uint32_t be32(const unsigned char* at)
{
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

uint64_t be64(const unsigned char* at)
{
    return (uint64_t{be32(at)} << 32) | be32(at + 4);
}

void put_be32(unsigned char* at, uint32_t value)
{
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

// Writes an answer's fields in order, as libssh's server does.
class AnswerFields
{
public:
    explicit AnswerFields(unsigned char* at) : at{at} {}

    // The answer's length and type, then the request's id, which libssh keeps as it came off
    // the wire; `size` is the whole answer's.
    AnswerFields& header(std::size_t size, uint8_t type, uint32_t wire_id)
    {
        u32(static_cast<uint32_t>(size - 4));
        *at++ = type;
        std::memcpy(at, &wire_id, sizeof wire_id);
        at += sizeof wire_id;
        return *this;
    }
    AnswerFields& u32(uint32_t value)
    {
        put_be32(at, value);
        at += 4;
        return *this;
    }
    AnswerFields& u64(uint64_t value)
    {
        return u32(static_cast<uint32_t>(value >> 32)).u32(static_cast<uint32_t>(value));
    }
    AnswerFields& bytes(const void* data, std::size_t length)
    {
        u32(static_cast<uint32_t>(length));
        if (length)
            std::memcpy(at, data, length);
        at += length;
        return *this;
    }

private:
    unsigned char* at;
};

constexpr std::size_t answer_header_bytes = 4 + 1 + 4;
// The attributes that an answer carries, as libssh writes them: the flags it knows, then the
// fields they name.
constexpr uint32_t attribute_flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID |
                                     SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;

std::size_t attributes_bytes(uint32_t flags)
{
    return 4 + ((flags & SSH_FILEXFER_ATTR_SIZE) ? 8 : 0) +
           ((flags & SSH_FILEXFER_ATTR_UIDGID) ? 8 : 0) +
           ((flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? 4 : 0) +
           ((flags & SSH_FILEXFER_ATTR_ACMODTIME) ? 8 : 0);
}

void put_attributes(AnswerFields& fields, const sftp_attributes_struct& attr)
{
    const auto flags = attr.flags & attribute_flags;
    fields.u32(flags);
    if (flags & SSH_FILEXFER_ATTR_SIZE)
        fields.u64(attr.size);
    if (flags & SSH_FILEXFER_ATTR_UIDGID)
        fields.u32(attr.uid).u32(attr.gid);
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS)
        fields.u32(attr.permissions);
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME)
        fields.u32(attr.atime).u32(attr.mtime);
}

// Whether one of the `count` strings after the first `skip` of a request's fields (which follow
// its id) holds a NUL byte. What is too short to hold them holds none: libssh decoded it.
bool wire_strings_hold_nul(ssh_buffer packet, int skip, int count)
{
    if (!packet)
        return false;
    const auto* at = static_cast<const unsigned char*>(::ssh_buffer_get(packet));
    auto left = ::ssh_buffer_get_len(packet);
    if (!at || left < 4)
        return false;
    at += 4;
    left -= 4;
    for (int index = 0; index < skip + count; ++index)
    {
        if (left < 4)
            return false;
        const auto length = be32(at);
        at += 4;
        left -= 4;
        if (length > left)
            return false;
        if (index >= skip && std::memchr(at, 0, length))
            return true;
        at += length;
        left -= length;
    }
    return false;
}

// Whether a name that the request gives holds a NUL byte, which no host name can. libssh hands
// names over as C strings, cut at the first NUL: the request would act on another file than the
// one it names.
bool names_hold_nul(sftp_client_message msg)
{
    const auto second_name_holds_nul = [msg]
    {
        return msg->data &&
               std::memchr(::ssh_string_data(msg->data), 0, ::ssh_string_len(msg->data)) != nullptr;
    };
    switch (msg->type)
    {
    case SSH_FXP_OPEN:
    case SSH_FXP_LSTAT:
    case SSH_FXP_STAT:
    case SSH_FXP_SETSTAT:
    case SSH_FXP_OPENDIR:
    case SSH_FXP_REMOVE:
    case SSH_FXP_MKDIR:
    case SSH_FXP_RMDIR:
    case SSH_FXP_REALPATH:
    case SSH_FXP_READLINK:
        return wire_strings_hold_nul(msg->complete_message, 0, 1);
    case SSH_FXP_RENAME:
    case SSH_FXP_SYMLINK:
        return wire_strings_hold_nul(msg->complete_message, 0, 2) || second_name_holds_nul();
    case SSH_FXP_EXTENDED:
        if (!msg->submessage || (std::strcmp(msg->submessage, hardlink_extension) != 0 &&
                                 std::strcmp(msg->submessage, posix_rename_extension) != 0))
            return false;
        return wire_strings_hold_nul(msg->complete_message, 1, 2) || second_name_holds_nul();
    default:
        return false;
    }
}

bool leads_out(int error)
{
    return error == EXDEV || error == ELOOP;
}

int stat_of(int fd, struct stat& info)
{
    return ::fstat(fd, &info) == 0 ? 0 : errno;
}

// The status of a located path's own entry, a link itself and not what it names.
int stat_of(const PathParent& located, struct stat& info)
{
    const int flags = AT_SYMLINK_NOFOLLOW | (located.name.empty() ? AT_EMPTY_PATH : 0);
    return ::fstatat(located.folder.get(), located.name.c_str(), &info, flags) == 0 ? 0 : errno;
}
} // namespace

bool give_up_keeping_set_id_bits()
{
    // Out of the bounding set first, so that nothing this process runs later gets it back. Only
    // a process that may change that set can; one that cannot holds no such capability anyway.
    ::prctl(PR_CAPBSET_DROP, CAP_FSETID, 0, 0, 0);

    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    constexpr auto bit = 1u << (CAP_FSETID % 32);
    auto& set = data[CAP_FSETID / 32];
    set.effective &= ~bit;
    set.permitted &= ~bit;
    set.inheritable &= ~bit;
    if (::syscall(SYS_capset, &header, data) != 0)
        return false;

    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return !(data[CAP_FSETID / 32].effective & bit);
}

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
    share = std::make_unique<ShareRoot>(source_path);
    target_path = fs::path{target}.lexically_normal();
}

SftpServer::~SftpServer()
{
    stop_invoked = true;
}

namespace
{
// What the instance runs for a mount: as root, sshfs with the mount's read-ahead raised.
std::string sshfs_command(const std::string& exec_line, const std::string& source,
                          const std::string& target)
{
    const auto quoted_target = utils::shell_escape(target);
    return fmt::format("sudo /bin/sh -c '{}' sh {} {} {} {}", raise_read_ahead_then_exec,
                       quoted_target, exec_line, utils::shell_escape(":" + source), quoted_target);
}
} // namespace

std::unique_ptr<SSHProcess> SftpServer::create_sshfs_process(SSHSession& session,
                                                             const std::string& exec_line,
                                                             const std::string& source,
                                                             const std::string& target)
{
    auto process = session.exec(sshfs_command(exec_line, source, target));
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

namespace
{
// sshfs sends some requests in pairs (a close with the next look-up, an open with the look-up
// of what it opened) and waits for both answers. Answered one by one, each answer is a segment
// of its own that wakes the instance's SSH server and sshfs once more. While the connection is
// corked the kernel keeps the answers together, and uncorking sends them at once. A connection
// that cannot be corked (one that is not TCP) only loses the batching.
class HeldReplies
{
public:
    explicit HeldReplies(int socket) : socket{socket} {}
    ~HeldReplies() { release(); }
    HeldReplies(const HeldReplies&) = delete;
    HeldReplies& operator=(const HeldReplies&) = delete;

    void hold()
    {
        if (!held)
            held = set(1);
    }
    void release()
    {
        if (held)
            held = !set(0);
    }

private:
    bool set(int value) const
    {
        return ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
    }

    int socket;
    bool held{false};
};
} // namespace

void SftpServer::run()
{
    auto& lib = Libssh::instance();
    HeldReplies replies{lib.ssh_get_fd(ssh_session->native_handle())};
    // Answers stay held only while a small request is already here behind them, one that sshfs
    // wrote at once and that is here whole: never across a wait for the client, which may be
    // waiting for them, nor for the rest of a large request, which may need the channel's
    // window that a held answer would open. While writes stream in, even a small request may
    // be followed by the first part of a write; while reads do, an answer's data may wait for
    // the window that the client opens only for what it has received. So once either has come,
    // nothing is held until the client has paused. (Writes' successes wait in this server's
    // own buffer, on the terms that send_answer gives.)
    streaming = false;
    const auto answered = [&]
    {
        const int waiting = lib.ssh_channel_poll_timeout(sshfs_process->native_channel(), 0, 0);
        if (waiting <= 0)
            streaming = false;
        if (streaming || waiting <= 0 || waiting >= small_request_bytes)
            replies.release();
    };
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
                const auto type = lib.sftp_client_message_get_type(msg);
                if (!streaming && type != SSH_FXP_WRITE && type != SSH_FXP_READ)
                    replies.hold();
                process_message(msg);
                lib.sftp_client_message_free(msg);
                answered();
                continue;
            }
            if (!streaming)
                replies.hold();
            if (answer_undecoded_packet())
            {
                answered();
                continue;
            }
        }
        // What was answered goes out before the session is judged.
        send_held_answers();
        replies.release();
        streaming = false;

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

bool SftpServer::answer_undecoded_packet()
{
    // libssh reads a packet whole before it decodes it, and gives no request for one of a type
    // it does not know or for a read longer than it allows. The protocol's peers answer such a
    // packet and go on; so does this server, with the fields that libssh has just read from the
    // packet, which end where its read position now is.
    auto& lib = Libssh::instance();
    const char* error = lib.ssh_get_error(ssh_session->native_handle());
    const std::string_view text{error ? error : ""};
    const bool unknown = text.starts_with("Received unhandled sftp message");
    const bool long_read = text.starts_with("Too large SSH_FXP_READ length");
    auto* const packet = sftp_server_session->read_packet;
    if ((!unknown && !long_read) || !packet || !packet->payload)
        return false;
    const auto* const end = static_cast<const unsigned char*>(::ssh_buffer_get(packet->payload));
    if (!end)
        return false;

    // libssh keeps a request's id as it came off the wire.
    sftp_client_message_struct msg{};
    msg.sftp = sftp_server_session.get();
    msg.type = packet->type;
    if (unknown)
    {
        // Only the id was read.
        std::memcpy(&msg.id, end - 4, sizeof msg.id);
        process_message(&msg);
        return true;
    }
    if (packet->type != SSH_FXP_READ)
        return false;

    // The id, the handle's length and bytes, the offset and the length were read. The handles
    // this server gives out are of four bytes: such a request began exactly at the
    // start of libssh's buffer, which is aligned as every allocation is. A request with a
    // shorter handle began less far back, so its fields would seem to start on an address that
    // is not aligned, and nothing before the buffer is ever read.
    constexpr std::size_t handle_size = handle_bytes;
    constexpr std::size_t fields_size = 4 + 4 + handle_size + 8 + 4;
    const auto address = reinterpret_cast<std::uintptr_t>(end) - fields_size;
    if (address % alignof(std::max_align_t) != 0 || be32(end - 20) != handle_size)
        return false;
    const auto* const start = reinterpret_cast<const unsigned char*>(address);
    std::memcpy(&msg.id, start, sizeof msg.id);
    msg.offset = be64(start + 12);
    msg.len = be32(start + 20);
    msg.handle = ::ssh_string_new(handle_size);
    ::ssh_string_fill(msg.handle, start + 8, handle_size);
    process_message(&msg);
    ::ssh_string_free(msg.handle);
    return true;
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

    // This server's mount is dead: unmount it, and wait for that, so that the new sshfs does not
    // stack on top of it. The folder's other mounts in the instance are other servers' and live.
    const auto own = without_trailing_separators(target_path).generic_string();
    const auto mounts = ssh_session
                            ->exec(fmt::format("findmnt --source {} -o TARGET -n",
                                               utils::shell_escape(":" + text_of(source_path))))
                            ->read_stdout();
    std::istringstream lines{mounts};
    for (std::string line; std::getline(lines, line);)
    {
        const auto mount_point = utils::trim_end(line);
        if (mount_point.empty() || unescaped_mount_point(mount_point) != own)
            continue;
        auto unmount = ssh_session->exec("sudo umount " + utils::shell_escape(own));
        try
        {
            if (const auto code = unmount->exit_status(unmount_wait); code != 0)
                mpl::log_warning(category, "umount of '{}' failed with {}: {}", own, code,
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

    // The handles and the answers held back belonged to the old session, which nobody will ever
    // send again.
    open_dir_handles.clear();
    open_file_handles.clear();
    held_answer_bytes = 0;
    held_writes_done = 0;
    sftp_server_session = std::move(session);
    sshfs_process = std::move(process);
}

int SftpServer::process_message(sftp_client_message msg)
{
    const auto type = Libssh::instance().sftp_client_message_get_type(msg);
    if (type == SSH_FXP_WRITE || type == SSH_FXP_READ)
        streaming = true;
    const int result = dispatch(msg);
    if (result != 0)
        mpl::log_error(category, "error occurred when replying to client: {}", result);
    return result;
}

int SftpServer::dispatch(sftp_client_message msg)
{
    if (names_hold_nul(msg))
    {
        mpl::log_trace(category, "a request names a path with a NUL byte");
        return reply_status(msg, SSH_FX_BAD_MESSAGE, "a name holds a NUL byte");
    }
    const auto type = Libssh::instance().sftp_client_message_get_type(msg);
    // The mount is of the folder at its path: one removed and made again on the host (a checkout
    // made afresh, say) is served from the next request that names a path, not the old one kept.
    // What acts on a handle acts on what it opened.
    const bool on_handle = type == SSH_FXP_READ || type == SSH_FXP_WRITE || type == SSH_FXP_CLOSE ||
                           type == SSH_FXP_FSTAT || type == SSH_FXP_FSETSTAT ||
                           type == SSH_FXP_READDIR;
    if (!on_handle && share->follow_replacement())
        mpl::log_info(category, "The shared folder '{}' was made again; serving the new one",
                      text_of(source_path));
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

// Paths.

SftpServer::Path SftpServer::resolve_request_path(const char* file_name) const
{
    if (!file_name)
        return {};
    auto path = without_trailing_separators(Path{file_name});
    if (!path.empty() && !path.is_absolute())
        return source_path / path;
    return path;
}

std::optional<SftpServer::Path> SftpServer::relative_path(const char* file_name,
                                                          const char* operation) const
{
    const auto path = resolve_request_path(file_name);
    auto relative = path.empty() ? std::nullopt : share->relative(path);
    if (!relative)
        mpl::log_trace(category, "{}: cannot validate path '{}' against source '{}'",
                       operation ? operation : validate_name, text_of(path), text_of(source_path));
    return relative;
}

SftpServer::Path SftpServer::host_path(const Path& relative) const
{
    return relative.empty() ? source_path : source_path / relative;
}

bool SftpServer::link_target_inside(const Path& link_folder, const Path& target) const
{
    const auto named = target.is_absolute() ? target : link_folder / target;
    return lies_within(source_path, named.lexically_normal());
}

std::string SftpServer::instance_path_for(const Path& host_path) const
{
    const auto relative = host_path.lexically_normal().lexically_relative(source_path);
    if (relative.empty() || relative == "." || *relative.begin() == ".." ||
        relative.is_absolute() || relative.has_root_name())
        return target_path.generic_string();
    return (target_path / relative).lexically_normal().generic_string();
}

// Handles.

std::optional<uint32_t> SftpServer::handle_number(sftp_client_message msg) const
{
    if (!msg->handle || ::ssh_string_len(msg->handle) != handle_bytes)
        return std::nullopt;
    return be32(static_cast<const unsigned char*>(::ssh_string_data(msg->handle)));
}

NamedFd* SftpServer::file_handle(sftp_client_message msg)
{
    const auto number = handle_number(msg);
    const auto found = number ? open_file_handles.find(*number) : open_file_handles.end();
    return found == open_file_handles.end() ? nullptr : found->second.get();
}

ShareListing* SftpServer::dir_handle(sftp_client_message msg)
{
    const auto number = handle_number(msg);
    const auto found = number ? open_dir_handles.find(*number) : open_dir_handles.end();
    return found == open_dir_handles.end() ? nullptr : found->second.get();
}

uint32_t SftpServer::free_handle_number()
{
    // Numbers go round, so that a handle that was closed is given again only after all others.
    while (open_file_handles.contains(next_handle) || open_dir_handles.contains(next_handle))
        ++next_handle;
    return next_handle++;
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

bool SftpServer::has_id_mappings_for(const struct stat& info) const
{
    return host_id_is_mapped(uid_mappings, static_cast<int>(info.st_uid)) &&
           host_id_is_mapped(gid_mappings, static_cast<int>(info.st_gid));
}

bool SftpServer::may_add_names_to(int folder) const
{
    struct stat info
    {
    };
    return stat_of(folder, info) == 0 && has_id_mappings_for(info);
}

sftp_attributes_struct SftpServer::attr_from(const struct stat& info) const
{
    sftp_attributes_struct attr{};
    attr.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
                 SSH_FILEXFER_ATTR_ACMODTIME;
    attr.size = static_cast<uint64_t>(info.st_size);
    attr.uid = static_cast<uint32_t>(mapped_uid_for(static_cast<int>(info.st_uid)));
    attr.gid = static_cast<uint32_t>(mapped_gid_for(static_cast<int>(info.st_gid)));
    attr.atime = static_cast<uint32_t>(info.st_atim.tv_sec);
    attr.mtime = static_cast<uint32_t>(info.st_mtim.tv_sec);
    // The nine permission bits only: set-id and sticky bits are the host's business.
    attr.permissions = info.st_mode & 0777;
    if (S_ISLNK(info.st_mode))
        attr.permissions |= S_IFLNK | 0777;
    else if (S_ISDIR(info.st_mode))
        attr.permissions |= S_IFDIR;
    else if (S_ISREG(info.st_mode))
        attr.permissions |= S_IFREG;
    return attr;
}

int SftpServer::chown_as_parent(int fd, const Path& path, const struct stat& parent,
                                const char* operation)
{
    // The folder's owner and group are host identifiers already, and mapped ones: the folder
    // passed the access rule. Looking them up backwards would take them for the instance's.
    const auto uid = parent.st_uid;
    const auto gid = parent.st_gid;
    if (::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0)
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
    return send_status(msg, status, message, Answer::other);
}

int SftpServer::send_status(sftp_client_message msg, uint32_t status, const char* message,
                            Answer kind)
{
    // The message, and an empty language tag.
    const std::size_t length = message ? std::strlen(message) : 0;
    const auto size = answer_header_bytes + 4 + 4 + length + 4;
    AnswerFields{answer_space(size)}
        .header(size, SSH_FXP_STATUS, msg->id)
        .u32(status)
        .bytes(message, length)
        .u32(0);
    return send_answer(size, kind);
}

int SftpServer::reply_attr(sftp_client_message msg, const sftp_attributes_struct& attr)
{
    const auto size = answer_header_bytes + attributes_bytes(attr.flags & attribute_flags);
    AnswerFields fields{answer_space(size)};
    put_attributes(fields.header(size, SSH_FXP_ATTRS, msg->id), attr);
    return send_answer(size);
}

int SftpServer::reply_handle(sftp_client_message msg, uint32_t number)
{
    unsigned char handle[handle_bytes];
    put_be32(handle, number);
    const auto size = answer_header_bytes + 4 + handle_bytes;
    AnswerFields{answer_space(size)}
        .header(size, SSH_FXP_HANDLE, msg->id)
        .bytes(handle, handle_bytes);
    return send_answer(size);
}

int SftpServer::reply_error(sftp_client_message msg, int error, const char* operation,
                            const Path& path)
{
    const auto status = status_for(error);
    if (leads_out(error))
        mpl::log_trace(category, "{}: cannot validate path '{}' against source '{}'", operation,
                       text_of(path), text_of(source_path));
    switch (status)
    {
    case SSH_FX_PERMISSION_DENIED:
        return reply_status(msg, status, "permission denied");
    case SSH_FX_NO_SUCH_FILE:
        return reply_status(msg, status, "no such file");
    default:
        return reply_status(msg, status);
    }
}

int SftpServer::deny(sftp_client_message msg)
{
    return reply_status(msg, SSH_FX_PERMISSION_DENIED, "permission denied");
}

int SftpServer::refuse_unmapped(sftp_client_message msg, const char* operation, const Path& path)
{
    mpl::log_trace(category, "{}: cannot access path '{}' without id mapping: permission denied",
                   operation, text_of(path));
    return deny(msg);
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
    auto& lib = Libssh::instance();
    const auto relative = relative_path(lib.sftp_client_message_get_filename(msg), open_name);
    if (!relative)
        return deny(msg);
    const auto path = host_path(*relative);

    // What exists is found without being opened, and checked before anything of it happens:
    // opening a FIFO waits for its other end and opening a device acts on the device, so only a
    // regular file that the maps allow is then opened, through the descriptor that was checked.
    // Only a path that this request creates is created, in the folder that was checked, and gets
    // an owner.
    const int flags = open_flags(lib.sftp_client_message_get_flags(msg));
    const int existing_flags = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOCTTY;
    utils::UniqueFd fd;
    // A second look when a file came between the first and the creation.
    for (int look = 0; look < 2 && !fd; ++look)
    {
        if (const auto found = share->open(*relative, O_PATH))
        {
            if ((flags & O_CREAT) && (flags & O_EXCL))
                return reply_error(msg, EEXIST, open_name, path);
            struct stat info
            {
            };
            if (const int failed = stat_of(found.get(), info))
                return reply_error(msg, failed, open_name, path);
            if (!has_id_mappings_for(info))
                return refuse_unmapped(msg, open_name, path);
            if (!S_ISREG(info.st_mode))
            {
                mpl::log_trace(category, "Cannot open '{}': not a regular file", text_of(path));
                return deny(msg);
            }
            fd.reset(::open(proc_path_of(found.get()).c_str(), existing_flags | O_CLOEXEC));
            if (!fd)
            {
                const int error = errno;
                mpl::log_trace(category, "Cannot open '{}': {}", text_of(path), error_text(error));
                return reply_error(msg, error, open_name, path);
            }
            if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY &&
                ::ftruncate(fd.get(), 0) != 0)
            {
                mpl::log_trace(category, "Cannot open '{}': {}", text_of(path), error_text(errno));
                return reply_error(msg, errno, open_name, path);
            }
            break;
        }
        if (errno != ENOENT || !(flags & O_CREAT))
        {
            const int error = errno;
            mpl::log_trace(category, "Cannot open '{}': {}", text_of(path), error_text(error));
            return reply_error(msg, error, open_name, path);
        }

        auto parent = share->parent_of(*relative);
        if (!parent)
            return reply_error(msg, errno, open_name, path);
        if (parent->name.empty())
            return reply_error(msg, EISDIR, open_name, path);
        struct stat parent_info
        {
        };
        if (const int failed = stat_of(parent->folder.get(), parent_info))
            return reply_error(msg, failed, open_name, path);
        if (!has_id_mappings_for(parent_info))
            return refuse_unmapped(msg, open_name, path);
        // Exclusive, so that a link or a file that came meanwhile is never taken for new.
        fd = ShareRoot::open_beneath(parent->folder.get(), parent->name,
                                     (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOCTTY,
                                     static_cast<mode_t>(creation_mode(msg->attr, 0666)));
        if (fd)
        {
            if (chown_as_parent(fd.get(), path, parent_info, open_name) < 0)
                return reply_status(msg, SSH_FX_FAILURE);
            break;
        }
        const int error = errno;
        if (error != EEXIST || (flags & O_EXCL) || look == 1)
        {
            mpl::log_trace(category, "Cannot open '{}': {}", text_of(path), error_text(error));
            return reply_error(msg, error, open_name, path);
        }
    }

    const auto number = free_handle_number();
    open_file_handles.emplace(number, std::make_unique<NamedFd>(path, fd.release()));
    return reply_handle(msg, number);
}

int SftpServer::handle_close(sftp_client_message msg)
{
    const auto number = handle_number(msg);
    if (!number || (!open_file_handles.erase(*number) && !open_dir_handles.erase(*number)))
        return bad_handle(msg, close_name, "close");
    return reply_status(msg, SSH_FX_OK);
}

int SftpServer::handle_read(sftp_client_message msg)
{
    auto* file = file_handle(msg);
    const auto& file_ops = FileOps::instance();
    const bool positioned =
        file && file_ops.lseek(file->fd, static_cast<off_t>(msg->offset), SEEK_SET) >= 0;

    // The data is read behind its answer's header, which follows what is held of earlier
    // answers, and goes to the channel from there: libssh's own data answer would copy it twice
    // more first.
    const auto wanted = std::min<std::size_t>(msg->len, max_read_size);
    ssize_t count = -1;
    if (positioned)
    {
        auto* const data = answer_space(data_header_bytes + wanted) + data_header_bytes;
        // A file's read comes back short at its end, and also just before a part of it that
        // cannot be read: the rest is asked for, so that only the end is answered short.
        std::size_t got = 0;
        for (;;)
        {
            const auto part = file_ops.read(file->fd, data + got, wanted - got);
            if (part < 0 && errno == EINTR)
                continue;
            if (part < 0)
            {
                count = -1;
                break;
            }
            got += static_cast<std::size_t>(part);
            if (part == 0 || got == wanted)
            {
                count = static_cast<ssize_t>(got);
                break;
            }
        }
        if (count > 0 && utils::fault_point_armed("sftp-read.fails"))
        {
            count = -1;
            errno = EIO;
        }
    }
    if (count > 0)
    {
        const auto size = data_header_bytes + static_cast<std::size_t>(count);
        // The data is in place: only the header's fields before it are written.
        AnswerFields{answers.data() + held_answer_bytes}
            .header(size, SSH_FXP_DATA, msg->id)
            .u32(static_cast<uint32_t>(count));
        return send_answer(size, Answer::data);
    }

    const int error = errno;
    if (!file)
        return bad_handle(msg, read_name, "read");
    if (!positioned)
    {
        mpl::log_trace(category, "{}: cannot seek to position {} in '{}'", read_name, msg->offset,
                       text_of(file->path));
        return reply_status(msg, SSH_FX_FAILURE);
    }
    if (count == 0)
        return reply_status(msg, SSH_FX_EOF, "End of file");

    const auto text = error_text(error);
    mpl::log_trace(category, "{}: read failed for '{}': {}", read_name, text_of(file->path), text);
    // A handle that was not opened for reading is the request's own fault, and its answer goes
    // to a client that asked for what it could not have.
    if (error == EBADF || error == EINVAL || error == EISDIR)
        return reply_status(msg, SSH_FX_FAILURE, text.c_str());
    // A file that cannot be read there is another matter: sshfs answers a failed read with what
    // it has of the kernel's read, which the instance's kernel takes for the end of the file or
    // fills with zeros. So the read is left unanswered and the server ends: the instance's
    // watcher then ends sshfs, which fails the read there, and the mount is made again.
    mpl::log_error(category, "{}: read failed for '{}': {}", read_name, text_of(file->path), text);
    send_held_answers();
    throw std::runtime_error{fmt::format("reading '{}' failed: {}", text_of(file->path), text)};
}

unsigned char* SftpServer::answer_space(std::size_t size)
{
    answers.resize(held_answer_bytes + size);
    return answers.data() + held_answer_bytes;
}

int SftpServer::send_answer(std::size_t size, Answer kind)
{
    // Each channel packet that reaches the instance is decrypted there and handed to sshfs on its
    // own. sshfs sends some requests together (an open with the look-up of what it opened, a
    // close with the next look-up), and their answers leave together: while such a request is
    // already here, whole, what would not fill a packet waits for its answer, on the terms on
    // which the connection holds answers (see run()). And sshfs keeps several reads in flight:
    // while another request is here, the last few bytes of a read's answer wait for the next
    // answer instead of taking a packet of their own; so does a write's success, up to a bound.
    // Nothing waits for the client.
    auto& lib = Libssh::instance();
    auto* const channel = sshfs_process->native_channel();
    const auto total = held_answer_bytes + size;
    const int waiting = lib.ssh_channel_poll_timeout(channel, 0, 0);
    if (waiting <= 0)
        streaming = false;
    const bool written = kind == Answer::written && held_writes_done < writes_done_held_at_most;
    const bool hold = waiting > 0 && (kind == Answer::data || written ||
                                      (!streaming && waiting < small_request_bytes));
    const auto sent = hold ? total - total % channel_packet_bytes : total;
    if (sent > 0 && lib.ssh_channel_write(channel, answers.data(), static_cast<uint32_t>(sent)) !=
                        static_cast<int>(sent))
    {
        held_answer_bytes = 0;
        held_writes_done = 0;
        return SSH_ERROR;
    }
    // What was held lies at the start, so anything sent took every held write's answer along.
    if (sent > 0)
        held_writes_done = 0;
    held_answer_bytes = total - sent;
    if (written && held_answer_bytes > 0)
        ++held_writes_done;
    std::memmove(answers.data(), answers.data() + sent, held_answer_bytes);
    return SSH_OK;
}

bool SftpServer::send_held_answers()
{
    if (held_answer_bytes == 0)
        return true;
    const auto size = std::exchange(held_answer_bytes, 0);
    held_writes_done = 0;
    return Libssh::instance().ssh_channel_write(sshfs_process->native_channel(), answers.data(),
                                                static_cast<uint32_t>(size)) ==
           static_cast<int>(size);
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
            const int error = written < 0 ? errno : 0;
            mpl::log_trace(category, "{}: write failed for '{}': {}", write_name,
                           text_of(file->path), error ? error_text(error) : "nothing written");
            return error ? reply_error(msg, error, write_name, file->path)
                         : reply_status(msg, SSH_FX_FAILURE);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return send_status(msg, SSH_FX_OK, nullptr, Answer::written);
}

int SftpServer::handle_fstat(sftp_client_message msg)
{
    auto* file = file_handle(msg);
    if (!file)
        return bad_handle(msg, fstat_name, "fstat");

    // The open file itself, wherever its name has gone since.
    struct stat info
    {
    };
    if (const int error = stat_of(file->fd, info))
        return reply_error(msg, error, fstat_name, file->path);
    return reply_attr(msg, attr_from(info));
}

int SftpServer::handle_opendir(sftp_client_message msg)
{
    const auto relative =
        relative_path(Libssh::instance().sftp_client_message_get_filename(msg), opendir_name);
    if (!relative)
        return deny(msg);
    const auto path = host_path(*relative);

    auto fd = share->open(*relative, O_RDONLY | O_DIRECTORY);
    if (!fd)
    {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
        {
            mpl::log_trace(category, "Cannot open directory '{}': {}", text_of(path),
                           error_text(error));
            return reply_status(msg, SSH_FX_NO_SUCH_FILE, "no such directory");
        }
        if (error == EACCES)
            mpl::log_trace(category, "Cannot read directory '{}': {}", text_of(path),
                           error_text(error));
        return reply_error(msg, error, opendir_name, path);
    }

    struct stat info
    {
    };
    if (const int error = stat_of(fd.get(), info))
        return reply_error(msg, error, opendir_name, path);
    if (!has_id_mappings_for(info))
        return refuse_unmapped(msg, opendir_name, path);

    auto dir = ShareListing::open(std::move(fd), path);
    if (!dir)
        return reply_error(msg, errno, opendir_name, path);
    const auto number = free_handle_number();
    open_dir_handles.emplace(number, std::move(dir));
    return reply_handle(msg, number);
}

int SftpServer::handle_readdir(sftp_client_message msg)
{
    auto* dir = dir_handle(msg);
    if (!dir)
        return bad_handle(msg, readdir_name, "readdir");
    if (!dir->has_next())
        return reply_status(msg, SSH_FX_EOF);

    auto& lib = Libssh::instance();
    for (int count = 0; count < max_names_per_reply && dir->has_next(); ++count)
    {
        const auto name = dir->next();
        // Each entry as it is in the folder that was opened: a link is shown as a link and
        // never followed.
        struct stat info
        {
        };
        if (::fstatat(dir->fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        auto attr = attr_from(info);
        const auto long_name = longname(info, text_of(dir->host_path() / name));
        lib.sftp_reply_names_add(msg, name.c_str(), long_name.c_str(), &attr);
    }
    if (!send_held_answers())
        return SSH_ERROR;
    return lib.sftp_reply_names(msg);
}

// Requests on paths.

int SftpServer::handle_stat(sftp_client_message msg, bool follow_links)
{
    const auto relative =
        relative_path(Libssh::instance().sftp_client_message_get_filename(msg), stat_name);
    if (!relative)
        return deny(msg);
    const auto path = host_path(*relative);

    struct stat info
    {
    };
    int error = 0;
    if (follow_links)
    {
        const auto fd = share->open(*relative, O_PATH);
        error = fd ? stat_of(fd.get(), info) : errno;
    }
    else if (const auto located = share->parent_of(*relative))
        error = stat_of(*located, info);
    else
        error = errno;

    if (error == ENOENT || error == ENOTDIR)
    {
        mpl::log_trace(category, "{}: cannot stat '{}': no such file", stat_name, text_of(path));
        return reply_status(msg, SSH_FX_NO_SUCH_FILE, "no such file");
    }
    if (error)
        return reply_error(msg, error, stat_name, path);
    return reply_attr(msg, attr_from(info));
}

int SftpServer::handle_setstat(sftp_client_message msg)
{
    // The file is held open (as a path only) from its check to its last change, so that every
    // change lands on what was checked.
    utils::UniqueFd held;
    int fd = -1;
    Path path;
    if (Libssh::instance().sftp_client_message_get_type(msg) == SSH_FXP_FSETSTAT)
    {
        auto* file = file_handle(msg);
        if (!file)
            return bad_handle(msg, setstat_name, "setstat");
        fd = file->fd;
        path = file->path;
    }
    else
    {
        const auto relative =
            relative_path(Libssh::instance().sftp_client_message_get_filename(msg), setstat_name);
        if (!relative)
            return deny(msg);
        path = host_path(*relative);
        held = share->open(*relative, O_PATH);
        if (!held)
        {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR)
            {
                mpl::log_trace(category, "{}: cannot setstat '{}': no such file", setstat_name,
                               text_of(path));
                return reply_status(msg, SSH_FX_NO_SUCH_FILE, "no such file");
            }
            return reply_error(msg, error, setstat_name, path);
        }
        fd = held.get();
    }

    struct stat info
    {
    };
    if (const int error = stat_of(fd, info))
        return reply_error(msg, error, setstat_name, path);
    if (!has_id_mappings_for(info))
        return refuse_unmapped(msg, setstat_name, path);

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
                       setstat_name, text_of(path));
        return deny(msg);
    }

    // The calls that take no descriptor opened as a path only get the descriptor's own name in
    // /proc, which leads to the same file and nowhere else.
    const auto own_name = proc_path_of(fd);
    if (attr->flags & SSH_FILEXFER_ATTR_SIZE)
    {
        if (::truncate(own_name.c_str(), static_cast<off_t>(attr->size)) != 0)
        {
            mpl::log_trace(category, "{}: cannot resize '{}'", setstat_name, text_of(path));
            return reply_error(msg, errno, setstat_name, path);
        }
    }

    if (attr->flags & SSH_FILEXFER_ATTR_PERMISSIONS)
    {
        if (::chmod(own_name.c_str(), static_cast<mode_t>(attr->permissions & mode_bits)) != 0)
        {
            mpl::log_trace(category, "{}: set permissions failed for '{}'", setstat_name,
                           text_of(path));
            return reply_error(msg, errno, setstat_name, path);
        }
    }

    if (attr->flags & SSH_FILEXFER_ATTR_ACMODTIME)
    {
        const timespec times[2]{{static_cast<time_t>(attr->atime), 0},
                                {static_cast<time_t>(attr->mtime), 0}};
        if (::utimensat(AT_FDCWD, own_name.c_str(), times, 0) != 0)
        {
            mpl::log_trace(category, "{}: cannot set modification date for '{}'", setstat_name,
                           text_of(path));
            return reply_error(msg, errno, setstat_name, path);
        }
    }

    if (change_owner)
    {
        const auto host_uid = attr->uid == no_id ? no_id : reverse_uid_for(uid, uid);
        const auto host_gid = attr->gid == no_id ? no_id : reverse_gid_for(gid, gid);
        if (::fchownat(fd, "", static_cast<uid_t>(host_uid), static_cast<gid_t>(host_gid),
                       AT_EMPTY_PATH) != 0)
        {
            mpl::log_trace(category, "{}: cannot set ownership for '{}'", setstat_name,
                           text_of(path));
            return reply_error(msg, errno, setstat_name, path);
        }
    }

    return reply_status(msg, SSH_FX_OK);
}

int SftpServer::handle_mkdir(sftp_client_message msg)
{
    const auto relative =
        relative_path(Libssh::instance().sftp_client_message_get_filename(msg), mkdir_name);
    if (!relative)
        return deny(msg);
    const auto path = host_path(*relative);

    const auto located = share->parent_of(*relative);
    if (!located)
    {
        const int error = errno;
        mpl::log_trace(category, "{}: mkdir failed for '{}': {}", mkdir_name, text_of(path),
                       error_text(error));
        return reply_error(msg, error, mkdir_name, path);
    }
    if (located->name.empty())
        return reply_status(msg, SSH_FX_FAILURE);

    struct stat parent
    {
    };
    if (const int error = stat_of(located->folder.get(), parent))
        return reply_error(msg, error, mkdir_name, path);
    if (!has_id_mappings_for(parent))
    {
        mpl::log_trace(category,
                       "{}: cannot create path '{}' with permissions '{}:{}': permission denied",
                       mkdir_name, text_of(path), static_cast<uint32_t>(parent.st_uid),
                       static_cast<uint32_t>(parent.st_gid));
        return deny(msg);
    }

    // Without a mode in the request the folder gets none: nobody is given what was not asked.
    const auto mode = static_cast<mode_t>(creation_mode(msg->attr, 0));
    if (::mkdirat(located->folder.get(), located->name.c_str(), mode) != 0)
    {
        const int error = errno;
        mpl::log_trace(category, "{}: mkdir failed for '{}': {}", mkdir_name, text_of(path),
                       error_text(error));
        return error == EEXIST ? reply_status(msg, SSH_FX_FAILURE)
                               : reply_error(msg, error, mkdir_name, path);
    }

    // The new folder is taken by what it is, never through a link put in its place meanwhile.
    const utils::UniqueFd made{::openat(located->folder.get(), located->name.c_str(),
                                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!made || ::chmod(proc_path_of(made.get()).c_str(), mode) != 0)
    {
        mpl::log_trace(category, "{}: set permissions failed for '{}'", mkdir_name, text_of(path));
        return reply_status(msg, SSH_FX_FAILURE);
    }
    if (chown_as_parent(made.get(), path, parent, mkdir_name) < 0)
        return reply_status(msg, SSH_FX_FAILURE);
    return reply_status(msg, SSH_FX_OK);
}

int SftpServer::handle_remove(sftp_client_message msg, bool directory)
{
    const auto* const operation = directory ? rmdir_name : remove_name;
    const auto relative =
        relative_path(Libssh::instance().sftp_client_message_get_filename(msg), operation);
    if (!relative)
        return deny(msg);
    const auto path = host_path(*relative);

    const auto log_failure = [&](int error)
    {
        if (directory)
            mpl::log_trace(category, "{}: rmdir failed for '{}': {}", operation, text_of(path),
                           error_text(error));
        else
            mpl::log_trace(category, "{}: cannot remove '{}': {}", operation, text_of(path),
                           error_text(error));
    };

    const auto located = share->parent_of(*relative);
    if (!located)
    {
        const int error = errno;
        log_failure(error);
        return reply_error(msg, error, operation, path);
    }
    // The shared folder itself (or a name for it) stays.
    if (located->name.empty())
    {
        log_failure(EBUSY);
        return deny(msg);
    }

    // The entry's own owner decides: a link is removable whatever it points at, or whether that
    // exists at all.
    struct stat info
    {
    };
    if (const int error = stat_of(*located, info))
    {
        log_failure(error);
        return reply_error(msg, error, operation, path);
    }
    if (!has_id_mappings_for(info))
        return refuse_unmapped(msg, operation, path);

    // The kernel decides the kind at the moment of removal: RMDIR takes folders only, REMOVE
    // everything but folders.
    if (::unlinkat(located->folder.get(), located->name.c_str(), directory ? AT_REMOVEDIR : 0) == 0)
        return reply_status(msg, SSH_FX_OK);
    const int error = errno;
    log_failure(error);
    if (error == ENOTDIR || error == EISDIR)
        return reply_status(msg, SSH_FX_FAILURE);
    return reply_error(msg, error, operation, path);
}

int SftpServer::handle_rename(sftp_client_message msg)
{
    auto& lib = Libssh::instance();
    const auto old_relative = relative_path(lib.sftp_client_message_get_filename(msg), rename_name);
    if (!old_relative)
        return deny(msg);
    const auto old_path = host_path(*old_relative);

    const auto from = share->parent_of(*old_relative);
    struct stat old_info
    {
    };
    const int old_error = !from ? errno : from->name.empty() ? EBUSY : stat_of(*from, old_info);
    if (old_error == ENOENT || old_error == ENOTDIR)
    {
        mpl::log_trace(category, "{}: cannot rename '{}': no such file", rename_name,
                       text_of(old_path));
        return reply_status(msg, SSH_FX_NO_SUCH_FILE, "no such file");
    }
    if (old_error == EBUSY)
        return deny(msg);
    if (old_error)
        return reply_error(msg, old_error, rename_name, old_path);
    if (!has_id_mappings_for(old_info))
        return refuse_unmapped(msg, rename_name, old_path);

    const auto requested = resolve_request_path(lib.sftp_client_message_get_data(msg));
    const auto new_relative = requested.empty() ? std::nullopt : share->relative(requested);
    auto to = new_relative ? share->parent_of(*new_relative) : std::nullopt;
    const int to_error = !new_relative ? EXDEV : !to ? errno : to->name.empty() ? EBUSY : 0;
    if (to_error)
    {
        mpl::log_trace(category, "{}: cannot validate target path '{}' against source '{}'",
                       rename_name, text_of(requested), text_of(source_path));
        return to_error == ENOENT || to_error == ENOTDIR
                   ? reply_status(msg, SSH_FX_NO_SUCH_FILE, "no such file")
                   : deny(msg);
    }
    const auto new_path = host_path(*new_relative);
    if (!may_add_names_to(to->folder.get()))
        return refuse_unmapped(msg, rename_name, new_path);

    struct stat new_info
    {
    };
    if (stat_of(*to, new_info) == 0)
    {
        if (!has_id_mappings_for(new_info))
            return refuse_unmapped(msg, rename_name, new_path);
        // Only a file may be replaced; a folder in the way stays and fails the request.
        if (S_ISDIR(new_info.st_mode))
        {
            mpl::log_trace(category, "{}: cannot remove '{}' for renaming", rename_name,
                           text_of(new_path));
            return reply_status(msg, SSH_FX_FAILURE);
        }
    }

    // One rename replaces the target in the same step, so that a failure loses nothing.
    if (::renameat(from->folder.get(), from->name.c_str(), to->folder.get(), to->name.c_str()) != 0)
    {
        const int error = errno;
        mpl::log_trace(category, "{}: failed renaming '{}' to '{}'", rename_name, text_of(old_path),
                       text_of(new_path));
        return error == EISDIR || error == ENOTDIR || error == ENOTEMPTY || error == EEXIST
                   ? reply_status(msg, SSH_FX_FAILURE)
                   : reply_error(msg, error, rename_name, new_path);
    }
    return reply_status(msg, SSH_FX_OK);
}

int SftpServer::handle_readlink(sftp_client_message msg)
{
    const auto relative =
        relative_path(Libssh::instance().sftp_client_message_get_filename(msg), readlink_name);
    if (!relative)
        return deny(msg);
    const auto path = host_path(*relative);

    const auto located = share->parent_of(*relative);
    struct stat own
    {
    };
    const int error = !located ? errno : stat_of(*located, own);
    if (error || !S_ISLNK(own.st_mode))
    {
        if (leads_out(error))
            return reply_error(msg, error, readlink_name, path);
        mpl::log_trace(category, "{}: invalid link for '{}'", readlink_name, text_of(path));
        return reply_status(msg, SSH_FX_NO_SUCH_FILE, "invalid link");
    }
    // The link's own owner decides, not its target's: a link may point anywhere, or nowhere, and
    // its text is all that is read here.
    if (!has_id_mappings_for(own))
        return refuse_unmapped(msg, readlink_name, path);

    std::string text(static_cast<std::size_t>(own.st_size) + 1, '\0');
    const auto length =
        ::readlinkat(located->folder.get(), located->name.c_str(), text.data(), text.size());
    if (length < 0 || static_cast<std::size_t>(length) >= text.size())
    {
        mpl::log_trace(category, "{}: invalid link for '{}'", readlink_name, text_of(path));
        return reply_status(msg, SSH_FX_NO_SUCH_FILE, "invalid link");
    }
    text.resize(static_cast<std::size_t>(length));

    auto& lib = Libssh::instance();
    sftp_attributes_struct no_attributes{};
    lib.sftp_reply_names_add(msg, text.c_str(), text.c_str(), &no_attributes);
    if (!send_held_answers())
        return SSH_ERROR;
    return lib.sftp_reply_names(msg);
}

int SftpServer::handle_symlink(sftp_client_message msg)
{
    auto& lib = Libssh::instance();
    const char* target = lib.sftp_client_message_get_filename(msg);
    if (!target || !*target)
    {
        mpl::log_trace(category, "{}: cannot create an empty symlink", symlink_name);
        return deny(msg);
    }

    const auto requested = resolve_request_path(lib.sftp_client_message_get_data(msg));
    const auto relative = requested.empty() ? std::nullopt : share->relative(requested);
    const auto located = relative ? share->parent_of(*relative) : std::nullopt;
    // Where the link's folder really is: its target is read from there.
    const auto folder = located ? ShareRoot::host_path_of(located->folder.get()) : std::nullopt;
    if (!folder || located->name.empty())
    {
        mpl::log_trace(category, "{}: cannot validate path '{}' against source '{}'", symlink_name,
                       text_of(requested), text_of(source_path));
        return deny(msg);
    }
    const auto link = host_path(*relative);
    struct stat folder_info
    {
    };
    if (stat_of(located->folder.get(), folder_info) != 0 || !has_id_mappings_for(folder_info))
        return refuse_unmapped(msg, symlink_name, link);

    // A link whose text leads out of the shared folder is never made, so that a host program
    // that follows it later is not led out by its text. The text is read as it stands: a link on
    // its way, or a folder moved later, can still make it lead elsewhere for a host program; this
    // server follows none out.
    if (!link_target_inside(*folder, target))
    {
        mpl::log_trace(category, "{}: refusing a symlink from '{}' to '{}' outside source '{}'",
                       symlink_name, text_of(link), target, text_of(source_path));
        return deny(msg);
    }

    struct stat existing
    {
    };
    if (stat_of(*located, existing) == 0 && !has_id_mappings_for(existing))
        return refuse_unmapped(msg, symlink_name, link);

    if (::symlinkat(target, located->folder.get(), located->name.c_str()) != 0)
    {
        const int error = errno;
        mpl::log_trace(category, "{}: failure creating symlink from '{}' to '{}'", symlink_name,
                       target, text_of(link));
        return error == EEXIST ? reply_status(msg, SSH_FX_FAILURE)
                               : reply_error(msg, error, symlink_name, link);
    }
    // Made by root, the link would be root's: one that the instance could then neither read nor
    // remove. It gets its folder's owner as a new file does, taken as the link it is.
    const utils::UniqueFd made{
        ::openat(located->folder.get(), located->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    if (!made || chown_as_parent(made.get(), link, folder_info, symlink_name) < 0)
        return reply_status(msg, SSH_FX_FAILURE);
    return reply_status(msg, SSH_FX_OK);
}

int SftpServer::handle_realpath(sftp_client_message msg)
{
    const auto relative =
        relative_path(Libssh::instance().sftp_client_message_get_filename(msg), realpath_name);
    if (!relative)
        return deny(msg);
    const auto path = host_path(*relative);

    // The place the kernel reaches beneath the root; a path yet to be made is judged by its
    // folder, as for a new file.
    std::optional<Path> real;
    struct stat info
    {
    };
    int error = 0;
    if (const auto fd = share->open(*relative, O_PATH))
    {
        error = stat_of(fd.get(), info);
        real = ShareRoot::host_path_of(fd.get());
    }
    else if (errno == ENOENT)
    {
        const auto located = share->parent_of(*relative);
        error = !located                ? errno
                : located->name.empty() ? ENOENT
                                        : stat_of(located->folder.get(), info);
        if (!error)
            if (const auto folder = ShareRoot::host_path_of(located->folder.get()))
                real = *folder / located->name;
    }
    else
        error = errno;
    if (error)
        return reply_error(msg, error, realpath_name, path);
    if (!has_id_mappings_for(info))
        return refuse_unmapped(msg, realpath_name, path);

    sftp_attributes_struct no_attributes{};
    if (!send_held_answers())
        return SSH_ERROR;
    return Libssh::instance().sftp_reply_name(msg, instance_path_for(real.value_or(path)).c_str(),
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
    auto& lib = Libssh::instance();
    const auto existing = relative_path(lib.sftp_client_message_get_filename(msg), extended_name);
    if (!existing)
        return deny(msg);
    const auto existing_path = host_path(*existing);
    const auto from = share->parent_of(*existing);
    if (!from || from->name.empty())
        return from ? deny(msg) : reply_error(msg, errno, extended_name, existing_path);

    const auto requested = resolve_request_path(lib.sftp_client_message_get_data(msg));
    const auto new_relative = requested.empty() ? std::nullopt : share->relative(requested);
    const auto to = new_relative ? share->parent_of(*new_relative) : std::nullopt;
    if (!to || to->name.empty())
    {
        mpl::log_trace(category, "{}: cannot validate path '{}' against source '{}'", extended_name,
                       text_of(requested), text_of(source_path));
        return deny(msg);
    }
    const auto new_path = host_path(*new_relative);
    if (!may_add_names_to(to->folder.get()))
        return refuse_unmapped(msg, extended_name, new_path);

    struct stat info
    {
    };
    if (const int error = stat_of(*from, info))
        return reply_error(msg, error, extended_name, existing_path);
    if (!has_id_mappings_for(info))
        return refuse_unmapped(msg, extended_name, existing_path);

    if (::linkat(from->folder.get(), from->name.c_str(), to->folder.get(), to->name.c_str(), 0) !=
        0)
    {
        const int error = errno;
        mpl::log_trace(category, "{}: failed creating link from '{}' to '{}'", extended_name,
                       text_of(existing_path), text_of(new_path));
        return error == EEXIST ? reply_status(msg, SSH_FX_FAILURE)
                               : reply_error(msg, error, extended_name, new_path);
    }
    return reply_status(msg, SSH_FX_OK);
}
} // namespace kestrovia
