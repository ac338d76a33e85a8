// A Utils whose every operation is a gmock method that, unless a test says otherwise, does what
// the real one does. Install it for one test with ReplacedSingleton<Utils, MockUtils>.
#pragma once

#include <kestrovia/platform/utils.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockUtils : public Utils
{
public:
    explicit MockUtils(const PrivatePass& pass) : Utils{pass}
    {
        using testing::_;
        using testing::A;
#define KESTROVIA_FORWARD(name, ...)                                                               \
    ON_CALL(*this, name(__VA_ARGS__))                                                              \
        .WillByDefault([this](auto&&... args) -> decltype(auto)                                    \
                       { return Utils::name(std::forward<decltype(args)>(args)...); })
        KESTROVIA_FORWARD(bytes_available_at, _);
        KESTROVIA_FORWARD(file_contents, _);
        KESTROVIA_FORWARD(create_file_from_content, _, _, _);
        KESTROVIA_FORWARD(make_directory, _, A<std::filesystem::perms>());
        KESTROVIA_FORWARD(make_directory, _, A<const QString&>(), _);
        KESTROVIA_FORWARD(run_cmd_for_output, _, _, _);
        KESTROVIA_FORWARD(run_cmd_for_status, _, _, _);
        KESTROVIA_FORWARD(compose_instances_dir, _, _, _);
        KESTROVIA_FORWARD(kernel_version);
        KESTROVIA_FORWARD(passphrase_hash, _);
        KESTROVIA_FORWARD(is_running_state, _);
        KESTROVIA_FORWARD(generate_random_bytes, _);
        KESTROVIA_FORWARD(generate_uuid, _);
        KESTROVIA_FORWARD(sleep_milliseconds, _);
        KESTROVIA_FORWARD(is_valid_ipv4, _);
        KESTROVIA_FORWARD(default_mount_target, _);
        KESTROVIA_FORWARD(resolved_mount_target, _);
        KESTROVIA_FORWARD(is_forbidden_mount_target, _);
#undef KESTROVIA_FORWARD
    }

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
