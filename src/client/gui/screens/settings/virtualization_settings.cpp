/*
 * Lets the user pick the virtualization driver and the bridged network, and shows the version
 * numbers in a separate section. VirtualizationSettings keeps the last known values in its
 * Dependencies and rebuilds a menu from them whenever one changes, so the stored values decide
 * what is shown. A driver choice is classed by driver_change and is either ignored, handed to the
 * migration callback or sent to the setter. A bridged network choice is stored first and then
 * sent.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/screens/settings/settings_widgets.h>
#include <kestrovia/client/gui/screens/settings/virtualization_settings.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrovia::gui
{
// Puts the current driver first, which lets fill_driver_menu select index 0 without searching.
// With current "b" and the platform list a, b, c the result is b, a, c. A current driver the
// platform list lacks is still listed, with its value as its label, and an empty one leaves the
// platform list in its own order.
MenuItems driver_menu_items(const QString& current, const MenuItems& platform_drivers)
{
    MenuItems items;
    if (!current.isEmpty())
    {
        const auto known = std::find_if(platform_drivers.begin(), platform_drivers.end(),
                                        [&](const auto& item) { return item.first == current; });
        items.emplace_back(current, known != platform_drivers.end() ? known->second : current);
    }
    for (const auto& item : platform_drivers)
        if (item.first != current)
            items.push_back(item);
    return items;
}

// Only the step from hyperv to hcs is a migration; the opposite direction is an ordinary set.
DriverChange driver_change(const QString& current, const QString& chosen)
{
    if (chosen == current)
        return DriverChange::none;
    if (current == u"hyperv" && chosen == u"hcs")
        return DriverChange::migrate;
    return DriverChange::set;
}

VirtualizationSettings::VirtualizationSettings(Dependencies deps, QWidget* parent)
    : QWidget{parent}, dependencies{std::move(deps)}
{
    auto* layout = new QVBoxLayout{this};
    layout->addWidget(settings_heading(QStringLiteral("Virtualization"), this));
    driver_box = labelled_menu(QStringLiteral("Driver"), layout, this);
    // Both calls need driver_box to exist, so they come after labelled_menu.
    fill_driver_menu();
    set_migration_in_progress(dependencies.migration_in_progress);
    // activated is emitted only when the user picks an entry, so refilling the menu from code does
    // not come back here as a choice.
    connect(driver_box, &QComboBox::activated, this,
            [this](int index) { choose_driver(driver_box->itemData(index).toString()); });

    // The menu sits in a widget of its own so that fill_bridged_menu can hide the whole row, label
    // included.
    bridged_row = new QWidget{this};
    auto* bridged_layout = new QVBoxLayout{bridged_row};
    bridged_layout->setContentsMargins(0, 0, 0, 0);
    bridged_box = labelled_menu(QStringLiteral("Bridged network"), bridged_layout, bridged_row);
    layout->addWidget(bridged_row);
    connect(
        bridged_box, &QComboBox::activated, this,
        [this](int index)
        {
            const auto network = bridged_box->itemData(index).toString();
            // The holder shows the choice at once; a refusal brings the daemon's value back.
            dependencies.bridged_network = network;
            if (!dependencies.set_bridged_network)
                return;
            dependencies.set_bridged_network(network).on_error(
                [report = dependencies.report_error](const Error& error)
                {
                    if (report)
                        report(l10n().bridgeFailedNetwork(QString::fromStdString(error.message())));
                });
        });
    fill_bridged_menu();
}

// Adding the first item to an empty combo box makes it current, so an unknown driver needs the
// explicit index -1 to show nothing. The blocker silences the index changes made while the menu is
// rebuilt.
void VirtualizationSettings::fill_driver_menu()
{
    const QSignalBlocker blocker{driver_box};
    driver_box->clear();
    for (const auto& [value, label] :
         driver_menu_items(dependencies.driver, dependencies.platform_drivers))
        driver_box->addItem(label, value);
    // Nothing is shown while the driver is not known.
    driver_box->setCurrentIndex(dependencies.driver.isEmpty() ? -1 : 0);
}

// Hides the row when there are no networks. "None" comes first with an empty value, so the network
// at list position 0 is menu entry 1.
void VirtualizationSettings::fill_bridged_menu()
{
    bridged_row->setVisible(!dependencies.networks.isEmpty());
    const QSignalBlocker blocker{bridged_box};
    bridged_box->clear();
    bridged_box->addItem(QStringLiteral("None"), QString{});
    for (const auto& network : dependencies.networks)
        bridged_box->addItem(network, network);
    // A bridged network missing from the list is shown as "None", but its name stays in
    // dependencies. set_networks and set_bridged_network may therefore arrive in either order, and
    // the entry is selected once both agree.
    const auto index = dependencies.networks.contains(dependencies.bridged_network)
                           ? bridged_box->findData(dependencies.bridged_network)
                           : 0;
    bridged_box->setCurrentIndex(index);
}

// For an ordinary change the menu is first put back to the known driver, and the new one shows up
// only when set_driver is called with it. chosen is a separate string, so clearing the menu does
// not affect it.
void VirtualizationSettings::choose_driver(const QString& chosen)
{
    switch (driver_change(dependencies.driver, chosen))
    {
    case DriverChange::none:
        return;
    case DriverChange::migrate:
        if (dependencies.migrate_to_hcs)
            dependencies.migrate_to_hcs();
        return;
    case DriverChange::set:
        break;
    }
    // The menu keeps the daemon's driver until the daemon has taken the new one.
    fill_driver_menu();
    if (!dependencies.set_driver)
        return;
    dependencies.set_driver(chosen).on_error(
        [report = dependencies.report_error](const Error& error)
        {
            if (report)
                report(l10n().virtualizationDriverError(QString::fromStdString(error.message())));
        });
}

void VirtualizationSettings::set_driver(const QString& driver)
{
    dependencies.driver = driver;
    fill_driver_menu();
}

// Locks the driver menu while a migration runs; the bridged network stays selectable.
void VirtualizationSettings::set_migration_in_progress(bool in_progress)
{
    dependencies.migration_in_progress = in_progress;
    driver_box->setEnabled(!in_progress);
}

void VirtualizationSettings::set_networks(const QStringList& networks)
{
    dependencies.networks = networks;
    fill_bridged_menu();
}

void VirtualizationSettings::set_bridged_network(const QString& network)
{
    dependencies.bridged_network = network;
    fill_bridged_menu();
}

AboutSection::AboutSection(const QString& gui_version, const QString& daemon_version,
                           QWidget* parent)
    : QWidget{parent}, gui_version{gui_version}
{
    auto* layout = new QVBoxLayout{this};
    layout->addWidget(settings_heading(QStringLiteral("About"), this));

    auto* gui_row = new QHBoxLayout;
    gui_row->addWidget(new QLabel{QStringLiteral("Kestrovia version"), this}, 1);
    gui_label = new CopyableText{gui_version, this};
    gui_row->addWidget(gui_label);
    layout->addLayout(gui_row);

    daemon_row = new QWidget{this};
    auto* daemon_layout = new QHBoxLayout{daemon_row};
    daemon_layout->setContentsMargins(0, 0, 0, 0);
    daemon_layout->addWidget(new QLabel{QStringLiteral("Kestrovia daemon version"), daemon_row}, 1);
    daemon_label = new CopyableText{daemon_version, daemon_row};
    daemon_layout->addWidget(daemon_label);
    layout->addWidget(daemon_row);
    // Run once the label and the row exist, to settle whether the row starts out visible.
    set_daemon_version(daemon_version);

    layout->addWidget(new QLabel{l10n().copyright(), this});
}

// The daemon's version is shown only when it differs from the GUI's: with "1.2" on both sides the
// row is hidden, and with "1.3" from the daemon it appears.
void AboutSection::set_daemon_version(const QString& daemon_version)
{
    daemon_label->set_text(daemon_version);
    daemon_row->setVisible(daemon_version != gui_version);
}
} // namespace kestrovia::gui
