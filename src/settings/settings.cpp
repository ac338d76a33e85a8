#include <kestrovia/settings/settings.h>

#include <QVariant>

#include <algorithm>

namespace kestrovia
{
Settings::Settings(const PrivatePass& pass) noexcept : Singleton{pass} {}

SettingsHandler* Settings::register_handler(std::unique_ptr<SettingsHandler> handler)
{
    auto* registered = handler.get();
    std::lock_guard lock{mutex};
    handlers.push_back(std::move(handler));
    return registered;
}

void Settings::unregister_handler(SettingsHandler* handler)
{
    std::shared_ptr<SettingsHandler> removed; // destroyed outside the lock
    std::lock_guard lock{mutex};
    const auto found =
        std::find_if(handlers.begin(), handlers.end(),
                     [handler](const auto& entry) { return entry.get() == handler; });
    if (found == handlers.end())
        return;
    removed = std::move(*found);
    handlers.erase(found);
}

Settings::Handlers Settings::current_handlers() const
{
    std::lock_guard lock{mutex};
    return handlers;
}

std::set<QString> Settings::keys() const
{
    std::set<QString> all;
    for (const auto& handler : current_handlers())
        all.merge(handler->keys());
    return all;
}

QString Settings::get(const QString& key) const
{
    for (const auto& handler : current_handlers())
    {
        try
        {
            return handler->get(key);
        }
        catch (const UnrecognizedSettingException&)
        {
            // not this handler's key: ask the next one
        }
    }
    throw UnrecognizedSettingException{key.toStdString()};
}

void Settings::set(const QString& key, const QString& value)
{
    auto accepted = false;
    for (const auto& handler : current_handlers())
    {
        try
        {
            handler->set(key, value);
            accepted = true;
        }
        catch (const UnrecognizedSettingException&)
        {
            // not this handler's key: offer it to the next one
        }
    }
    if (!accepted)
        throw UnrecognizedSettingException{key.toStdString()};
}

template <>
bool Settings::get_as<bool>(const QString& key) const
{
    // The same conversion as a value read back from a settings file.
    const QVariant value{get(key)};
    if (!value.canConvert<bool>())
        throw UnsupportedSettingValueType<bool>{key.toStdString()};
    return value.toBool();
}
} // namespace kestrovia
