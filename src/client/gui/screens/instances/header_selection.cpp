/*
 * A tool button whose drop-down menu has a checkbox for the table's columns, from the third one
 * on. The menu is rebuilt whenever it is about to open, so its ticks come from the shown callback
 * at that moment, and a click goes out through the toggle callback with the column's name. The
 * button itself stores no visibility.
 */
#include <kestrovia/client/gui/screens/instances/header_selection.h>
#include <kestrovia/client/gui/screens/instances/instance_table_icons.h>
#include <kestrovia/client/gui/screens/instances/instance_table_texts.h>

#include <QHBoxLayout>
#include <QMenu>
#include <QWidgetAction>

namespace kestrovia::gui
{
using namespace Qt::Literals::StringLiterals;

HeaderSelectionTile::HeaderSelectionTile(const QString& name, const QString& label, bool shown,
                                         std::function<void(const QString&, bool)> toggle,
                                         QWidget* parent)
    : QCheckBox{label, parent}, name{name}
{
    setObjectName(u"column-"_s + name);
    // Set before the signal is connected, so the initial tick is not reported as a user's choice.
    setChecked(shown);
    connect(this, &QCheckBox::toggled, this,
            [this, toggle = std::move(toggle)](bool checked) { toggle(this->name, checked); });
}

HeaderSelection::HeaderSelection(std::vector<QString> columns, Shown shown, Toggle toggle,
                                 QWidget* parent)
    : QToolButton{parent}, columns{std::move(columns)}, shown{std::move(shown)},
      toggle{std::move(toggle)}, menu{new QMenu{this}}
{
    setObjectName(u"header-selection"_s);
    setFixedSize(120, 42);
    setText(instance_table_texts::columns);
    setIcon(instance_table_icons::settings(QColor{0x42, 0x42, 0x42}));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto bold = font();
    bold.setBold(true);
    setFont(bold);
    setStyleSheet(u"QToolButton { border: 1px solid #D9D9D9; background: white; }"
                  "QToolButton::menu-indicator { image: none; }"_s);
    setPopupMode(QToolButton::InstantPopup);
    setMenu(menu);
    connect(menu, &QMenu::aboutToShow, this, [this] { fill_menu(); });
}

// Empty until the menu has been filled once. The pointers last until the next fill_menu(), which
// deletes the old entries.
std::vector<HeaderSelectionTile*> HeaderSelection::tiles() const
{
    std::vector<HeaderSelectionTile*> found;
    for (auto* action : menu->actions())
        if (auto* widget_action = qobject_cast<QWidgetAction*>(action))
            if (auto* tile = widget_action->defaultWidget()->findChild<HeaderSelectionTile*>())
                found.push_back(tile);
    return found;
}

void HeaderSelection::fill_menu()
{
    menu->clear();
    // The first two columns get no entry and so cannot be hidden here: ten columns give eight
    // entries, and two or fewer give an empty menu.
    for (std::size_t i = 2; i < columns.size(); ++i)
    {
        const auto& name = columns[i];
        // The entries are widgets, not items: a click ticks the box and leaves the menu open.
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout{row};
        layout->setContentsMargins(12, 6, 12, 6);
        layout->addWidget(new HeaderSelectionTile{name, name, shown(name), toggle});
        auto* entry = new QWidgetAction{menu};
        // The action takes ownership of the row and belongs to the menu, so clear() frees both.
        entry->setDefaultWidget(row);
        menu->addAction(entry);
    }
}
} // namespace kestrovia::gui
