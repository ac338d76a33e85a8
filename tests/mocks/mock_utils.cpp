/*
 * Builds a Utils mock whose constructor points each mocked method at the base implementation, so a
 * test replaces just the calls it needs to control.
 */
#include "mocks/mock_utils.h"

namespace kestrovia::test
{
MockUtils::MockUtils(const PrivatePass& pass) : Utils{pass}
{
    using testing::_;
    using testing::A;
// The call names Utils explicitly to bypass virtual dispatch; otherwise the default action would
// call the mock again and never return.
#define KESTROVIA_FORWARD(name, ...)                                                               \
    ON_CALL(*this, name(__VA_ARGS__))                                                              \
        .WillByDefault([this](auto&&... args) -> decltype(auto)                                    \
                       { return Utils::name(std::forward<decltype(args)>(args)...); })
    KESTROVIA_FORWARD(bytes_available_at, _);
    KESTROVIA_FORWARD(file_contents, _);
    KESTROVIA_FORWARD(create_file_from_content, _, _, _);
    // Each make_directory overload needs its own default. The typed matcher spells out which is
    // meant: permissions second here, a QString second in the three-argument form below.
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
    // Forwarded like the others, so a test of a waiting loop should stub it to stay quick.
    KESTROVIA_FORWARD(sleep_milliseconds, _);
    KESTROVIA_FORWARD(is_valid_ipv4, _);
    KESTROVIA_FORWARD(default_mount_target, _);
    KESTROVIA_FORWARD(resolved_mount_target, _);
    KESTROVIA_FORWARD(is_forbidden_mount_target, _);
#undef KESTROVIA_FORWARD
}

MockUtils::~MockUtils() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockUtils)
