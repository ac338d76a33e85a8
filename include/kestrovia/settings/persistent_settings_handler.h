// The settings handler of a fixed set of keys kept in one INI file: defaults while the file
// holds no value, invalid values refused before they reach the file, and an invalid stored value
// reset to its default with a warning.
#pragma once

#include <kestrovia/settings/settings_handler.h>
#include <kestrovia/settings/specs/setting_spec.h>

#include <QString>

#include <map>
#include <memory>
#include <mutex>

namespace kestrovia
{
class PersistentSettingsHandler : public SettingsHandler
{
public:
    // Does not touch the file.
    PersistentSettingsHandler(QString file_path, SettingSpec::Set specs);

    std::set<QString> keys() const override;
    QString get(const QString& key) const override;
    void set(const QString& key, const QString& value) override;

private:
    const SettingSpec& spec_for(const QString& key) const;

    const QString file_path;
    std::map<QString, std::unique_ptr<SettingSpec>> specs;
    // Every access to the file by this handler, each through a fresh settings object.
    mutable std::mutex mutex;
};
} // namespace kestrovia
