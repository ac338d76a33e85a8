// The SFTP requests that libssh 0.10 cannot make, built on the session's channel with SFTP
// version 3 packets: reads, writes and mode changes kept in flight (libssh 0.11's sftp_aio calls,
// and a change of an open file's mode that no libssh offers), the rename
// that replaces its target (posix-rename@openssh.com) and the server's transfer limits
// (limits@openssh.com). The Libssh layer forwards to these where the library lacks them.
//
// The replies to these requests are read here and never reach libssh, which refuses replies to
// requests it did not make: every request begun must be waited for (or freed) before libssh's own
// calls run on the session again. A session is used by one thread at a time.
//
// Small requests are kept back and written together (one packet of the connection for many) when
// a wait finds no reply to read yet, or once 64 KiB wait; a request with more data goes out at
// once, together with those kept back, its fields in the packet of its first data.
#pragma once

#include <kestrovia/ssh/libssh.h>

#include <string>
#include <utility>
#include <vector>

#if LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 0)
namespace kestrovia::sftp_requests
{
// The requests read and write at the file's offset, which each advances by its length; a wait
// returns what libssh 0.11's does and frees the request, setting *aio to null.
ssize_t begin_read(sftp_file file, size_t length, sftp_aio* aio);
ssize_t wait_read(sftp_aio* aio, void* buffer, size_t buffer_size);
ssize_t begin_write(sftp_file file, const void* buffer, size_t length, sftp_aio* aio);
ssize_t wait_write(sftp_aio* aio);
// The file's permission bits set through its handle; waited for with wait_write.
ssize_t begin_chmod(sftp_file file, mode_t mode, sftp_aio* aio);
// Frees a request that was not waited for; its reply is skipped when it comes.
void free_aio(sftp_aio aio);

// Requests on paths and handles kept in flight the same way (libssh has none of these): each
// begin sends one and returns SSH_OK or SSH_ERROR. An open is waited for with wait_open, which
// gives the file as libssh's open makes it (freed by sftp_close) or null; a stat with
// wait_attributes; the others with wait_write, 0 on success. begin_close frees the file object
// at once, whatever becomes of the request; begin_rename replaces its target where the server
// offers posix-rename@openssh.com. A refusal sets the session's error code (sftp_get_error).
int begin_open(sftp_session sftp, const char* path, int access, mode_t mode, sftp_aio* aio);
sftp_file wait_open(sftp_aio* aio, const char* path);
int begin_close(sftp_file file, sftp_aio* aio);
int begin_rename(sftp_session sftp, const char* original, const char* target, sftp_aio* aio);
int begin_unlink(sftp_session sftp, const char* path, sftp_aio* aio);
int begin_mkdir(sftp_session sftp, const char* path, mode_t mode, sftp_aio* aio);
int begin_chmod_path(sftp_session sftp, const char* path, mode_t mode, sftp_aio* aio);
int begin_stat(sftp_session sftp, const char* path, bool follow_links, sftp_aio* aio);
sftp_attributes wait_attributes(sftp_aio* aio);
// A folder's listing: opened with begin_opendir (waited for with wait_open, closed with
// begin_close), read with begin_readdir, whose wait_names adds the entries of one reply, each
// name with its type and permission bits (1), or says that the listing has ended (0) or failed
// (-1).
int begin_opendir(sftp_session sftp, const char* path, sftp_aio* aio);
int begin_readdir(sftp_file directory, sftp_aio* aio);
int wait_names(sftp_aio* aio, std::vector<SFTPListedEntry>& entries);

int posix_rename(sftp_session sftp, const char* original, const char* target);
// The server's limits where it announces them (asked once per session), else the lengths that
// every server accepts. Null only for a null session or when memory runs out.
sftp_limits_t limits(sftp_session sftp);

// Why the last of the requests above failed on the session: the server's answer, or the
// connection's error.
std::string last_error(sftp_session sftp);
// Forgets what was kept for the session; called when it is freed.
void forget(sftp_session sftp);
} // namespace kestrovia::sftp_requests
#endif
