// The hot key's binding on an X11 display.
#pragma once

#include <kestrovia/client/gui/hotkey.h>

#include <memory>

namespace kestrovia::gui
{
// Null where the toolkit does not run on X11 (Wayland, the offscreen platform).
std::unique_ptr<GlobalHotkey> make_x11_hotkey();
} // namespace kestrovia::gui
