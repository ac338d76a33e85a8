// The client's profile in the settings of the desktop terminal application: a tab that opens a
// shell in the primary instance, added, hidden or shown again to follow the client setting
// "client.apps.windows-terminal.profiles" ("primary" or "none"). The terminal's settings file is
// located among the generic configuration folders; where there is none (always on Linux), nothing
// is done and nothing is said but a debug line. Only the members named here are ever changed:
// everything else in the file, comments included, is written back as read.
#pragma once

#include <kestrovia/utils/formatted_exception_base.h>

#include <QString>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Json
{
class Value;
}

namespace kestrovia::platform
{
inline constexpr auto winterm_profiles_key = "client.apps.windows-terminal.profiles";
inline constexpr auto winterm_profiles_none = "none";
inline constexpr auto winterm_profiles_primary = "primary";
// The identity of the profile the client keeps.
inline constexpr auto winterm_profile_guid = "{aaaa9e6d-1e09-4be6-b76c-82b4ba1885fb}";
// Where the terminal keeps its settings, below a generic configuration folder.
inline constexpr auto winterm_settings_file =
    "Packages/Microsoft.WindowsTerminal_8wekyb3d8bbwe/LocalState/settings.json";

// "<message>; location: \"<location>\"; reason: <reason>." The form without a reason takes the
// C library's text and number of errno as they are when it is built.
class WintermSyncException : public FormattedExceptionBase<std::runtime_error>
{
public:
    WintermSyncException(const std::string& message, const std::string& location,
                         const std::string& reason)
        : FormattedExceptionBase{"{}; location: \"{}\"; reason: {}.", message, location, reason}
    {
    }
    WintermSyncException(const std::string& message, const std::string& location)
        : WintermSyncException{message, location, errno_reason()}
    {
    }

private:
    static std::string errno_reason()
    {
        const int error = errno;
        return fmt::format("{} (error code: {})", std::strerror(error), error);
    }
};

// The three severities, which decide the level a failure is logged at.
class LesserWintermSyncException : public WintermSyncException
{
public:
    using WintermSyncException::WintermSyncException;
};

class ModerateWintermSyncException : public WintermSyncException
{
public:
    using WintermSyncException::WintermSyncException;
};

class GreaterWintermSyncException : public WintermSyncException
{
public:
    using WintermSyncException::WintermSyncException;
};

// The settings file of the terminal, or empty when it has none for this user.
QString locate_winterm_settings();
// The document in `path`, comments kept; ModerateWintermSyncException when it cannot be read or
// parsed.
Json::Value read_winterm_settings(const std::string& path);
// The document with the client's profile brought in line with the setting value ("none" hides
// it, anything else adds or shows it); ModerateWintermSyncException when it has no profiles.
Json::Value update_winterm_profiles(const std::string& path, const Json::Value& current,
                                    const std::string& setting);
// Replaces the file by way of a temporary sibling, removed again on failure;
// GreaterWintermSyncException when that fails.
void write_winterm_settings(const std::string& path, const Json::Value& document);
} // namespace kestrovia::platform
