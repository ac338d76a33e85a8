// The small view elements that recur across the screens (a copyable text, a labelled value, a
// labelled dropdown, a labelled switch), the rich-text runs of cards and screens, the text
// helpers, the overlay shown while the daemon cannot be reached and the help screen.
#pragma once

#include <kestrovia/client/gui/state/observable.h>

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QVariant>
#include <QWidget>

class QApplication;
class QPainter;
class QVariantAnimation;

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kestrovia::gui
{
class AppLocalizations;
class ProviderContainer;
class ScheduledTimer;

// A layout that owns its items in order and answers the height a width needs; what is left to a
// kind of layout is where they go (`arrange`, which places them when `place` is set and returns
// the height used).
class ItemListLayout : public QLayout
{
public:
    using QLayout::QLayout;
    ~ItemListLayout() override;

    void addItem(QLayoutItem* item) override { items.push_back(item); }
    int count() const override { return static_cast<int>(items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect{0, 0, width, 0}, false); }
    void setGeometry(const QRect& rect) override
    {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }

protected:
    virtual int arrange(const QRect& rect, bool place) const = 0;

    std::vector<QLayoutItem*> items;
};

// --- rich text: a run of styled text that may hold child runs, rendered as the labels' HTML
struct TextRun
{
    QString text;
    std::optional<QColor> color;
    std::optional<int> weight;
    std::optional<double> size;
    std::optional<QString> family;
    // A link: the label reports it by this reference.
    std::optional<QString> link;
    std::vector<TextRun> children;

    QString to_html() const;
    // The text without styles, children included.
    QString plain() const;
    friend bool operator==(const TextRun&, const TextRun&) = default;
};

// Black, in the GUI's font with its fallbacks.
TextRun span(const QString& text);
TextRun spans(std::vector<TextRun> runs);
TextRun bold(TextRun run);
TextRun color(TextRun run, const QColor& color);
TextRun size(TextRun run, double size);
TextRun font(TextRun run); // the monospaced family
// A clickable run; `reference` names it (the label's linkActivated hands it back).
TextRun link(TextRun run, const QString& reference);

// Every hyphen-minus becomes a non-breaking hyphen and every space a no-break space.
QString non_breaking(const QString& text);
// The number as localized words: "zero" to "nine", digits from 10 on.
QString spelled_out(long long number, const AppLocalizations& texts);
// None for none; else the function's result, or none when it throws.
template <typename T, typename F>
auto map_optional(const std::optional<T>& value, F function)
    -> std::optional<std::invoke_result_t<F, const T&>>
{
    if (!value)
        return std::nullopt;
    try
    {
        return function(*value);
    }
    catch (...)
    {
        return std::nullopt;
    }
}
// The elements with an empty box of `width` between neighbours.
template <typename T>
std::vector<T> gap(const std::vector<T>& elements, T spacer)
{
    std::vector<T> spaced;
    for (std::size_t i = 0; i < elements.size(); ++i)
    {
        if (i > 0)
            spaced.push_back(spacer);
        spaced.push_back(elements[i]);
    }
    return spaced;
}

// A label of rich text whose links show hand, blue and underline while the pointer is over
// them, and make the container's hovered link follow the pointer.
class RichLabel : public QLabel
{
    Q_OBJECT
public:
    RichLabel(ProviderContainer& container, TextRun run, QWidget* parent = nullptr);
    void set_run(TextRun run);
    const TextRun& run() const noexcept { return content; }

signals:
    void link_tapped(const QString& reference);

private:
    void render();

    ProviderContainer& container;
    TextRun content;
    Watch hovered;
};

// A text on one line, cut with an ellipsis, that copies itself on a click ("Click to copy",
// "Copied" until the pointer leaves). "-" is only shown.
class CopyableText : public QLabel
{
    Q_OBJECT
public:
    explicit CopyableText(const QString& text, QWidget* parent = nullptr);
    void set_text(const QString& text);
    bool copied() const noexcept { return was_copied; }
    QString full_text() const { return value; }
    // As wide as the whole text where there is room; it can shrink to its ellipsis.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    QString value;
    bool was_copied = false;
};

// The information mark (an "i" in a circle, drawn: the text fonts lack the symbol) of `size`
// pixels, with `tooltip`.
QLabel* information_mark(int size, const QString& tooltip, QWidget* parent = nullptr);

// The copy button of an error text: "Copy error message", "Copied!" for 2 seconds after a press.
class CopyErrorIcon : public QToolButton
{
    Q_OBJECT
public:
    CopyErrorIcon(ProviderContainer& container, const QString& text, QWidget* parent = nullptr);
    ~CopyErrorIcon() override;
    bool copied() const noexcept { return was_copied; }

private:
    ProviderContainer& container;
    QString value;
    bool was_copied = false;
    std::unique_ptr<ScheduledTimer> reset_timer;
};

// A label taking the free width and, when there is a value, the value in a box of `width`.
class DisplayField : public QWidget
{
    Q_OBJECT
public:
    DisplayField(const QString& label, const std::optional<QString>& value, int width,
                 bool copyable, QWidget* parent = nullptr);
    void set_value(const std::optional<QString>& value);
    QLabel* label() const { return title; }
    // The value's element (a CopyableText when copyable), or null without a value.
    QLabel* value_label() const { return shown; }

private:
    QLabel* title;
    QLabel* shown = nullptr;
    int width;
    bool copyable;
};

// A label and a dropdown of (value, text) entries, with an error text beneath.
class Dropdown : public QWidget
{
    Q_OBJECT
public:
    using Items = std::vector<std::pair<QVariant, QString>>;
    Dropdown(const std::optional<QString>& label, Items items, const QVariant& value,
             std::function<void(const QVariant&)> on_changed, int width,
             const std::optional<QString>& error_text = std::nullopt, bool enabled = true,
             QWidget* parent = nullptr);
    void set_items(Items items, const QVariant& value);
    void set_error_text(const std::optional<QString>& text);
    void set_enabled(bool enabled);
    QComboBox* combo() const { return box; }
    QLabel* error_label() const { return error; }

private:
    QComboBox* box;
    QLabel* error;
    std::function<void(const QVariant&)> on_changed;
    bool filling = false;
};

// The colour in which every control of the GUI shows that it has the keyboard focus, and the
// ring drawn in it around a control's `box` by the controls that paint themselves.
inline const QColor focus_colour{0x1a, 0x73, 0xe8};
void paint_focus_ring(QPainter& painter, const QRectF& box, qreal radius);

// The ring that shows which control has the keyboard focus, whatever the control and however its
// style sheet draws it: a frame in the focus colour around the focus widget, drawn by an overlay
// beside it that lets the pointer through. Controls that show their focus themselves (a switch,
// a terminal's cursor) say so with the property `paints_own_focus`. One per application.
class FocusRing final : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* own_focus_property = "paints_own_focus";
    explicit FocusRing(QApplication& application);
    ~FocusRing() override;
    // The widget ringed now, or null.
    QWidget* target() const { return ringed; }
    // The overlay that draws the ring (null before the first focus).
    QWidget* overlay() const { return ring; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow(QWidget* now);
    void place();

    QPointer<QWidget> ringed;
    // A child of the ringed widget's parent, so that it moves and clips with the widget; made
    // again when a parent that clears its children took it along.
    QPointer<QWidget> ring;
};

// The on/off control itself: a rounded track, blue when on and light grey when off, with a white
// round thumb at its end; a click or the space bar turns it. It is as tall as it is made and
// leaves room around the track for its focus ring.
class SwitchToggle : public QAbstractButton
{
    Q_OBJECT
public:
    explicit SwitchToggle(int height = 20, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override { return rect().contains(position); }

private:
    int height_wanted;
};

// An on/off switch with a label beside it (first with `trailing_switch`); without a label the
// switch stands alone.
class Switch : public QWidget
{
    Q_OBJECT
public:
    Switch(bool value, std::function<void(bool)> on_changed, const QString& label,
           bool trailing_switch = false, int size = 20, bool enabled = true,
           QWidget* parent = nullptr);
    void set_value(bool value);
    void set_enabled(bool enabled);
    SwitchToggle* toggle() const { return box; }
    QLabel* label() const { return text; }

private:
    SwitchToggle* box;
    QLabel* text = nullptr;
    std::function<void(bool)> on_changed;
};

// A spinning progress indicator: an arc of `colour` that turns once a second while it is shown.
class SpinningIndicator final : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double angle READ angle)
    Q_PROPERTY(QColor colour READ colour)
public:
    SpinningIndicator(const QColor& colour, int size, QWidget* parent = nullptr);
    // Where the arc starts, in degrees.
    double angle() const;
    bool spinning() const;
    QColor colour() const { return ink; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor ink;
    QVariantAnimation* turn;
};

// Gives `child` a tooltip of `message` on the GUI's dark background (none when not visible).
void set_tooltip(QWidget* child, const QString& message, bool visible = true);

// Covers the window while the daemon cannot be reached ("Waiting for daemon...") or the native
// library is missing ("Fatal Error", the load error and "Exit Application").
class DaemonUnavailable final : public QWidget
{
    Q_OBJECT
public:
    DaemonUnavailable(ProviderContainer& container, QWidget* parent = nullptr);
    // What ends the process from "Exit Application" (by default exit code 1).
    void set_exit(std::function<void(int)> exit) { exit_process = std::move(exit); }
    bool covering() const { return isVisible(); }
    // The text shown in the box.
    QString message() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void update_state();

    ProviderContainer& container;
    QWidget* box;
    QLabel* text;
    std::function<void(int)> exit_process;
    QImage below;
    Watches watches;
};

class HelpScreen final : public QWidget
{
    Q_OBJECT
public:
    static inline const QString docs_url = QStringLiteral("https://docs.kestrovia.invalid/");
    HelpScreen(ProviderContainer& container, QWidget* parent = nullptr);
};
} // namespace kestrovia::gui
