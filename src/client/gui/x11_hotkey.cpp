// The system-wide hot key on an X11 display: a key grab on the root window (once per state of the
// lock keys, so that Caps Lock or Num Lock do not swallow it) and a filter of the toolkit's native
// events that recognises the key press.
#include "x11_hotkey.h"

#include "shell_log.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>
#include <xcb/xcb.h>

namespace kestrovia::gui
{
namespace
{
constexpr std::uint16_t shift_mask = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t lock_mask = XCB_MOD_MASK_LOCK;
constexpr std::uint16_t control_mask = XCB_MOD_MASK_CONTROL;
// Alt, Num Lock and Super sit on Mod1, Mod2 and Mod4 by common convention; these bits are
// constants here, not read from the server's modifier map.
constexpr std::uint16_t alt_mask = XCB_MOD_MASK_1;
constexpr std::uint16_t num_lock_mask = XCB_MOD_MASK_2;
constexpr std::uint16_t super_mask = XCB_MOD_MASK_4;

// The X keysym of a key of the toolkit: Latin-1 keys are their own (lower case) keysyms.
std::optional<xcb_keysym_t> keysym_of(int key)
{
    // A letter arrives as its upper case code, so 'K' (0x4b) becomes 0x6b, the keysym of 'k'.
    // Shift is carried by the modifiers, not by the keysym.
    if (key >= 0x20 && key <= 0xff)
        return static_cast<xcb_keysym_t>(key >= 'A' && key <= 'Z' ? key + 0x20 : key);
    // The function keys run consecutively in both numberings, so an offset is enough: F5 gives
    // 0xffbe + 4 = 0xffc2.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return static_cast<xcb_keysym_t>(0xffbe + (key - Qt::Key_F1));
    static const std::vector<std::pair<int, xcb_keysym_t>> special{
        {Qt::Key_Escape, 0xff1b}, {Qt::Key_Tab, 0xff09},      {Qt::Key_Backspace, 0xff08},
        {Qt::Key_Return, 0xff0d}, {Qt::Key_Enter, 0xff8d},    {Qt::Key_Insert, 0xff63},
        {Qt::Key_Delete, 0xffff}, {Qt::Key_Pause, 0xff13},    {Qt::Key_Print, 0xff61},
        {Qt::Key_Home, 0xff50},   {Qt::Key_End, 0xff57},      {Qt::Key_Left, 0xff51},
        {Qt::Key_Up, 0xff52},     {Qt::Key_Right, 0xff53},    {Qt::Key_Down, 0xff54},
        {Qt::Key_PageUp, 0xff55}, {Qt::Key_PageDown, 0xff56},
    };
    for (const auto& [qt_key, keysym] : special)
        if (qt_key == key)
            return keysym;
    return std::nullopt;
}

// Asks the server for its whole keyboard table and returns the lowest keycode that carries the
// keysym in any column, shifted ones included. Empty when no key has it or the request fails.
std::optional<xcb_keycode_t> keycode_of(xcb_connection_t* connection, xcb_keysym_t keysym)
{
    const auto* setup = xcb_get_setup(connection);
    const auto first = setup->min_keycode;
    // X keycodes lie between 8 and 255, so the count is at most 248 and fits the byte the request
    // takes.
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> mapping{
        xcb_get_keyboard_mapping_reply(connection,
                                       xcb_get_keyboard_mapping(connection, first, count), nullptr),
        &std::free};
    if (!mapping)
        return std::nullopt;
    // Points into the reply, so it is valid only as long as mapping lives. The table is flat, with
    // per_code entries for each keycode.
    const auto* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const auto per_code = mapping->keysyms_per_keycode;
    for (int code = 0; code < count; ++code)
        for (int column = 0; column < per_code; ++column)
            if (keysyms[code * per_code + column] == keysym)
                return static_cast<xcb_keycode_t>(first + code);
    return std::nullopt;
}

// Holds the grabs of at most one hot key. Needs the application object to exist at construction,
// as the filter is installed there.
class X11Hotkey final : public GlobalHotkey, public QAbstractNativeEventFilter
{
public:
    explicit X11Hotkey(xcb_connection_t* connection) : connection{connection}
    {
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~X11Hotkey() override
    {
        // The application may already be gone at this point, and then there is no filter left to
        // remove.
        if (auto* application = QCoreApplication::instance())
            application->removeNativeEventFilter(this);
        unregister_all();
    }

    // Replaces the binding as a whole: either every lock variant is grabbed and bound_key is set,
    // or nothing stays grabbed and bound_key is empty. An empty hotkey just unbinds.
    void bind(const std::optional<Hotkey>& hotkey, std::function<void()> pressed) override
    {
        unregister_all();
        on_press = std::move(pressed);
        if (!hotkey)
            return;
        const auto keysym = keysym_of(hotkey->key);
        const auto keycode = keysym ? keycode_of(connection, *keysym) : std::nullopt;
        if (!keycode)
        {
            shell_log(LogLevel::warning, "The hot key has no key on this keyboard");
            return;
        }
        std::uint16_t modifiers = 0;
        modifiers |= hotkey->control ? control_mask : 0;
        modifiers |= hotkey->shift ? shift_mask : 0;
        modifiers |= hotkey->alt ? alt_mask : 0;
        modifiers |= hotkey->meta ? super_mask : 0;
        // A grab matches its modifier state exactly, hence one for each lock state. Control+Alt is
        // 4 | 8 = 12, which is grabbed as 12, 14 (Caps Lock), 28 (Num Lock) and 30 (both).
        for (const auto locks :
             std::array<std::uint16_t, 4>{0, lock_mask, num_lock_mask, lock_mask | num_lock_mask})
        {
            const auto cookie =
                xcb_grab_key_checked(connection, 1, root, modifiers | locks, *keycode,
                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            // Waits for the server's verdict on this grab. The error is allocated by xcb and must
            // be freed here.
            if (auto* error = xcb_request_check(connection, cookie))
            {
                std::free(error);
                shell_log(LogLevel::warning, "The hot key is taken by another program");
                // Gives back the variants already grabbed, so that the key does not work in some
                // lock states only.
                unregister_all();
                return;
            }
            // Recorded only after success, so unregister_all releases exactly what is held.
            grabs.push_back({*keycode, static_cast<std::uint16_t>(modifiers | locks)});
        }
        bound_key = *keycode;
        bound_modifiers = modifiers;
        xcb_flush(connection);
    }

    // Also runs at the start of bind and in the destructor, and does nothing harmful when nothing
    // is grabbed. on_press stays set; the empty bound_key is what silences the filter.
    void unregister_all() override
    {
        for (const auto& [keycode, modifiers] : grabs)
            xcb_ungrab_key(connection, keycode, root, modifiers);
        // Ungrab requests are only queued until the connection is flushed.
        if (!grabs.empty())
            xcb_flush(connection);
        grabs.clear();
        bound_key.reset();
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        // The type must be checked before the cast, since message has this layout only for xcb
        // events.
        if (type != "xcb_generic_event_t" || !bound_key)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks an event sent by a client through SendEvent; the rest is the event
        // code.
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS)
            return false;
        const auto* press = static_cast<const xcb_key_press_event_t*>(message);
        // Lock and pointer button bits are left out of the comparison: with both locks on,
        // Control+Alt arrives as 30, and 30 & 77 = 12 equals bound_modifiers.
        const auto wanted = control_mask | shift_mask | alt_mask | super_mask;
        if (press->detail != *bound_key || (press->state & wanted) != bound_modifiers)
            return false;
        if (on_press)
            on_press();
        // Tells the toolkit that the event is consumed, so no widget sees the key press.
        return true;
    }

private:
    // Borrowed from the toolkit and never closed here.
    xcb_connection_t* connection;
    xcb_window_t root = 0;
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> grabs;
    std::optional<xcb_keycode_t> bound_key;
    // Has a meaning only while bound_key is set.
    std::uint16_t bound_modifiers = 0;
    std::function<void()> on_press;
};
} // namespace

std::unique_ptr<GlobalHotkey> make_x11_hotkey()
{
    auto* application = qGuiApp;
    if (!application || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    // Null is the answer here too when the interface or its connection is unavailable, so
    // X11Hotkey can rely on a valid pointer.
    if (!x11 || !x11->connection())
        return nullptr;
    return std::make_unique<X11Hotkey>(x11->connection());
}
} // namespace kestrovia::gui
