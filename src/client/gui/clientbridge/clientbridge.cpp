// The native client library of the GUI, over the client core: the same address, identity and
// settings as the command-line client, so both talk to the daemon as the same user.
#include <kestrovia/cert/cert_provider.h>
#include <kestrovia/client/common/client_settings.h>
#include <kestrovia/client/gui/clientbridge/clientbridge.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/namegen/petname_generator.h>
#include <kestrovia/platform/mount_targets.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/utils/memory_size.h>
#include <kestrovia/version.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{
constexpr auto category = "clientbridge";

char* ffi_string(const std::string& text)
{
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The client settings of this process: registered once, on the first call that needs them.
void ensure_settings()
{
    static std::once_flag once;
    std::call_once(once, [] { kestrovia::client::register_settings_handlers(); });
}

const kestrovia::CertProvider& cert_provider()
{
    // Made (and, on first use, written) once; the identity stays the same for the whole run.
    static const auto provider = kestrovia::client::make_cert_provider();
    return *provider;
}

// Runs `make` and hands its text over, or logs why it failed and returns null: no exception may
// cross into the caller, which is not C++.
template <typename Make>
char* guarded_string(const char* what, Make&& make) noexcept
{
    try
    {
        return ffi_string(make());
    }
    catch (const std::exception& e)
    {
        kestrovia::logging::log_error(category, "{} failed: {}", what, e.what());
    }
    catch (...)
    {
        kestrovia::logging::log_error(category, "{} failed with an unknown exception", what);
    }
    return nullptr;
}

void set_output(char** output, const std::string& text) noexcept
{
    if (output)
        *output = ffi_string(text);
}
} // namespace

extern "C"
{
    char* get_server_address()
    {
        return guarded_string("get_server_address",
                              [] { return kestrovia::client::server_address(); });
    }

    KeyCertificatePair get_cert_pair()
    {
        KeyCertificatePair pair{
            guarded_string("get_cert_pair", [] { return cert_provider().certificate_pem(); }),
            guarded_string("get_cert_pair", [] { return cert_provider().private_key_pem(); })};
        if (pair.pem_cert && pair.pem_priv_key)
            return pair;
        // Both or neither: the caller never gets half an identity.
        std::free(pair.pem_cert);
        std::free(pair.pem_priv_key);
        return {nullptr, nullptr};
    }

    char* get_root_cert()
    {
        return guarded_string("get_root_cert",
                              [] { return kestrovia::client::root_certificate_pem(); });
    }

    void free_ffi_string(char* text)
    {
        std::free(text);
    }

    char* generate_petname()
    {
        return guarded_string("generate_petname",
                              []
                              {
                                  static std::mutex mutex;
                                  static std::unique_ptr<kestrovia::PetnameGenerator> generator;
                                  const std::lock_guard lock{mutex};
                                  if (!generator)
                                      generator =
                                          std::make_unique<kestrovia::PetnameGenerator>(1, '-');
                                  return generator->make_name();
                              });
    }

    const char* kestrovia_version()
    {
        return kestrovia::version_string;
    }

    std::int32_t get_setting(const char* key, char** output)
    {
        if (output)
            *output = nullptr;
        try
        {
            ensure_settings();
            set_output(output,
                       kestrovia::Settings::instance().get(QString::fromUtf8(key)).toStdString());
            return setting_ok;
        }
        catch (const kestrovia::UnrecognizedSettingException&)
        {
            return setting_key_not_found;
        }
        catch (const std::exception& e)
        {
            set_output(output, e.what());
        }
        catch (...)
        {
            set_output(output, "unknown exception");
        }
        return setting_unexpected_error;
    }

    std::int32_t set_setting(const char* key, const char* value, char** output)
    {
        if (output)
            *output = nullptr;
        try
        {
            ensure_settings();
            kestrovia::Settings::instance().set(QString::fromUtf8(key), QString::fromUtf8(value));
            return setting_ok;
        }
        catch (const kestrovia::UnrecognizedSettingException&)
        {
            return setting_key_not_found;
        }
        catch (const kestrovia::InvalidSettingException& e)
        {
            set_output(output, e.what());
            return setting_invalid_value;
        }
        catch (const std::exception& e)
        {
            set_output(output, e.what());
        }
        catch (...)
        {
            set_output(output, "unknown exception");
        }
        return setting_unexpected_error;
    }

    char* settings_file()
    {
        return guarded_string("settings_file",
                              [] { return kestrovia::client::settings_file_path().toStdString(); });
    }

    char* human_readable_memory(std::int64_t bytes)
    {
        return guarded_string(
            "human_readable_memory",
            [bytes] { return kestrovia::MemorySize::from_bytes(bytes).human_readable(1, true); });
    }

    std::int64_t memory_in_bytes(const char* value)
    {
        try
        {
            return value ? kestrovia::in_bytes(value) : -1;
        }
        catch (const std::exception&)
        {
            return -1;
        }
    }

    char* default_mount_target(const char* source)
    {
        return guarded_string("default_mount_target",
                              [source]
                              {
                                  return kestrovia::utils::default_mount_target(
                                             QString::fromUtf8(source ? source : ""))
                                      .toStdString();
                              });
    }

    std::int32_t uid()
    {
        return static_cast<std::int32_t>(::getuid());
    }

    std::int32_t gid()
    {
        return static_cast<std::int32_t>(::getgid());
    }

    std::int32_t default_id()
    {
        return -1;
    }
}
