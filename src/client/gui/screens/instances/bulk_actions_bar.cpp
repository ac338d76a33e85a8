/*
 * Offers start, stop, suspend and delete as a row of buttons that act on the instances selected in
 * the table. A press copies the current sorted names, asks for confirmation when the action is a
 * delete, and then reaches the daemon client through wrap_in_notification. Standard exceptions
 * thrown on that way end up as an error notification. The bar watches the selection and the
 * instance statuses, and a change in either recomputes both the names for the next press and the
 * statuses given to the buttons.
 */
#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/screens/instances/bulk_actions_bar.h>
#include <kestrovia/client/gui/screens/instances/instance_table_state.h>
#include <kestrovia/client/gui/screens/instances/instance_table_texts.h>
#include <kestrovia/client/gui/screens/instances/vm_action_button.h>
#include <kestrovia/client/gui/screens/instances/zones_dropdown_button.h>
#include <kestrovia/client/gui/state/provider_container.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>

namespace kestrovia::gui
{
using namespace Qt::Literals::StringLiterals;
namespace texts = instance_table_texts;

void run_action(ProviderContainer& container, VmAction action, const QStringList& names)
{
    // Fetched before the switch, so a client that cannot be made throws here, before any
    // notification is set up; run_reported catches that. The lambdas below hold it by reference,
    // so it has to live for as long as they may be called.
    auto& client = container.grpc_client();
    switch (action)
    {
    case VmAction::start:
        return wrap_in_notification<std::optional<StartReply>>(
            container, action, names, [&client](const QStringList& n) { return client.start(n); });
    case VmAction::stop:
        return wrap_in_notification<std::optional<StopReply>>(
            container, action, names, [&client](const QStringList& n) { return client.stop(n); });
    case VmAction::suspend:
        return wrap_in_notification<std::optional<SuspendReply>>(container, action, names,
                                                                 [&client](const QStringList& n)
                                                                 { return client.suspend(n); });
    case VmAction::delete_:
        return wrap_in_notification<std::optional<DeleteReply>>(
            container, action, names, [&client](const QStringList& n) { return client.purge(n); });
    default:
        return;
    }
}

// The two callbacks are constructor arguments, so they must exist before the dialog they close.
// They share a QPointer that is filled in right after construction and that reads null once the
// dialog is destroyed, in which case the close is skipped.
ConfirmationDialog* delete_instance_dialog(std::function<void()> on_delete, int count,
                                           QWidget* parent)
{
    auto* body = new QLabel{l10n().deleteInstanceBody(count)};
    body->setObjectName(u"delete-instance-body"_s);
    body->setWordWrap(true);
    auto shown = std::make_shared<QPointer<ConfirmationDialog>>();
    auto* dialog = new ConfirmationDialog{l10n().deleteInstanceTitle(count),
                                          body,
                                          texts::delete_,
                                          [shown, on_delete = std::move(on_delete)]
                                          {
                                              // Runs before the dialog closes: an exception
                                              // leaving on_delete would skip accept() and leave
                                              // the dialog open.
                                              on_delete();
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
                                          parent};
    *shown = dialog;
    dialog->setObjectName(u"delete-instance-dialog"_s);
    // The dialog frees itself on closing, so a caller must not use the returned pointer after
    // that.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

BulkActionsBar::BulkActionsBar(ProviderContainer& container, InstanceTableState& state,
                               QWidget* parent)
    : QWidget{parent}, container{container}, state{state}, zones_button{
                                                               new ZonesDropdownButton{container}}
{
    setObjectName(u"bulk-actions"_s);
    auto* row = new QHBoxLayout{this};
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (const auto action :
         {VmAction::start, VmAction::stop, VmAction::suspend, VmAction::delete_})
    {
        auto* button = new VmActionButton{action, {}, [this, action] { press(action); }};
        buttons.emplace(action, button);
        row->addWidget(button);
    }
    // Made without a parent in the initializer list; adding it to the installed layout makes the
    // bar its owner.
    row->addWidget(zones_button);
    row->addStretch(1);

    const auto refresh_on = [this](const auto&) { refresh(); };
    watches += state.selected_vms().watch(refresh_on);
    watches += container.vm_statuses().watch(refresh_on);
    // Fills the names and statuses from the present selection, without waiting for a first change
    // in either watched value.
    refresh();
}

VmActionButton* BulkActionsBar::button(VmAction action) const
{
    const auto found = buttons.find(action);
    return found == buttons.end() ? nullptr : found->second;
}

// Names without a known status stay in the list but add no status. With a running and a stopped
// instance selected, the buttons get both statuses; with nothing selected they get an empty set.
void BulkActionsBar::refresh()
{
    const auto& selection = state.selected_vms().get();
    names = QStringList{selection.begin(), selection.end()};
    names.sort();
    InstanceStates statuses;
    for (const auto& [name, status] : container.vm_statuses().get())
        if (selection.contains(name))
            statuses.insert(status);
    for (auto& [action, button] : buttons)
        button->set_statuses(statuses);
}

void BulkActionsBar::run_reported(VmAction action, const QStringList& pressed)
{
    try
    {
        run_action(container, action, pressed);
    }
    catch (const std::exception& error)
    {
        // No daemon client could be made: the action fails as a request would.
        const auto operation = operation_texts(action, pressed);
        // The callback keeps its own copy of the operation texts, so it can still build the
        // message after this function has returned.
        container.notifications().add_error(Error::other(error.what()),
                                            [operation](const QString& message)
                                            { return operation.failure(message); });
    }
}

void BulkActionsBar::press(VmAction action)
{
    // The names of the press (or of the dialog's opening), whatever the selection becomes later.
    const auto pressed = names;
    if (action != VmAction::delete_)
        return run_reported(action, pressed);
    auto* dialog =
        delete_instance_dialog([this, pressed] { run_reported(VmAction::delete_, pressed); },
                               static_cast<int>(pressed.size()), window());
    // open() returns at once, so the delete runs later from the dialog's callback. That is why the
    // callback carries a copy of the pressed names: refresh() may have replaced the member by
    // then.
    dialog->open();
}
} // namespace kestrovia::gui
