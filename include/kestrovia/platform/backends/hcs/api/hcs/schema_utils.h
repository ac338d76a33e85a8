// Which version of the Host Compute Service's JSON schema the host supports, so that documents can
// add sections only newer hosts accept. A schema version is ten times the major version plus the
// minor version (2.5 is 25).
#pragma once

#include <kestrovia/utils/singleton.h>

#include <cstdint>
#include <optional>

namespace kestrovia
{
struct WindowsVersion
{
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t build;
};

// The host version that the compute-service documents are chosen by. This host runs our own compute
// service, which speaks the newest document schema, so the answer is a recent build (26100) unless
// KESTROVIA_WINDOWS_BUILD names another one; a value that is not a number means "unknown".
std::optional<WindowsVersion> get_windows_version();
} // namespace kestrovia

namespace kestrovia::hyperv::hcs
{
// The schema version for a host: the highest one whose lowest supported build is not above the
// host's build; 20 for an older or unknown host.
int schema_version_for(const std::optional<WindowsVersion>& host);

struct SchemaUtils : public Singleton<SchemaUtils>
{
    explicit SchemaUtils(const Singleton<SchemaUtils>::Pass& pass) noexcept
        : Singleton<SchemaUtils>{pass}
    {
    }
    virtual ~SchemaUtils() = default;

    // From the host build (get_windows_version), computed once per process at the first call.
    virtual int get_os_supported_schema_version() const;
};
} // namespace kestrovia::hyperv::hcs
