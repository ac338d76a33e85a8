// The one door to the libssh library: each operation forwards to the libssh function of the same
// name and returns its result unchanged. Replacing the singleton replaces the whole library, so
// tests can put a double behind every session, process, key and SFTP call.
#pragma once

#include <kestrovia/utils/singleton.h>

// The SFTP server calls are declared only for code built with WITH_SERVER.
#ifndef WITH_SERVER
#define WITH_SERVER
#endif
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/libssh_version.h>
#include <libssh/server.h>
#include <libssh/sftp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 0)
// libssh before 0.11 has no transfer-limits record; this is its shape there.
struct sftp_limits_struct
{
    uint64_t max_packet_length;
    uint64_t max_read_length;
    uint64_t max_write_length;
    uint64_t max_open_handles;
};
typedef struct sftp_limits_struct* sftp_limits_t;

// libssh before 0.11 has no asynchronous requests; the Libssh layer supplies them.
struct sftp_aio_struct;
typedef struct sftp_aio_struct* sftp_aio;
#endif

namespace kestrovia
{
// One entry of a folder's listing: its name, its SSH_FILEXFER_TYPE_ type as the server saw it
// without following links, and its permission bits (07777) when the server sent them.
struct SFTPListedEntry
{
    std::string name;
    uint8_t type = 0;
    std::optional<uint32_t> permissions;
};

class Libssh : public Singleton<Libssh>
{
public:
    explicit Libssh(const Singleton<Libssh>::Pass& pass) noexcept : Singleton<Libssh>{pass} {}
    ~Libssh() override = default;

    // Library and session.
    virtual int ssh_init();
    virtual int ssh_finalize();
    virtual ssh_session ssh_new();
    virtual void ssh_free(ssh_session session);
    virtual void ssh_disconnect(ssh_session session);
    virtual int ssh_is_connected(ssh_session session);
    virtual int ssh_options_set(ssh_session session, enum ssh_options_e type, const void* value);
    virtual const char* ssh_get_error(void* error);
    virtual socket_t ssh_get_fd(ssh_session session);
    virtual int ssh_connect(ssh_session session);
    virtual int ssh_userauth_publickey(ssh_session session, const char* username,
                                       const ssh_key privkey);
    virtual int ssh_send_keepalive(ssh_session session);
    virtual int ssh_get_server_publickey(ssh_session session, ssh_key* key);

    // Channels.
    virtual ssh_channel ssh_channel_new(ssh_session session);
    virtual void ssh_channel_free(ssh_channel channel);
    virtual int ssh_channel_is_closed(ssh_channel channel);
    virtual int ssh_channel_is_eof(ssh_channel channel);
    virtual int ssh_channel_is_open(ssh_channel channel);
    virtual int ssh_channel_close(ssh_channel channel);
    virtual int ssh_channel_send_eof(ssh_channel channel);
    virtual ssh_session ssh_channel_get_session(ssh_channel channel);
    virtual int ssh_channel_read_timeout(ssh_channel channel, void* dest, uint32_t count,
                                         int is_stderr, int timeout_ms);
    virtual int ssh_channel_read_nonblocking(ssh_channel channel, void* dest, uint32_t count,
                                             int is_stderr);
    virtual int ssh_channel_poll_timeout(ssh_channel channel, int timeout, int is_stderr);
    virtual uint32_t ssh_channel_window_size(ssh_channel channel);
    virtual int ssh_channel_request_pty_size(ssh_channel channel, const char* term, int cols,
                                             int rows);
    virtual int ssh_channel_change_pty_size(ssh_channel channel, int cols, int rows);
    // `signum` is the signal's name without "SIG" ("INT", "TERM", "HUP").
    virtual int ssh_channel_request_send_signal(ssh_channel channel, const char* signum);
    virtual int ssh_channel_write(ssh_channel channel, const void* data, uint32_t len);
    virtual int ssh_channel_open_session(ssh_channel channel);
    virtual int ssh_channel_request_exec(ssh_channel channel, const char* cmd);
    virtual int ssh_channel_request_shell(ssh_channel channel);
    virtual int ssh_channel_get_exit_status(ssh_channel channel);
    // libssh 0.11's exit-state query. Before 0.11 it is built on ssh_channel_get_exit_status,
    // which waits (up to the session's time limit) for the status or the channel's close; no
    // signal name is known there, so *pexit_signal is set to null and *pcore_dumped to 0.
    virtual int ssh_channel_get_exit_state(ssh_channel channel, uint32_t* pexit_code,
                                           char** pexit_signal, int* pcore_dumped);
    virtual int ssh_add_channel_callbacks(ssh_channel channel, ssh_channel_callbacks cb);
    virtual int ssh_remove_channel_callbacks(ssh_channel channel, ssh_channel_callbacks cb);

    // Events.
    virtual ssh_event ssh_event_new();
    virtual void ssh_event_free(ssh_event event);
    virtual int ssh_event_add_session(ssh_event event, ssh_session session);
    virtual int ssh_event_add_connector(ssh_event event, ssh_connector connector);
    virtual int ssh_event_remove_connector(ssh_event event, ssh_connector connector);
    virtual int ssh_event_dopoll(ssh_event event, int timeout);

    // Connectors.
    virtual ssh_connector ssh_connector_new(ssh_session session);
    virtual void ssh_connector_free(ssh_connector connector);
    virtual int ssh_connector_set_in_channel(ssh_connector connector, ssh_channel channel,
                                             enum ssh_connector_flags_e flags);
    virtual void ssh_connector_set_in_fd(ssh_connector connector, socket_t fd);
    virtual int ssh_connector_set_out_channel(ssh_connector connector, ssh_channel channel,
                                              enum ssh_connector_flags_e flags);
    virtual void ssh_connector_set_out_fd(ssh_connector connector, socket_t fd);

    // Keys.
    virtual int ssh_pki_generate(enum ssh_keytypes_e type, int parameter, ssh_key* pkey);
    virtual int ssh_pki_export_privkey_file(const ssh_key privkey, const char* passphrase,
                                            ssh_auth_callback auth_fn, void* auth_data,
                                            const char* filename);
    virtual int ssh_pki_export_privkey_base64(const ssh_key privkey, const char* passphrase,
                                              ssh_auth_callback auth_fn, void* auth_data,
                                              char** b64_key);
    virtual int ssh_pki_import_privkey_file(const char* filename, const char* passphrase,
                                            ssh_auth_callback auth_fn, void* auth_data,
                                            ssh_key* pkey);
    virtual int ssh_pki_export_pubkey_base64(const ssh_key key, char** b64_key);
    virtual int ssh_pki_import_privkey_base64(const char* b64_key, const char* passphrase,
                                              ssh_auth_callback auth_fn, void* auth_data,
                                              ssh_key* pkey);
    virtual int ssh_pki_import_pubkey_base64(const char* b64_key, enum ssh_keytypes_e type,
                                             ssh_key* pkey);
    virtual void ssh_key_free(ssh_key key);
    virtual enum ssh_keytypes_e ssh_key_type_from_name(const char* name);
    virtual enum ssh_keytypes_e ssh_key_type(const ssh_key key);
    virtual const char* ssh_key_type_to_char(enum ssh_keytypes_e type);
    virtual int ssh_get_publickey_hash(const ssh_key key, enum ssh_publickey_hash_type type,
                                       unsigned char** hash, size_t* hlen);
    virtual char* ssh_get_fingerprint_hash(enum ssh_publickey_hash_type type, unsigned char* hash,
                                           size_t len);
    virtual void ssh_clean_pubkey_hash(unsigned char** hash);

    // Strings.
    virtual void ssh_string_free(ssh_string str);
    virtual void ssh_string_free_char(char* s);
    virtual const char* ssh_string_get_char(ssh_string str);
    virtual size_t ssh_string_len(ssh_string str);

    // SFTP client.
    virtual sftp_session sftp_new(ssh_session session);
    virtual void sftp_free(sftp_session sftp);
    virtual int sftp_init(sftp_session sftp);
    virtual sftp_file sftp_open(sftp_session session, const char* file, int accesstype,
                                mode_t mode);
    virtual int sftp_close(sftp_file file);
    virtual ssize_t sftp_read(sftp_file file, void* buf, size_t count);
    virtual ssize_t sftp_write(sftp_file file, const void* buf, size_t count);
    virtual int sftp_seek64(sftp_file file, uint64_t new_offset);
    // libssh 0.11's requests kept in flight: a read or write at the file's offset, which each
    // begin advances by its length, and the wait for its reply, which frees the request and sets
    // *aio to null (a read's reply gives the count read, 0 at the end of the file). Before 0.11
    // they are sent and read here on the session's channel; until each one begun has been waited
    // for or freed, no other SFTP call may run on the session.
    virtual ssize_t sftp_aio_begin_read(sftp_file file, size_t len, sftp_aio* aio);
    virtual ssize_t sftp_aio_wait_read(sftp_aio* aio, void* buf, size_t buf_size);
    virtual ssize_t sftp_aio_begin_write(sftp_file file, const void* buf, size_t len,
                                         sftp_aio* aio);
    virtual ssize_t sftp_aio_wait_write(sftp_aio* aio);
    virtual void sftp_aio_free(sftp_aio aio);
    // A change of the open file's permission bits (SSH_FXP_FSETSTAT) kept in flight behind its
    // writes, waited for with sftp_aio_wait_write (0 on success). libssh has no such request:
    // before 0.11 it is made here; from 0.11 on the change is made at once, by the file's name,
    // and *aio is left null.
    virtual ssize_t sftp_aio_begin_chmod(sftp_file file, mode_t mode, sftp_aio* aio);
    // Requests on paths and handles kept in flight the same way, which libssh has not: an open
    // (waited for with sftp_aio_wait_open, which gives the file, freed by sftp_close, or null),
    // a stat or lstat (sftp_aio_wait_attributes), and a close, a rename that replaces its target
    // where the server can, an unlink, a mkdir and a change of a path's permission bits
    // (sftp_aio_wait_write, 0 on success). The close
    // frees the file object at once. A refusal leaves its code for sftp_get_error. They exist
    // only where sftp_aio_paths_supported() says so (before libssh 0.11); elsewhere each begin
    // fails.
    virtual bool sftp_aio_paths_supported();
    virtual int sftp_aio_begin_open(sftp_session sftp, const char* path, int access, mode_t mode,
                                    sftp_aio* aio);
    virtual sftp_file sftp_aio_wait_open(sftp_aio* aio, const char* path);
    virtual int sftp_aio_begin_close(sftp_file file, sftp_aio* aio);
    virtual int sftp_aio_begin_rename(sftp_session sftp, const char* original, const char* newname,
                                      sftp_aio* aio);
    virtual int sftp_aio_begin_unlink(sftp_session sftp, const char* path, sftp_aio* aio);
    virtual int sftp_aio_begin_mkdir(sftp_session sftp, const char* path, mode_t mode,
                                     sftp_aio* aio);
    virtual int sftp_aio_begin_stat(sftp_session sftp, const char* path, bool follow_links,
                                    sftp_aio* aio);
    virtual int sftp_aio_begin_chmod_path(sftp_session sftp, const char* path, mode_t mode,
                                          sftp_aio* aio);
    virtual sftp_attributes sftp_aio_wait_attributes(sftp_aio* aio);
    // A folder's listing kept in flight the same way: opened with sftp_aio_begin_opendir (waited
    // for with sftp_aio_wait_open, which gives its handle as a file), read with
    // sftp_aio_begin_readdir, whose sftp_aio_wait_names adds the next entries (1; 0 at the end
    // of the listing, which adds none; -1 on failure), and closed with sftp_aio_begin_close.
    virtual int sftp_aio_begin_opendir(sftp_session sftp, const char* path, sftp_aio* aio);
    virtual int sftp_aio_begin_readdir(sftp_file directory, sftp_aio* aio);
    virtual int sftp_aio_wait_names(sftp_aio* aio, std::vector<SFTPListedEntry>& entries);
    // Why the last asynchronous request, rename or limits query of the session failed: libssh
    // 0.11 keeps that as the session's error; before 0.11 the requests made here keep it.
    virtual std::string sftp_request_error(sftp_session sftp);
    virtual int sftp_chmod(sftp_session sftp, const char* file, mode_t mode);
    virtual int sftp_mkdir(sftp_session sftp, const char* directory, mode_t mode);
    virtual int sftp_unlink(sftp_session sftp, const char* file);
    virtual int sftp_symlink(sftp_session sftp, const char* target, const char* dest);
    // Renames in one step, replacing a file at the new name, where the server offers the
    // posix-rename@openssh.com extension (libssh 0.11 prefers it; before 0.11 it is sent here);
    // otherwise the protocol's rename, which refuses an existing target.
    virtual int sftp_rename(sftp_session sftp, const char* original, const char* newname);
    // Whether the server's renames replace their target (posix-rename@openssh.com).
    virtual bool sftp_rename_replaces(sftp_session sftp);
    virtual sftp_attributes sftp_stat(sftp_session session, const char* path);
    virtual sftp_attributes sftp_lstat(sftp_session session, const char* path);
    virtual sftp_attributes sftp_fstat(sftp_file file);
    virtual sftp_dir sftp_opendir(sftp_session session, const char* path);
    virtual int sftp_closedir(sftp_dir dir);
    virtual sftp_attributes sftp_readdir(sftp_session session, sftp_dir dir);
    virtual char* sftp_readlink(sftp_session sftp, const char* path);
    virtual int sftp_dir_eof(sftp_dir dir);
    virtual int sftp_get_error(sftp_session sftp);
    virtual void sftp_attributes_free(sftp_attributes file);
    // libssh 0.11's limits query: the lengths the server announces (limits@openssh.com), else
    // those every SFTP server must accept (32 KiB reads and writes). Before 0.11 the server is
    // asked here, once per session.
    virtual sftp_limits_t sftp_limits(sftp_session sftp);
    virtual void sftp_limits_free(sftp_limits_t limits);

    // SFTP server.
    virtual sftp_session sftp_server_new(ssh_session session, ssh_channel chan);
    virtual int sftp_server_init(sftp_session sftp);
    virtual void sftp_server_free(sftp_session sftp);
    virtual void sftp_client_message_free(sftp_client_message msg);
    virtual sftp_client_message sftp_get_client_message(sftp_session sftp);
    virtual const char* sftp_client_message_get_data(sftp_client_message msg);
    virtual const char* sftp_client_message_get_filename(sftp_client_message msg);
    virtual uint32_t sftp_client_message_get_flags(sftp_client_message msg);
    virtual const char* sftp_client_message_get_submessage(sftp_client_message msg);
    virtual uint8_t sftp_client_message_get_type(sftp_client_message msg);
    virtual int sftp_reply_attr(sftp_client_message msg, sftp_attributes attr);
    virtual int sftp_reply_data(sftp_client_message msg, const void* data, int len);
    virtual int sftp_reply_handle(sftp_client_message msg, ssh_string handle);
    virtual int sftp_reply_name(sftp_client_message msg, const char* name, sftp_attributes attr);
    virtual int sftp_reply_names(sftp_client_message msg);
    virtual int sftp_reply_names_add(sftp_client_message msg, const char* file,
                                     const char* longname, sftp_attributes attr);
    virtual int sftp_reply_status(sftp_client_message msg, uint32_t status, const char* message);
    // libssh 0.11's answer to a client's init message. Before 0.11, sftp_server_init reads the
    // init and answers it in one call; this sends the version-3 answer (without extensions) for
    // an init message read by other means.
    virtual int sftp_reply_version(sftp_client_message client_msg);
};
} // namespace kestrovia
