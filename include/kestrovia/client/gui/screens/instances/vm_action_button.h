// An outlined button of one instance action, enabled while one of the instances it acts on is in a
// state that allows the action.
#pragma once

#include <kestrovia/client/gui/screens/instances/vm_action.h>

#include <QPushButton>

#include <functional>

namespace kestrovia::gui
{
class VmActionButton : public QPushButton
{
    Q_OBJECT
public:
    VmActionButton(VmAction action, const InstanceStates& statuses,
                   std::function<void()> on_pressed, QWidget* parent = nullptr);

    VmAction action() const noexcept { return acts; }
    // The states of the instances the button acts on now.
    void set_statuses(const InstanceStates& statuses);
    void set_on_pressed(std::function<void()> on_pressed)
    {
        pressed_callback = std::move(on_pressed);
    }

private:
    VmAction acts;
    std::function<void()> pressed_callback;
};
} // namespace kestrovia::gui
