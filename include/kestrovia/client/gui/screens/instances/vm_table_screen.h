// The instance table screen: every instance the daemon reports (deleted ones aside) and those the
// user is launching, filtered by name and state, with selectable rows, chosen columns, actions on
// the selection, and an empty page that points to the catalogue when there is no instance.
#pragma once

#include <kestrovia/client/gui/screens/instances/instance_table_state.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QToolButton>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QMenu;

namespace kestrovia::gui
{
class BulkActionsBar;
class CopyableText;
class HeaderSelection;
class ProviderContainer;
class RichLabel;
class Switch;

// The select-all box: unticked with no selection, ticked when every shown row is selected,
// indeterminate otherwise; a click selects the shown rows or, when something is selected, nothing.
class SelectAllCheckbox : public QCheckBox
{
    Q_OBJECT
public:
    explicit SelectAllCheckbox(InstanceTableState& state, QWidget* parent = nullptr);

protected:
    void nextCheckState() override;

private:
    void refresh();

    InstanceTableState& state;
    Watches watches;
};

// The box of one row: ticked while the selection holds the name.
class SelectVmCheckbox : public QCheckBox
{
    Q_OBJECT
public:
    SelectVmCheckbox(InstanceTableState& state, const QString& name, QWidget* parent = nullptr);
    const QString& instance() const noexcept { return name; }

private:
    InstanceTableState& state;
    QString name;
    Watch watching;
};

// The instance's name as a link to its details, non-breaking and cut with an ellipsis, with the
// whole name as tooltip.
class VmNameLink : public QWidget
{
    Q_OBJECT
public:
    VmNameLink(ProviderContainer& container, const QString& name, QWidget* parent = nullptr);
    const QString& instance() const noexcept { return name; }
    RichLabel* label() const noexcept { return link; }

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();

    ProviderContainer& container;
    QString name;
    RichLabel* link;
};

// The first address as a copyable text ("-" without one) and, when there are more, a menu of the
// others with their count.
class IpAddresses : public QWidget
{
    Q_OBJECT
public:
    explicit IpAddresses(const std::vector<QString>& addresses, QWidget* parent = nullptr);
    void set_addresses(const std::vector<QString>& addresses);

    CopyableText* first() const noexcept { return first_address; }
    // The button of the other addresses; null when there are none.
    QToolButton* others_button() const noexcept { return others; }
    QMenu* others_menu() const noexcept { return menu; }
    // The count its badge shows.
    int badge() const noexcept { return static_cast<int>(rest.size()); }

private:
    void fill_menu();

    CopyableText* first_address;
    QToolButton* others;
    QMenu* menu;
    std::vector<QString> rest;
};

// The line chart of one instance's CPU history; holding it keeps the history going.
class CpuUsageCell : public CpuSparkline
{
    Q_OBJECT
public:
    CpuUsageCell(InstanceTableState& state, const QString& name, QWidget* parent = nullptr);
    const QString& instance() const noexcept { return history->name(); }

private:
    std::shared_ptr<CpuUsagesNotifier> history;
    Watch watching;
};

// A single-line field of 220 whose every change becomes the search text; it is not bound back.
class SearchBox : public QLineEdit
{
    Q_OBJECT
public:
    explicit SearchBox(InstanceTableState& state, QWidget* parent = nullptr);
};

// The page with no instance at all: the product mark, "Zero Instances" and a link to the
// catalogue.
class NoVms : public QWidget
{
    Q_OBJECT
public:
    explicit NoVms(ProviderContainer& container, QWidget* parent = nullptr);
    RichLabel* paragraph() const noexcept { return text; }

private:
    RichLabel* text;
};

// The populated page: title and "Launch", the switch, search and columns, the action bar and the
// table with its totals.
class Vms : public QWidget
{
    Q_OBJECT
public:
    Vms(ProviderContainer& container, InstanceTableState& state, QWidget* parent = nullptr);

    InstanceTable* table() const noexcept { return grid; }
    BulkActionsBar* actions() const noexcept { return bar; }
    SearchBox* search_box() const noexcept { return search; }
    HeaderSelection* column_chooser() const noexcept { return chooser; }
    Switch* running_only_switch() const noexcept { return running; }

private:
    void rebuild();
    std::vector<QWidget*> totals_row(const InstanceTable::Headers& headers,
                                     const std::vector<DetailedInfoItem>& rows) const;

    ProviderContainer& container;
    InstanceTableState& state;
    InstanceTable* grid;
    BulkActionsBar* bar;
    SearchBox* search;
    HeaderSelection* chooser;
    Switch* running;
    Watches watches;
};

// The page under the sidebar key "vms": the empty page once a poll has answered with no instance
// and nothing is being launched, the populated page in every other case.
class VmTableScreen : public QWidget
{
    Q_OBJECT
public:
    VmTableScreen(ProviderContainer& container, QWidget* parent = nullptr);

    // The page shown now: a Vms or a NoVms.
    QWidget* page() const noexcept { return current; }
    Vms* populated() const;

private:
    void choose_page();

    ProviderContainer& container;
    InstanceTableState& state;
    QWidget* current = nullptr;
    bool showing_empty = false;
    Watches watches;
};
} // namespace kestrovia::gui
