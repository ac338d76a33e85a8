// One row of the settings screen: the label taking the free width, a save and a discard button
// while the value was changed, and the field's own control, 270 pixels wide.
#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QToolButton;

namespace kestrovia::gui
{
class SettingField : public QWidget
{
    Q_OBJECT
public:
    static constexpr int control_width = 270;

    SettingField(const QString& label, std::function<void()> save, std::function<void()> discard,
                 QWidget* control, QWidget* parent = nullptr);

    void set_changed(bool changed);
    bool changed() const noexcept { return is_changed; }
    QToolButton* save_button() const noexcept { return save; }
    QToolButton* discard_button() const noexcept { return discard; }
    QLabel* label() const noexcept { return text; }

private:
    QLabel* text;
    QToolButton* save;
    QToolButton* discard;
    bool is_changed = false;
};
} // namespace kestrovia::gui
