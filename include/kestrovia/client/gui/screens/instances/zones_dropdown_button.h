// The zones menu at the end of the instance table's action bar: how many zones are unavailable,
// and a switch per zone that makes it available or not, asking first when instances in the zone
// would be forced to stop.
#pragma once

#include <kestrovia/client/gui/state/observable.h>

#include <QString>
#include <QToolButton>
#include <QWidget>

class QLabel;
class QMenu;

namespace kestrovia::gui
{
class ConfirmationDialog;
class ProviderContainer;
class Switch;

// Makes the zone available, or unavailable after a confirmation when it holds instances that are
// not stopped. The reply is not awaited: the next poll shows the zone's new state.
void toggle_zone_availability(ProviderContainer& container, const QString& zone, bool available,
                              QWidget* dialog_parent);

// One zone of the menu: its name, its switch and its running instances.
class ZoneToggleRow : public QWidget
{
    Q_OBJECT
public:
    ZoneToggleRow(ProviderContainer& container, const QString& zone, QWidget* parent = nullptr);

    const QString& zone() const noexcept { return name; }
    Switch* toggle() const noexcept { return available_switch; }
    QLabel* running_count() const noexcept { return running; }

private:
    void refresh();

    ProviderContainer& container;
    QString name;
    Switch* available_switch;
    QLabel* running;
    Watches watches;
};

class ZonesDropdownButton : public QWidget
{
    Q_OBJECT
public:
    explicit ZonesDropdownButton(ProviderContainer& container, QWidget* parent = nullptr);

    QToolButton* button() const noexcept { return menu_button; }
    QMenu* zones_menu() const noexcept { return menu; }
    // The warning's text; hidden without an unavailable zone.
    QLabel* warning() const noexcept { return warning_text; }
    std::vector<ZoneToggleRow*> rows() const;

private:
    void refresh();
    void fill_menu();

    ProviderContainer& container;
    QToolButton* menu_button;
    QMenu* menu;
    QLabel* warning_icon;
    QLabel* warning_text;
    Watches watches;
};
} // namespace kestrovia::gui
