// Loaded into the kestrovia_gui program (LD_PRELOAD) by the screens test: once the window is up it
// drives the program as a user would, through its buttons and menus only, and at each of three
// window sizes renders every screen and a notification of each kind into a PNG and measures the
// window's widgets: a child that leaves its parent, a label or button too small for its text, a
// text elided with an ellipsis, the catalogue's cards. What it finds goes to "report.json" in the
// folder named by KESTROVIA_GUI_PROBE; the test judges it. Without that variable it does nothing.
#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace
{
// Drives the running window from inside the program, step by step, and records what it shows.
// start_probe queues the making of one Probe, whose constructor fills `steps` by plan() and starts
// a timer; each tick calls advance(), which takes the current step through its act, ready and
// after. The `after` callbacks mostly call capture(), which saves a picture, has check_tree()
// measure the widgets and appends the result to JSON members that write_report() puts on disk. It
// all runs on the GUI thread between the program's own events, so a step that needs the program to
// react returns and is polled again. Widgets are found by class name, object name or text, which
// ties the steps to those strings.
const QChar ellipsis{0x2026};

// A window size that also names the folder its pictures go to, so two captures with the same size,
// label and screen name write the same file.
struct Size
{
    int width;
    int height;
    // Names the folder of a size the window was not set to ("start": the size it opened at).
    QString label = {};
    // Without a label {750, 450} gives "750x450"; with the label "start" a window of 1280 by 800
    // gives "start-1280x800", which keeps its pictures apart from those of the 1280x800 round.
    QString name() const
    {
        const auto size = QStringLiteral("%1x%2").arg(width).arg(height);
        return label.isEmpty() ? size : label + QLatin1Char('-') + size;
    }
};

// The window's minimum, a laptop's and a desktop's.
const std::vector<Size> sizes{{750, 450}, {1280, 800}, {1920, 1080}};

QString short_class(const QObject* object)
{
    auto name = QString::fromLatin1(object->metaObject()->className());
    // The last "::" counts, so nested namespaces go too: "kestrovia::gui::ImageCard" has it at 14,
    // and the text from 16 on is "ImageCard". Without any "::" the index is -1 and the name stays
    // whole, as for Qt's own classes.
    const auto colons = name.lastIndexOf(QStringLiteral("::"));
    return colons < 0 ? name : name.mid(colons + 2);
}

// Asks the meta-object by name, so the probe needs none of the program's headers. Classes derived
// from the named one match as well, and the name must be written with its namespaces. `object`
// must not be null.
bool is_a(const QObject* object, const char* class_name)
{
    return object->inherits(class_name);
}

// "App/screens/CatalogueScreen/.../QLabel#title": how a person finds the widget in the tree.
QString path_of(const QWidget* widget, const QWidget* top)
{
    // Climbs from the widget to `top` and puts each part in front, so the path reads from the
    // outside in. `top` itself is left out; for `top` the path is empty.
    QStringList parts;
    for (auto* at = widget; at && at != top; at = at->parentWidget())
    {
        auto part = short_class(at);
        // Object names beginning with "qt_" are the ones Qt gives its internal widgets, such as a
        // scroll area's viewport; the class alone stands for those.
        if (!at->objectName().isEmpty() && !at->objectName().startsWith(QLatin1String("qt_")))
            part += QLatin1Char('#') + at->objectName();
        parts.prepend(part);
    }
    return parts.join(QLatin1Char('/'));
}

// The order is x, y, width, height. For a widget's geometry() x and y count from its parent's
// corner, not from the window's.
QJsonArray rect_json(const QRect& rect)
{
    return {rect.x(), rect.y(), rect.width(), rect.height()};
}

// What a person reads: rich text without its markup, break opportunities (zero-width spaces)
// left out.
QString shown_text(const QLabel* label)
{
    auto text = label->text();
    // With AutoText the label itself decides by mightBeRichText whether to read markup, so the
    // same question is asked here; a plain text that merely contains "<" is then not put through
    // the HTML reader unless the label would do so too.
    if (label->textFormat() == Qt::RichText ||
        (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text)))
    {
        QTextDocument document;
        document.setHtml(text);
        text = document.toPlainText();
    }
    // Taking the zero-width spaces out matters to the searches too: find_text() and count_texts()
    // look for plain phrases, which a break opportunity inside a word would otherwise split.
    return text.remove(QChar{0x200b});
}

// A button's text without its mnemonic marks ("&&" shows as "&").
QString shown_text(const QAbstractButton* button)
{
    QString shown;
    const auto text = button->text();
    for (int i = 0; i < text.size(); ++i)
    {
        // A mark is skipped and the character after it is taken as it is, so "Save && &Quit"
        // becomes "Save & Quit". A single "&" at the very end has nothing after it and is kept.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        shown += text[i];
    }
    return shown;
}

// Faded out entirely: the widget is there but shows nothing.
bool transparent(const QWidget* widget)
{
    // A widget without an effect, or with an effect of another kind, gives null here and counts as
    // shown. The effect covers the widget's children as well, which is why check_tree() asks this
    // of the ancestors too.
    const auto* fade = qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect());
    return fade && fade->isEnabled() && fade->opacity() <= 0.01;
}

// The scroll areas' content is meant to be larger than what shows of it.
bool is_scroll_content(const QWidget* widget)
{
    // Looks two levels up: the content's parent is the viewport, and the viewport's parent is the
    // area. Only a direct child of the viewport is exempt; widgets deeper in the content are still
    // measured against their own parents.
    const auto* parent = widget->parentWidget();
    const auto* area =
        parent ? qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()) : nullptr;
    return area && area->viewport() == parent;
}

// What one pass of check_tree() gathers; capture() copies the four lists into the report's entry.
// `texts` holds each label and button text examined, whether or not anything is wrong with it,
// while the others hold only what stands out.
struct Finding
{
    QJsonArray problems;
    QJsonArray elided;
    QJsonArray texts;
    QJsonArray sideways; // horizontal scroll bars with somewhere to go
};

// The kinds in use are "outside" and "cut". The path is told from `top`, but the geometry from the
// widget's parent, so the numbers can be compared directly with the parent's size.
void add_problem(Finding& finding, const QString& kind, const QWidget* widget, const QWidget* top,
                 const QString& detail)
{
    finding.problems.append(QJsonObject{{QStringLiteral("kind"), kind},
                                        {QStringLiteral("widget"), path_of(widget, top)},
                                        {QStringLiteral("geometry"), rect_json(widget->geometry())},
                                        {QStringLiteral("detail"), detail}});
}

// Records the label's text, then compares the room the label has with the room its text needs,
// first in width and then in height. One label can therefore add two problems.
void check_label(const QLabel* label, const QWidget* top, Finding& finding)
{
    // A label that shows a picture has no text to cut, and an empty one would only fill the
    // report.
    if (!label->pixmap().isNull() || label->text().isEmpty())
        return;
    const auto text = shown_text(label);
    finding.texts.append(QJsonObject{{QStringLiteral("widget"), path_of(label, top)},
                                     {QStringLiteral("text"), text},
                                     {QStringLiteral("geometry"), rect_json(label->geometry())},
                                     {QStringLiteral("needs"), label->minimumSizeHint().height()}});
    if (text.contains(ellipsis))
        finding.elided.append(QJsonObject{{QStringLiteral("widget"), path_of(label, top)},
                                          {QStringLiteral("text"), text}});
    // The smallest size the label's text needs: for a wrapped text its longest word.
    const auto needed = label->minimumSizeHint();
    // One pixel of slack absorbs rounding: a label that needs 100 px passes at 99 and is reported
    // at 98.
    if (label->width() + 1 < needed.width())
        add_problem(finding, QStringLiteral("cut"), label, top,
                    QStringLiteral("needs %1 px for \"%2\"").arg(needed.width()).arg(text));
    // A wrapped text grows taller as the label gets narrower, so its height is asked for at the
    // width the label really has. The minimum size hint would answer for some other width.
    const int height = label->wordWrap() ? label->heightForWidth(label->width()) : needed.height();
    if (label->height() + 1 < height)
        add_problem(finding, QStringLiteral("cut"), label, top,
                    QStringLiteral("needs %1 px of height for \"%2\"").arg(height).arg(text));
}

// Three signs of a button that is too small: narrower than its text plus 4 px, lower than one line
// of its font, or, for a push button, more than 2 px narrower than its size hint.
void check_button(const QAbstractButton* button, const QWidget* top, Finding& finding)
{
    const auto text = shown_text(button);
    // The sidebar's entries draw their labels themselves and fade them out when narrow.
    if (text.isEmpty() || is_a(button, "kestrovia::gui::SidebarEntry"))
        return;
    finding.texts.append(QJsonObject{{QStringLiteral("widget"), path_of(button, top)},
                                     {QStringLiteral("text"), text}});
    const QFontMetrics metrics{button->font()};
    const int text_width = metrics.horizontalAdvance(text);
    // The size hint includes the style's padding and icon, so this catches push buttons whose text
    // still fits but whose padding is gone. With a hint of 90 px, a width of 88 passes and 87
    // counts as squeezed. Other buttons, check boxes among them, are held to the text alone.
    const bool squeezed = qobject_cast<const QPushButton*>(button) &&
                          button->width() + 2 < button->sizeHint().width();
    if (button->width() < text_width + 4 || button->height() < metrics.height() || squeezed)
        add_problem(finding, QStringLiteral("cut"), button, top,
                    QStringLiteral("needs %1x%2 px for \"%3\"")
                        .arg(std::max(text_width + 4, button->sizeHint().width()))
                        .arg(metrics.height())
                        .arg(text));
}

// Looks at each widget below `top` that a person could see and sorts what it finds into a Finding.
// The order of the tests matters: hidden and faded widgets are dropped first, so that no later
// test reports something that is not on the screen.
Finding check_tree(QWidget* top)
{
    Finding finding;
    for (auto* widget : top->findChildren<QWidget*>())
    {
        // Windows of their own, such as popups, are placed in screen coordinates and cannot be
        // compared with a parent's rectangle. isVisibleTo(top) leaves out what is hidden inside
        // `top`, such as the pages of a stack that are not current.
        if (widget->isWindow() || !widget->isVisibleTo(top) || widget->size().isEmpty())
            continue;
        bool faded = false;
        // Goes up through the ancestors because an opacity effect on any of them fades the widget
        // along with it. The climb stops below `top` and at the first faded ancestor.
        for (auto* at = widget; at && at != top && !faded; at = at->parentWidget())
            faded = transparent(at);
        if (faded)
            continue;
        const auto* parent = widget->parentWidget();
        // A child may stick out by one pixel on each side. In a parent 200 px wide a child at x 0
        // may be 201 px wide, but 202 is reported, and so is a child at x -2.
        if (parent && !is_scroll_content(widget) &&
            !parent->rect().adjusted(-1, -1, 1, 1).contains(widget->geometry()))
            add_problem(finding, QStringLiteral("outside"), widget, top,
                        QStringLiteral("parent %1 is %2x%3")
                            .arg(path_of(parent, top))
                            .arg(parent->width())
                            .arg(parent->height()));
        // A maximum of 0 means that the content fits the width. Anything above it means that a
        // person has to scroll sideways, and the bar's path is noted.
        if (const auto* bar = qobject_cast<const QScrollBar*>(widget);
            bar && bar->orientation() == Qt::Horizontal && bar->maximum() > 0)
            finding.sideways.append(path_of(widget, top));
        if (const auto* label = qobject_cast<const QLabel*>(widget))
            check_label(label, top, finding);
        else if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
            check_button(button, top, finding);
    }
    return finding;
}

// Returns the first visible descendant that `matches` accepts, or null; `root` itself is not
// considered. `Wanted` has to be written out when a lambda is passed, since it cannot be deduced
// through std::function.
template <typename Wanted = QWidget>
Wanted* find_visible(QWidget* root, const std::function<bool(Wanted*)>& matches)
{
    // A null root gives null, so lookups can be nested: searching for a button inside a form that
    // is not open simply finds nothing, and click() accepts that null in turn.
    if (!root)
        return nullptr;
    for (auto* widget : root->findChildren<Wanted*>())
        if (widget->isVisible() && matches(widget))
            return widget;
    return nullptr;
}

QWidget* find_class(QWidget* root, const char* class_name)
{
    return find_visible<QWidget>(root, [&](QWidget* w) { return is_a(w, class_name); });
}

QWidget* find_named(QWidget* root, const QString& name)
{
    return find_visible<QWidget>(root, [&](QWidget* w) { return w->objectName() == name; });
}

QJsonArray colour_json(const QColor& colour)
{
    return {colour.red(), colour.green(), colour.blue()};
}

// The on/off controls and the check boxes shown, by the text beside them (a switch without one
// by its accessible name).
QJsonObject toggles_of(QWidget* window)
{
    QJsonArray switches;
    QJsonArray checkboxes;
    for (auto* widget : window->findChildren<QWidget*>())
    {
        if (!widget->isVisible())
            continue;
        if (is_a(widget, "kestrovia::gui::Switch"))
        {
            // A switch is made of several widgets, so its label and its button are looked up
            // inside it. When there is neither a label text nor a button, an empty string is
            // listed, which keeps one entry for each visible switch.
            const auto* label = widget->findChild<QLabel*>();
            const auto* toggle = widget->findChild<QAbstractButton*>();
            switches.append(label && !label->text().isEmpty()
                                ? label->text()
                                : (toggle ? toggle->accessibleName() : QString{}));
        }
        else if (auto* box = qobject_cast<QCheckBox*>(widget))
            checkboxes.append(box->text().isEmpty() ? box->objectName() : box->text());
    }
    return {{QStringLiteral("switches"), switches}, {QStringLiteral("checkboxes"), checkboxes}};
}

// The bars of the details header: each one's width beside the width of its tile.
QJsonArray header_bars(QWidget* window)
{
    QJsonArray bars;
    auto* header = find_class(window, "kestrovia::gui::VmDetailsHeader");
    if (!header)
        return bars;
    for (auto* usage : header->findChildren<QWidget*>())
    {
        if (!usage->isVisible() || !is_a(usage, "kestrovia::gui::MemoryUsage"))
            continue;
        // The bar is told by being a visible direct child exactly 4 px high; a change of that
        // height in the program must be made here too. The track stays 0 when no such child is
        // there, so a missing bar shows up in the report as well.
        int track = 0;
        for (auto* child : usage->findChildren<QWidget*>(QString{}, Qt::FindDirectChildrenOnly))
            if (child->isVisible() && child->height() == 4)
                track = child->width();
        bars.append(QJsonObject{{QStringLiteral("track"), track},
                                {QStringLiteral("tile"), usage->parentWidget()->width()}});
    }
    return bars;
}

// Compares the raw text, mnemonic marks included, and passes over disabled buttons. A step waiting
// for such a button therefore goes on waiting until it can be used.
QAbstractButton* find_button(QWidget* root, const QString& text)
{
    return find_visible<QAbstractButton>(root, [&](QAbstractButton* b)
                                         { return b->text() == text && b->isEnabled(); });
}

// Takes any widget so that the find functions' results can be passed straight in; null or
// something that is not a button gives false. True says that a button was there, not that it
// reacted: QAbstractButton::click() does nothing on a disabled one, so callers to whom that
// matters check isEnabled() first.
bool click(QWidget* widget)
{
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (!button)
        return false;
    button->click();
    return true;
}

// Null until the program has shown its window; the first step of each plan polls it for that
// reason.
QMainWindow* main_window()
{
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<QMainWindow*>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

// One step of the drive: `act` once, then wait for `ready`, let animations end, then `after`.
struct Step
{
    // Appears in the report's failures when the step times out, so it should tell a reader where
    // the drive got stuck.
    QString name;
    // May be empty for a step that only waits. It is also skipped as long as the probe has no
    // window.
    std::function<void()> act;
    // Must be set, since advance() calls it without asking. It is polled until it first returns
    // true and not again for that step, so it may also do work: a click whose result it returns
    // happens once, at the moment the button can be used.
    std::function<bool()> ready;
    std::function<void()> after;
};

// Holds the plan, the place reached in it and everything gathered for the report. Its timer and
// callbacks belong to the GUI thread, and the callbacks capture `this`, so the object must outlive
// the drive.
class Probe final : public QObject
{
public:
    explicit Probe(QString folder) : out{std::move(folder)}
    {
        // The folder has to exist before the first picture, marker or report is written, since
        // opening a file does not create its folder.
        QDir{}.mkpath(out);
        tick.setInterval(50);
        connect(&tick, &QTimer::timeout, this, [this] { advance(); });
        // The plan is complete before the timer starts. advance() keeps a reference into `steps`
        // while it runs a step, so nothing may add steps later on.
        plan();
        tick.start();
    }

private:
    void plan()
    {
        // One of two plans is filled in, never both. Here the steps are only put together; their
        // callbacks run later from advance(), which is why they look widgets up afresh and why
        // `window` need not be known yet.
        if (qEnvironmentVariable("KESTROVIA_GUI_PROBE_PLAN") == QLatin1String("drivers"))
            return plan_drivers();
        // The program is up and has heard from the daemon: its first layout, untouched.
        add({QStringLiteral("start"),
             {},
             [this]
             {
                 // Sets the member that all later steps use, once more at each poll until an image
                 // card is visible in the window too.
                 window = main_window();
                 return window && find_class(window, "kestrovia::gui::ImageCard");
             },
             [this]
             {
                 // The name begins with "catalogue", so capture() adds the cards' measurements;
                 // the "start" label gives the picture a folder of its own.
                 capture({window->width(), window->height(), QStringLiteral("start")},
                         QStringLiteral("catalogue-first"));
             }});
        for (const auto& size : sizes)
        {
            // The window system may apply a resize late or differently, so the step waits for the
            // real size before any picture is taken. A size below what the window allows would end
            // in the timeout.
            add({QStringLiteral("resize to ") + size.name(),
                 [this, size] { window->resize(size.width, size.height); },
                 [this, size]
                 { return window->width() == size.width && window->height() == size.height; },
                 {}});
            screen(size, QStringLiteral("catalogue"), QStringLiteral("sidebar-catalogue"),
                   [this] { return find_class(window, "kestrovia::gui::ImageCard"); });
            // Several cards may offer "Configure"; the first enabled one found is used, as any
            // launch form will do for the measurements.
            add({QStringLiteral("open the launch form"),
                 [this] { click(find_button(window, QStringLiteral("Configure"))); },
                 [this] { return find_class(window, "kestrovia::gui::LaunchForm"); },
                 [this, size] { capture(size, QStringLiteral("launch-form")); }});
            add({QStringLiteral("close the launch form"),
                 [this]
                 {
                     auto* form = find_class(window, "kestrovia::gui::LaunchForm");
                     click(find_button(form, QStringLiteral("Cancel")));
                 },
                 [this] { return !find_class(window, "kestrovia::gui::LaunchForm"); },
                 {}});
            screen(size, QStringLiteral("instances"), QStringLiteral("sidebar-vms"),
                   [this] { return find_named(window, QStringLiteral("name-link-primary")); });
            // The "Shells" click is part of the waiting because the button may appear only after
            // the sidebar's click has taken effect. It is tried at each poll until the terminal
            // tabs are visible.
            screen(size, QStringLiteral("details-shells"), QStringLiteral("sidebar-vm-primary"),
                   [this]
                   {
                       // The screen shows the page it showed last.
                       click(find_button(window, QStringLiteral("Shells")));
                       return find_class(window, "kestrovia::gui::TerminalTabs");
                   });
            add({QStringLiteral("details at ") + size.name(),
                 [this] { click(find_button(window, QStringLiteral("Details"))); },
                 [this] { return find_class(window, "kestrovia::gui::MountDetails"); },
                 [this, size] { capture(size, QStringLiteral("details")); }});
            // A stopped instance's header: its bars keep their tracks.
            screen(size, QStringLiteral("details-stopped"),
                   QStringLiteral("sidebar-vm-idle-builder"),
                   [this]
                   {
                       // A details header may still be showing the instance opened before, so
                       // finding the class is not enough. The step waits until the header's name
                       // label reads "idle-builder".
                       auto* header = find_class(window, "kestrovia::gui::VmDetailsHeader");
                       auto* title =
                           header ? header->findChild<QLabel*>(QStringLiteral("name")) : nullptr;
                       // The name is shown with a non-breaking hyphen.
                       return title && title->text().replace(QChar{0x2011}, QLatin1Char('-')) ==
                                           QLatin1String("idle-builder")
                                  ? header
                                  : nullptr;
                   });
            // The keyboard walk runs in the middle round alone. It may leave the window on any
            // screen, because the next screen() begins with its own click in the sidebar.
            if (size.width == 1280)
                keyboard();
            screen(size, QStringLiteral("settings"), QStringLiteral("sidebar-settings"),
                   [this] { return find_class(window, "kestrovia::gui::AboutSection"); });
            screen(size, QStringLiteral("help"), QStringLiteral("sidebar-help"),
                   [this] { return find_named(window, QStringLiteral("help-screen")); });
        }
        // Comes after the rounds through the sizes because it leaves the window with a driver the
        // daemon cannot use and without the instances those rounds need.
        notifications();
        // A driver the daemon can use brings its instances back.
        add({QStringLiteral("choose a driver the daemon can use"),
             [this] { click(find_named(window, QStringLiteral("sidebar-settings"))); },
             [this]
             {
                 if (find_named(window, QStringLiteral("sidebar-vm-primary")))
                     return true;
                 auto* section = find_class(window, "kestrovia::gui::VirtualizationSettings");
                 auto* menu =
                     find_visible<QComboBox>(section, [](QComboBox* box)
                                             { return box->findData(QStringLiteral("hcs")) >= 0; });
                 // QComboBox emits `activated` when a user picks an entry, not when code sets the
                 // index, so the signal is invoked by name to stand for the pick. Once the menu
                 // shows "hcs" the pick is not repeated; the step ends when the sidebar has the
                 // instance again.
                 if (menu && menu->currentData() != QStringLiteral("hcs"))
                     QMetaObject::invokeMethod(menu, "activated", Qt::DirectConnection,
                                               Q_ARG(int, menu->findData(QStringLiteral("hcs"))));
                 return false;
             },
             {}});
        // A closed card fades out.
        add({QStringLiteral("close the warning"),
             [this]
             {
                 // Finds the card by its text and climbs from the label to the tile around it, so
                 // that the right card is closed when several are showing.
                 auto* text = find_text(QStringLiteral("Your current driver is deprecated."));
                 for (auto* at = text; at; at = at->parentWidget())
                     if (is_a(at, "kestrovia::gui::NotificationTile"))
                         click(at->findChild<QWidget*>(QStringLiteral("notification-close")));
             },
             [this] { return !find_text(QStringLiteral("Your current driver is deprecated.")); },
             {}});
        // The first of two writes: veil_spinner is still empty in this report and is filled in the
        // one written while the daemon is away.
        add({QStringLiteral("report"), [this] { write_report(); }, [] { return true; }, {}});
        // The test takes the daemon away once it has the report, and brings it back once the
        // window says that it waits for it.
        add({QStringLiteral("the daemon goes away"),
             {},
             [this]
             {
                 // The angle is read at the poll that first sees the veil. `after` reads it again
                 // at least 400 ms later, so two different values in the report mean that the
                 // spinner turns.
                 auto* veil = find_named(window, QStringLiteral("daemon-unavailable"));
                 if (veil)
                     first_angle = spinner_angle(veil);
                 return veil != nullptr;
             },
             [this]
             {
                 auto* veil = find_named(window, QStringLiteral("daemon-unavailable"));
                 auto* spinner = find_class(veil, "kestrovia::gui::SpinningIndicator");
                 veil_spinner = QJsonObject{
                     {QStringLiteral("found"), spinner != nullptr},
                     {QStringLiteral("first_angle"), first_angle},
                     {QStringLiteral("later_angle"), spinner_angle(veil)},
                     {QStringLiteral("colour"),
                      spinner ? colour_json(spinner->property("colour").value<QColor>())
                              : QJsonArray{}},
                     {QStringLiteral("bars"), int(veil->findChildren<QProgressBar*>().size())}};
                 capture({window->width(), window->height()}, QStringLiteral("daemon-unavailable"));
                 write_report();
                 // The marker comes after the report on purpose: whoever sees the file can rely on
                 // report.json already holding the spinner's data.
                 mark(QStringLiteral("veil-shown"));
             }});
        add({QStringLiteral("the daemon comes back"),
             {},
             [this] { return !find_named(window, QStringLiteral("daemon-unavailable")); },
             [this] { mark(QStringLiteral("veil-gone")); }});
    }

    // The keyboard alone: Tab through the instance table and the launch form, each control
    // showing its focus; validation texts that come and go move nothing below them; an
    // instance's screen, shown again, gives its terminal the keys typed next.
    void keyboard()
    {
        add({QStringLiteral("tab through the instance table"),
             [this] { click(find_named(window, QStringLiteral("sidebar-vms"))); },
             [this] { return find_named(window, QStringLiteral("name-link-primary")) != nullptr; },
             [this]
             {
                 // The walk is confined to the instance screen; the sidebar's own controls are not
                 // part of it.
                 focus_walks.insert(QStringLiteral("instances"),
                                    focus_walk(find_class(window, "kestrovia::gui::Vms")));
             }});
        add({QStringLiteral("tab through the launch form"),
             [this]
             {
                 click(find_named(window, QStringLiteral("sidebar-catalogue")));
                 click(find_button(window, QStringLiteral("Configure")));
             },
             [this] { return find_class(window, "kestrovia::gui::LaunchForm") != nullptr; },
             [this]
             {
                 auto* form = find_class(window, "kestrovia::gui::LaunchForm");
                 focus_walks.insert(QStringLiteral("launch-form"), focus_walk(form));
                 // A name the form refuses, then none: the resources stay where they were.
                 auto* resources = find_class(form, "kestrovia::gui::CpusSlider");
                 // The predicate accepts everything, so the first visible line edit in the form is
                 // taken as the name field. A new edit placed before it would change what this
                 // step types into.
                 auto* name = find_visible<QLineEdit>(form, [](QLineEdit*) { return true; });
                 if (!resources || !name)
                     return;
                 // The slider's top measured from the form's top. Moving the whole form does not
                 // change it, but a validation text that pushes the rows down does.
                 const auto place = [&] { return resources->mapTo(form, QPoint{0, 0}).y(); };
                 QJsonArray places{place()};
                 for (const auto* text : {"-", "ab", "1x", ""})
                 {
                     name->setText(QString::fromLatin1(text));
                     QCoreApplication::processEvents();
                     // Showing or hiding a message only asks for a new layout, which Qt does
                     // later. Activating the layout between two rounds of events brings it about
                     // now, so that place() reads the final position and not the old one.
                     if (auto* layout = form->layout())
                         layout->activate();
                     QCoreApplication::processEvents();
                     places.append(place());
                 }
                 // Five numbers: the position before typing and one after each of the four texts.
                 // They are equal when nothing has moved.
                 form_rows = places;
             }});
        add({QStringLiteral("close the form again"),
             [this]
             {
                 auto* form = find_class(window, "kestrovia::gui::LaunchForm");
                 click(find_button(form, QStringLiteral("Cancel")));
             },
             [this] { return !find_class(window, "kestrovia::gui::LaunchForm"); },
             {}});
        add({QStringLiteral("open a shell"),
             [this]
             {
                 click(find_named(window, QStringLiteral("sidebar-vm-primary")));
                 click(find_button(window, QStringLiteral("Shells")));
             },
             [this]
             {
                 // The button is pressed whenever a poll finds it, and the step ends once a
                 // terminal is visible. If a terminal is already open and no button shows, nothing
                 // is pressed.
                 if (auto* open = find_button(window, QStringLiteral("Open shell")))
                     click(open);
                 return find_class(window, "kestrovia::gui::TerminalView") != nullptr;
             },
             {}});
        add({QStringLiteral("leave the instance"),
             [this] { click(find_named(window, QStringLiteral("sidebar-vms"))); },
             [this] { return find_named(window, QStringLiteral("name-link-primary")) != nullptr; },
             {}});
        add({QStringLiteral("show the instance again and type"),
             [this] { click(find_named(window, QStringLiteral("sidebar-vm-primary"))); },
             [this] { return find_class(window, "kestrovia::gui::TerminalView") != nullptr; },
             [this]
             {
                 // Read before any key is sent, since typing could itself move the focus.
                 // "nothing" is recorded when no widget has it, which sets that case apart from
                 // the empty string of a step that did not run.
                 auto* focused = QApplication::focusWidget();
                 focus_on_show = focused ? short_class(focused) : QStringLiteral("nothing");
                 type_line(QStringLiteral("typed by the probe"));
             }});
    }

    // Against the real daemon: each driver chosen in the settings, as a user does, the daemon
    // restarting with it; what the window shows once the daemon answers again, and a few seconds
    // later.
    void plan_drivers()
    {
        add({QStringLiteral("start"),
             {},
             [this]
             {
                 // Waits for the sidebar and not for image cards, since this plan starts from the
                 // settings and uses nothing of the catalogue.
                 window = main_window();
                 return window && find_named(window, QStringLiteral("sidebar-settings"));
             },
             {}});
        add({QStringLiteral("open the settings"),
             [this] { click(find_named(window, QStringLiteral("sidebar-settings"))); },
             [this] { return driver_menu() && find_text(QStringLiteral("Bridged network")); },
             {}});
        // The sign that the daemon answers with the driver: a deprecated one's card, the
        // migration's report, or the host networks of the default driver.
        const auto choose = [this](const QString& driver, const QString& sign)
        {
            // Each call adds two steps, one that picks the driver and waits for `sign`, and one
            // that lets the window settle and records it. The callbacks copy `driver` and `sign`,
            // because they run long after this call has returned.
            add({QStringLiteral("choose ") + driver,
                 [this, driver]
                 {
                     // Counted before the pick, because the handler runs inside the direct call
                     // and a card it brought up at once would otherwise be counted as an old one.
                     const auto cards = count_texts(deprecated_driver);
                     if (auto* menu = driver_menu())
                         QMetaObject::invokeMethod(menu, "activated", Qt::DirectConnection,
                                                   Q_ARG(int, menu->findData(driver)));
                     deprecation_cards_before = cards;
                 },
                 [this, driver, sign]
                 {
                     auto* menu = driver_menu();
                     // A deprecation card from an earlier driver may still be on the screen, so
                     // its text alone proves nothing; there must be more than before. With one
                     // left over from "virtualbox", "hyperv" needs a second. The other signs just
                     // have to be present.
                     const bool signed_ = sign == deprecated_driver
                                              ? count_texts(sign) > deprecation_cards_before
                                              : find_text(sign) != nullptr;
                     // All three must hold in the same poll: the menu shows the driver, the sign
                     // is there, and the veil is gone. While the daemon restarts, the menu alone
                     // could already show the new choice.
                     return menu && menu->currentData() == driver && signed_ &&
                            !find_named(window, QStringLiteral("daemon-unavailable"));
                 },
                 {}});
            // What the window shows once it has settled.
            add({QStringLiteral("settle on ") + driver,
                 [this] { settled_from = clock_of_drive.elapsed(); },
                 [this] { return clock_of_drive.elapsed() - settled_from > 3000; },
                 [this, driver]
                 {
                     // Runs after more than three seconds of rest, so a menu that jumps back, a
                     // second card or a veil that returns late is caught. "no menu" is recorded
                     // when the settings are no longer shown.
                     auto* menu = driver_menu();
                     drivers.append(QJsonObject{
                         {QStringLiteral("driver"), driver},
                         {QStringLiteral("shown"),
                          menu ? menu->currentData().toString() : QStringLiteral("no menu")},
                         {QStringLiteral("deprecation_cards"), count_texts(deprecated_driver)},
                         {QStringLiteral("bridged_network_row"),
                          find_text(QStringLiteral("Bridged network")) != nullptr},
                         {QStringLiteral("veiled"),
                          find_named(window, QStringLiteral("daemon-unavailable")) != nullptr}});
                     // The label puts each driver's picture into its own folder. The report of
                     // this plan holds `drivers` and `failures`, so of this capture it is the
                     // picture that counts.
                     capture(
                         {window->width(), window->height(), QStringLiteral("driver-") + driver},
                         QStringLiteral("settings"));
                 }});
        };
        // Started once for the whole plan, unlike `clock`, which starts again with each step; only
        // differences between its readings are used.
        clock_of_drive.start();
        // The order is part of the plan: each choice is made from the driver the one before left
        // behind, and the last sign can only come when the switch to "hcs" starts from "hyperv".
        choose(QStringLiteral("virtualbox"), deprecated_driver);
        choose(QStringLiteral("hcs"), QStringLiteral("Bridged network"));
        choose(QStringLiteral("hyperv"), deprecated_driver);
        // From Hyper-V the daemon migrates the instances, streaming its report.
        choose(QStringLiteral("hcs"), QStringLiteral("Switched to Host Compute System"));
        add({QStringLiteral("report"),
             [this]
             {
                 QSaveFile file{out + QStringLiteral("/report.json")};
                 if (!file.open(QIODevice::WriteOnly))
                     return;
                 file.write(QJsonDocument{QJsonObject{{QStringLiteral("drivers"), drivers},
                                                      {QStringLiteral("failures"), failures}}}
                                .toJson());
                 file.commit();
             },
             [] { return true; },
             {}});
    }

    // Recognised by having "hcs" among its entries, since the section may hold other menus. It is
    // looked up anew on each call, as the screen's widgets may be replaced between polls, and is
    // null when the settings are not shown.
    QComboBox* driver_menu()
    {
        auto* section = find_class(window, "kestrovia::gui::VirtualizationSettings");
        return section
                   ? find_visible<QComboBox>(section, [](QComboBox* box)
                                             { return box->findData(QStringLiteral("hcs")) >= 0; })
                   : nullptr;
    }

    // Counts visible labels, each comparison adding 0 or 1, so a card with the phrase in two
    // labels would count twice.
    int count_texts(const QString& part)
    {
        int count = 0;
        for (auto* label : window->findChildren<QLabel*>())
            count += label->isVisible() && shown_text(label).contains(part);
        return count;
    }

    // Opening for writing creates the file, and its being there is the whole message; it stays
    // empty and is closed when `file` goes out of scope.
    void mark(const QString& name)
    {
        QFile file{out + QLatin1Char('/') + name};
        file.open(QIODevice::WriteOnly);
    }

    // The four kinds of card, each from what a user does: a launch that completes (success), a
    // launch still downloading (in progress), a start the daemon refuses and a mount it refuses
    // (errors), a deprecated driver chosen in the settings (warning).
    void notifications()
    {
        add({QStringLiteral("launch from a card"),
             [this]
             {
                 click(find_named(window, QStringLiteral("sidebar-catalogue")));
                 // The launch itself needs no form here; the card's own button starts it, and the
                 // step then waits for the text of the success card.
                 click(find_visible<QAbstractButton>(
                     window,
                     [](QAbstractButton* b) { return b->text() == QLatin1String("Launch"); }));
             },
             [this] { return find_text(QStringLiteral("is up and running")); },
             // The pointer rests on the card: it stays while the pictures are taken.
             [this] { hover(find_text(QStringLiteral("is up and running"))); }});
        add({QStringLiteral("configure a slow launch"),
             [this]
             {
                 click(find_named(window, QStringLiteral("sidebar-catalogue")));
                 click(find_button(window, QStringLiteral("Configure")));
             },
             [this] { return find_class(window, "kestrovia::gui::LaunchForm"); },
             {}});
        add({QStringLiteral("launch it"),
             [this]
             {
                 auto* form = find_class(window, "kestrovia::gui::LaunchForm");
                 if (auto* name = find_visible<QLineEdit>(form, [](QLineEdit*) { return true; }))
                     name->setText(QStringLiteral("slow-one"));
                 click(find_visible<QAbstractButton>(
                     form,
                     [](QAbstractButton* b) { return b->text() == QLatin1String("Launch"); }));
             },
             [this] { return find_text(QStringLiteral("Downloading image")); },
             {}});
        add({QStringLiteral("start a stopped instance"),
             [this]
             {
                 click(find_named(window, QStringLiteral("sidebar-vms")));
                 click(find_named(window, QStringLiteral("select-idle-builder")));
             },
             [this]
             {
                 auto* start = find_named(window, QStringLiteral("vm-action-start"));
                 // Selecting the row takes effect after the click, so the button is polled until
                 // it is enabled. click() returns true then and ends the step, which makes sure
                 // that the start is asked for once.
                 return start && start->isEnabled() && click(start);
             },
             {}});
        add({QStringLiteral("see it fail"),
             {},
             [this] { return find_text(QStringLiteral("failed to start")); },
             {}});
        add({QStringLiteral("add a mount"),
             [this]
             {
                 click(find_named(window, QStringLiteral("sidebar-vm-primary")));
                 click(find_button(window, QStringLiteral("Details")));
             },
             [this]
             {
                 auto* add_mount = find_named(window, QStringLiteral("header-add"));
                 return add_mount && click(add_mount);
             },
             {}});
        add({QStringLiteral("save the mount"),
             {},
             [this]
             {
                 // When the mount section is not there yet, the lookup inside it gives null as
                 // well and the step keeps polling.
                 auto* mounts = find_class(window, "kestrovia::gui::MountDetails");
                 auto* save = find_named(mounts, QStringLiteral("save"));
                 return save && click(save);
             },
             {}});
        add({QStringLiteral("see the mount fail"),
             {},
             [this] { return find_text(QStringLiteral("Mounts are disabled")); },
             {}});
        add({QStringLiteral("choose a deprecated driver"),
             [this] { click(find_named(window, QStringLiteral("sidebar-settings"))); },
             [this]
             {
                 auto* section = find_class(window, "kestrovia::gui::VirtualizationSettings");
                 auto* menu = find_visible<QComboBox>(
                     section, [](QComboBox* box)
                     { return box->findData(QStringLiteral("virtualbox")) >= 0; });
                 if (!menu)
                     return false;
                 // Done in the waiting part because the section may not exist until the settings
                 // have opened. True is returned right after the pick, so it is made once; the
                 // next step waits for what comes of it.
                 QMetaObject::invokeMethod(
                     menu, "activated", Qt::DirectConnection,
                     Q_ARG(int, menu->findData(QStringLiteral("virtualbox"))));
                 return true;
             },
             {}});
        add({QStringLiteral("see the warning"),
             {},
             [this] { return find_text(QStringLiteral("Your current driver is deprecated.")); },
             {}});
        // The daemon cannot use that driver here, but answers: its polls show none of the other
        // driver's instances, the window is not veiled, and a launch shows the daemon's reason.
        add({QStringLiteral("see the daemon answer with a driver it cannot use"),
             {},
             [this] { return !find_named(window, QStringLiteral("sidebar-vm-primary")); },
             [this] {
                 // Keeps whether the veil was there as a plain bool for the report; the widget
                 // itself is not held on to. It is read once the other driver's instance has left
                 // the sidebar, that is, after the daemon has answered.
                 veiled_with_unusable_driver =
                     find_named(window, QStringLiteral("daemon-unavailable"));
             }});
        add({QStringLiteral("launch with a driver the daemon cannot use"),
             [this]
             {
                 click(find_named(window, QStringLiteral("sidebar-catalogue")));
                 click(find_visible<QAbstractButton>(
                     window,
                     [](QAbstractButton* b) { return b->text() == QLatin1String("Launch"); }));
             },
             [this] { return find_text(QStringLiteral("VBoxManage is not in the daemon's PATH")); },
             {}});
        for (const auto& size : sizes)
        {
            add({QStringLiteral("notifications at ") + size.name(),
                 [this, size]
                 {
                     // Going back to the catalogue gives the cards the same page behind them at
                     // each size, which card_edges() compares them with.
                     click(find_named(window, QStringLiteral("sidebar-catalogue")));
                     window->resize(size.width, size.height);
                 },
                 [this, size]
                 { return window->width() == size.width && window->height() == size.height; },
                 [this, size]
                 {
                     capture(size, QStringLiteral("notifications"));
                     // The list also gets a picture of its own; when no notification list is
                     // visible, that picture is left out.
                     if (auto* list = find_named(window, QStringLiteral("notification-list")))
                         save_png(list, size, QStringLiteral("notification-list"));
                 }});
        }
    }

    // The common shape of a step: click the sidebar entry named `entry`, wait until `shown`
    // returns a widget, then capture under `name`. `shown` may be called many times and may click
    // as well, as the details screens do.
    void screen(const Size& size, const QString& name, const QString& entry,
                std::function<QWidget*()> shown)
    {
        add({name + QStringLiteral(" at ") + size.name(),
             [this, entry] { click(find_named(window, entry)); },
             [shown] { return shown() != nullptr; }, [this, size, name] { capture(size, name); }});
    }

    void add(Step step) { steps.push_back(std::move(step)); }

    // Matches a part of what a person reads, so markup and break opportunities in a label do not
    // get in the way. Only visible labels count, which makes it usable for waiting until a text is
    // gone, too.
    QWidget* find_text(const QString& part)
    {
        return find_visible<QLabel>(window, [&](QLabel* label)
                                    { return shown_text(label).contains(part); });
    }

    // The card under a resting pointer keeps its time.
    void hover(QWidget* inside)
    {
        for (auto* at = inside; at; at = at->parentWidget())
            if (is_a(at, "kestrovia::gui::NotificationTile"))
            {
                // The event is sent straight to the tile and the real pointer stays where it is.
                // The nearest tile above `inside` gets it, and no leave event follows from here.
                QEnterEvent enter{QPointF{5, 5}, QPointF{5, 5}, QPointF{5, 5}};
                QCoreApplication::sendEvent(at, &enter);
                return;
            }
    }

    bool animations_running() const
    {
        // Only short animations are waited for. An endless one reports a total duration of -1, as
        // a looping spinner might, and would hold the drive up; one of a second or more is passed
        // over for the same reason.
        for (auto* animation : window->findChildren<QAbstractAnimation*>())
            if (animation->state() == QAbstractAnimation::Running &&
                animation->totalDuration() >= 0 && animation->totalDuration() < 1000)
                return true;
        return false;
    }

    // One tick of the drive. `started` says whether the step's act has run, and ready_at when its
    // ready held; together they decide which stage comes next. A tick does what it can and
    // returns, leaving the program free to work until the next one.
    void advance()
    {
        // After the last step the timer goes on ticking with nothing to do, and the program runs
        // on until it is ended from outside.
        if (at >= steps.size())
            return;
        auto& step = steps[at];
        if (!started)
        {
            started = true;
            clock.start();
            ready_at = -1;
            // Without a window there is nothing to act on; it is the first step's ready that finds
            // it.
            if (step.act && window)
                step.act();
        }
        if (ready_at < 0)
        {
            if (step.ready())
                ready_at = clock.elapsed();
            else if (clock.elapsed() > 60000)
            {
                // A step that takes more than 60 seconds is noted and then treated as ready, so
                // its `after` still runs and the later steps still get their turn. One run can
                // thus report several failures.
                failures.append(QStringLiteral("timed out: ") + step.name);
                ready_at = clock.elapsed();
            }
            return;
        }
        // Slides and fades take 200-250 ms: let them end before looking.
        if (clock.elapsed() - ready_at < 400 || (animations_running() && clock.elapsed() < 20000))
            return;
        // Reached at the earliest 400 ms after ready: ready at 1000 ms means not before 1400.
        // Running animations can delay it further, but only until 20 seconds into the step, so a
        // step that became ready later than that does not wait for them.
        if (step.after)
            step.after();
        ++at;
        // Makes the next tick begin the following step, where the clock and ready_at are set
        // afresh.
        started = false;
    }

    void save_png(QWidget* widget, const Size& size, const QString& name)
    {
        QDir{out}.mkpath(size.name());
        // grab() has the widget paint itself into a pixmap, so the picture does not depend on
        // other windows lying on top of it.
        widget->grab().save(out + QLatin1Char('/') + size.name() + QLatin1Char('/') + name +
                            QStringLiteral(".png"));
    }

    // Takes the picture, measures the same moment and adds one entry to `captures`. The start of
    // `name` decides the extras: "catalogue-first" gets the cards just as "catalogue" does, and
    // "details-shells" and "details-stopped" get the header's bars. A new screen's name should be
    // chosen with that in mind.
    void capture(const Size& size, const QString& name)
    {
        save_png(window, size, name);
        auto finding = check_tree(window);
        QJsonObject entry{{QStringLiteral("size"), size.name()},
                          {QStringLiteral("screen"), name},
                          {QStringLiteral("problems"), finding.problems},
                          {QStringLiteral("elided"), finding.elided},
                          {QStringLiteral("texts"), finding.texts},
                          {QStringLiteral("sideways"), finding.sideways}};
        if (name.startsWith(QLatin1String("catalogue")))
            entry.insert(QStringLiteral("cards"), cards());
        entry.insert(QStringLiteral("toggles"), toggles_of(window));
        if (name.startsWith(QLatin1String("details")))
            entry.insert(QStringLiteral("bars"), header_bars(window));
        if (name == QLatin1String("notifications"))
            entry.insert(QStringLiteral("card_edges"), card_edges());
        if (name == QLatin1String("instances"))
            entry.insert(QStringLiteral("checkbox_centres"), checkbox_centres());
        // Long pages are also kept whole.
        if (auto* screen = find_class(window, "kestrovia::gui::SettingsScreen"))
            if (auto* area = find_visible<QAbstractScrollArea>(screen, [](auto*) { return true; }))
                if (auto* content = qobject_cast<QWidget*>(area->viewport()->children().value(0)))
                    save_png(content, size, name + QStringLiteral("-whole"));
        // The array takes a copy, so whatever belongs in the entry has to be inserted before this.
        captures.append(entry);
    }

    // For each card, the pixels of its edge and of its shadow just outside it, beside the page
    // behind them (the screen under the list).
    QJsonArray card_edges() const
    {
        QJsonArray found;
        // Two pictures are compared: the window with the cards on it and, below, the page painted
        // by itself. The difference at one point is what the card or its shadow adds there.
        const auto shown = window->grab().toImage();
        auto* page = window->findChild<QStackedWidget*>(QStringLiteral("screens"));
        const auto behind = page ? page->grab().toImage() : QImage{};
        // Widget positions are in logical pixels, the images in device pixels. At a ratio of 1.5
        // the point (100, 40) is read at (150, 60).
        const auto ratio = shown.devicePixelRatio();
        for (auto* tile : window->findChildren<QWidget*>())
        {
            // Only cards shown whole: the list scrolls those that do not fit.
            if (!tile->isVisible() || !is_a(tile, "kestrovia::gui::NotificationTile") ||
                tile->visibleRegion().boundingRect() != tile->rect())
                continue;
            // The contents rectangle leaves out the tile's margins, so points just beyond it show
            // what is painted around the card.
            const auto card = tile->contentsRect();
            const int middle_y = card.top() + card.height() / 2;
            const int middle_x = card.left() + card.width() / 2;
            // right() and bottom() of a QRect name the last pixel inside. A card with left 8 and
            // width 300 has its right edge at 307, and its shadow is read at 309.
            const std::vector<std::pair<QString, QPoint>> points{
                {QStringLiteral("left edge"), {card.left(), middle_y}},
                {QStringLiteral("right edge"), {card.right(), middle_y}},
                {QStringLiteral("bottom edge"), {middle_x, card.bottom()}},
                {QStringLiteral("left shadow"), {card.left() - 2, middle_y}},
                {QStringLiteral("right shadow"), {card.right() + 2, middle_y}},
                {QStringLiteral("bottom shadow"), {middle_x, card.bottom() + 2}}};
            QJsonArray samples;
            for (const auto& [where, point] : points)
            {
                const auto at = tile->mapTo(window, point);
                const QPoint in_window{int(at.x() * ratio), int(at.y() * ratio)};
                // The same spot in the page's own coordinates, since its picture begins at its own
                // corner and not at the window's. Without a page the value is not used and white
                // is reported.
                const auto at_page = page ? page->mapFrom(window, at) : at;
                const QPoint in_page{int(at_page.x() * ratio), int(at_page.y() * ratio)};
                samples.append(
                    QJsonObject{{QStringLiteral("where"), where},
                                {QStringLiteral("card"), colour_json(shown.pixelColor(in_window))},
                                {QStringLiteral("page"),
                                 behind.isNull() ? colour_json(Qt::white)
                                                 : colour_json(behind.pixelColor(in_page))}});
            }
            found.append(samples);
        }
        return found;
    }

    // The horizontal centres, in the window, of the select-all box and of each row's box.
    QJsonObject checkbox_centres() const
    {
        QJsonArray rows;
        // Stays -1 when no select-all box is visible, which no box inside the window can yield.
        double all = -1;
        for (auto* box : window->findChildren<QCheckBox*>())
        {
            if (!box->isVisible())
                continue;
            const auto centre = box->mapTo(window, box->rect().center()).x();
            // Has to be tested before the prefix below, because "select-all" also begins with
            // "select-" and would be counted as a row.
            if (box->objectName() == QLatin1String("select-all"))
                all = centre;
            else if (box->objectName().startsWith(QLatin1String("select-")))
                rows.append(centre);
        }
        return {{QStringLiteral("select_all"), all}, {QStringLiteral("rows"), rows}};
    }

    // Tab from the first control of `screen` through its controls, as a user does; for each one
    // that takes the focus, whether it looks different with the focus than without.
    QJsonArray focus_walk(QWidget* screen)
    {
        QJsonArray walked;
        if (!screen)
            return walked;
        // Keyboard focus belongs to the active window; without this focusWidget() could be null
        // and the walk would end at once.
        window->activateWindow();
        QWidget* first = nullptr;
        // The focus chain is a ring through the whole window, so it is followed from `screen`
        // until it comes round again, and widgets outside the screen or not reachable by Tab are
        // passed over.
        for (auto* at = screen->nextInFocusChain(); at && at != screen; at = at->nextInFocusChain())
            if (screen->isAncestorOf(at) && at->isVisible() && at->isEnabled() &&
                (at->focusPolicy() & Qt::TabFocus))
            {
                first = at;
                break;
            }
        if (!first)
            return walked;
        // The reason is passed along because a widget or style may draw its focus only when it
        // came from the keyboard.
        first->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        for (int presses = 0; presses < 40; ++presses)
        {
            auto* focused = QApplication::focusWidget();
            // The walk ends when the focus is lost, leaves the screen or is back at the first
            // control. With three controls, three are recorded and the fourth pass stops. The
            // limit of 40 ends it when a control keeps Tab for itself.
            if (!focused || !screen->isAncestorOf(focused) || (presses > 0 && focused == first))
                break;
            // Four pixels more on each side take in a focus ring drawn outside the control;
            // cutting at the window's edge keeps the grab within what exists.
            const auto box = QRect{focused->mapTo(window, QPoint{0, 0}), focused->size()}
                                 .adjusted(-4, -4, 4, 4)
                                 .intersected(window->rect());
            const auto with_focus = window->grab(box).toImage();
            focused->clearFocus();
            QCoreApplication::processEvents();
            const auto without = window->grab(box).toImage();
            // The focus is put back before Tab is sent, as the next control is reckoned from the
            // one that has it.
            focused->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            walked.append(QJsonObject{{QStringLiteral("widget"), path_of(focused, window)},
                                      {QStringLiteral("shows_focus"), with_focus != without}});
            QKeyEvent tab{QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier};
            QCoreApplication::sendEvent(focused, &tab);
            QCoreApplication::processEvents();
        }
        return walked;
    }

    // Types `line` and Return into whatever has the keyboard focus, as the keyboard would.
    static void type_line(const QString& line)
    {
        for (const auto c : line)
        {
            // Looked up again for each character, since the program may move the focus while the
            // text is typed. The characters travel in the event's text; the key code is left at 0.
            auto* target = QApplication::focusWidget();
            if (!target)
                return;
            QKeyEvent press{QEvent::KeyPress, 0, Qt::NoModifier, QString{c}};
            QCoreApplication::sendEvent(target, &press);
        }
        if (auto* target = QApplication::focusWidget())
        {
            QKeyEvent enter{QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r")};
            QCoreApplication::sendEvent(target, &enter);
        }
    }

    QJsonObject cards() const
    {
        QJsonArray shown;
        int grid_width = 0;
        for (auto* card : window->findChildren<QWidget*>())
        {
            if (!is_a(card, "kestrovia::gui::ImageCard") || !card->isVisible())
                continue;
            // All cards are expected in one grid; with no visible card the width stays 0, and
            // otherwise the last card's parent gives it.
            grid_width = card->parentWidget()->width();
            const auto* logo = card->findChild<QLabel*>(QStringLiteral("logo"));
            // The real geometry is stored beside the height the card asks for at its present
            // width, so a card squeezed by the grid can be told from one that got its room.
            shown.append(
                QJsonObject{{QStringLiteral("geometry"), rect_json(card->geometry())},
                            {QStringLiteral("wanted_height"),
                             card->hasHeightForWidth() ? card->heightForWidth(card->width())
                                                       : card->sizeHint().height()},
                            {QStringLiteral("logo"), logo && !logo->pixmap().isNull()}});
        }
        return {{QStringLiteral("grid_width"), grid_width}, {QStringLiteral("cards"), shown}};
    }

    // -1 stands for a veil without a visible spinner, the same value first_angle starts with.
    static double spinner_angle(QWidget* veil)
    {
        auto* spinner = find_class(veil, "kestrovia::gui::SpinningIndicator");
        return spinner ? spinner->property("angle").toDouble() : -1;
    }

    // Whole or not at all: the test reads it as soon as it is there.
    void write_report()
    {
        QSaveFile file{out + QStringLiteral("/report.json")};
        if (!file.open(QIODevice::WriteOnly))
            return;
        // Writes everything gathered so far and replaces the earlier report. Parts whose steps
        // have not run keep their starting values, such as an empty focus_on_show or an empty
        // veil_spinner.
        file.write(QJsonDocument{QJsonObject{{QStringLiteral("captures"), captures},
                                             {QStringLiteral("failures"), failures},
                                             {QStringLiteral("focus_walks"), focus_walks},
                                             {QStringLiteral("form_rows"), form_rows},
                                             {QStringLiteral("focus_on_show"), focus_on_show},
                                             {QStringLiteral("veiled_with_unusable_driver"),
                                              veiled_with_unusable_driver},
                                             {QStringLiteral("veil_spinner"), veil_spinner}}}
                       .toJson());
        file.commit();
    }

    QString out;
    QTimer tick;
    // Turns null by itself when the window is destroyed, so the guards and lookups that test for
    // null do not meet a dangling pointer.
    QPointer<QMainWindow> window;
    std::vector<Step> steps;
    std::size_t at = 0;
    bool started = false;
    QElapsedTimer clock;
    // Milliseconds on `clock` at which the step became ready; -1 means that it is still being
    // waited for.
    qint64 ready_at = -1;
    QJsonArray captures;
    QJsonArray failures;
    QJsonObject focus_walks;
    QJsonArray form_rows;
    QString focus_on_show;
    bool veiled_with_unusable_driver = false;
    double first_angle = -1;
    // The drive through the drivers.
    static inline const QString deprecated_driver =
        QStringLiteral("Your current driver is deprecated.");
    QElapsedTimer clock_of_drive;
    qint64 settled_from = 0;
    // The number of deprecation labels showing just before the latest driver was picked; a new
    // card has to raise the count above it.
    int deprecation_cards_before = 0;
    QJsonArray drivers;
    QJsonObject veil_spinner;
};

// Runs inside the program's start-up, before there is a window or an event loop, so it only checks
// whether a probe is wanted and queues its making.
void start_probe()
{
    const auto folder = qEnvironmentVariable("KESTROVIA_GUI_PROBE");
    // A preloaded library and the environment are inherited by programs the GUI starts, so a
    // process without a QApplication, and thus without widgets, is left alone.
    if (folder.isEmpty() || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    // Made once the event loop runs; lives as long as the application.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [folder] { new Probe{folder}; }, Qt::QueuedConnection);
}
} // namespace

// Qt calls the function when the application object is created; loading the library is enough, and
// the program needs no call of its own.
Q_COREAPP_STARTUP_FUNCTION(start_probe)
