// The process-wide registry of settings: every setting is a text value under a text key, served
// by the handlers registered with it. (Least form so far: the look-up; handlers come with the
// daemon's settings.)
#pragma once

#include <kestrovia/settings/settings_exception.h>
#include <kestrovia/utils/singleton.h>

#include <QString>

namespace kestrovia
{
class Settings : public Singleton<Settings>
{
public:
    explicit Settings(const PrivatePass& pass) noexcept;

    // The value from the first handler that serves the key. Throws
    // UnrecognizedSettingException when none does. Safe to call from several threads at once.
    virtual QString get(const QString& key) const;
};
} // namespace kestrovia
