/*
 * Shows a menu button that lists the zones with a switch each, and beside it a warning that counts
 * the unavailable ones. The menu is refilled with ZoneToggleRow widgets when it opens; button and
 * rows watch the same ProviderContainer and redraw from it instead of keeping zone state of their
 * own. A flipped switch goes through toggle_zone_availability, which asks first if instances in
 * the zone are not stopped, and then sends the request. The result comes back through the
 * container's zones. The container is held by reference, so it must outlive the widgets and the
 * dialog.
 */
#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/gui_logger.h>
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/screens/instances/instance_table_icons.h>
#include <kestrovia/client/gui/screens/instances/instance_table_model.h>
#include <kestrovia/client/gui/screens/instances/instance_table_texts.h>
#include <kestrovia/client/gui/screens/instances/vm_table_cells.h>
#include <kestrovia/client/gui/screens/instances/zones_dropdown_button.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace kestrovia::gui
{
using namespace Qt::Literals::StringLiterals;
namespace texts = instance_table_texts;

namespace
{
// Exceptions derived from std::exception end here, because the callers are button and switch
// handlers and Qt does not support exceptions passing through its event handling.
void send_zone_state(ProviderContainer& container, const QString& zone, bool available)
{
    try
    {
        // Not awaited: the daemon client logs a failure, and the next poll shows the outcome.
        container.grpc_client().zones_state({zone}, available);
    }
    catch (const std::exception& error)
    {
        // Logging can throw as well; a std::logic_error from it is dropped for the same reason.
        try
        {
            logger().log({LogLevel::error, "Failed to change the availability of zone " +
                                               zone.toStdString() + ": " + error.what()});
        }
        catch (const std::logic_error&)
        {
        }
    }
}
} // namespace

// Switching a zone on is sent at once, and so is switching off a zone whose instances are all
// stopped. With 2 instances not stopped, a dialog opens and the request waits for its confirm
// button. The function returns before the user has answered, so the callbacks hold copies of what
// they need, apart from the container.
void toggle_zone_availability(ProviderContainer& container, const QString& zone, bool available,
                              QWidget* dialog_parent)
{
    const auto count = available ? 0 : not_stopped_in_zone(container.vm_infos().get(), zone);
    if (count == 0)
        return send_zone_state(container, zone, available);

    // The count is taken once; the text does not follow instances that start or stop while the
    // dialog is open.
    auto* body = new QLabel{l10n().vmTableZonesMakeUnavailablePopupContent(count, zone)};
    body->setObjectName(u"zone-unavailable-body"_s);
    body->setWordWrap(true);
    // The callbacks are passed to the constructor before the dialog's address is known, so they
    // share a pointer that is filled in just after construction. A QPointer turns null when the
    // dialog is deleted, and it does not own the dialog, so dialog and callbacks do not keep each
    // other alive.
    auto shown = std::make_shared<QPointer<ConfirmationDialog>>();
    auto* dialog = new ConfirmationDialog{l10n().vmTableZonesMakeUnavailablePopupTitle(zone),
                                          body,
                                          l10n().vmTableZonesMakeUnavailablePopupAction(count),
                                          [shown, &container, zone]
                                          {
                                              send_zone_state(container, zone, false);
                                              if (*shown)
                                                  (*shown)->accept();
                                          },
                                          texts::cancel,
                                          [shown]
                                          {
                                              if (*shown)
                                                  (*shown)->reject();
                                          },
                                          520,
                                          dialog_parent};
    *shown = dialog;
    dialog->setObjectName(u"zone-unavailable-dialog"_s);
    // Nothing here owns the dialog after open() returns, so it deletes itself when accept(),
    // reject() or the window's close button ends it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

// The switch starts as off and the running label empty; refresh() at the end fills in both, so the
// row is right before any watcher reports a change. Labels made without a parent get one when the
// layout takes them.
ZoneToggleRow::ZoneToggleRow(ProviderContainer& container, const QString& zone, QWidget* parent)
    : QWidget{parent}, container{container}, name{zone}, running{new QLabel}
{
    setObjectName(u"zone-row-"_s + zone);
    available_switch = new Switch{
        false,
        [this](bool value)
        {
            // The switch shows the daemon's state only: it moves when a poll reports the change.
            refresh();
            // Inside the dropdown, window() is the menu itself. The menu's parent widget leads to
            // the window behind it, which stays open and can carry the dialog.
            QWidget* anchor = this;
            if (auto* menu = qobject_cast<QMenu*>(window()))
            {
                // A popup would keep the dialog from getting the pointer.
                anchor = menu->parentWidget() ? menu->parentWidget() : this;
                // The same test as in toggle_zone_availability, so the menu closes when a question
                // is about to appear. Enabling a zone, or disabling one with a count of 0, leaves
                // the menu open for further changes.
                if (!value && not_stopped_in_zone(this->container.vm_infos().get(), name) > 0)
                    menu->close();
            }
            toggle_zone_availability(this->container, name, value, anchor->window());
        },
        QString{}, false, 28};
    available_switch->toggle()->setCursor(Qt::PointingHandCursor);

    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(16, 8, 16, 8);
    auto* top = new QHBoxLayout;
    auto* title = new QLabel{zone};
    title->setObjectName(u"zone-name"_s);
    auto bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    top->addWidget(title, 1);
    top->addWidget(available_switch);
    column->addLayout(top);
    running->setObjectName(u"zone-running"_s);
    column->addWidget(running);

    const auto refresh_on = [this](const auto&) { refresh(); };
    watches += container.zones().watch(refresh_on);
    watches += container.vm_infos().watch(refresh_on);
    refresh();
}

void ZoneToggleRow::refresh()
{
    // A zone that left the list while the menu is open shows as unavailable.
    const auto available = zone_available(container.zones().get(), name).value_or(false);
    // After a click this is what moves the switch back: the toggle is off, the zone is still
    // available, so it is set to on again. A poll that changes nothing leaves switch and label
    // untouched.
    if (available_switch->toggle()->isChecked() != available)
        available_switch->set_value(available);
    const auto text =
        l10n().vmTableZonesRunningInstanceCount(running_in_zone(container.vm_infos().get(), name));
    if (running->text() != text)
        running->setText(text);
}

ZonesDropdownButton::ZonesDropdownButton(ProviderContainer& container, QWidget* parent)
    : QWidget{parent}, container{container}, menu_button{new QToolButton}, menu{new QMenu{this}},
      warning_icon{new QLabel}, warning_text{new QLabel}
{
    setObjectName(u"zones-dropdown"_s);
    auto* row = new QHBoxLayout{this};
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    menu_button->setObjectName(u"zones-button"_s);
    menu_button->setText(texts::zones);
    menu_button->setIcon(instance_table_icons::zones(Qt::black));
    menu_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    menu_button->setToolTip(texts::change_zone_availability);
    menu_button->setPopupMode(QToolButton::InstantPopup);
    menu_button->setStyleSheet(
        u"QToolButton { color: black; background: white; border: 1px solid #333333;"
        " padding: 6px 16px 6px 12px; }"_s);
    // The menu was created as a child of this widget; a row relies on that when it looks for the
    // dialog's parent through the menu.
    menu_button->setMenu(menu);
    menu->setMinimumWidth(400);
    menu->setMaximumWidth(500);
    // aboutToShow is emitted before the menu appears, so the rows exist when it is laid out. Until
    // the first opening the menu is empty.
    connect(menu, &QMenu::aboutToShow, this, [this] { fill_menu(); });
    row->addWidget(menu_button);

    warning_icon->setPixmap(
        instance_table_icons::warning(QColor::fromRgba(0xFFCC7900)).pixmap(16, 16));
    warning_text->setObjectName(u"zones-warning"_s);
    row->addWidget(warning_icon);
    row->addWidget(warning_text);

    const auto refresh_on = [this](const auto&) { refresh(); };
    watches += container.az_supported().watch(refresh_on);
    watches += container.zones().watch(refresh_on);
    refresh();
}

// Collects the rows in menu order, and nothing before the menu has first been filled. The heading
// is a QWidgetAction too, but holds no ZoneToggleRow and is skipped. The pointers are valid until
// the next fill_menu(), which deletes the rows.
std::vector<ZoneToggleRow*> ZonesDropdownButton::rows() const
{
    std::vector<ZoneToggleRow*> found;
    for (auto* action : menu->actions())
        if (auto* widget_action = qobject_cast<QWidgetAction*>(action))
            if (auto* row = widget_action->defaultWidget()->findChild<ZoneToggleRow*>())
                found.push_back(row);
    return found;
}

void ZonesDropdownButton::refresh()
{
    // Without zone support the whole widget is hidden, warning included. With support and 1 of 3
    // zones unavailable, the label is built from 1 and 3; with 0 unavailable, icon and text
    // disappear.
    setVisible(container.az_supported().get());
    const auto& zones = container.zones().get();
    const auto unavailable = unavailable_zones(zones);
    warning_icon->setVisible(unavailable > 0);
    warning_text->setVisible(unavailable > 0);
    warning_text->setText(unavailable > 0 ? l10n().vmTableZonesUnavailableLabel(
                                                unavailable, static_cast<int>(zones.size()))
                                          : QString{});
}

// Clearing the menu deletes the actions it owns, and each QWidgetAction takes its default widget
// along, so the previous rows and their watchers do not pile up from one opening to the next.
void ZonesDropdownButton::fill_menu()
{
    // The zones of the moment the menu opens; each row keeps its own values current.
    menu->clear();
    auto* heading = new ElidedLabel{texts::enable_disable_zones};
    heading->setObjectName(u"zones-heading"_s);
    auto large = heading->font();
    large.setPixelSize(20);
    large.setBold(true);
    heading->setFont(large);
    heading->setContentsMargins(16, 8, 16, 8);
    auto* heading_box = new QWidget;
    auto* heading_layout = new QHBoxLayout{heading_box};
    heading_layout->setContentsMargins(16, 12, 16, 8);
    heading_layout->addWidget(heading);
    auto* heading_action = new QWidgetAction{menu};
    heading_action->setDefaultWidget(heading_box);
    menu->addAction(heading_action);

    const auto zones = container.zones().get();
    for (std::size_t i = 0; i < zones.size(); ++i)
    {
        // The row sits inside a plain widget because rows() uses findChild, which looks at
        // descendants and not at the widget itself. It also lets row and separator share one
        // action.
        auto* entry = new QWidget;
        auto* column = new QVBoxLayout{entry};
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(new ZoneToggleRow{container, QString::fromStdString(zones[i].name())});
        // Separators go between zones, not after the last: 3 zones give 2 lines, a single zone
        // none.
        if (i + 1 < zones.size())
        {
            auto* line = new QFrame;
            line->setFrameShape(QFrame::HLine);
            line->setStyleSheet(u"color: rgba(128, 128, 128, 60);"_s);
            column->addWidget(line);
        }
        auto* action = new QWidgetAction{menu};
        action->setDefaultWidget(entry);
        menu->addAction(action);
    }
}
} // namespace kestrovia::gui
