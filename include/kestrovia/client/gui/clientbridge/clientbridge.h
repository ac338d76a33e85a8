// The C interface of the native client library that the GUI loads at run time: the daemon's
// address, the client's TLS identity, client settings, instance names, sizes and mount defaults.
// Every returned `char*` except the version belongs to the library until it is handed back with
// free_ffi_string; strings passed in are only read during the call.
#pragma once

#include <cstdint>

#define KESTROVIA_BRIDGE_EXPORT __attribute__((visibility("default")))

extern "C"
{
    struct KeyCertificatePair
    {
        char* pem_cert;
        char* pem_priv_key;
    };

    // Result codes of get_setting and set_setting.
    enum SettingResult : std::int32_t
    {
        setting_ok = 0,
        setting_key_not_found = 1,
        setting_invalid_value = 2,
        setting_unexpected_error = 3,
    };

    // Null on failure (the failure is logged by the library).
    KESTROVIA_BRIDGE_EXPORT char* get_server_address();
    // Both null on failure.
    KESTROVIA_BRIDGE_EXPORT KeyCertificatePair get_cert_pair();
    KESTROVIA_BRIDGE_EXPORT char* get_root_cert();
    // Accepts null.
    KESTROVIA_BRIDGE_EXPORT void free_ffi_string(char* text);
    KESTROVIA_BRIDGE_EXPORT char* generate_petname();
    // Static text: never freed.
    KESTROVIA_BRIDGE_EXPORT const char* kestrovia_version();
    // On setting_ok `*output` is the value; on setting_invalid_value the reason; on
    // setting_unexpected_error the error text; otherwise null.
    KESTROVIA_BRIDGE_EXPORT std::int32_t get_setting(const char* key, char** output);
    KESTROVIA_BRIDGE_EXPORT std::int32_t set_setting(const char* key, const char* value,
                                                     char** output);
    KESTROVIA_BRIDGE_EXPORT char* settings_file();
    KESTROVIA_BRIDGE_EXPORT char* human_readable_memory(std::int64_t bytes);
    // -1 when the text is not a size.
    KESTROVIA_BRIDGE_EXPORT std::int64_t memory_in_bytes(const char* value);
    KESTROVIA_BRIDGE_EXPORT char* default_mount_target(const char* source);
    KESTROVIA_BRIDGE_EXPORT std::int32_t uid();
    KESTROVIA_BRIDGE_EXPORT std::int32_t gid();
    // The identifier that mapped files get inside the instance: the instance's default.
    KESTROVIA_BRIDGE_EXPORT std::int32_t default_id();
}
