// The client's side of the terminal profiles: what the client setting asks, brought about with
// the platform's edits of the terminal's settings file. Above the settings registry, which the
// platform layer does not use.
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/winterm_profiles.h>
#include <kestrovia/settings/settings.h>

#include <json/json.h>

#include <string>

namespace kestrovia::platform
{
namespace
{
void log_failure(const WintermSyncException& e, logging::Level level)
{
    logging::log(level, "winterm", "{}", e.what());
}
} // namespace

void sync_winterm_profiles()
{
    const auto path = locate_winterm_settings().toStdString();
    // That terminal exists on one platform only: where it is absent (always, here) there is
    // nothing to bring in line and nothing worth more than a debug line, whatever the setting.
    if (path.empty())
    {
        log_failure(LesserWintermSyncException{"Could not find Windows Terminal's settings", path,
                                               "File not found"},
                    logging::Level::debug);
        return;
    }

    const auto setting =
        Settings::instance().get(QString::fromLatin1(winterm_profiles_key)).toStdString();
    const bool none = setting == winterm_profiles_none;
    try
    {
        const auto current = read_winterm_settings(path);
        const auto edited = update_winterm_profiles(path, current, setting);
        if (edited != current)
            write_winterm_settings(path, edited);
    }
    catch (const LesserWintermSyncException& e)
    {
        log_failure(e, none ? logging::Level::debug : logging::Level::warning);
    }
    catch (const ModerateWintermSyncException& e)
    {
        log_failure(e, none ? logging::Level::info : logging::Level::error);
    }
    catch (const GreaterWintermSyncException& e)
    {
        log_failure(e, logging::Level::error);
    }
}
} // namespace kestrovia::platform
