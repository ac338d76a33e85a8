// A Utils whose every operation is a gmock method that, unless a test says otherwise, does what
// the real one does. Install it for one test with ReplacedSingleton<Utils, MockUtils>.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/platform/utils.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockUtils : public Utils
{
public:
    explicit MockUtils(const PrivatePass& pass);
    ~MockUtils() override;

    // exit_process is not mocked: a test that reaches it ends, as the real one would.
    MOCK_METHOD(std::int64_t, bytes_available_at, (const QString&), (const, override));
    MOCK_METHOD(std::string, file_contents, (const QString&), (const, override));
    MOCK_METHOD(void, create_file_from_content, (const std::string&, const std::string&, bool),
                (const, override));
    MOCK_METHOD(QString, make_directory, (const QDir&, std::filesystem::perms), (const, override));
    MOCK_METHOD(QString, make_directory, (const QDir&, const QString&, std::filesystem::perms),
                (const, override));
    MOCK_METHOD(std::string, run_cmd_for_output, (const QString&, const QStringList&, int),
                (const, override));
    MOCK_METHOD(bool, run_cmd_for_status, (const QString&, const QStringList&, int),
                (const, override));
    MOCK_METHOD(QString, compose_instances_dir, (const QString&, const QString&, const QString&),
                (const, override));
    MOCK_METHOD(std::string, kernel_version, (), (const, override));
    MOCK_METHOD(std::string, passphrase_hash, (const std::string&), (const, override));
    MOCK_METHOD(bool, is_running_state, (VirtualMachine::State), (const, override));
    MOCK_METHOD(std::vector<std::uint8_t>, generate_random_bytes, (std::size_t), (const, override));
    MOCK_METHOD(std::string, generate_uuid, (const std::optional<std::string>&), (const, override));
    MOCK_METHOD(void, sleep_milliseconds, (std::chrono::milliseconds), (const, override));
    MOCK_METHOD(bool, is_valid_ipv4, (const std::string&), (const, override));
    MOCK_METHOD(QString, default_mount_target, (const QString&), (const, override));
    MOCK_METHOD(QString, resolved_mount_target, (const QString&), (const, override));
    MOCK_METHOD(bool, is_forbidden_mount_target, (const QString&), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockUtils)
