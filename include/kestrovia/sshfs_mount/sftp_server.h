// The SFTP (version 3) server that serves one host folder to the sshfs that it starts inside an
// instance. sshfs runs in slave mode on an exec channel of the session and speaks SFTP over the
// channel's standard streams; every request is answered here, one at a time, on the host's files.
//
// Every path a request names is resolved by the kernel beneath the shared folder's root at the
// moment the request acts on it, and the call that acts is relative to what was resolved: a
// path, or a symbolic link on the way (wherever it was put or moved), that leads out is refused
// when it is used. A name that holds a NUL byte, which no host name can, is refused rather than
// cut short to another file's name. Only regular files are opened: a FIFO or a device in the folder
// is refused before anything of it happens. Set-id and sticky bits never reach the host, a host
// file that the instance writes loses its set-id bits, owners are translated through the identifier
// maps (what the instance creates gets its folder's owner and group), and an sshfs that dies is
// started again. Every mount sshfs makes, the first and each one after a restart, reads ahead
// 1 MiB in the instance instead of the kernel's 128 KiB. A read that this server cannot complete
// fails in the instance, never reads there as the file's end: one whose file the host cannot read
// is left unanswered and ends the server, and once the server's connection ends, whatever the
// cause, the instance ends sshfs before it can answer the reads it waits for.
//
// Requests that name paths act with the *at calls on what ShareRoot resolved, never through the
// file-operations and platform seams, which take names and would resolve them again. RMDIR removes
// folders only and REMOVE everything but folders; RMDIR of a file answers failure. A packet that
// libssh 0.10 reads but gives no request for (a type it does not know, a read longer than it
// accepts) is answered from the fields libssh has just read, its id taken from libssh's buffer: the
// session would otherwise end and sshfs be started again.
#pragma once

#include <kestrovia/id_mappings.h>
#include <kestrovia/ssh/libssh.h>
#include <kestrovia/ssh/libssh_handles.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/unique_fd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
class ShareRoot;
class ShareListing;

// Takes from the calling thread, and from the threads and programs it starts afterwards, the
// capability under which the kernel keeps a file's set-user-ID and set-group-ID bits when the
// file is written or cut. The server writes as root on the instance's behalf: without it, the
// kernel clears those bits on each such change, as it does for any other user's writes, so that
// nothing the instance writes runs with a host user's rights. Call it before any thread starts;
// false when the capability could not be given up.
bool give_up_keeping_set_id_bits();

class SftpServer : private DisabledCopyMove
{
public:
    // Starts sshfs in the instance ("<exec line> :<source> <target>" as root, the read-ahead of
    // the mount it makes raised once it appears) and waits for its SFTP handshake. Throws the
    // runtime error of an sshfs that ends at once (its standard error as message), SSHException
    // when the handshake fails, and a file-system error when the source cannot be resolved.
    SftpServer(std::unique_ptr<SSHSession> session, const std::string& source,
               const std::string& target, const id_mappings& gid_mappings,
               const id_mappings& uid_mappings, int default_uid, int default_gid,
               const std::string& sshfs_exec_line);
    ~SftpServer();

    // Serves until stop() or until sshfs ends with status 0; an sshfs that ends otherwise is
    // started again. Lets the failures of a restart and of a handler out. The answers to
    // requests that arrived together leave the connection together, before the next wait.
    void run();
    // Makes run() return soon; callable from any thread.
    void stop();

    // Answers one request and returns the result of the reply call. The message stays the
    // caller's. run() hands every request it reads to this.
    int process_message(sftp_client_message msg);

    // The forward maps (host to instance) and the backward maps (instance to host).
    int mapped_uid_for(int host_uid) const;
    int mapped_gid_for(int host_gid) const;
    int reverse_uid_for(int instance_uid, int fallback) const;
    int reverse_gid_for(int instance_gid, int fallback) const;

private:
    using SftpSessionUPtr =
        std::unique_ptr<sftp_session_struct, LibsshDeleter<&Libssh::sftp_server_free>>;
    using Path = std::filesystem::path;

    static std::unique_ptr<SSHProcess> create_sshfs_process(SSHSession& session,
                                                            const std::string& exec_line,
                                                            const std::string& source,
                                                            const std::string& target);
    static SftpSessionUPtr init_session(SSHSession& session, SSHProcess& process);
    // Answers the packet that libssh read but gave no request of; false when there was none.
    bool answer_undecoded_packet();
    void recover();

    int dispatch(sftp_client_message msg);
    int handle_open(sftp_client_message msg);
    int handle_close(sftp_client_message msg);
    int handle_read(sftp_client_message msg);
    int handle_write(sftp_client_message msg);
    int handle_fstat(sftp_client_message msg);
    int handle_opendir(sftp_client_message msg);
    int handle_readdir(sftp_client_message msg);
    int handle_stat(sftp_client_message msg, bool follow_links);
    int handle_setstat(sftp_client_message msg);
    int handle_mkdir(sftp_client_message msg);
    int handle_remove(sftp_client_message msg, bool directory);
    int handle_rename(sftp_client_message msg);
    int handle_readlink(sftp_client_message msg);
    int handle_symlink(sftp_client_message msg);
    int handle_realpath(sftp_client_message msg);
    int handle_extended(sftp_client_message msg);
    int handle_hardlink(sftp_client_message msg);

    // The request's file name as a host path; relative names are taken below the source.
    Path resolve_request_path(const char* file_name) const;
    // The request's path below the shared folder, as the kernel is to resolve it beneath the
    // root; nothing (logged) when it names no place there.
    std::optional<Path> relative_path(const char* file_name, const char* operation) const;
    Path host_path(const Path& relative) const;
    std::string instance_path_for(const Path& host_path) const;
    // Whether a path that a symbolic link names (relative to the link's folder) lies inside.
    bool link_target_inside(const Path& link_folder, const Path& target) const;

    // Handles are this server's own numbers, of `handle_bytes` bytes on the wire as libssh's
    // are: as many files and folders stay open as the host lets this process hold, where
    // libssh's table of handles would refuse the 257th.
    static constexpr std::size_t handle_bytes = 4;
    // The number that the request's handle carries, if it has the form of one.
    std::optional<uint32_t> handle_number(sftp_client_message msg) const;
    NamedFd* file_handle(sftp_client_message msg);
    ShareListing* dir_handle(sftp_client_message msg);
    // A number that no open file or folder holds.
    uint32_t free_handle_number();

    bool has_id_mappings_for(const struct stat& info) const;
    // Whether a new name may be put in a folder of the share: the access rule on the folder, as
    // for what is created there, whether the name comes by creation, renaming or linking.
    bool may_add_names_to(int folder) const;
    bool uid_is_mapped(int instance_uid) const;
    bool gid_is_mapped(int instance_gid) const;
    sftp_attributes_struct attr_from(const struct stat& info) const;
    // Gives what this server has just created (open as `fd`) the owner and group of its folder.
    int chown_as_parent(int fd, const Path& path, const struct stat& parent, const char* operation);

    // The answers that this server encodes itself, in the form libssh gives them: they join
    // what is held, so that the answers to requests that came together leave together.
    int reply_status(sftp_client_message msg, uint32_t status, const char* message = nullptr);
    int reply_attr(sftp_client_message msg, const sftp_attributes_struct& attr);
    int reply_handle(sftp_client_message msg, uint32_t number);
    // The answer for an error number of the host, as the protocol's peers expect it.
    int reply_error(sftp_client_message msg, int error, const char* operation, const Path& path);
    int deny(sftp_client_message msg);
    int refuse_unmapped(sftp_client_message msg, const char* operation, const Path& path);
    int bad_handle(sftp_client_message msg, const char* operation, const char* request);
    // Room for an answer of `size` bytes behind what is held, valid until the next answer.
    unsigned char* answer_space(std::size_t size);
    // Sends the answer just put in that room (of `kind`), with what is held before it: all of
    // it, or, while a request that is to be answered next is already here, only the channel
    // packets that it fills, the rest held for that answer. SSH_ERROR when the channel fails.
    enum class Answer
    {
        other,
        data,    // a read's
        written, // a write's success
    };
    int send_answer(std::size_t size, Answer kind = Answer::other);
    int send_status(sftp_client_message msg, uint32_t status, const char* message, Answer kind);
    // Sends what is held; false when the channel fails. Every answer that libssh writes goes
    // after it.
    bool send_held_answers();

    std::unique_ptr<SSHSession> ssh_session;
    std::unique_ptr<SSHProcess> sshfs_process;
    SftpSessionUPtr sftp_server_session;
    Path source_path;
    // The source folder, held open: every path is resolved beneath it.
    std::unique_ptr<ShareRoot> share;
    Path target_path;
    // By handle number.
    std::unordered_map<uint32_t, std::unique_ptr<NamedFd>> open_file_handles;
    std::unordered_map<uint32_t, std::unique_ptr<ShareListing>> open_dir_handles;
    uint32_t next_handle{0};
    // The answers go out in channel packets that are full, the held bytes first:
    // `held_answer_bytes` bytes at its start that are still to be sent, then the answer being
    // made (a read's data read in place). Kept between answers, so that answering does not
    // allocate.
    std::vector<unsigned char> answers;
    std::size_t held_answer_bytes{0};
    // How many of the held answers are writes' successes.
    int held_writes_done{0};
    // Whether reads or writes are streaming in, so that no answer but a read's or a write's
    // success may wait for what follows (see run()).
    bool streaming{false};
    const id_mappings gid_mappings;
    const id_mappings uid_mappings;
    const int default_uid;
    const int default_gid;
    const std::string sshfs_exec_line;
    std::atomic<bool> stop_invoked{false};
};
} // namespace kestrovia
