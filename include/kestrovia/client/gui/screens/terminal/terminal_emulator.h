// The terminal of one session: a screen that interprets what the shell writes (escape sequences
// included), keeps up to 10,000 lines that scrolled off the top, turns keys and pastes into the
// bytes a shell expects, and holds the selection. GUI thread only. The screen is libvterm's
// (0.1.4); the scroll-back, the selection and the key mapping are our own, and a paste goes
// through libvterm's paste mode, bracketed when the shell asked for it.
#pragma once

#include <QColor>
#include <QKeyEvent>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <optional>
#include <vector>
#include <vterm.h>

namespace kestrovia::gui
{
// The colours of every terminal (the selection is half transparent).
struct TerminalTheme
{
    static QColor cursor() { return QColor{0xE5, 0xE5, 0xE5}; }
    static QColor selection() { return QColor{0xE5, 0xE5, 0xE5, 128}; }
    static QColor foreground() { return QColor{0xFF, 0xFF, 0xFF}; }
    static QColor background() { return QColor{0x38, 0x0C, 0x2A}; }
    // Black, red, green, yellow, blue, magenta, cyan, white, then their bright forms.
    static const std::vector<QColor>& ansi();
};

struct TerminalPosition
{
    int line = 0; // counted over the scroll-back, then the screen
    int column = 0;
    friend auto operator<=>(const TerminalPosition&, const TerminalPosition&) = default;
};

// A selection from one cell to another, both included, in buffer order.
struct TerminalSelection
{
    TerminalPosition start;
    TerminalPosition end;
    friend bool operator==(const TerminalSelection&, const TerminalSelection&) = default;
};

struct TerminalCell
{
    QString text;  // empty for an empty cell
    int width = 1; // 2 for the first half of a wide character, 0 for its second half
    QColor foreground;
    QColor background;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
};

class TerminalEmulator : public QObject
{
    Q_OBJECT
public:
    static constexpr int default_columns = 80;
    static constexpr int default_rows = 24;
    static constexpr int scrollback_lines = 10000;

    explicit TerminalEmulator(int columns = default_columns, int rows = default_rows,
                              QObject* parent = nullptr);
    ~TerminalEmulator() override;
    TerminalEmulator(const TerminalEmulator&) = delete;
    TerminalEmulator& operator=(const TerminalEmulator&) = delete;

    // The text that keys and pastes produce, and the size the view settled on (columns, rows,
    // and a character cell's width and height in pixels).
    using OutputHook = std::function<void(const QString& text)>;
    using ResizeHook = std::function<void(int columns, int rows, int cell_width, int cell_height)>;
    void set_output_hook(OutputHook hook) { output_hook = std::move(hook); }
    void set_resize_hook(ResizeHook hook) { resize_hook = std::move(hook); }

    // Output of the shell.
    void write(const QString& text);
    // A new size in whole cells (at least 1 by 1); tells the resize hook when it changed.
    void resize(int columns, int rows, int cell_width, int cell_height);
    int columns() const noexcept { return cols; }
    int rows() const noexcept { return screen_rows; }

    // A key as the shell should see it; answers whether it produced anything.
    bool key_press(const QKeyEvent& event);
    // Text handed in as one paste: marked as such when the shell asked for that, line ends sent
    // as carriage returns.
    void paste(const QString& text);

    // The scroll-back lines first, then the screen's rows.
    int line_count() const noexcept { return static_cast<int>(scrollback.size()) + screen_rows; }
    int scrollback_count() const noexcept { return static_cast<int>(scrollback.size()); }
    TerminalCell cell(int line, int column) const;
    // A line's text without its trailing blanks.
    QString line_text(int line) const;
    // The cursor, as a buffer line and column.
    TerminalPosition cursor() const;
    bool cursor_visible() const noexcept { return cursor_shown; }

    const std::optional<TerminalSelection>& selection() const noexcept { return selected; }
    void set_selection(std::optional<TerminalSelection> selection);
    void clear_selection() { set_selection(std::nullopt); }
    // From the first cell to the end of the last line that shows a character (or of the last
    // line when none does).
    void select_all();
    // The selected cells' text, one line a row without trailing blanks; empty without selection.
    QString selected_text() const;

signals:
    // Something on the screen, the scroll-back or the selection changed.
    void changed();

private:
    static int on_damage(VTermRect rect, void* user);
    static int on_move_cursor(VTermPos pos, VTermPos old, int visible, void* user);
    static int on_term_prop(VTermProp prop, VTermValue* value, void* user);
    static int on_push_line(int columns, const VTermScreenCell* cells, void* user);
    static int on_pop_line(int columns, VTermScreenCell* cells, void* user);
    static void on_output(const char* bytes, size_t length, void* user);

    TerminalCell convert(const VTermScreenCell& cell) const;
    bool send_key(const QKeyEvent& event);
    void flush_output();

    VTerm* vt = nullptr;
    VTermScreen* screen = nullptr;
    VTermState* state = nullptr;
    int cols;
    int screen_rows;
    std::deque<std::vector<VTermScreenCell>> scrollback;
    std::optional<TerminalSelection> selected;
    bool cursor_shown = true;
    QByteArray pending_output;
    OutputHook output_hook;
    ResizeHook resize_hook;
};
} // namespace kestrovia::gui
