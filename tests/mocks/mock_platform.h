// A Platform whose every operation is a gmock method that, unless a test says otherwise, does what
// the real platform does. Install it for one test with ReplacedSingleton<Platform, MockPlatform>.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/alias_definition.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// A bare EXPECT_CALL still runs the default from the constructor, so it checks a call without
// replacing its effect. An unstubbed chown, symlink or remove_alias_script therefore reaches the
// base's own code; stub it where a test must leave the host alone.
class MockPlatform : public platform::Platform
{
public:
    using path = std::filesystem::path;

    // Sets the forwarding defaults in its body, so they are in place before a test can reach the
    // object, and whatever the test sets afterwards is newer and takes precedence.
    explicit MockPlatform(const PrivatePass& pass);
    ~MockPlatform() override;

    // The extra parentheses around the return type hide the comma inside std::map from the
    // preprocessor; without them MOCK_METHOD would see five arguments instead of four.
    MOCK_METHOD((std::map<std::string, HostInterfaceInfo>), get_network_interfaces_info, (),
                (const, override));
    MOCK_METHOD(bool, subnet_used_locally, (const Subnet&), (const, override));
    MOCK_METHOD(bool, is_backend_supported, (const QString&), (const, override));
    // A narrow matcher replaces just part of the default: an ON_CALL for chown(_, 0, _) answers
    // calls whose second argument is 0, and the others still go to the base.
    MOCK_METHOD(int, chown, (const char*, unsigned int, unsigned int), (const, override));
    MOCK_METHOD(bool, set_permissions, (const path&, std::filesystem::perms, bool),
                (const, override));
    MOCK_METHOD(bool, take_ownership, (const path&), (const, override));
    MOCK_METHOD(void, setup_hook, (bool), (const, override));
    MOCK_METHOD(bool, link, (const char*, const char*), (const, override));
    MOCK_METHOD(bool, symlink, (const char*, const char*, bool), (const, override));
    MOCK_METHOD(int, utime, (const char*, int, int), (const, override));
    MOCK_METHOD(QString, get_username, (), (const, override));
    MOCK_METHOD(void, set_server_socket_restrictions, (const std::string&, bool),
                (const, override));
    MOCK_METHOD(QString, daemon_data_home, (), (const, override));
    MOCK_METHOD(QString, daemon_config_home, (), (const, override));
    MOCK_METHOD(QString, default_driver, (), (const, override));
    MOCK_METHOD(QString, default_privileged_mounts, (), (const, override));
    MOCK_METHOD(SettingSpec::Set, extra_daemon_settings, (), (const, override));
    MOCK_METHOD(QDir, get_alias_scripts_folder, (), (const, override));
    MOCK_METHOD(void, create_alias_script, (const std::string&, const AliasDefinition&),
                (const, override));
    MOCK_METHOD(void, remove_alias_script, (const std::string&), (const, override));
    MOCK_METHOD(std::string, alias_path_message, (), (const, override));
    MOCK_METHOD(SettingSpec::Set, extra_client_settings, (), (const, override));
    MOCK_METHOD(std::string, bridge_nomenclature, (), (const, override));
    MOCK_METHOD(std::optional<std::string>, host_network_restriction, (), (const, override));
    MOCK_METHOD(Subnet, zone_subnet_range, (const path&), (const, override));
    // Where the outcome depends on the number, set it, for example with Return(4), rather than
    // take the base's answer.
    MOCK_METHOD(std::uint32_t, host_cpu_count, (), (const, override));
    MOCK_METHOD(std::uint64_t, host_memory_bytes, (), (const, override));
    MOCK_METHOD(path, machine_data_directory, (), (const, override));
    // This and path_to_qstring have separate defaults. Stubbing one leaves the other on the base's
    // conversion, so change both if a round trip has to agree.
    MOCK_METHOD(path, qstring_to_path, (const QString&), (const, override));
    MOCK_METHOD(QString, path_to_qstring, (const path&), (const, override));
    // Give this an empty action, Return(), when the test passes a made-up number that must not
    // reach the base.
    MOCK_METHOD(void, shutdown_socket, (int), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockPlatform)
