#include <kestrovia/platform/backends/hcs/api/hcs/schema_utils.h>

#include <QString>

#include <algorithm>
#include <array>
#include <utility>

namespace kestrovia
{
std::optional<WindowsVersion> get_windows_version()
{
    // Read once per run. KESTROVIA_WINDOWS_BUILD stands in for another host build (a number), or
    // for a host whose version cannot be read (anything else).
    static const auto version = []() -> std::optional<WindowsVersion>
    {
        constexpr std::uint32_t newest_schema_build = 26100;
        if (!qEnvironmentVariableIsSet("KESTROVIA_WINDOWS_BUILD"))
            return WindowsVersion{10, 0, newest_schema_build};
        bool ok = false;
        const auto build = qEnvironmentVariable("KESTROVIA_WINDOWS_BUILD").toUInt(&ok);
        return ok ? std::optional{WindowsVersion{10, 0, build}} : std::nullopt;
    }();
    return version;
}
} // namespace kestrovia

namespace kestrovia::hyperv::hcs
{
namespace
{
// (schema version, lowest Windows build that supports it)
constexpr std::array<std::pair<int, std::uint32_t>, 7> version_table{{
    {20, 17763},
    {21, 17763},
    {22, 18362},
    {23, 18362},
    {24, 20348},
    {25, 20348},
    {26, 22000},
}};
} // namespace

int schema_version_for(const std::optional<WindowsVersion>& host)
{
    if (!host)
        return 20;
    auto ordered = version_table;
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) {
                  return std::pair{a.second, a.first} > std::pair{b.second, b.first};
              });
    for (const auto& [schema, lowest_build] : ordered)
        if (lowest_build <= host->build)
            return schema;
    return 20;
}

int SchemaUtils::get_os_supported_schema_version() const
{
    static const int version = schema_version_for(get_windows_version());
    return version;
}
} // namespace kestrovia::hyperv::hcs
