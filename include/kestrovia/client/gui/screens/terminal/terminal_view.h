// What a live terminal tab shows: the session's terminal drawn in whole character cells with its
// scroll-back behind a thin scroll bar, the clipboard keys, the font zoom that every terminal
// shares, and a small context menu of Copy, Paste and Select All.
#pragma once

#include <kestrovia/client/gui/screens/terminal/terminal_emulator.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QFont>
#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QScrollBar;

namespace kestrovia::gui
{
// The font size of all terminals, in logical pixels.
namespace terminal_font
{
constexpr double initial = 13.0;
constexpr double step = 0.5;
constexpr double smallest = 2.5;
constexpr double largest = 36.0;
} // namespace terminal_font

// The context menu's toolbar: "Copy", "Paste", "Select All".
class TerminalContextMenu : public QFrame
{
    Q_OBJECT
public:
    TerminalContextMenu(std::function<void()> copy, std::function<void()> paste,
                        std::function<void()> select_all, QWidget* parent = nullptr);
};

class TerminalView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int scroll_bar_thickness = 9;
    static constexpr int padding = 4;

    TerminalView(std::shared_ptr<TerminalEmulator> terminal, Observable<double>& font_size,
                 QWidget* parent = nullptr);
    ~TerminalView() override;

    TerminalEmulator& terminal() const { return *emulator; }
    QScrollBar* scroll_bar() const { return bar; }
    // The first buffer line shown.
    int top_line() const;
    // One character cell, in whole pixels.
    QSize cell_size() const;
    const QFont& terminal_font() const { return font; }

    void copy();
    void paste();
    void select_all();
    void increase_font();
    void decrease_font();
    void reset_font();

    // Shows the menu at a point of the screen; the open one, if any, is closed first.
    void open_context_menu(const QPoint& global_position);
    void close_context_menu();
    TerminalContextMenu* context_menu() const { return menu; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent* event) override;

private:
    void apply_font(double size);
    void fit_terminal();
    void terminal_changed();
    TerminalPosition position_at(const QPoint& point) const;
    QRectF text_area() const;

    std::shared_ptr<TerminalEmulator> emulator;
    Observable<double>& font_size;
    Watch font_watch;
    QFont font;
    double cell_width = 8;
    double cell_height = 16;
    QScrollBar* bar;
    QPointer<TerminalContextMenu> menu;
    std::optional<TerminalPosition> drag_anchor;
    QMetaObject::Connection changes;
};
} // namespace kestrovia::gui
