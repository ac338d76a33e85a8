#include "settings_file_watch.h"

#include <QFileInfo>
#include <QSettings>

#include <set>
#include <utility>

namespace kestrovia::daemon
{
SettingsFileWatch::SettingsFileWatch(QString path, OnChange on_change, QObject* parent)
    : QObject{parent}, path{std::move(path)}, initial{read(this->path)}, on_change{
                                                                             std::move(on_change)}
{
    // The settings facility replaces the file with a new one when it writes, which ends a watch
    // on the old file: the folder is watched as well, and the file is watched again after each
    // event.
    watcher.addPath(QFileInfo{this->path}.absolutePath());
    watcher.addPath(this->path);
    connect(&watcher, &QFileSystemWatcher::fileChanged, this, [this] { check(); });
    connect(&watcher, &QFileSystemWatcher::directoryChanged, this, [this] { check(); });
}

SettingsFileWatch::Content SettingsFileWatch::read(const QString& path)
{
    const QSettings file{path, QSettings::IniFormat};
    Content content;
    for (const auto& key : file.allKeys())
        content.emplace(key, file.value(key));
    return content;
}

std::vector<std::string> SettingsFileWatch::changed_keys() const
{
    const auto now = read(path);
    std::set<QString> keys;
    for (const auto& [key, value] : initial)
        if (const auto found = now.find(key); found == now.end() || found->second != value)
            keys.insert(key);
    for (const auto& [key, value] : now)
        if (!initial.contains(key))
            keys.insert(key);

    std::vector<std::string> changed;
    for (const auto& key : keys)
        changed.push_back(key.toStdString());
    return changed;
}

void SettingsFileWatch::check()
{
    if (!watcher.files().contains(path) && QFileInfo::exists(path))
        watcher.addPath(path);
    if (const auto changed = changed_keys(); !changed.empty())
        on_change(changed);
}
} // namespace kestrovia::daemon
