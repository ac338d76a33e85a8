// The few glyphs of the instance table, drawn rather than loaded: the settings cog of the column
// chooser, the zones mark, chevrons and arrows of the menus, the warning sign, the search lens and
// the product mark of the empty page.
#pragma once

#include <QColor>
#include <QIcon>

namespace kestrovia::gui::instance_table_icons
{
QIcon settings(const QColor& colour);
QIcon zones(const QColor& colour);
QIcon chevron_down(const QColor& colour);
QIcon warning(const QColor& colour);
QIcon search(const QColor& colour);
QIcon logo(const QColor& colour);
} // namespace kestrovia::gui::instance_table_icons
