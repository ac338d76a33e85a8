// An SSH session and a remote process whose behaviour the test decides.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/ssh/ssh_session.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockSSHProcess : public SSHProcess
{
public:
    MockSSHProcess();
    ~MockSSHProcess() override;

    // Unstubbed, this returns false while exit_status returns 0, so set the two together to
    // describe one consistent process.
    MOCK_METHOD(bool, exit_status_known, (std::chrono::milliseconds), (override));
    MOCK_METHOD(int, exit_status, (std::chrono::milliseconds), (override));
    MOCK_METHOD(std::string, read_stdout, (), (override));
    MOCK_METHOD(std::string, read_stderr, (), (override));
    // Returns a reference, which gmock cannot default: use ReturnRef on a string that outlives the
    // process.
    MOCK_METHOD(const std::string&, command, (), (const, override));
    MOCK_METHOD(ssh_channel_struct*, native_channel, (), (override));
};

class MockSSHSession : public SSHSession
{
public:
    MockSSHSession();
    ~MockSSHSession() override;

    // Unstubbed, this returns a null pointer. A unique_ptr can be handed out once, so for repeated
    // calls use a lambda that builds a new process each time.
    MOCK_METHOD(std::unique_ptr<SSHProcess>, exec, (const std::string&, bool), (override));
    MOCK_METHOD(bool, is_connected, (), (const, override));
    // With no actions set, is_connected and this are both false.
    MOCK_METHOD(bool, is_empty, (), (const, override));
    MOCK_METHOD(ssh_session, native_handle, (), (override));
    MOCK_METHOD(void, shutdown_socket, (), (override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockSSHProcess)
KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockSSHSession)
