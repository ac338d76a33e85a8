// One family of settings keys: how their values are validated and where they are kept. Handlers
// are registered with the Settings registry, which asks them in registration order.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <QString>

#include <set>

namespace kestrovia
{
class SettingsHandler : private DisabledCopyMove
{
public:
    virtual ~SettingsHandler() = default;

    virtual std::set<QString> keys() const = 0;
    // A handler that does not serve `key` throws UnrecognizedSettingException from get and set,
    // and for no other reason; any other exception means it serves the key and failed.
    virtual QString get(const QString& key) const = 0;
    virtual void set(const QString& key, const QString& value) = 0;
};
} // namespace kestrovia
