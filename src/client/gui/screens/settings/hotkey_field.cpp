/*
 * Records a key combination and offers it for saving. HotkeyRecorder starts empty on focus,
 * follows keys going down and up, and gives up the focus once a combination is complete; losing
 * the focus is the single point where a result is committed or the old value restored. HotkeyField
 * receives that result, compares it with the saved value and shows the save and discard buttons
 * while the two differ.
 */
#include <kestrovia/client/gui/platform/kv_platform.h>
#include <kestrovia/client/gui/screens/settings/hotkey_field.h>

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace kestrovia::gui
{
// Without a modifier the key is not shown at all, only the placeholder while focused. Control and
// Shift held without a key give "Ctrl+Shift+..."; adding K gives "Ctrl+Shift+K".
QString hotkey_display(bool control, bool alt, bool shift, bool meta, std::optional<int> key,
                       bool focused)
{
    const auto& platform = KvPlatform::instance();
    QStringList parts;
    if (control)
        parts << QStringLiteral("Ctrl");
    if (alt)
        parts << platform.alt_key_label();
    if (shift)
        parts << QStringLiteral("Shift");
    if (meta)
        parts << platform.meta_key_label();
    if (parts.isEmpty())
        return focused ? QStringLiteral("Input...") : QString{};
    parts << (key ? QKeySequence{*key}.toString(QKeySequence::NativeText) : QStringLiteral("..."));
    return parts.join(u'+');
}

HotkeyRecorder::HotkeyRecorder(std::optional<Hotkey> value, ChangeCallback on_change,
                               QWidget* parent)
    : QWidget{parent}, value{value}, on_change{std::move(on_change)}
{
    setFocusPolicy(Qt::ClickFocus);
    setFixedSize(270, 42);
    setObjectName(QStringLiteral("hotkeyRecorder"));
    show_value();
}

HotkeyRecorder::~HotkeyRecorder()
{
    // The recorder may be destroyed while focused, when the filter is still installed on the
    // application.
    qApp->removeEventFilter(this);
}

void HotkeyRecorder::set_value(const std::optional<Hotkey>& new_value)
{
    value = new_value;
    // While the user is recording, the pressed keys must not be overwritten; the new value is kept
    // for when the recording is abandoned.
    if (!hasFocus())
        show_value();
    update();
}

void HotkeyRecorder::show_value()
{
    alt = value && value->alt;
    control = value && value->control;
    meta = value && value->meta;
    shift = value && value->shift;
    trigger = value ? std::optional<int>{value->key} : std::nullopt;
    update();
}

QString HotkeyRecorder::text() const
{
    return hotkey_display(control, alt, shift, meta, trigger, hasFocus());
}

bool HotkeyRecorder::event(QEvent* event)
{
    // Tab and Backtab would move the focus before they reach the key handlers.
    if (hasFocus() && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease))
    {
        key_event(static_cast<QKeyEvent*>(event), event->type() == QEvent::KeyPress);
        return true;
    }
    return QWidget::event(event);
}

void HotkeyRecorder::keyPressEvent(QKeyEvent* event)
{
    key_event(event, true);
}

void HotkeyRecorder::keyReleaseEvent(QKeyEvent* event)
{
    key_event(event, false);
}

// Tracks one key going down or up and ends the recording when a key and a modifier are held
// together. For Ctrl+Shift+K, control and shift are set first, then K becomes the trigger and the
// focus is cleared, which commits. Shift+K alone does not finish, because Shift is not among the
// modifiers tested.
void HotkeyRecorder::key_event(QKeyEvent* event, bool down)
{
    event->accept();
    if (event->isAutoRepeat())
        return;
    // After any key, leaving the field midway abandons the recording, unless the combination turns
    // out complete below.
    commit_pending = false;
    switch (event->key())
    {
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
        alt = down;
        break;
    case Qt::Key_Control:
        control = down;
        break;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        meta = down;
        break;
    case Qt::Key_Shift:
        shift = down;
        break;
    default:
        // Any key that is not a modifier is the trigger while held; the last one pressed wins, and
        // releasing one clears it.
        if (down)
            trigger = event->key();
        else
            trigger.reset();
    }
    update();
    if (trigger && (alt || control || meta))
    {
        // This has to be set before clearFocus(), since focusOutEvent() reads it to tell a
        // finished combination from an abandoned one.
        commit_pending = true;
        clearFocus();
    }
}

void HotkeyRecorder::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    alt = control = meta = shift = false;
    trigger.reset();
    // Pending from the start, so focusing the field and leaving without touching a key commits an
    // empty combination, which removes the hotkey.
    commit_pending = true;
    // A click anywhere outside gives the focus up, even on a widget that takes no focus.
    qApp->installEventFilter(this);
    update();
}

void HotkeyRecorder::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    qApp->removeEventFilter(this);
    // Keys were pressed but no combination was finished: the stored value is shown again and
    // nobody is told.
    if (!commit_pending)
    {
        show_value();
        return;
    }
    commit_pending = false;
    std::optional<Hotkey> combination;
    if (trigger)
        combination = Hotkey{*trigger, control, shift, alt, meta};
    update();
    if (on_change)
        on_change(combination);
}

bool HotkeyRecorder::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress && hasFocus())
    {
        const auto* press = static_cast<QMouseEvent*>(event);
        // The press may belong to another widget, so its global position is mapped into this one.
        // The event is not consumed and still reaches its target.
        if (!rect().contains(mapFromGlobal(press->globalPosition().toPoint())))
            clearFocus();
    }
    return QWidget::eventFilter(watched, event);
}

void HotkeyRecorder::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    painter.setPen(QPen{hasFocus() ? QColor{0xFF0066CC} : QColor{0xFF333333}, 1});
    // One pixel less in each direction keeps the right and bottom border inside the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.setPen(Qt::black);
    painter.drawText(rect(), Qt::AlignCenter, text());
}

QSize HotkeyRecorder::sizeHint() const
{
    return {270, 42};
}

HotkeyField::HotkeyField(std::optional<Hotkey> value, SaveAction save, QWidget* parent)
    : QWidget{parent}, value{value}, recorded_value{value}, save{std::move(save)}
{
    // Created without a parent; SettingField adopts it below.
    recording = new HotkeyRecorder{value, [this](const std::optional<Hotkey>& hotkey)
                                   { recorded(hotkey); }};
    row = new SettingField{QStringLiteral("Primary instance hotkey"),
                           [this]
                           {
                               if (this->save)
                                   this->save(recorded_value);
                           },
                           [this]
                           {
                               // Discarding returns both the record and the display to the last
                               // saved value. The member needs this-> here because the
                               // constructor's parameter has the same name.
                               recorded_value = this->value;
                               recording->set_value(this->value);
                               row->set_changed(false);
                           },
                           recording, this};
    auto* layout = new QVBoxLayout{this};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(row);
}

void HotkeyField::recorded(const std::optional<Hotkey>& hotkey)
{
    recorded_value = hotkey;
    recording->set_value(hotkey);
    row->set_changed(recorded_value != value);
}

// Takes the value now stored. After saving Ctrl+K, its arrival here makes both values equal and
// hides the buttons.
void HotkeyField::set_value(const std::optional<Hotkey>& new_value)
{
    value = new_value;
    row->set_changed(recorded_value != value);
}
} // namespace kestrovia::gui
