// A Platform whose every operation is a gmock method that, unless a test says otherwise, does what
// the real platform does. Install it for one test with ReplacedSingleton<Platform, MockPlatform>.
#pragma once

#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/alias_definition.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
class MockPlatform : public platform::Platform
{
public:
    using path = std::filesystem::path;

    explicit MockPlatform(const PrivatePass& pass) : Platform{pass}
    {
        using testing::_;
#define KESTROVIA_FORWARD(name, ...)                                                               \
    ON_CALL(*this, name(__VA_ARGS__))                                                              \
        .WillByDefault([this](auto&&... args) -> decltype(auto)                                    \
                       { return Platform::name(std::forward<decltype(args)>(args)...); })
        KESTROVIA_FORWARD(get_network_interfaces_info);
        KESTROVIA_FORWARD(subnet_used_locally, _);
        KESTROVIA_FORWARD(is_backend_supported, _);
        KESTROVIA_FORWARD(chown, _, _, _);
        KESTROVIA_FORWARD(set_permissions, _, _, _);
        KESTROVIA_FORWARD(take_ownership, _);
        KESTROVIA_FORWARD(setup_hook, _);
        KESTROVIA_FORWARD(link, _, _);
        KESTROVIA_FORWARD(symlink, _, _, _);
        KESTROVIA_FORWARD(utime, _, _, _);
        KESTROVIA_FORWARD(get_username);
        KESTROVIA_FORWARD(set_server_socket_restrictions, _, _);
        KESTROVIA_FORWARD(daemon_data_home);
        KESTROVIA_FORWARD(daemon_config_home);
        KESTROVIA_FORWARD(default_driver);
        KESTROVIA_FORWARD(default_privileged_mounts);
        KESTROVIA_FORWARD(extra_daemon_settings);
        KESTROVIA_FORWARD(get_alias_scripts_folder);
        KESTROVIA_FORWARD(create_alias_script, _, _);
        KESTROVIA_FORWARD(remove_alias_script, _);
        KESTROVIA_FORWARD(alias_path_message);
        KESTROVIA_FORWARD(extra_client_settings);
        KESTROVIA_FORWARD(bridge_nomenclature);
        KESTROVIA_FORWARD(host_network_restriction);
        KESTROVIA_FORWARD(zone_subnet_range, _);
        KESTROVIA_FORWARD(host_cpu_count);
        KESTROVIA_FORWARD(host_memory_bytes);
        KESTROVIA_FORWARD(machine_data_directory);
        KESTROVIA_FORWARD(qstring_to_path, _);
        KESTROVIA_FORWARD(path_to_qstring, _);
        KESTROVIA_FORWARD(shutdown_socket, _);
#undef KESTROVIA_FORWARD
    }

    MOCK_METHOD((std::map<std::string, HostInterfaceInfo>), get_network_interfaces_info, (),
                (const, override));
    MOCK_METHOD(bool, subnet_used_locally, (const Subnet&), (const, override));
    MOCK_METHOD(bool, is_backend_supported, (const QString&), (const, override));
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
    MOCK_METHOD(std::uint32_t, host_cpu_count, (), (const, override));
    MOCK_METHOD(std::uint64_t, host_memory_bytes, (), (const, override));
    MOCK_METHOD(path, machine_data_directory, (), (const, override));
    MOCK_METHOD(path, qstring_to_path, (const QString&), (const, override));
    MOCK_METHOD(QString, path_to_qstring, (const path&), (const, override));
    MOCK_METHOD(void, shutdown_socket, (int), (const, override));
};
} // namespace kestrovia::test
