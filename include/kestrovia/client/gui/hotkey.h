// The global hot key that jumps to the primary instance: its form as the GUI setting "hotkey"
// stores it, and the binding to the desktop's system-wide keys.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kestrovia::gui
{
struct Hotkey
{
    int key = 0; // the trigger key's numeric identifier (a Qt::Key)
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;

    friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// The setting's text lower-cased and split at "+": the first part that reads as an integer is
// the key; without one, without a key of that identifier, or without "alt", "control" or "meta",
// there is none.
std::optional<Hotkey> hotkey_from_setting(const std::optional<QString>& text);
// "alt+control+meta+shift+<key>" with the present modifiers, or "" for none.
QString hotkey_to_setting(const std::optional<Hotkey>& hotkey);

// A system-wide registration of one hot key; going away unregisters it.
class GlobalHotkey
{
public:
    virtual ~GlobalHotkey() = default;

    // Binds `hotkey` (none binds nothing) to `pressed`, replacing the earlier binding.
    virtual void bind(const std::optional<Hotkey>& hotkey, std::function<void()> pressed) = 0;
    // Unregisters every hot key this program still holds (start-up).
    virtual void unregister_all() = 0;

    // The desktop's registration: X11 key grabs where the display is X11; elsewhere nothing is
    // bound (a line in the log says so).
    static std::unique_ptr<GlobalHotkey> make();
};
} // namespace kestrovia::gui
