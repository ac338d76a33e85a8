/*
 * Builds a platform mock that starts out transparent: the constructor gives each mocked method a
 * default action that calls the base implementation. An action a test sets later wins, because
 * gmock tries the newest match first.
 */
#include "mocks/mock_platform.h"

namespace kestrovia::test
{
MockPlatform::MockPlatform(const PrivatePass& pass) : Platform{pass}
{
    using testing::_;
// The qualified Platform::name call bypasses virtual dispatch; a plain call would land in the mock
// again and recurse without end. decltype(auto) keeps the base's exact return type.
#define KESTROVIA_FORWARD(name, ...)                                                               \
    ON_CALL(*this, name(__VA_ARGS__))                                                              \
        .WillByDefault([this](auto&&... args) -> decltype(auto)                                    \
                       { return Platform::name(std::forward<decltype(args)>(args)...); })
    // The matcher list holds one wildcard per parameter: none here, three for chown. A method
    // mocked in the header but not listed here would answer with gmock's own value, such as 0 or
    // false, instead of the base's.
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

MockPlatform::~MockPlatform() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockPlatform)
