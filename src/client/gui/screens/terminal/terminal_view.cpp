/*
 * Draws a terminal emulator's cells in a widget and turns keys, mouse and wheel into calls on that
 * emulator. The emulator holds the text, cursor and selection; the view adds the font, the cell
 * measurements and a scroll bar whose value is the first line drawn. Changes run in a circle:
 * input alters the emulator, its changed signal reaches terminal_changed, and that adjusts the bar
 * and asks for a repaint. The font size lives in an observable outside the view, so zooming only
 * sets it, and the watch from the constructor then measures the cells again and resizes the
 * emulator.
 */
#include <kestrovia/client/gui/screens/terminal/terminal_view.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace kestrovia::gui
{
namespace
{
// What a key press means to the view itself; none leaves the key to the emulator.
enum class Binding
{
    none,
    copy,
    paste,
    increase,
    decrease,
    reset
};

// Picks the view's own action for a key by its exact modifiers. Ctrl+Shift+C is copy, while plain
// Ctrl+C gives none and so still reaches the shell.
Binding binding_of(const QKeyEvent& event)
{
    const auto modifiers = event.modifiers();
    const bool control = modifiers.testFlag(Qt::ControlModifier);
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    const bool alt = modifiers.testFlag(Qt::AltModifier) || modifiers.testFlag(Qt::MetaModifier);
    // Alt or Meta rules out every binding, so a combination such as Ctrl+Alt+Minus goes on to the
    // emulator.
    if (alt)
        return Binding::none;
    switch (event.key())
    {
    case Qt::Key_C:
        return control && shift ? Binding::copy : Binding::none;
    case Qt::Key_V:
        return control && shift ? Binding::paste : Binding::none;
    case Qt::Key_Insert:
        // Insert needs exactly one of the two modifiers: Ctrl+Insert copies, Shift+Insert pastes,
        // and with both or neither the key goes to the emulator.
        if (control && !shift)
            return Binding::copy;
        if (shift && !control)
            return Binding::paste;
        return Binding::none;
    // Shift is ignored here because many layouts type plus as Shift and the equals key; Ctrl with
    // either key makes the font larger.
    case Qt::Key_Equal:
    case Qt::Key_Plus:
        return control ? Binding::increase : Binding::none;
    case Qt::Key_Minus:
        return control && !shift ? Binding::decrease : Binding::none;
    case Qt::Key_0:
        return control && !shift ? Binding::reset : Binding::none;
    default:
        return Binding::none;
    }
}
} // namespace

// A popup row of three flat buttons, each of which closes the menu and then runs its callback. It
// deletes itself on closing, so it has to be created with new.
TerminalContextMenu::TerminalContextMenu(std::function<void()> copy, std::function<void()> paste,
                                         std::function<void()> select_all, QWidget* parent)
    : QFrame{parent, Qt::Popup}
{
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    auto* row = new QHBoxLayout{this};
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(0);
    const std::pair<QString, std::function<void()>> buttons[] = {
        {QStringLiteral("Copy"), std::move(copy)},
        {QStringLiteral("Paste"), std::move(paste)},
        {QStringLiteral("Select All"), std::move(select_all)}};
    for (const auto& [label, action] : buttons)
    {
        auto* button = new QPushButton{label, this};
        button->setFlat(true);
        button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; }"));
        // The action is copied into the lambda because the array of buttons ends with the
        // constructor. close() only schedules the deletion, so the lambda and its copy still exist
        // when the action runs.
        connect(button, &QPushButton::clicked, this,
                [this, action = action]
                {
                    // The menu goes first: the action may need the focus back in the terminal.
                    close();
                    action();
                });
        row->addWidget(button);
    }
}

// Sets up the widget, the bar and the font families before anything is measured, because watch_now
// calls apply_font at once, and that uses all three and resizes the emulator.
TerminalView::TerminalView(std::shared_ptr<TerminalEmulator> terminal,
                           Observable<double>& font_size, QWidget* parent)
    : QWidget{parent}, emulator{std::move(terminal)}, font_size{font_size}, bar{new QScrollBar{
                                                                                Qt::Vertical, this}}
{
    setFocusPolicy(Qt::StrongFocus);
    // Its cursor shows the focus: filled with it, an outline without.
    setProperty(FocusRing::own_focus_property, true);
    // Qt no longer clears the background before a paint, so paintEvent has to fill the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled);
    setCursor(Qt::IBeamCursor);
    setMinimumSize(2 * padding + scroll_bar_thickness + 8, 2 * padding + 8);
    bar->setFixedWidth(scroll_bar_thickness);
    bar->setRange(0, 0);
    bar->setCursor(Qt::ArrowCursor);
    // Moving the bar only needs a repaint, as paintEvent reads the first line from it each time.
    connect(bar, &QScrollBar::valueChanged, this, [this] { update(); });

    font.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Color Emoji"),
                      QStringLiteral("FreeSans")});
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    font.setFixedPitch(true);
    font.setKerning(false);
    font_watch = font_size.watch_now([this](double size) { apply_font(size); });
    changes =
        connect(emulator.get(), &TerminalEmulator::changed, this, [this] { terminal_changed(); });
    // The emulator may already hold output from before this view was connected, so the bar's range
    // is taken over once by hand.
    terminal_changed();
}

// The menu's buttons call back into this view, and the shared emulator can outlive it, so both
// ties are cut before the members go.
TerminalView::~TerminalView()
{
    close_context_menu();
    disconnect(changes);
}

int TerminalView::top_line() const
{
    return bar->value();
}

// The cell in whole pixels for the emulator, never below 1 by 1. Drawing and hit testing keep the
// fractional sizes: a height of 19.2 is reported as 19 here, but row 10 is still drawn 192 pixels
// down.
QSize TerminalView::cell_size() const
{
    return {std::max(1, static_cast<int>(std::lround(cell_width))),
            std::max(1, static_cast<int>(std::lround(cell_height)))};
}

// Without a selection the clipboard keeps what it had.
void TerminalView::copy()
{
    const auto text = emulator->selected_text();
    if (!emulator->selection())
        return;
    QApplication::clipboard()->setText(text);
}

// An empty clipboard text leaves the selection alone; otherwise the selection is dropped once the
// text has gone to the emulator.
void TerminalView::paste()
{
    const auto text = QApplication::clipboard()->text();
    if (text.isEmpty())
        return;
    emulator->paste(text);
    emulator->clear_selection();
}

void TerminalView::select_all()
{
    emulator->select_all();
}

// Only the observable is set, capped at the largest size. The watch made in the constructor then
// calls apply_font, in this view and in any other that was given the same observable.
void TerminalView::increase_font()
{
    font_size.set(std::min(font_size.get() + terminal_font::step, terminal_font::largest));
}

void TerminalView::decrease_font()
{
    font_size.set(std::max(font_size.get() - terminal_font::step, terminal_font::smallest));
}

void TerminalView::reset_font()
{
    font_size.set(terminal_font::initial);
}

// Closes a menu that is still open before making the next one, so that a view has one menu at a
// time.
void TerminalView::open_context_menu(const QPoint& global_position)
{
    close_context_menu();
    menu = new TerminalContextMenu{[this] { copy(); }, [this] { paste(); },
                                   [this] { select_all(); }, this};
    menu->adjustSize();
    menu->move(global_position);
    menu->show();
}

void TerminalView::close_context_menu()
{
    if (menu)
        menu->close();
    menu = nullptr;
}

// Takes over a new font size: sets the font, measures a cell from it and refits the emulator's
// grid. At 96 dpi a size of 16 becomes 12 points, and the cell is 16 * 1.2 = 19.2 pixels high.
void TerminalView::apply_font(double size)
{
    // Sizes are logical pixels; the font takes points.
    const double dpi = logicalDpiY() > 0 ? logicalDpiY() : 96.0;
    font.setPointSizeF(size * 72.0 / dpi);
    const QFontMetricsF metrics{font, this};
    // The width of one letter stands for every column, which relies on the fixed-pitch font. The
    // lower bound of 1 keeps the divisions by the cell size away from zero.
    cell_width = std::max(1.0, metrics.horizontalAdvance(QLatin1Char('M')));
    cell_height = std::max(1.0, size * 1.2);
    fit_terminal();
    update();
}

// The widget without its padding and the scroll bar's strip; the size stops at zero when the
// widget is smaller than those.
QRectF TerminalView::text_area() const
{
    return QRectF{static_cast<double>(padding), static_cast<double>(padding),
                  std::max(0.0, static_cast<double>(width() - scroll_bar_thickness - 2 * padding)),
                  std::max(0.0, static_cast<double>(height() - 2 * padding))};
}

// Tells the emulator how many whole cells fit: an area 805 pixels wide with cells of 10 gives 80
// columns and leaves 5 pixels unused. There is always at least one row and one column, even before
// the widget has a real size.
void TerminalView::fit_terminal()
{
    const auto area = text_area();
    const int columns = std::max(1, static_cast<int>(std::floor(area.width() / cell_width)));
    const int rows = std::max(1, static_cast<int>(std::floor(area.height() / cell_height)));
    const auto cell = cell_size();
    emulator->resize(columns, rows, cell.width(), cell.height());
}

void TerminalView::terminal_changed()
{
    // Following the output unless the user scrolled back.
    const bool at_bottom = bar->value() >= bar->maximum();
    bar->setRange(0, emulator->scrollback_count());
    bar->setPageStep(emulator->rows());
    if (at_bottom)
        bar->setValue(bar->maximum());
    update();
}

// Maps a widget point to a cell, with the line counted from the start of the scrollback. With
// cells 8 wide, a point 20 pixels into the text area is in column 2. Points outside are clamped to
// the nearest edge cell, so a drag may leave the widget. The clamp needs rows() and columns() to
// be at least 1, which is the least fit_terminal asks for.
TerminalPosition TerminalView::position_at(const QPoint& point) const
{
    const auto area = text_area();
    const int row = std::clamp(static_cast<int>(std::floor((point.y() - area.top()) / cell_height)),
                               0, emulator->rows() - 1);
    const int column =
        std::clamp(static_cast<int>(std::floor((point.x() - area.left()) / cell_width)), 0,
                   emulator->columns() - 1);
    return {top_line() + row, column};
}

// Paints the visible lines cell by cell: background, then text, then the selection on top. Lines
// are counted from the start of the scrollback, so the bar's value plus the row gives the line,
// and cursor and selection are compared in the same count.
void TerminalView::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    painter.fillRect(rect(), TerminalTheme::background());
    const auto area = text_area();
    painter.setClipRect(area.adjusted(0, 0, 0, 0));
    const auto& selection = emulator->selection();
    const auto cursor = emulator->cursor();
    const bool show_cursor = emulator->cursor_visible() && hasFocus();
    const QFontMetricsF metrics{font, this};
    // Centres the font's own height in the cell: a cell of 19.2 with a font height of 16 and an
    // ascent of 12 puts the baseline 1.6 + 12 = 13.6 below the row's top.
    const double baseline = (cell_height - metrics.height()) / 2 + metrics.ascent();

    for (int row = 0; row < emulator->rows(); ++row)
    {
        const int line = top_line() + row;
        if (line >= emulator->line_count())
            break;
        const double y = area.top() + row * cell_height;
        for (int column = 0; column < emulator->columns(); ++column)
        {
            const auto cell = emulator->cell(line, column);
            // A cell of width 0 draws nothing, not even its background, so it cannot paint over a
            // wider cell to its left. A cell of width 2 gets a box across two columns.
            if (cell.width == 0)
                continue;
            const double x = area.left() + column * cell_width;
            const QRectF box{x, y, cell_width * std::max(1, cell.width), cell_height};
            auto foreground = cell.foreground;
            auto background = cell.background;
            const bool at_cursor = show_cursor && line == cursor.line && column == cursor.column;
            if (at_cursor)
            {
                // The focused cursor is a filled cell with the glyph in the background colour, so
                // that the character under it stays readable.
                background = TerminalTheme::cursor();
                foreground = TerminalTheme::background();
            }
            if (background != TerminalTheme::background())
                painter.fillRect(box, background);
            if (!cell.text.isEmpty() && cell.text != QStringLiteral(" "))
            {
                QFont face = font;
                face.setBold(cell.bold);
                face.setItalic(cell.italic);
                face.setUnderline(cell.underline);
                face.setStrikeOut(cell.strike);
                painter.setFont(face);
                painter.setPen(foreground);
                painter.drawText(QPointF{x, y + baseline}, cell.text);
            }
            const TerminalPosition here{line, column};
            // Both ends belong to the selection, so equal ends mark one cell.
            if (selection && selection->start <= here && here <= selection->end)
                painter.fillRect(box, TerminalTheme::selection());
        }
    }
    // Without the focus the cursor is an outline.
    if (emulator->cursor_visible() && !hasFocus() && cursor.line >= top_line() &&
        cursor.line < top_line() + emulator->rows())
    {
        painter.setPen(TerminalTheme::cursor());
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF{area.left() + cursor.column * cell_width,
                                area.top() + (cursor.line - top_line()) * cell_height,
                                cell_width - 1, cell_height - 1});
    }
}

// The bar is placed by hand, as no layout manages it, and the grid is then fitted to the new size.
void TerminalView::resizeEvent(QResizeEvent*)
{
    bar->setGeometry(width() - scroll_bar_thickness, 0, scroll_bar_thickness, height());
    fit_terminal();
}

// The view's own bindings come first, so the emulator does not see those keys. A key that neither
// takes goes to QWidget, which ignores it and so lets the parent have it.
void TerminalView::keyPressEvent(QKeyEvent* event)
{
    switch (binding_of(*event))
    {
    case Binding::copy:
        return copy();
    case Binding::paste:
        return paste();
    case Binding::increase:
        return increase_font();
    case Binding::decrease:
        return decrease_font();
    case Binding::reset:
        return reset_font();
    case Binding::none:
        break;
    }
    if (emulator->key_press(*event))
    {
        // Typing brings the view back to the shell's prompt.
        bar->setValue(bar->maximum());
        return;
    }
    QWidget::keyPressEvent(event);
}

// Any button takes the focus, but only the left one remembers an anchor and drops the old
// selection. A new selection appears only once the mouse moves, so a plain click just clears.
void TerminalView::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    if (event->button() != Qt::LeftButton)
        return;
    drag_anchor = position_at(event->position().toPoint());
    emulator->clear_selection();
}

void TerminalView::mouseMoveEvent(QMouseEvent* event)
{
    // buttons() holds the buttons that are down during the move; button() reports none for move
    // events.
    if (!drag_anchor || !(event->buttons() & Qt::LeftButton))
        return;
    emulator->set_selection(
        TerminalSelection{*drag_anchor, position_at(event->position().toPoint())});
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton)
    {
        open_context_menu(event->globalPosition().toPoint());
        return;
    }
    if (event->button() == Qt::LeftButton)
        drag_anchor.reset();
}

// One usual wheel notch is 120, which moves the view by 3 lines. Turning the wheel away from the
// user gives a positive delta and lowers the bar's value, towards older output. The bar keeps the
// result within its range.
void TerminalView::wheelEvent(QWheelEvent* event)
{
    const int steps = event->angleDelta().y() / 40;
    bar->setValue(bar->value() - steps);
}

bool TerminalView::focusNextPrevChild(bool)
{
    // Tab belongs to the shell.
    return false;
}

// A Tab press goes through QWidget::event, which first offers it to focusNextPrevChild and, as
// that refuses, passes it on to keyPressEvent.
bool TerminalView::event(QEvent* event)
{
    // The bindings and Tab reach keyPressEvent instead of serving as shortcuts or focus moves.
    if (event->type() == QEvent::ShortcutOverride)
    {
        event->accept();
        return true;
    }
    return QWidget::event(event);
}
} // namespace kestrovia::gui
