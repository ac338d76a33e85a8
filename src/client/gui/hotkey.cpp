/*
 * Converts hot keys between their stored text and a Hotkey value, and picks the object that binds
 * them. The text joins modifier names and a decimal key number with plus signs;
 * hotkey_from_setting() accepts the parts in whatever order and letter case, hotkey_to_setting()
 * writes one fixed order.
 */
#include "shell_log.h"
#include "x11_hotkey.h"

#include <kestrovia/client/gui/hotkey.h>

#include <QKeySequence>
#include <QStringList>

namespace kestrovia::gui
{
namespace
{
bool is_key(int identifier)
{
    // Zero and negative numbers are refused before Qt is asked; a positive number counts if Qt has
    // a name for it.
    return identifier > 0 && !QKeySequence{identifier}.toString().isEmpty();
}

// Where the desktop offers no system-wide keys (no X11 display, or the offscreen platform):
// nothing is bound, and the log says so once.
class UnboundHotkey final : public GlobalHotkey
{
public:
    void bind(const std::optional<Hotkey>& hotkey, std::function<void()>) override
    {
        if (hotkey && !told)
        {
            told = true;
            shell_log(LogLevel::info, "System-wide hot keys are not available on this desktop");
        }
    }
    void unregister_all() override {}

private:
    bool told = false;
};
} // namespace

// "Alt+Shift+75" gives key 75 with alt and shift set. The first part that parses as a number is
// the key; unknown words are ignored.
std::optional<Hotkey> hotkey_from_setting(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    const auto parts = text->toLower().split(QLatin1Char('+'));
    std::optional<int> key;
    for (const auto& part : parts)
    {
        bool is_number = false;
        const auto number = part.toInt(&is_number);
        if (is_number)
        {
            key = number;
            break;
        }
    }
    if (!key || !is_key(*key))
        return std::nullopt;
    Hotkey hotkey;
    hotkey.key = *key;
    hotkey.alt = parts.contains(QStringLiteral("alt"));
    hotkey.control = parts.contains(QStringLiteral("control"));
    hotkey.meta = parts.contains(QStringLiteral("meta"));
    hotkey.shift = parts.contains(QStringLiteral("shift"));
    // Shift alone is not enough: "shift+75" yields no hot key.
    if (!hotkey.alt && !hotkey.control && !hotkey.meta)
        return std::nullopt;
    return hotkey;
}

QString hotkey_to_setting(const std::optional<Hotkey>& hotkey)
{
    if (!hotkey)
        return {};
    QStringList parts;
    if (hotkey->alt)
        parts << QStringLiteral("alt");
    if (hotkey->control)
        parts << QStringLiteral("control");
    if (hotkey->meta)
        parts << QStringLiteral("meta");
    if (hotkey->shift)
        parts << QStringLiteral("shift");
    parts << QString::number(hotkey->key);
    return parts.join(QLatin1Char('+'));
}

std::unique_ptr<GlobalHotkey> GlobalHotkey::make()
{
    if (auto x11 = make_x11_hotkey())
        return x11;
    // Callers get a usable object even when make_x11_hotkey() returns null.
    return std::make_unique<UnboundHotkey>();
}
} // namespace kestrovia::gui
