// The GUI's platform abstraction: file names, folders and labels that differ between desktops.
#pragma once

#include <QString>

#include <memory>
#include <utility>
#include <vector>

namespace kestrovia::gui
{
// Starts the GUI at login (a desktop entry in the autostart folder) or stops doing so.
class Autostart
{
public:
    virtual ~Autostart() = default;
    virtual bool enabled() const = 0;
    virtual void set(bool enabled) = 0;
};

class KvPlatform
{
public:
    virtual ~KvPlatform() = default;

    // The one platform object of the process, made on first use.
    static const KvPlatform& instance();

    virtual QString ffi_library_name() const = 0;
    virtual QString tray_icon_file_name() const = 0;
    virtual QString home_directory() const = 0;
    virtual std::unique_ptr<Autostart> autostart() const = 0;
    virtual QString alt_key_label() const = 0;
    virtual QString meta_key_label() const = 0;
    // The selectable virtualization drivers: setting value and label.
    virtual std::vector<std::pair<QString, QString>> drivers() const = 0;
};

class LinuxPlatform final : public KvPlatform
{
public:
    QString ffi_library_name() const override;
    QString tray_icon_file_name() const override;
    QString home_directory() const override;
    std::unique_ptr<Autostart> autostart() const override;
    QString alt_key_label() const override;
    QString meta_key_label() const override;
    std::vector<std::pair<QString, QString>> drivers() const override;
};

// The desktop entry that starts the GUI at login: "<autostart folder>/kestrovia_gui.desktop",
// running `executable`.
class DesktopEntryAutostart final : public Autostart
{
public:
    DesktopEntryAutostart(QString entry_path, QString executable);
    bool enabled() const override;
    // Throws std::runtime_error when the entry cannot be written or removed.
    void set(bool enabled) override;

private:
    QString entry_path;
    QString executable;
};
} // namespace kestrovia::gui
