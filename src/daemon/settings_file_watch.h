// Watches the daemon settings file for changes of what it holds: a write that leaves every
// setting as it was (the same value written again, a change of the file's mode or owner) is no
// change; a setting added, changed or removed is.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestrovia::daemon
{
class SettingsFileWatch : public QObject
{
public:
    // Called on the watch's thread with the keys that differ from what the file held when the
    // watch began, in key order.
    using OnChange = std::function<void(const std::vector<std::string>& changed_keys)>;

    // Reads the file as it is now; `on_change` is called at each event of the file (or of its
    // folder) after which the settings differ from that first reading.
    SettingsFileWatch(QString path, OnChange on_change, QObject* parent = nullptr);

    // The keys whose stored values differ now from the first reading, in key order.
    std::vector<std::string> changed_keys() const;

private:
    using Content = std::map<QString, QVariant>;
    static Content read(const QString& path);
    void check();

    const QString path;
    const Content initial;
    OnChange on_change;
    QFileSystemWatcher watcher;
};
} // namespace kestrovia::daemon
