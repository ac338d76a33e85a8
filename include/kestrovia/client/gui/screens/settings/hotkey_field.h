// Recording the primary-instance hot key: the recorder takes the focus on a click, collects the
// held modifiers and one trigger key, and offers the combination once Alt, Control or Meta is
// held with a key (or none, when the focus leaves with nothing pressed). The field around it
// keeps the recorded combination until it is saved or discarded.
#pragma once

#include <kestrovia/client/gui/hotkey.h>
#include <kestrovia/client/gui/screens/settings/setting_field.h>

#include <QWidget>

#include <functional>
#include <optional>

namespace kestrovia::gui
{
// What the recorder shows: the set modifiers as "Ctrl", "Alt", "Shift" and the platform's meta
// label, then the key's label or "..." while no key is held; "Input..." while focused without a
// modifier, nothing otherwise.
QString hotkey_display(bool control, bool alt, bool shift, bool meta, std::optional<int> key,
                       bool focused);

class HotkeyRecorder : public QWidget
{
    Q_OBJECT
public:
    using ChangeCallback = std::function<void(const std::optional<Hotkey>&)>;

    HotkeyRecorder(std::optional<Hotkey> value, ChangeCallback on_change,
                   QWidget* parent = nullptr);
    ~HotkeyRecorder() override;

    void set_value(const std::optional<Hotkey>& value);
    QString text() const;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    QSize sizeHint() const override;

private:
    void key_event(QKeyEvent* event, bool down);
    void show_value();

    std::optional<Hotkey> value;
    ChangeCallback on_change;
    bool alt = false;
    bool control = false;
    bool meta = false;
    bool shift = false;
    std::optional<int> trigger;
    bool commit_pending = false;
};

class HotkeyField : public QWidget
{
    Q_OBJECT
public:
    using SaveAction = std::function<void(const std::optional<Hotkey>&)>;

    HotkeyField(std::optional<Hotkey> value, SaveAction save, QWidget* parent = nullptr);

    // A new stored value: whether the recorded one differs is decided again.
    void set_value(const std::optional<Hotkey>& value);
    SettingField* field() const noexcept { return row; }
    HotkeyRecorder* recorder() const noexcept { return recording; }

private:
    void recorded(const std::optional<Hotkey>& hotkey);

    std::optional<Hotkey> value;
    std::optional<Hotkey> recorded_value;
    SaveAction save;
    SettingField* row;
    HotkeyRecorder* recording;
};
} // namespace kestrovia::gui
