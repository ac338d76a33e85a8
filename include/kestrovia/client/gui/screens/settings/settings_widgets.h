// The small building blocks the settings sections share: a section heading, and rows of a label
// with a switch or a menu at the row's end.
#pragma once

#include <QString>

class QAbstractButton;
class QComboBox;
class QLabel;
class QBoxLayout;
class QWidget;

namespace kestrovia::gui
{
QLabel* settings_heading(const QString& text, QWidget* parent);
// Adds a row "label ... switch" to `layout` and returns the switch.
QAbstractButton* labelled_switch(const QString& label, QBoxLayout* layout, QWidget* parent);
// Adds a row "label ... menu" to `layout` and returns the menu.
QComboBox* labelled_menu(const QString& label, QBoxLayout* layout, QWidget* parent);
} // namespace kestrovia::gui
