/*
 * Builds the pieces that settings pages share: a bold heading, and labelled switch and menu rows.
 * The row builders add the whole row to the caller's layout but return only the inner control,
 * which the caller fills and connects.
 */
#include <kestrovia/client/gui/screens/settings/setting_field.h>
#include <kestrovia/client/gui/screens/settings/settings_widgets.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QAbstractButton>
#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>

namespace kestrovia::gui
{
QLabel* settings_heading(const QString& text, QWidget* parent)
{
    auto* heading = new QLabel{text, parent};
    auto font = heading->font();
    font.setPixelSize(24);
    font.setWeight(QFont::Bold);
    heading->setFont(font);
    return heading;
}

QAbstractButton* labelled_switch(const QString& label, QBoxLayout* layout, QWidget* parent)
{
    auto* row = new Switch{false, nullptr, label, true, 20, true, parent};
    row->toggle()->setAccessibleName(label);
    layout->addWidget(row);
    return row->toggle();
}

QComboBox* labelled_menu(const QString& label, QBoxLayout* layout, QWidget* parent)
{
    auto* row = new Dropdown{label,        {},   QVariant{}, nullptr, SettingField::control_width,
                             std::nullopt, true, parent};
    // The accessible name goes on the combo box itself, since that is the widget that takes focus,
    // not the row around it.
    row->combo()->setAccessibleName(label);
    layout->addWidget(row);
    return row->combo();
}
} // namespace kestrovia::gui
