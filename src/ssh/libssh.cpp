#include "sftp_requests.h"

#include <kestrovia/ssh/libssh.h>

namespace kestrovia
{
int Libssh::ssh_init()
{
    return ::ssh_init();
}

int Libssh::ssh_finalize()
{
    return ::ssh_finalize();
}

ssh_session Libssh::ssh_new()
{
    return ::ssh_new();
}

void Libssh::ssh_free(ssh_session session)
{
    ::ssh_free(session);
}

void Libssh::ssh_disconnect(ssh_session session)
{
    ::ssh_disconnect(session);
}

int Libssh::ssh_is_connected(ssh_session session)
{
    return ::ssh_is_connected(session);
}

int Libssh::ssh_options_set(ssh_session session, enum ssh_options_e type, const void* value)
{
    return ::ssh_options_set(session, type, value);
}

const char* Libssh::ssh_get_error(void* error)
{
    return ::ssh_get_error(error);
}

socket_t Libssh::ssh_get_fd(ssh_session session)
{
    return ::ssh_get_fd(session);
}

int Libssh::ssh_connect(ssh_session session)
{
    return ::ssh_connect(session);
}

int Libssh::ssh_userauth_publickey(ssh_session session, const char* username, const ssh_key privkey)
{
    return ::ssh_userauth_publickey(session, username, privkey);
}

int Libssh::ssh_send_keepalive(ssh_session session)
{
    return ::ssh_send_keepalive(session);
}

int Libssh::ssh_get_server_publickey(ssh_session session, ssh_key* key)
{
    return ::ssh_get_server_publickey(session, key);
}

ssh_channel Libssh::ssh_channel_new(ssh_session session)
{
    return ::ssh_channel_new(session);
}

void Libssh::ssh_channel_free(ssh_channel channel)
{
    ::ssh_channel_free(channel);
}

int Libssh::ssh_channel_is_closed(ssh_channel channel)
{
    return ::ssh_channel_is_closed(channel);
}

int Libssh::ssh_channel_is_eof(ssh_channel channel)
{
    return ::ssh_channel_is_eof(channel);
}

int Libssh::ssh_channel_is_open(ssh_channel channel)
{
    return ::ssh_channel_is_open(channel);
}

int Libssh::ssh_channel_close(ssh_channel channel)
{
    return ::ssh_channel_close(channel);
}

int Libssh::ssh_channel_send_eof(ssh_channel channel)
{
    return ::ssh_channel_send_eof(channel);
}

ssh_session Libssh::ssh_channel_get_session(ssh_channel channel)
{
    return ::ssh_channel_get_session(channel);
}

int Libssh::ssh_channel_read_timeout(ssh_channel channel, void* dest, uint32_t count, int is_stderr,
                                     int timeout_ms)
{
    return ::ssh_channel_read_timeout(channel, dest, count, is_stderr, timeout_ms);
}

int Libssh::ssh_channel_read_nonblocking(ssh_channel channel, void* dest, uint32_t count,
                                         int is_stderr)
{
    return ::ssh_channel_read_nonblocking(channel, dest, count, is_stderr);
}

int Libssh::ssh_channel_poll_timeout(ssh_channel channel, int timeout, int is_stderr)
{
    return ::ssh_channel_poll_timeout(channel, timeout, is_stderr);
}

uint32_t Libssh::ssh_channel_window_size(ssh_channel channel)
{
    return ::ssh_channel_window_size(channel);
}

int Libssh::ssh_channel_request_pty_size(ssh_channel channel, const char* term, int cols, int rows)
{
    return ::ssh_channel_request_pty_size(channel, term, cols, rows);
}

int Libssh::ssh_channel_change_pty_size(ssh_channel channel, int cols, int rows)
{
    return ::ssh_channel_change_pty_size(channel, cols, rows);
}

int Libssh::ssh_channel_request_send_signal(ssh_channel channel, const char* signum)
{
    return ::ssh_channel_request_send_signal(channel, signum);
}

int Libssh::ssh_channel_write(ssh_channel channel, const void* data, uint32_t len)
{
    return ::ssh_channel_write(channel, data, len);
}

int Libssh::ssh_channel_open_session(ssh_channel channel)
{
    return ::ssh_channel_open_session(channel);
}

int Libssh::ssh_channel_request_exec(ssh_channel channel, const char* cmd)
{
    return ::ssh_channel_request_exec(channel, cmd);
}

int Libssh::ssh_channel_request_shell(ssh_channel channel)
{
    return ::ssh_channel_request_shell(channel);
}

int Libssh::ssh_channel_get_exit_status(ssh_channel channel)
{
    return ::ssh_channel_get_exit_status(channel);
}

int Libssh::ssh_add_channel_callbacks(ssh_channel channel, ssh_channel_callbacks cb)
{
    return ::ssh_add_channel_callbacks(channel, cb);
}

int Libssh::ssh_remove_channel_callbacks(ssh_channel channel, ssh_channel_callbacks cb)
{
    return ::ssh_remove_channel_callbacks(channel, cb);
}

ssh_event Libssh::ssh_event_new()
{
    return ::ssh_event_new();
}

void Libssh::ssh_event_free(ssh_event event)
{
    ::ssh_event_free(event);
}

int Libssh::ssh_event_add_session(ssh_event event, ssh_session session)
{
    return ::ssh_event_add_session(event, session);
}

int Libssh::ssh_event_add_connector(ssh_event event, ssh_connector connector)
{
    return ::ssh_event_add_connector(event, connector);
}

int Libssh::ssh_event_remove_connector(ssh_event event, ssh_connector connector)
{
    return ::ssh_event_remove_connector(event, connector);
}

int Libssh::ssh_event_dopoll(ssh_event event, int timeout)
{
    return ::ssh_event_dopoll(event, timeout);
}

ssh_connector Libssh::ssh_connector_new(ssh_session session)
{
    return ::ssh_connector_new(session);
}

void Libssh::ssh_connector_free(ssh_connector connector)
{
    ::ssh_connector_free(connector);
}

int Libssh::ssh_connector_set_in_channel(ssh_connector connector, ssh_channel channel,
                                         enum ssh_connector_flags_e flags)
{
    return ::ssh_connector_set_in_channel(connector, channel, flags);
}

void Libssh::ssh_connector_set_in_fd(ssh_connector connector, socket_t fd)
{
    ::ssh_connector_set_in_fd(connector, fd);
}

int Libssh::ssh_connector_set_out_channel(ssh_connector connector, ssh_channel channel,
                                          enum ssh_connector_flags_e flags)
{
    return ::ssh_connector_set_out_channel(connector, channel, flags);
}

void Libssh::ssh_connector_set_out_fd(ssh_connector connector, socket_t fd)
{
    ::ssh_connector_set_out_fd(connector, fd);
}

int Libssh::ssh_pki_generate(enum ssh_keytypes_e type, int parameter, ssh_key* pkey)
{
    return ::ssh_pki_generate(type, parameter, pkey);
}

int Libssh::ssh_pki_export_privkey_file(const ssh_key privkey, const char* passphrase,
                                        ssh_auth_callback auth_fn, void* auth_data,
                                        const char* filename)
{
    return ::ssh_pki_export_privkey_file(privkey, passphrase, auth_fn, auth_data, filename);
}

int Libssh::ssh_pki_export_privkey_base64(const ssh_key privkey, const char* passphrase,
                                          ssh_auth_callback auth_fn, void* auth_data,
                                          char** b64_key)
{
    return ::ssh_pki_export_privkey_base64(privkey, passphrase, auth_fn, auth_data, b64_key);
}

int Libssh::ssh_pki_import_privkey_file(const char* filename, const char* passphrase,
                                        ssh_auth_callback auth_fn, void* auth_data, ssh_key* pkey)
{
    return ::ssh_pki_import_privkey_file(filename, passphrase, auth_fn, auth_data, pkey);
}

int Libssh::ssh_pki_export_pubkey_base64(const ssh_key key, char** b64_key)
{
    return ::ssh_pki_export_pubkey_base64(key, b64_key);
}

int Libssh::ssh_pki_import_privkey_base64(const char* b64_key, const char* passphrase,
                                          ssh_auth_callback auth_fn, void* auth_data, ssh_key* pkey)
{
    return ::ssh_pki_import_privkey_base64(b64_key, passphrase, auth_fn, auth_data, pkey);
}

int Libssh::ssh_pki_import_pubkey_base64(const char* b64_key, enum ssh_keytypes_e type,
                                         ssh_key* pkey)
{
    return ::ssh_pki_import_pubkey_base64(b64_key, type, pkey);
}

enum ssh_keytypes_e Libssh::ssh_key_type_from_name(const char* name)
{
    return ::ssh_key_type_from_name(name);
}

void Libssh::ssh_key_free(ssh_key key)
{
    ::ssh_key_free(key);
}

enum ssh_keytypes_e Libssh::ssh_key_type(const ssh_key key)
{
    return ::ssh_key_type(key);
}

const char* Libssh::ssh_key_type_to_char(enum ssh_keytypes_e type)
{
    return ::ssh_key_type_to_char(type);
}

int Libssh::ssh_get_publickey_hash(const ssh_key key, enum ssh_publickey_hash_type type,
                                   unsigned char** hash, size_t* hlen)
{
    return ::ssh_get_publickey_hash(key, type, hash, hlen);
}

char* Libssh::ssh_get_fingerprint_hash(enum ssh_publickey_hash_type type, unsigned char* hash,
                                       size_t len)
{
    return ::ssh_get_fingerprint_hash(type, hash, len);
}

void Libssh::ssh_clean_pubkey_hash(unsigned char** hash)
{
    ::ssh_clean_pubkey_hash(hash);
}

void Libssh::ssh_string_free(ssh_string str)
{
    ::ssh_string_free(str);
}

void Libssh::ssh_string_free_char(char* s)
{
    ::ssh_string_free_char(s);
}

const char* Libssh::ssh_string_get_char(ssh_string str)
{
    return ::ssh_string_get_char(str);
}

size_t Libssh::ssh_string_len(ssh_string str)
{
    return ::ssh_string_len(str);
}

sftp_session Libssh::sftp_new(ssh_session session)
{
    return ::sftp_new(session);
}

void Libssh::sftp_free(sftp_session sftp)
{
#if LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 0)
    sftp_requests::forget(sftp);
#endif
    ::sftp_free(sftp);
}

int Libssh::sftp_init(sftp_session sftp)
{
    return ::sftp_init(sftp);
}

sftp_file Libssh::sftp_open(sftp_session session, const char* file, int accesstype, mode_t mode)
{
    return ::sftp_open(session, file, accesstype, mode);
}

int Libssh::sftp_close(sftp_file file)
{
    return ::sftp_close(file);
}

ssize_t Libssh::sftp_read(sftp_file file, void* buf, size_t count)
{
    return ::sftp_read(file, buf, count);
}

ssize_t Libssh::sftp_write(sftp_file file, const void* buf, size_t count)
{
    return ::sftp_write(file, buf, count);
}

int Libssh::sftp_seek64(sftp_file file, uint64_t new_offset)
{
    return ::sftp_seek64(file, new_offset);
}

int Libssh::sftp_chmod(sftp_session sftp, const char* file, mode_t mode)
{
    return ::sftp_chmod(sftp, file, mode);
}

int Libssh::sftp_mkdir(sftp_session sftp, const char* directory, mode_t mode)
{
    return ::sftp_mkdir(sftp, directory, mode);
}

int Libssh::sftp_unlink(sftp_session sftp, const char* file)
{
    return ::sftp_unlink(sftp, file);
}

int Libssh::sftp_symlink(sftp_session sftp, const char* target, const char* dest)
{
    return ::sftp_symlink(sftp, target, dest);
}

int Libssh::sftp_rename(sftp_session sftp, const char* original, const char* newname)
{
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    return ::sftp_rename(sftp, original, newname);
#else
    return sftp_requests::posix_rename(sftp, original, newname);
#endif
}

bool Libssh::sftp_rename_replaces(sftp_session sftp)
{
    return ::sftp_extension_supported(sftp, "posix-rename@openssh.com", "1") != 0;
}

sftp_attributes Libssh::sftp_stat(sftp_session session, const char* path)
{
    return ::sftp_stat(session, path);
}

sftp_attributes Libssh::sftp_lstat(sftp_session session, const char* path)
{
    return ::sftp_lstat(session, path);
}

sftp_attributes Libssh::sftp_fstat(sftp_file file)
{
    return ::sftp_fstat(file);
}

sftp_dir Libssh::sftp_opendir(sftp_session session, const char* path)
{
    return ::sftp_opendir(session, path);
}

int Libssh::sftp_closedir(sftp_dir dir)
{
    return ::sftp_closedir(dir);
}

sftp_attributes Libssh::sftp_readdir(sftp_session session, sftp_dir dir)
{
    return ::sftp_readdir(session, dir);
}

char* Libssh::sftp_readlink(sftp_session sftp, const char* path)
{
    return ::sftp_readlink(sftp, path);
}

int Libssh::sftp_dir_eof(sftp_dir dir)
{
    return ::sftp_dir_eof(dir);
}

int Libssh::sftp_get_error(sftp_session sftp)
{
    return ::sftp_get_error(sftp);
}

void Libssh::sftp_attributes_free(sftp_attributes file)
{
    ::sftp_attributes_free(file);
}

sftp_session Libssh::sftp_server_new(ssh_session session, ssh_channel chan)
{
    return ::sftp_server_new(session, chan);
}

int Libssh::sftp_server_init(sftp_session sftp)
{
    return ::sftp_server_init(sftp);
}

void Libssh::sftp_server_free(sftp_session sftp)
{
    ::sftp_server_free(sftp);
}

void Libssh::sftp_client_message_free(sftp_client_message msg)
{
    ::sftp_client_message_free(msg);
}

sftp_client_message Libssh::sftp_get_client_message(sftp_session sftp)
{
    return ::sftp_get_client_message(sftp);
}

const char* Libssh::sftp_client_message_get_data(sftp_client_message msg)
{
    return ::sftp_client_message_get_data(msg);
}

const char* Libssh::sftp_client_message_get_filename(sftp_client_message msg)
{
    return ::sftp_client_message_get_filename(msg);
}

uint32_t Libssh::sftp_client_message_get_flags(sftp_client_message msg)
{
    return ::sftp_client_message_get_flags(msg);
}

const char* Libssh::sftp_client_message_get_submessage(sftp_client_message msg)
{
    return ::sftp_client_message_get_submessage(msg);
}

uint8_t Libssh::sftp_client_message_get_type(sftp_client_message msg)
{
    return ::sftp_client_message_get_type(msg);
}

int Libssh::sftp_reply_attr(sftp_client_message msg, sftp_attributes attr)
{
    return ::sftp_reply_attr(msg, attr);
}

int Libssh::sftp_reply_data(sftp_client_message msg, const void* data, int len)
{
    return ::sftp_reply_data(msg, data, len);
}

int Libssh::sftp_reply_handle(sftp_client_message msg, ssh_string handle)
{
    return ::sftp_reply_handle(msg, handle);
}

int Libssh::sftp_reply_name(sftp_client_message msg, const char* name, sftp_attributes attr)
{
    return ::sftp_reply_name(msg, name, attr);
}

int Libssh::sftp_reply_names(sftp_client_message msg)
{
    return ::sftp_reply_names(msg);
}

int Libssh::sftp_reply_names_add(sftp_client_message msg, const char* file, const char* longname,
                                 sftp_attributes attr)
{
    return ::sftp_reply_names_add(msg, file, longname, attr);
}

int Libssh::sftp_reply_status(sftp_client_message msg, uint32_t status, const char* message)
{
    return ::sftp_reply_status(msg, status, message);
}

int Libssh::ssh_channel_get_exit_state(ssh_channel channel, uint32_t* pexit_code,
                                       char** pexit_signal, int* pcore_dumped)
{
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    return ::ssh_channel_get_exit_state(channel, pexit_code, pexit_signal, pcore_dumped);
#else
    const int status = ::ssh_channel_get_exit_status(channel);
    if (status < 0)
        return SSH_ERROR;
    if (pexit_code)
        *pexit_code = static_cast<uint32_t>(status);
    if (pexit_signal)
        *pexit_signal = nullptr;
    if (pcore_dumped)
        *pcore_dumped = 0;
    return SSH_OK;
#endif
}

sftp_limits_t Libssh::sftp_limits(sftp_session sftp)
{
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    return ::sftp_limits(sftp);
#else
    return sftp_requests::limits(sftp);
#endif
}

void Libssh::sftp_limits_free(sftp_limits_t limits)
{
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    ::sftp_limits_free(limits);
#else
    delete limits;
#endif
}

ssize_t Libssh::sftp_aio_begin_read(sftp_file file, size_t len, sftp_aio* aio)
{
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    return ::sftp_aio_begin_read(file, len, aio);
#else
    return sftp_requests::begin_read(file, len, aio);
#endif
}

ssize_t Libssh::sftp_aio_wait_read(sftp_aio* aio, void* buf, size_t buf_size)
{
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    return ::sftp_aio_wait_read(aio, buf, buf_size);
#else
    return sftp_requests::wait_read(aio, buf, buf_size);
#endif
}

ssize_t Libssh::sftp_aio_begin_write(sftp_file file, const void* buf, size_t len, sftp_aio* aio)
{
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    return ::sftp_aio_begin_write(file, buf, len, aio);
#else
    return sftp_requests::begin_write(file, buf, len, aio);
#endif
}

ssize_t Libssh::sftp_aio_wait_write(sftp_aio* aio)
{
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    return ::sftp_aio_wait_write(aio);
#else
    return sftp_requests::wait_write(aio);
#endif
}

void Libssh::sftp_aio_free(sftp_aio aio)
{
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    ::sftp_aio_free(aio);
#else
    sftp_requests::free_aio(aio);
#endif
}

ssize_t Libssh::sftp_aio_begin_chmod(sftp_file file, mode_t mode, sftp_aio* aio)
{
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    if (!file || !aio)
        return SSH_ERROR;
    *aio = nullptr;
    return ::sftp_chmod(file->sftp, file->name, mode) == 0 ? 0 : SSH_ERROR;
#else
    return sftp_requests::begin_chmod(file, mode, aio);
#endif
}

#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
bool Libssh::sftp_aio_paths_supported()
{
    return false;
}
int Libssh::sftp_aio_begin_open(sftp_session, const char*, int, mode_t, sftp_aio*)
{
    return SSH_ERROR;
}
sftp_file Libssh::sftp_aio_wait_open(sftp_aio*, const char*)
{
    return nullptr;
}
int Libssh::sftp_aio_begin_close(sftp_file, sftp_aio*)
{
    return SSH_ERROR;
}
int Libssh::sftp_aio_begin_rename(sftp_session, const char*, const char*, sftp_aio*)
{
    return SSH_ERROR;
}
int Libssh::sftp_aio_begin_unlink(sftp_session, const char*, sftp_aio*)
{
    return SSH_ERROR;
}
int Libssh::sftp_aio_begin_mkdir(sftp_session, const char*, mode_t, sftp_aio*)
{
    return SSH_ERROR;
}
int Libssh::sftp_aio_begin_stat(sftp_session, const char*, bool, sftp_aio*)
{
    return SSH_ERROR;
}
sftp_attributes Libssh::sftp_aio_wait_attributes(sftp_aio*)
{
    return nullptr;
}
int Libssh::sftp_aio_begin_chmod_path(sftp_session, const char*, mode_t, sftp_aio*)
{
    return SSH_ERROR;
}
int Libssh::sftp_aio_begin_opendir(sftp_session, const char*, sftp_aio*)
{
    return SSH_ERROR;
}
int Libssh::sftp_aio_begin_readdir(sftp_file, sftp_aio*)
{
    return SSH_ERROR;
}
int Libssh::sftp_aio_wait_names(sftp_aio*, std::vector<SFTPListedEntry>&)
{
    return -1;
}
#else
bool Libssh::sftp_aio_paths_supported()
{
    return true;
}
int Libssh::sftp_aio_begin_open(sftp_session sftp, const char* path, int access, mode_t mode,
                                sftp_aio* aio)
{
    return sftp_requests::begin_open(sftp, path, access, mode, aio);
}
sftp_file Libssh::sftp_aio_wait_open(sftp_aio* aio, const char* path)
{
    return sftp_requests::wait_open(aio, path);
}
int Libssh::sftp_aio_begin_close(sftp_file file, sftp_aio* aio)
{
    return sftp_requests::begin_close(file, aio);
}
int Libssh::sftp_aio_begin_rename(sftp_session sftp, const char* original, const char* newname,
                                  sftp_aio* aio)
{
    return sftp_requests::begin_rename(sftp, original, newname, aio);
}
int Libssh::sftp_aio_begin_unlink(sftp_session sftp, const char* path, sftp_aio* aio)
{
    return sftp_requests::begin_unlink(sftp, path, aio);
}
int Libssh::sftp_aio_begin_mkdir(sftp_session sftp, const char* path, mode_t mode, sftp_aio* aio)
{
    return sftp_requests::begin_mkdir(sftp, path, mode, aio);
}
int Libssh::sftp_aio_begin_stat(sftp_session sftp, const char* path, bool follow_links,
                                sftp_aio* aio)
{
    return sftp_requests::begin_stat(sftp, path, follow_links, aio);
}
sftp_attributes Libssh::sftp_aio_wait_attributes(sftp_aio* aio)
{
    return sftp_requests::wait_attributes(aio);
}
int Libssh::sftp_aio_begin_chmod_path(sftp_session sftp, const char* path, mode_t mode,
                                      sftp_aio* aio)
{
    return sftp_requests::begin_chmod_path(sftp, path, mode, aio);
}
int Libssh::sftp_aio_begin_opendir(sftp_session sftp, const char* path, sftp_aio* aio)
{
    return sftp_requests::begin_opendir(sftp, path, aio);
}
int Libssh::sftp_aio_begin_readdir(sftp_file directory, sftp_aio* aio)
{
    return sftp_requests::begin_readdir(directory, aio);
}
int Libssh::sftp_aio_wait_names(sftp_aio* aio, std::vector<SFTPListedEntry>& entries)
{
    return sftp_requests::wait_names(aio, entries);
}
#endif

std::string Libssh::sftp_request_error(sftp_session sftp)
{
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    const char* text = sftp ? ::ssh_get_error(sftp->session) : nullptr;
    return text ? text : "";
#else
    return sftp_requests::last_error(sftp);
#endif
}

int Libssh::sftp_reply_version(sftp_client_message client_msg)
{
#if LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0)
    return ::sftp_reply_version(client_msg);
#else
    if (!client_msg || !client_msg->sftp)
        return SSH_ERROR;
    // length 5, type SSH_FXP_VERSION, version 3, no extensions
    const unsigned char packet[] = {0, 0, 0, 5, SSH_FXP_VERSION, 0, 0, 0, 3};
    const int written = ::ssh_channel_write(client_msg->sftp->channel, packet, sizeof packet);
    return written == static_cast<int>(sizeof packet) ? SSH_OK : SSH_ERROR;
#endif
}

} // namespace kestrovia
