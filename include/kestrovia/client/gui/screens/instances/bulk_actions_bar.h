// The actions on the selected instances above the instance table, the confirmation of a deletion,
// and how an action runs: one request for all the names, reported by an operation notification.
#pragma once

#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/screens/instances/vm_action.h>
#include <kestrovia/client/gui/state/async.h>
#include <kestrovia/client/gui/state/observable.h>
#include <kestrovia/client/gui/state/provider_container.h>

#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>

namespace kestrovia::gui
{
class ConfirmationDialog;
class InstanceTableState;
class VmActionButton;
class ZonesDropdownButton;

// Sends the action's request for the names through `request` and hands the pending reply to an
// operation notification ("Starting web1", then "Started web1" or "Failed to start web1: ...").
// Nothing waits for the reply: the next poll shows the new states.
template <typename Reply>
void wrap_in_notification(ProviderContainer& container, VmAction action, const QStringList& names,
                          const std::function<Future<Reply>(const QStringList&)>& request)
{
    const auto operation = operation_texts(action, names);
    container.notifications().add_operation<Reply>(
        request(names), operation.loading,
        [operation](const QString& error) { return operation.failure(error); },
        [operation](const Reply&) { return operation.success; });
}

// The request of an action of the bar through the container's daemon client, reported as above.
void run_action(ProviderContainer& container, VmAction action, const QStringList& names);

// "Delete instance(s)", "You can't recover ...", "Cancel" and the destructive "Delete", which runs
// `on_delete` and closes the dialog.
ConfirmationDialog* delete_instance_dialog(std::function<void()> on_delete, int count,
                                           QWidget* parent = nullptr);

class BulkActionsBar : public QWidget
{
    Q_OBJECT
public:
    BulkActionsBar(ProviderContainer& container, InstanceTableState& state,
                   QWidget* parent = nullptr);

    VmActionButton* button(VmAction action) const;
    ZonesDropdownButton* zones() const noexcept { return zones_button; }

private:
    void refresh();
    void press(VmAction action);
    void run_reported(VmAction action, const QStringList& pressed);

    ProviderContainer& container;
    InstanceTableState& state;
    std::map<VmAction, VmActionButton*> buttons;
    ZonesDropdownButton* zones_button;
    QStringList names;
    Watches watches;
};
} // namespace kestrovia::gui
