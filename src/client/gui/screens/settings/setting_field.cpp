/*
 * Lays out one settings row: a label, save and discard buttons, and a control supplied by the
 * caller. The row knows nothing of values: the owner says through set_changed() whether the
 * buttons show, and a click just runs the matching action.
 */
#include <kestrovia/client/gui/screens/settings/setting_field.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace kestrovia::gui
{
SettingField::SettingField(const QString& label, std::function<void()> save_action,
                           std::function<void()> discard_action, QWidget* control, QWidget* parent)
    : QWidget{parent}, text{new QLabel{label, this}}, save{new QToolButton{this}},
      discard{new QToolButton{this}}
{
    auto* row = new QHBoxLayout{this};
    row->setContentsMargins(0, 0, 0, 0);
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(text);

    save->setText(QStringLiteral("\u2713"));
    save->setObjectName(QStringLiteral("save"));
    save->setToolTip(QStringLiteral("Save"));
    discard->setText(QStringLiteral("\u2715"));
    discard->setObjectName(QStringLiteral("discard"));
    discard->setToolTip(QStringLiteral("Discard"));
    // Both actions are called without a check, so the caller must pass callable ones. A click does
    // not hide the buttons; that takes a call of set_changed(false).
    connect(save, &QToolButton::clicked, this,
            [save_action = std::move(save_action)] { save_action(); });
    connect(discard, &QToolButton::clicked, this,
            [discard_action = std::move(discard_action)] { discard_action(); });
    row->addWidget(save);
    row->addWidget(discard);

    // The row takes over the control and, through Qt's parent relation, its lifetime.
    control->setParent(this);
    control->setFixedWidth(control_width);
    row->addWidget(control);
    // A new row starts as unchanged, with both buttons hidden.
    set_changed(false);
}

void SettingField::set_changed(bool changed)
{
    is_changed = changed;
    save->setVisible(changed);
    discard->setVisible(changed);
}
} // namespace kestrovia::gui
