/*
 * A push button for one VmAction that names itself after the action, runs the callback it was
 * given when clicked, and is enabled while at least one of the given instance statuses permits the
 * action.
 */
#include <kestrovia/client/gui/screens/instances/vm_action_button.h>

namespace kestrovia::gui
{
using namespace Qt::Literals::StringLiterals;

VmActionButton::VmActionButton(VmAction action, const InstanceStates& statuses,
                               std::function<void()> on_pressed, QWidget* parent)
    : QPushButton{label(action), parent}, acts{action}, pressed_callback{std::move(on_pressed)}
{
    setObjectName(u"vm-action-"_s + action_name(action));
    // A disabled button draws its dark grey outline at half opacity.
    setStyleSheet(u"QPushButton { color: black; background: white; border: 1px solid #333333;"
                  " padding: 6px 16px; }"
                  "QPushButton:disabled { color: rgba(0, 0, 0, 128);"
                  " border: 1px solid rgba(51, 51, 51, 128); }"_s);
    connect(this, &QPushButton::clicked, this,
            [this]
            {
                // Calling an empty std::function throws, so a button made without a callback does
                // nothing on a click.
                if (pressed_callback)
                    pressed_callback();
            });
    set_statuses(statuses);
}

void VmActionButton::set_statuses(const InstanceStates& statuses)
{
    setEnabled(is_allowed(acts, statuses));
}
} // namespace kestrovia::gui
