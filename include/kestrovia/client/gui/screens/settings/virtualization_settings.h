// The Virtualization section (the daemon's driver and the host network of bridged interfaces)
// and the About section (the GUI's version and, when it differs, the daemon's).
#pragma once

#include <kestrovia/client/gui/state/async.h>

#include <QStringList>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;

namespace kestrovia::gui
{
class CopyableText;
}

namespace kestrovia::gui
{
using MenuItems = std::vector<std::pair<QString, QString>>;

// The current driver first (under the platform's label when it is one of them, else its raw
// value), then the platform's other drivers.
MenuItems driver_menu_items(const QString& current, const MenuItems& platform_drivers);

enum class DriverChange
{
    none,
    migrate,
    set
};
// Choosing the driver that is set does nothing; leaving "hyperv" for "hcs" migrates.
DriverChange driver_change(const QString& current, const QString& chosen);

class VirtualizationSettings : public QWidget
{
    Q_OBJECT
public:
    struct Dependencies
    {
        MenuItems platform_drivers;
        // Empty while the setting loads or cannot be read.
        QString driver;
        std::function<Future<Done>(const QString&)> set_driver;
        // Starts the migration of the Hyper-V instances to the HCS driver.
        std::function<void()> migrate_to_hcs;
        bool migration_in_progress = false;
        QStringList networks;
        QString bridged_network;
        std::function<Future<Done>(const QString&)> set_bridged_network;
        std::function<void(const QString&)> report_error;
    };

    explicit VirtualizationSettings(Dependencies dependencies, QWidget* parent = nullptr);

    void set_driver(const QString& driver);
    void set_migration_in_progress(bool in_progress);
    void set_networks(const QStringList& networks);
    void set_bridged_network(const QString& network);

    QComboBox* driver_menu() const noexcept { return driver_box; }
    // Null while there are no host networks.
    QComboBox* bridged_network_menu() const noexcept { return bridged_box; }

private:
    void fill_driver_menu();
    void fill_bridged_menu();
    void choose_driver(const QString& chosen);

    Dependencies dependencies;
    QComboBox* driver_box;
    QWidget* bridged_row = nullptr;
    QComboBox* bridged_box = nullptr;
};

class AboutSection : public QWidget
{
    Q_OBJECT
public:
    AboutSection(const QString& gui_version, const QString& daemon_version,
                 QWidget* parent = nullptr);
    void set_daemon_version(const QString& daemon_version);

    CopyableText* gui_version_label() const noexcept { return gui_label; }
    // Hidden while both versions are the same.
    QWidget* daemon_version_row() const noexcept { return daemon_row; }
    CopyableText* daemon_version_label() const noexcept { return daemon_label; }

private:
    QString gui_version;
    CopyableText* gui_label;
    QWidget* daemon_row;
    CopyableText* daemon_label;
};
} // namespace kestrovia::gui
