#include <kestrovia/client/gui/screens/terminal/terminal_emulator.h>

#include <algorithm>

namespace kestrovia::gui
{
namespace
{
VTermColor rgb(const QColor& colour)
{
    VTermColor result;
    vterm_color_rgb(&result, static_cast<uint8_t>(colour.red()),
                    static_cast<uint8_t>(colour.green()), static_cast<uint8_t>(colour.blue()));
    return result;
}

VTermScreenCell blank_cell()
{
    VTermScreenCell cell{};
    cell.width = 1;
    cell.fg.type = VTERM_COLOR_DEFAULT_FG;
    cell.bg.type = VTERM_COLOR_DEFAULT_BG;
    return cell;
}

bool shows_a_character(const TerminalCell& cell)
{
    return !cell.text.isEmpty() && cell.text != QStringLiteral(" ");
}

VTermModifier modifiers_of(Qt::KeyboardModifiers modifiers, bool with_shift)
{
    int result = VTERM_MOD_NONE;
    if (with_shift && modifiers.testFlag(Qt::ShiftModifier))
        result |= VTERM_MOD_SHIFT;
    if (modifiers.testFlag(Qt::AltModifier))
        result |= VTERM_MOD_ALT;
    if (modifiers.testFlag(Qt::ControlModifier))
        result |= VTERM_MOD_CTRL;
    return static_cast<VTermModifier>(result);
}

std::optional<VTermKey> special_key(int key, bool keypad)
{
    switch (key)
    {
    case Qt::Key_Return:
        return VTERM_KEY_ENTER;
    case Qt::Key_Enter:
        return keypad ? VTERM_KEY_KP_ENTER : VTERM_KEY_ENTER;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return VTERM_KEY_TAB;
    case Qt::Key_Backspace:
        return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape:
        return VTERM_KEY_ESCAPE;
    case Qt::Key_Up:
        return VTERM_KEY_UP;
    case Qt::Key_Down:
        return VTERM_KEY_DOWN;
    case Qt::Key_Left:
        return VTERM_KEY_LEFT;
    case Qt::Key_Right:
        return VTERM_KEY_RIGHT;
    case Qt::Key_Insert:
        return VTERM_KEY_INS;
    case Qt::Key_Delete:
        return VTERM_KEY_DEL;
    case Qt::Key_Home:
        return VTERM_KEY_HOME;
    case Qt::Key_End:
        return VTERM_KEY_END;
    case Qt::Key_PageUp:
        return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown:
        return VTERM_KEY_PAGEDOWN;
    default:
        break;
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return static_cast<VTermKey>(VTERM_KEY_FUNCTION(key - Qt::Key_F1 + 1));
    return std::nullopt;
}
} // namespace

const std::vector<QColor>& TerminalTheme::ansi()
{
    static const std::vector<QColor> colours{
        QColor::fromRgb(QRgb{0x000000}), QColor::fromRgb(QRgb{0xCD3131}),
        QColor::fromRgb(QRgb{0x0DBC79}), QColor::fromRgb(QRgb{0xE5E510}),
        QColor::fromRgb(QRgb{0x2472C8}), QColor::fromRgb(QRgb{0xBC3FBC}),
        QColor::fromRgb(QRgb{0x11A8CD}), QColor::fromRgb(QRgb{0xE5E5E5}),
        QColor::fromRgb(QRgb{0x666666}), QColor::fromRgb(QRgb{0xF14C4C}),
        QColor::fromRgb(QRgb{0x23D18B}), QColor::fromRgb(QRgb{0xF5F543}),
        QColor::fromRgb(QRgb{0x3B8EEA}), QColor::fromRgb(QRgb{0xD670D6}),
        QColor::fromRgb(QRgb{0x29B8DB}), QColor::fromRgb(QRgb{0xFFFFFF})};
    return colours;
}

TerminalEmulator::TerminalEmulator(int columns, int rows, QObject* parent)
    : QObject{parent}, cols{std::max(1, columns)}, screen_rows{std::max(1, rows)}
{
    vt = vterm_new(screen_rows, cols);
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &TerminalEmulator::on_output, this);

    state = vterm_obtain_state(vt);
    const auto foreground = rgb(TerminalTheme::foreground());
    const auto background = rgb(TerminalTheme::background());
    vterm_state_set_default_colors(state, &foreground, &background);
    const auto& palette = TerminalTheme::ansi();
    for (int index = 0; index < static_cast<int>(palette.size()); ++index)
    {
        const auto colour = rgb(palette[index]);
        vterm_state_set_palette_color(state, index, &colour);
    }

    screen = vterm_obtain_screen(vt);
    static const VTermScreenCallbacks callbacks{
        .damage = &TerminalEmulator::on_damage,
        .moverect = nullptr,
        .movecursor = &TerminalEmulator::on_move_cursor,
        .settermprop = &TerminalEmulator::on_term_prop,
        .bell = nullptr,
        .resize = nullptr,
        .sb_pushline = &TerminalEmulator::on_push_line,
        .sb_popline = &TerminalEmulator::on_pop_line,
    };
    vterm_screen_set_callbacks(screen, &callbacks, this);
    vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
}

TerminalEmulator::~TerminalEmulator()
{
    vterm_free(vt);
}

void TerminalEmulator::write(const QString& text)
{
    const auto bytes = text.toUtf8();
    vterm_input_write(vt, bytes.constData(), static_cast<size_t>(bytes.size()));
    vterm_screen_flush_damage(screen);
    // Answers to the shell's queries (cursor position, device attributes).
    flush_output();
    emit changed();
}

void TerminalEmulator::resize(int columns, int rows, int cell_width, int cell_height)
{
    columns = std::max(1, columns);
    rows = std::max(1, rows);
    if (columns == cols && rows == screen_rows)
        return;
    // The selection counts lines over the scroll-back, which a resize moves.
    selected.reset();
    cols = columns;
    screen_rows = rows;
    vterm_set_size(vt, rows, columns);
    vterm_screen_flush_damage(screen);
    if (resize_hook)
        resize_hook(columns, rows, cell_width, cell_height);
    emit changed();
}

bool TerminalEmulator::key_press(const QKeyEvent& event)
{
    const bool produced = send_key(event);
    flush_output();
    return produced;
}

bool TerminalEmulator::send_key(const QKeyEvent& event)
{
    const auto modifiers = event.modifiers();
    const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
    if (const auto key = special_key(event.key(), keypad))
    {
        auto mods = modifiers_of(modifiers, true);
        if (event.key() == Qt::Key_Backtab)
            mods = static_cast<VTermModifier>(mods | VTERM_MOD_SHIFT);
        vterm_keyboard_key(vt, *key, mods);
        return true;
    }
    // Control with a letter or one of the symbols a terminal maps (Ctrl+C, Ctrl+[ ...).
    if (modifiers.testFlag(Qt::ControlModifier) && event.key() >= Qt::Key_At &&
        event.key() <= Qt::Key_Z)
    {
        const auto character = QChar{event.key()}.toLower().unicode();
        vterm_keyboard_unichar(vt, character, modifiers_of(modifiers, false));
        return true;
    }
    const auto text = event.text();
    if (text.isEmpty())
        return false;
    bool sent = false;
    for (const auto code : text.toUcs4())
    {
        if (code < 0x20 || code == 0x7f)
            continue;
        vterm_keyboard_unichar(vt, code, modifiers_of(modifiers, false));
        sent = true;
    }
    return sent;
}

void TerminalEmulator::paste(const QString& text)
{
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    lines.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    vterm_keyboard_start_paste(vt);
    for (const auto code : lines.toUcs4())
    {
        if (code == '\r')
            vterm_keyboard_key(vt, VTERM_KEY_ENTER, VTERM_MOD_NONE);
        else if (code == '\t')
            vterm_keyboard_key(vt, VTERM_KEY_TAB, VTERM_MOD_NONE);
        else if (code >= 0x20 && code != 0x7f)
            vterm_keyboard_unichar(vt, code, VTERM_MOD_NONE);
    }
    vterm_keyboard_end_paste(vt);
    flush_output();
}

TerminalCell TerminalEmulator::cell(int line, int column) const
{
    VTermScreenCell raw = blank_cell();
    const auto history = scrollback_count();
    if (line < 0 || column < 0 || column >= cols || line >= line_count())
        return convert(raw);
    if (line < history)
    {
        const auto& cells = scrollback[static_cast<std::size_t>(line)];
        if (column < static_cast<int>(cells.size()))
            raw = cells[static_cast<std::size_t>(column)];
    }
    else
        vterm_screen_get_cell(screen, VTermPos{line - history, column}, &raw);
    return convert(raw);
}

QString TerminalEmulator::line_text(int line) const
{
    QString text;
    for (int column = 0; column < cols; ++column)
    {
        const auto one = cell(line, column);
        if (one.width == 0)
            continue;
        text += one.text.isEmpty() ? QStringLiteral(" ") : one.text;
    }
    while (text.endsWith(QLatin1Char(' ')))
        text.chop(1);
    return text;
}

TerminalPosition TerminalEmulator::cursor() const
{
    VTermPos position;
    vterm_state_get_cursorpos(state, &position);
    return {position.row + scrollback_count(), position.col};
}

void TerminalEmulator::set_selection(std::optional<TerminalSelection> selection)
{
    if (selection && selection->end < selection->start)
        std::swap(selection->start, selection->end);
    if (selection == selected)
        return;
    selected = selection;
    emit changed();
}

void TerminalEmulator::select_all()
{
    const auto lines = line_count();
    if (lines == 0)
        return;
    int last = lines - 1;
    for (int line = lines - 1; line >= 0; --line)
    {
        bool visible = false;
        for (int column = 0; column < cols && !visible; ++column)
            visible = shows_a_character(cell(line, column));
        if (visible)
        {
            last = line;
            break;
        }
    }
    set_selection(TerminalSelection{{0, 0}, {last, cols - 1}});
}

QString TerminalEmulator::selected_text() const
{
    if (!selected)
        return {};
    QStringList lines;
    for (int line = selected->start.line; line <= selected->end.line; ++line)
    {
        const int from = line == selected->start.line ? selected->start.column : 0;
        const int to = line == selected->end.line ? selected->end.column : cols - 1;
        QString text;
        for (int column = from; column <= to && column < cols; ++column)
        {
            const auto one = cell(line, column);
            if (one.width == 0)
                continue;
            text += one.text.isEmpty() ? QStringLiteral(" ") : one.text;
        }
        while (text.endsWith(QLatin1Char(' ')))
            text.chop(1);
        lines << text;
    }
    return lines.join(QLatin1Char('\n'));
}

TerminalCell TerminalEmulator::convert(const VTermScreenCell& raw) const
{
    TerminalCell result;
    for (int index = 0; index < VTERM_MAX_CHARS_PER_CELL && raw.chars[index]; ++index)
    {
        const char32_t code = raw.chars[index];
        result.text += QString::fromUcs4(&code, 1);
    }
    result.width = raw.width;
    auto foreground = raw.fg;
    auto background = raw.bg;
    const bool default_fg = VTERM_COLOR_IS_DEFAULT_FG(&foreground);
    const bool default_bg = VTERM_COLOR_IS_DEFAULT_BG(&background);
    vterm_state_convert_color_to_rgb(state, &foreground);
    vterm_state_convert_color_to_rgb(state, &background);
    result.foreground = default_fg
                            ? TerminalTheme::foreground()
                            : QColor{foreground.rgb.red, foreground.rgb.green, foreground.rgb.blue};
    result.background = default_bg
                            ? TerminalTheme::background()
                            : QColor{background.rgb.red, background.rgb.green, background.rgb.blue};
    if (raw.attrs.reverse)
        std::swap(result.foreground, result.background);
    result.bold = raw.attrs.bold;
    result.italic = raw.attrs.italic;
    result.underline = raw.attrs.underline != VTERM_UNDERLINE_OFF;
    result.strike = raw.attrs.strike;
    return result;
}

void TerminalEmulator::flush_output()
{
    const auto bytes = std::exchange(pending_output, {});
    if (output_hook && !bytes.isEmpty())
        output_hook(QString::fromUtf8(bytes));
}

int TerminalEmulator::on_damage(VTermRect, void*)
{
    return 1;
}

int TerminalEmulator::on_move_cursor(VTermPos, VTermPos, int visible, void* user)
{
    static_cast<TerminalEmulator*>(user)->cursor_shown = visible != 0;
    return 1;
}

int TerminalEmulator::on_term_prop(VTermProp prop, VTermValue* value, void* user)
{
    if (prop == VTERM_PROP_CURSORVISIBLE)
        static_cast<TerminalEmulator*>(user)->cursor_shown = value->boolean != 0;
    return 1;
}

int TerminalEmulator::on_push_line(int columns, const VTermScreenCell* cells, void* user)
{
    auto* self = static_cast<TerminalEmulator*>(user);
    self->scrollback.emplace_back(cells, cells + columns);
    if (static_cast<int>(self->scrollback.size()) > scrollback_lines)
    {
        self->scrollback.pop_front();
        // The selection's lines moved up by one.
        if (self->selected)
        {
            if (self->selected->start.line == 0)
                self->selected.reset();
            else
            {
                --self->selected->start.line;
                --self->selected->end.line;
            }
        }
    }
    return 1;
}

int TerminalEmulator::on_pop_line(int columns, VTermScreenCell* cells, void* user)
{
    auto* self = static_cast<TerminalEmulator*>(user);
    if (self->scrollback.empty())
        return 0;
    const auto line = std::move(self->scrollback.back());
    self->scrollback.pop_back();
    for (int column = 0; column < columns; ++column)
        cells[column] = column < static_cast<int>(line.size())
                            ? line[static_cast<std::size_t>(column)]
                            : blank_cell();
    return 1;
}

void TerminalEmulator::on_output(const char* bytes, size_t length, void* user)
{
    // Gathered until the key or the paste is done, so that each goes out as one text.
    static_cast<TerminalEmulator*>(user)->pending_output.append(bytes,
                                                                static_cast<qsizetype>(length));
}
} // namespace kestrovia::gui
