/*
 * Makes a Libssh that acts like the real library until a test scripts one of its calls. The
 * constructor works in two passes: ON_CALL gives the mocked methods default actions that run the
 * Libssh versions, and EXPECT_CALL with AnyNumber then permits calls without a warning from gmock.
 * An intercepted call goes to the newest matching expectation and, if that has no action of its
 * own, on to the default action.
 */
#include "mocks/mock_libssh.h"

namespace kestrovia::test
{
// The actions capture this and are stored in the mock's own members, so the pointer stays valid
// for as long as they can run.
MockLibssh::MockLibssh(const Singleton<Libssh>::Pass& pass) : Libssh{pass}
{
    using testing::AnyNumber;
    // Naming a method without matchers accepts any arguments, which works because none of these
    // names is overloaded. The Libssh:: qualifier turns off virtual dispatch; without it the call
    // would come back to the mock, run this same action and recurse without end. The lambda takes
    // its arguments by value, but they are handles, pointers and numbers, so the real function
    // still reads and writes the caller's objects.
    ON_CALL(*this, ssh_options_set)
        .WillByDefault([this](auto... a) { return Libssh::ssh_options_set(a...); });
    // Without this action gmock would answer 0, which libssh uses for a session that is not
    // connected.
    ON_CALL(*this, ssh_is_connected)
        .WillByDefault([this](auto... a) { return Libssh::ssh_is_connected(a...); });
    ON_CALL(*this, ssh_event_new).WillByDefault([this] { return Libssh::ssh_event_new(); });
    ON_CALL(*this, ssh_event_dopoll)
        .WillByDefault([this](auto... a) { return Libssh::ssh_event_dopoll(a...); });
    ON_CALL(*this, ssh_add_channel_callbacks)
        .WillByDefault([this](auto... a) { return Libssh::ssh_add_channel_callbacks(a...); });
    ON_CALL(*this, ssh_channel_read_timeout)
        .WillByDefault([this](auto... a) { return Libssh::ssh_channel_read_timeout(a...); });
    ON_CALL(*this, sftp_readdir)
        .WillByDefault([this](auto... a) { return Libssh::sftp_readdir(a...); });
    ON_CALL(*this, sftp_opendir)
        .WillByDefault([this](auto... a) { return Libssh::sftp_opendir(a...); });
    ON_CALL(*this, sftp_open).WillByDefault([this](auto... a) { return Libssh::sftp_open(a...); });
    ON_CALL(*this, sftp_readlink)
        .WillByDefault([this](auto... a) { return Libssh::sftp_readlink(a...); });
    ON_CALL(*this, sftp_mkdir)
        .WillByDefault([this](auto... a) { return Libssh::sftp_mkdir(a...); });
    ON_CALL(*this, sftp_chmod)
        .WillByDefault([this](auto... a) { return Libssh::sftp_chmod(a...); });
    // What is passed on is the caller's sftp_aio*, so the real call can clear the caller's
    // variable once the request is finished.
    ON_CALL(*this, sftp_aio_wait_read)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_wait_read(a...); });
    ON_CALL(*this, sftp_aio_wait_write)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_wait_write(a...); });
    // Begin and wait belong together: the real wait needs the request that the real begin stored
    // through the pointer, so a test that scripts one usually has to script the other.
    ON_CALL(*this, sftp_aio_begin_write)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_begin_write(a...); });
    ON_CALL(*this, sftp_aio_begin_rename)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_begin_rename(a...); });
    ON_CALL(*this, sftp_rename)
        .WillByDefault([this](auto... a) { return Libssh::sftp_rename(a...); });
    ON_CALL(*this, sftp_close)
        .WillByDefault([this](auto... a) { return Libssh::sftp_close(a...); });
    ON_CALL(*this, sftp_aio_begin_stat)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_begin_stat(a...); });
    ON_CALL(*this, sftp_aio_begin_chmod)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_begin_chmod(a...); });
    ON_CALL(*this, sftp_aio_begin_open)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_begin_open(a...); });
    ON_CALL(*this, sftp_aio_begin_close)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_begin_close(a...); });
    ON_CALL(*this, sftp_aio_begin_unlink)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_begin_unlink(a...); });
    ON_CALL(*this, sftp_aio_begin_mkdir)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_begin_mkdir(a...); });
    ON_CALL(*this, sftp_aio_begin_chmod_path)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_begin_chmod_path(a...); });
    ON_CALL(*this, sftp_aio_begin_opendir)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_begin_opendir(a...); });
    ON_CALL(*this, sftp_aio_begin_readdir)
        .WillByDefault([this](auto... a) { return Libssh::sftp_aio_begin_readdir(a...); });
    ON_CALL(*this, sftp_request_error)
        .WillByDefault([this](auto... a) { return Libssh::sftp_request_error(a...); });

    // The SFTP server's calls; a test of the server scripts them all.
    ON_CALL(*this, ssh_get_error)
        .WillByDefault([this](auto... a) { return Libssh::ssh_get_error(a...); });
    ON_CALL(*this, ssh_get_fd)
        .WillByDefault([this](auto... a) { return Libssh::ssh_get_fd(a...); });
    ON_CALL(*this, ssh_channel_poll_timeout)
        .WillByDefault([this](auto... a) { return Libssh::ssh_channel_poll_timeout(a...); });
    ON_CALL(*this, ssh_channel_write)
        .WillByDefault([this](auto... a) { return Libssh::ssh_channel_write(a...); });
    // gmock's own answer, 0, would mean a window with no room left to send.
    ON_CALL(*this, ssh_channel_window_size)
        .WillByDefault([this](auto... a) { return Libssh::ssh_channel_window_size(a...); });
    ON_CALL(*this, ssh_send_keepalive)
        .WillByDefault([this](auto... a) { return Libssh::ssh_send_keepalive(a...); });
    ON_CALL(*this, sftp_server_new)
        .WillByDefault([this](auto... a) { return Libssh::sftp_server_new(a...); });
    ON_CALL(*this, sftp_server_init)
        .WillByDefault([this](auto... a) { return Libssh::sftp_server_init(a...); });
    // Returns void; returning a void expression is legal C++, so the same lambda shape serves
    // here.
    ON_CALL(*this, sftp_server_free)
        .WillByDefault([this](auto... a) { return Libssh::sftp_server_free(a...); });
    ON_CALL(*this, sftp_get_client_message)
        .WillByDefault([this](auto... a) { return Libssh::sftp_get_client_message(a...); });
    ON_CALL(*this, sftp_client_message_free)
        .WillByDefault([this](auto... a) { return Libssh::sftp_client_message_free(a...); });
    ON_CALL(*this, sftp_reply_attr)
        .WillByDefault([this](auto... a) { return Libssh::sftp_reply_attr(a...); });
    ON_CALL(*this, sftp_reply_data)
        .WillByDefault([this](auto... a) { return Libssh::sftp_reply_data(a...); });
    ON_CALL(*this, sftp_reply_handle)
        .WillByDefault([this](auto... a) { return Libssh::sftp_reply_handle(a...); });
    ON_CALL(*this, sftp_reply_name)
        .WillByDefault([this](auto... a) { return Libssh::sftp_reply_name(a...); });
    ON_CALL(*this, sftp_reply_names)
        .WillByDefault([this](auto... a) { return Libssh::sftp_reply_names(a...); });
    // Adds one name to the reply being built on the message; sftp_reply_names then sends them
    // together, so both have to reach the library for a real listing.
    ON_CALL(*this, sftp_reply_names_add)
        .WillByDefault([this](auto... a) { return Libssh::sftp_reply_names_add(a...); });
    ON_CALL(*this, sftp_reply_status)
        .WillByDefault([this](auto... a) { return Libssh::sftp_reply_status(a...); });

    // Any call may happen; a test's own expectations, made later, take precedence.
    EXPECT_CALL(*this, ssh_options_set).Times(AnyNumber());
    EXPECT_CALL(*this, ssh_is_connected).Times(AnyNumber());
    EXPECT_CALL(*this, ssh_event_new).Times(AnyNumber());
    EXPECT_CALL(*this, ssh_event_dopoll).Times(AnyNumber());
    EXPECT_CALL(*this, ssh_add_channel_callbacks).Times(AnyNumber());
    EXPECT_CALL(*this, ssh_channel_read_timeout).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_readdir).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_opendir).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_open).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_readlink).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_mkdir).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_chmod).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_wait_read).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_wait_write).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_begin_write).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_begin_rename).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_rename).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_begin_stat).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_begin_chmod).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_begin_open).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_begin_close).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_begin_unlink).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_begin_mkdir).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_begin_chmod_path).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_begin_opendir).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_aio_begin_readdir).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_request_error).Times(AnyNumber());
    // The server's calls follow the same rule: scripting sftp_reply_status, say, leaves the other
    // replies going to the library.
    EXPECT_CALL(*this, ssh_get_error).Times(AnyNumber());
    EXPECT_CALL(*this, ssh_get_fd).Times(AnyNumber());
    EXPECT_CALL(*this, ssh_channel_poll_timeout).Times(AnyNumber());
    EXPECT_CALL(*this, ssh_channel_write).Times(AnyNumber());
    EXPECT_CALL(*this, ssh_channel_window_size).Times(AnyNumber());
    EXPECT_CALL(*this, ssh_send_keepalive).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_server_new).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_server_init).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_server_free).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_get_client_message).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_client_message_free).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_reply_attr).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_reply_data).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_reply_handle).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_reply_name).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_reply_names).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_reply_names_add).Times(AnyNumber());
    EXPECT_CALL(*this, sftp_reply_status).Times(AnyNumber());
}

// gmock checks expectations as the mock is destroyed, so an expected call that never came is
// reported here. AnyNumber accepts zero calls, so the constructor's own expectations cannot fail
// this way.
MockLibssh::~MockLibssh() = default;
} // namespace kestrovia::test

// Goes with the KESTROVIA_OUT_OF_LINE_MOCK line that ends the header; both stand outside the
// namespace, hence the full name.
KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockLibssh)
