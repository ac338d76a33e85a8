// A Libssh whose chosen calls a test can script; every call it is not told about goes to the real
// library, so a test can break one step of an otherwise real session. Install it for one test
// with ReplacedSingleton<Libssh, MockLibssh>.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/ssh/libssh.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// Turns single libssh calls into points where a test can step in. A scripted result replaces the
// call completely, so a handle it would have created, a buffer it would have filled or memory it
// would have freed is left to the test's action. Arguments of type const char* are compared by
// address unless the matcher is StrEq.
class MockLibssh : public Libssh
{
public:
    explicit MockLibssh(const Singleton<Libssh>::Pass& pass);
    ~MockLibssh() override;

    // The value is an untyped pointer whose meaning depends on the option, so a matcher has to
    // cast it before looking at what it points to.
    MOCK_METHOD(int, ssh_options_set, (ssh_session, enum ssh_options_e, const void*), (override));
    MOCK_METHOD(int, ssh_is_connected, (ssh_session), (override));
    MOCK_METHOD(ssh_event, ssh_event_new, (), (override));
    MOCK_METHOD(int, ssh_event_dopoll, (ssh_event, int), (override));
    MOCK_METHOD(int, ssh_add_channel_callbacks, (ssh_channel, ssh_channel_callbacks), (override));
    // The result is the number of bytes put in the buffer, 0 at end of file and negative on error;
    // a scripted positive count should come with that many bytes written.
    MOCK_METHOD(int, ssh_channel_read_timeout, (ssh_channel, void*, uint32_t, int, int),
                (override));
    // As in libssh, null stands both for the end of the directory and for an error, and a returned
    // entry is the caller's to free.
    MOCK_METHOD(sftp_attributes, sftp_readdir, (sftp_session, sftp_dir), (override));
    MOCK_METHOD(sftp_dir, sftp_opendir, (sftp_session, const char*), (override));
    MOCK_METHOD(sftp_file, sftp_open, (sftp_session, const char*, int, mode_t), (override));
    // As in libssh, the returned text belongs to the caller, who frees it, so a scripted answer
    // needs a heap copy and not a literal.
    MOCK_METHOD(char*, sftp_readlink, (sftp_session, const char*), (override));
    MOCK_METHOD(int, sftp_mkdir, (sftp_session, const char*, mode_t), (override));
    MOCK_METHOD(int, sftp_chmod, (sftp_session, const char*, mode_t), (override));
    MOCK_METHOD(ssize_t, sftp_aio_wait_read, (sftp_aio*, void*, size_t), (override));
    // A scripted success leaves the sftp_aio unset unless the action also stores something there,
    // which matters if a real wait follows.
    MOCK_METHOD(ssize_t, sftp_aio_begin_write, (sftp_file, const void*, size_t, sftp_aio*),
                (override));
    MOCK_METHOD(int, sftp_aio_begin_rename, (sftp_session, const char*, const char*, sftp_aio*),
                (override));
    MOCK_METHOD(int, sftp_rename, (sftp_session, const char*, const char*), (override));
    MOCK_METHOD(int, sftp_close, (sftp_file), (override));
    MOCK_METHOD(int, sftp_aio_begin_stat, (sftp_session, const char*, bool, sftp_aio*), (override));
    MOCK_METHOD(int, sftp_aio_begin_open, (sftp_session, const char*, int, mode_t, sftp_aio*),
                (override));
    MOCK_METHOD(int, sftp_aio_begin_close, (sftp_file, sftp_aio*), (override));
    MOCK_METHOD(int, sftp_aio_begin_unlink, (sftp_session, const char*, sftp_aio*), (override));
    MOCK_METHOD(int, sftp_aio_begin_mkdir, (sftp_session, const char*, mode_t, sftp_aio*),
                (override));
    MOCK_METHOD(int, sftp_aio_begin_chmod_path, (sftp_session, const char*, mode_t, sftp_aio*),
                (override));
    MOCK_METHOD(int, sftp_aio_begin_opendir, (sftp_session, const char*, sftp_aio*), (override));
    MOCK_METHOD(int, sftp_aio_begin_readdir, (sftp_file, sftp_aio*), (override));
    MOCK_METHOD(ssize_t, sftp_aio_begin_chmod, (sftp_file, mode_t, sftp_aio*), (override));
    MOCK_METHOD(ssize_t, sftp_aio_wait_write, (sftp_aio*), (override));
    MOCK_METHOD(std::string, sftp_request_error, (sftp_session), (override));
    // The text is not the caller's to free, so a test can return a string literal.
    MOCK_METHOD(const char*, ssh_get_error, (void*), (override));
    MOCK_METHOD(socket_t, ssh_get_fd, (ssh_session), (override));
    // The timeout comes before the stderr flag here, the reverse of ssh_channel_read_timeout. Both
    // are int, so swapped matchers still compile.
    MOCK_METHOD(int, ssh_channel_poll_timeout, (ssh_channel, int, int), (override));
    MOCK_METHOD(int, ssh_channel_write, (ssh_channel, const void*, uint32_t), (override));
    MOCK_METHOD(uint32_t, ssh_channel_window_size, (ssh_channel), (override));
    MOCK_METHOD(int, ssh_send_keepalive, (ssh_session), (override));
    MOCK_METHOD(sftp_session, sftp_server_new, (ssh_session, ssh_channel), (override));
    MOCK_METHOD(int, sftp_server_init, (sftp_session), (override));
    MOCK_METHOD(void, sftp_server_free, (sftp_session), (override));
    // Null means that no message could be read; a real message is released through
    // sftp_client_message_free.
    MOCK_METHOD(sftp_client_message, sftp_get_client_message, (sftp_session), (override));
    MOCK_METHOD(void, sftp_client_message_free, (sftp_client_message), (override));
    MOCK_METHOD(int, sftp_reply_attr, (sftp_client_message, sftp_attributes), (override));
    MOCK_METHOD(int, sftp_reply_data, (sftp_client_message, const void*, int), (override));
    MOCK_METHOD(int, sftp_reply_handle, (sftp_client_message, ssh_string), (override));
    MOCK_METHOD(int, sftp_reply_name, (sftp_client_message, const char*, sftp_attributes),
                (override));
    MOCK_METHOD(int, sftp_reply_names, (sftp_client_message), (override));
    MOCK_METHOD(int, sftp_reply_names_add,
                (sftp_client_message, const char*, const char*, sftp_attributes), (override));
    MOCK_METHOD(int, sftp_reply_status, (sftp_client_message, uint32_t, const char*), (override));
};

} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockLibssh)
