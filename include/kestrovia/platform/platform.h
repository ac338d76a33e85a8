// The one place that answers what differs between platforms. Reached through
// Singleton<Platform>, so that a test replaces it as a whole.
#pragma once

#include <kestrovia/utils/singleton.h>

#include <QString>

#include <filesystem>

namespace kestrovia::platform
{
class Platform : public Singleton<Platform>
{
public:
    explicit Platform(const PrivatePass& pass) noexcept;

    // Conversions between native paths and text. Native paths use '/' already here, so both
    // keep every character (a backslash is a legal file-name character).
    virtual std::filesystem::path qstring_to_path(const QString& text) const;
    virtual QString path_to_qstring(const std::filesystem::path& path) const;
};
} // namespace kestrovia::platform
