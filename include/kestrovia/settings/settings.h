// The process-wide registry of settings: every setting is a text value under a text key, served
// by the handlers registered with it. Callers never know where a value lives.
#pragma once

#include <kestrovia/settings/settings_handler.h>
#include <kestrovia/settings/specs/settings_exception.h>
#include <kestrovia/utils/singleton.h>

#include <QString>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace kestrovia
{
class Settings : public Singleton<Settings>
{
public:
    explicit Settings(const PrivatePass& pass) noexcept;

    // Appends the handler to the look-up order. The pointer returned serves only to unregister it.
    virtual SettingsHandler* register_handler(std::unique_ptr<SettingsHandler> handler);
    // Removes and destroys the handler; a pointer that is not registered is ignored.
    virtual void unregister_handler(SettingsHandler* handler);

    // The union of every handler's keys.
    virtual std::set<QString> keys() const;
    // The value from the first handler that serves the key. Throws
    // UnrecognizedSettingException when none does.
    virtual QString get(const QString& key) const;
    // Offers the value to every handler that serves the key, in order; the first failure other
    // than an unrecognised key stops the walk (earlier handlers keep what they stored).
    virtual void set(const QString& key, const QString& value);

    // The value converted as a settings-file value converts; throws
    // UnsupportedSettingValueType<T> when it does not convert.
    template <typename T>
    T get_as(const QString& key) const;

private:
    using Handlers = std::vector<std::shared_ptr<SettingsHandler>>;

    // Calls run on a copy of the list, so that a handler may reach the registry again (and
    // another thread may register or unregister) while a call is in progress; an unregistered
    // handler is destroyed when the last call still using it returns.
    Handlers current_handlers() const;

    mutable std::mutex mutex;
    Handlers handlers;
};

template <>
bool Settings::get_as<bool>(const QString& key) const;
} // namespace kestrovia
