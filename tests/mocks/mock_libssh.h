// A Libssh whose chosen calls a test can script; every call it is not told about goes to the real
// library, so a test can break one step of an otherwise real session. Install it for one test
// with ReplacedSingleton<Libssh, MockLibssh>.
#pragma once

#include <kestrovia/ssh/libssh.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockLibssh : public Libssh
{
public:
    explicit MockLibssh(const Singleton<Libssh>::Pass& pass) : Libssh{pass}
    {
        using testing::AnyNumber;
        ON_CALL(*this, ssh_options_set)
            .WillByDefault([this](auto... a) { return Libssh::ssh_options_set(a...); });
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
        ON_CALL(*this, sftp_mkdir)
            .WillByDefault([this](auto... a) { return Libssh::sftp_mkdir(a...); });
        ON_CALL(*this, sftp_chmod)
            .WillByDefault([this](auto... a) { return Libssh::sftp_chmod(a...); });

        // Any call may happen; a test's own expectations, made later, take precedence.
        EXPECT_CALL(*this, ssh_options_set).Times(AnyNumber());
        EXPECT_CALL(*this, ssh_is_connected).Times(AnyNumber());
        EXPECT_CALL(*this, ssh_event_new).Times(AnyNumber());
        EXPECT_CALL(*this, ssh_event_dopoll).Times(AnyNumber());
        EXPECT_CALL(*this, ssh_add_channel_callbacks).Times(AnyNumber());
        EXPECT_CALL(*this, ssh_channel_read_timeout).Times(AnyNumber());
        EXPECT_CALL(*this, sftp_readdir).Times(AnyNumber());
        EXPECT_CALL(*this, sftp_opendir).Times(AnyNumber());
        EXPECT_CALL(*this, sftp_mkdir).Times(AnyNumber());
        EXPECT_CALL(*this, sftp_chmod).Times(AnyNumber());
    }

    MOCK_METHOD(int, ssh_options_set, (ssh_session, enum ssh_options_e, const void*), (override));
    MOCK_METHOD(int, ssh_is_connected, (ssh_session), (override));
    MOCK_METHOD(ssh_event, ssh_event_new, (), (override));
    MOCK_METHOD(int, ssh_event_dopoll, (ssh_event, int), (override));
    MOCK_METHOD(int, ssh_add_channel_callbacks, (ssh_channel, ssh_channel_callbacks), (override));
    MOCK_METHOD(int, ssh_channel_read_timeout, (ssh_channel, void*, uint32_t, int, int),
                (override));
    MOCK_METHOD(sftp_attributes, sftp_readdir, (sftp_session, sftp_dir), (override));
    MOCK_METHOD(sftp_dir, sftp_opendir, (sftp_session, const char*), (override));
    MOCK_METHOD(int, sftp_mkdir, (sftp_session, const char*, mode_t), (override));
    MOCK_METHOD(int, sftp_chmod, (sftp_session, const char*, mode_t), (override));
};

} // namespace kestrovia::test
