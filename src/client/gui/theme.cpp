/*
 * Returns one constant Qt style sheet that sets the fonts, colours and shapes of the application's
 * widgets.
 */
#include <kestrovia/client/gui/app.h>

namespace kestrovia::gui
{
QString theme_style_sheet()
{
    // The slider handle's margin of -7px centres it on the thin groove: (16 - 2) / 2 = 7, so it
    // stands out equally above and below. The outlined rules match on a dynamic property; a button
    // whose property changes after styling must be polished again to pick them up.
    return QStringLiteral(R"(
* { font-family: "Orlena", "NotoColorEmoji", "FreeSans"; }
QMainWindow, QStackedWidget > QWidget { background: white; }
#screens #qt_scrollarea_viewport > QWidget { background: white; }
QPushButton { background: #0e8420; color: white; border: none; border-radius: 2px;
              font-size: 16px; padding: 6px 12px; }
QPushButton:disabled { color: rgba(255, 255, 255, 128); }
QPushButton[outlined="true"] { background: white; color: black; border: 1px solid #666666; }
QPushButton[outlined="true"]:disabled { color: rgba(0, 0, 0, 128); }
QPushButton:flat { background: transparent; color: #0e8420; }
QLineEdit { background: #f2f2f2; border: none; border-bottom: 2px solid black; padding: 4px;
            selection-background-color: #aaaaaa; }
QSlider::groove:horizontal { height: 2px; background: #dddddd; }
QSlider::sub-page:horizontal { background: #0066cc; }
QSlider::handle:horizontal { background: white; border: 1px solid #bbbbbb; width: 16px;
                             height: 16px; margin: -7px 0; border-radius: 8px; }
QTabBar::tab { font-weight: bold; color: black; padding: 6px 12px; }
QTabBar::tab:selected { background: #f2f2f2; border-bottom: 3px solid black; }
)");
}
} // namespace kestrovia::gui
