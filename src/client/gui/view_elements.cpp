/*
 * Provides the widgets and text helpers the screens are built from: styled text, copyable values,
 * fields, switches, a focus ring, a spinner and the overlay shown while the daemon is away. Text
 * is described as a tree of TextRun values and turned into HTML for RichLabel. Shared state sits
 * in the ProviderContainer: the hovered link, on which each RichLabel renders again, and the two
 * availability flags that drive DaemonUnavailable. FocusRing follows the application's focus and
 * marks the focused control, except where a widget sets own_focus_property, as SwitchToggle does.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace kestrovia::gui
{
namespace
{
// Single quotes, because the list ends up in a style attribute that is itself in double quotes.
const auto font_families = QStringLiteral("'Orlena', 'NotoColorEmoji', 'FreeSans'");
constexpr std::chrono::milliseconds copied_reset_delay{2000};

// The preferred face, then the system's fixed-pitch one by its real name: a generic name such as
// "monospace" behind an absent family falls back to the proportional default instead.
QString mono_families()
{
    // Worked out at the first call, since font queries need the application object to exist.
    static const auto families =
        QStringLiteral("'OrlenaMono', '%1'")
            .arg(QFontInfo{QFontDatabase::systemFont(QFontDatabase::FixedFont)}.family());
    return families;
}

// What a run leaves unset is omitted and comes from the enclosing span. Hovering overrides the
// run's own colour. A link that is not hovered must say text-decoration: none, because Qt
// underlines links by default. A run with a black colour and weight 700 gives "color: #000000;
// font-weight: 700".
QString style_of(const TextRun& run, bool hovered_link)
{
    QStringList style;
    if (hovered_link)
        style << QStringLiteral("color: #0000ff") << QStringLiteral("text-decoration: underline");
    else if (run.color)
        style << QStringLiteral("color: %1").arg(run.color->name());
    if (run.weight)
        style << QStringLiteral("font-weight: %1").arg(*run.weight);
    if (run.size)
        style << QStringLiteral("font-size: %1px").arg(*run.size);
    if (run.family)
        style << QStringLiteral("font-family: %1").arg(*run.family);
    if (run.link && !hovered_link)
        style << QStringLiteral("text-decoration: none");
    return style.join(QStringLiteral("; "));
}

QString html_of(const TextRun& run, const std::optional<QString>& hovered)
{
    // Escaping comes first; the other way round the inserted br tags would be escaped too.
    auto inner = run.text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    for (const auto& child : run.children)
        inner += html_of(child, hovered);
    // Compared by reference, so links to the same place light up together, even in different
    // labels.
    const bool is_hovered = run.link && hovered && *hovered == *run.link;
    // Both values go into one arg call, so a %1 inside the text is left alone; chained calls would
    // replace it.
    auto html =
        QStringLiteral("<span style=\"%1\">%2</span>").arg(style_of(run, is_hovered), inner);
    // The anchor has a default colour and underline of its own, so it gets the style as well as
    // the span inside it.
    if (run.link)
        html = QStringLiteral("<a href=\"%1\" style=\"%2\">%3</a>")
                   .arg(run.link->toHtmlEscaped(), style_of(run, is_hovered), html);
    return html;
}
} // namespace

QString TextRun::to_html() const
{
    return html_of(*this, std::nullopt);
}

QString TextRun::plain() const
{
    auto all = text;
    for (const auto& child : children)
        all += child.plain();
    return all;
}

// Colour and family are set on the run itself, so changing them on a parent made by spans does not
// reach it. Weight and size are left unset and are inherited.
TextRun span(const QString& text)
{
    TextRun run;
    run.text = text;
    run.color = QColor{Qt::black};
    run.family = font_families;
    return run;
}

TextRun spans(std::vector<TextRun> runs)
{
    TextRun run;
    run.color = QColor{Qt::black};
    run.children = std::move(runs);
    return run;
}

// Like the helpers below, takes a run by value and returns the changed copy, so calls can be
// nested: link(bold(span(text)), reference).
TextRun bold(TextRun run)
{
    run.weight = 700;
    return run;
}

TextRun color(TextRun run, const QColor& color)
{
    run.color = color;
    return run;
}

TextRun size(TextRun run, double size)
{
    run.size = size;
    return run;
}

TextRun font(TextRun run)
{
    run.family = mono_families();
    return run;
}

TextRun link(TextRun run, const QString& reference)
{
    run.link = reference;
    return run;
}

// Turns hyphens into U+2011 and spaces into U+00A0, so the text is not wrapped at them. The result
// no longer equals the input: use it for display, not for comparing or copying.
QString non_breaking(const QString& text)
{
    auto result = text;
    result.replace(QChar{0x2d}, QChar{0x2011});
    result.replace(QChar{0x20}, QChar{0xa0});
    return result;
}

QString spelled_out(long long number, const AppLocalizations& texts)
{
    return texts.spellOutNumber(QString::number(number));
}

RichLabel::RichLabel(ProviderContainer& container, TextRun run, QWidget* parent)
    : QLabel{parent}, container{container}, content{std::move(run)}
{
    setTextFormat(Qt::RichText);
    setWordWrap(true);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    // Qt sends an empty reference when the pointer leaves a link. The link is stored in the
    // container instead of here, and the watch below then renders the label with the new state.
    connect(this, &QLabel::linkHovered, this,
            [this](const QString& reference)
            {
                if (reference.isEmpty())
                    this->container.hovered_link().set(std::nullopt);
                else
                    this->container.hovered_link().set(reference);
            });
    connect(this, &QLabel::linkActivated, this, &RichLabel::link_tapped);
    hovered = container.hovered_link().watch([this](const auto&) { render(); });
    render();
}

void RichLabel::set_run(TextRun run)
{
    content = std::move(run);
    render();
}

void RichLabel::render()
{
    setText(html_of(content, container.hovered_link().get()));
}

// value keeps the full text while the label shows a shortened one; the width hint and copying work
// from value.
CopyableText::CopyableText(const QString& text, QWidget* parent) : QLabel{parent}
{
    setObjectName(QStringLiteral("copyable-text"));
    set_text(text);
}

// Asks for the width of the full text. Going by the shown text, a label once shortened would ask
// for its short width and stay that way. A text 100 pixels wide without margins asks for 102.
QSize CopyableText::sizeHint() const
{
    const auto margins = contentsMargins();
    // A little slack: eliding measures a text a pixel or so wider than its advance.
    return {fontMetrics().horizontalAdvance(value) + margins.left() + margins.right() + 2,
            QLabel::sizeHint().height()};
}

// Lets a layout shrink the label down to a lone ellipsis.
QSize CopyableText::minimumSizeHint() const
{
    const auto margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(QChar{0x2026}) + margins.left() + margins.right(),
            QLabel::minimumSizeHint().height()};
}

// refresh reads value and was_copied, so both are set first. updateGeometry makes the layout ask
// for the new size hint.
void CopyableText::set_text(const QString& text)
{
    value = text;
    was_copied = false;
    refresh();
    updateGeometry();
}

void CopyableText::refresh()
{
    setText(fontMetrics().elidedText(value, Qt::ElideRight, std::max(contentsRect().width(), 1)));
    // A lone "-" stands for no value: there is nothing to copy, so it gets neither the hand cursor
    // nor a tooltip.
    if (value == QLatin1String("-"))
    {
        setCursor(Qt::ArrowCursor);
        setToolTip({});
        return;
    }
    setCursor(Qt::PointingHandCursor);
    setToolTip(was_copied ? l10n().copied() : l10n().clickToCopy());
}

void CopyableText::mousePressEvent(QMouseEvent* event)
{
    if (value == QLatin1String("-") || event->button() != Qt::LeftButton)
        return QLabel::mousePressEvent(event);
    // The clipboard gets the whole text, even where the label shows it shortened.
    QApplication::clipboard()->setText(value);
    was_copied = true;
    refresh();
}

void CopyableText::leaveEvent(QEvent* event)
{
    was_copied = false;
    refresh();
    QLabel::leaveEvent(event);
}

void CopyableText::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // The width hint does not depend on the shown text, so shortening it again here does not
    // change the width the label asks for.
    refresh();
}

CopyErrorIcon::CopyErrorIcon(ProviderContainer& container, const QString& text, QWidget* parent)
    : QToolButton{parent}, container{container}, value{text}
{
    setObjectName(QStringLiteral("copy-error"));
    setText(QStringLiteral("\u29c9"));
    setFixedSize(20, 20);
    setAutoRaise(true);
    setToolTip(l10n().copyErrorMessage());
    connect(this, &QToolButton::clicked, this,
            [this]
            {
                QApplication::clipboard()->setText(value);
                was_copied = true;
                setToolTip(l10n().copiedExclamation());
                // Replacing the handle destroys the timer of an earlier click and with it that
                // reset: after clicks at 0 and 1.5 seconds the tooltip turns back at 3.5 seconds.
                reset_timer = this->container.scheduler().single_shot(
                    copied_reset_delay,
                    [this]
                    {
                        was_copied = false;
                        setToolTip(l10n().copyErrorMessage());
                    });
            });
}

// The timer goes with the button, so a late reset never reaches it.
CopyErrorIcon::~CopyErrorIcon() = default;

QLabel* information_mark(int size, const QString& tooltip, QWidget* parent)
{
    auto* mark = new QLabel{parent};
    mark->setObjectName(QStringLiteral("information-mark"));
    const auto ratio = mark->devicePixelRatioF();
    // Allocated in device pixels but drawn in logical ones: size 16 at ratio 2 gives a picture of
    // 32 by 32, while the coordinates below still run from 0 to 16.
    QPixmap picture{QSize{size, size} * ratio};
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    {
        QPainter painter{&picture};
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink{0x33, 0x33, 0x33};
        const auto pen_width = std::max(1.0, size / 12.0);
        painter.setPen(QPen{ink, pen_width});
        // Moved in by half the pen, so the stroke is not cut off at the border. For size 24 the
        // pen is 2 wide and the circle goes from 1 to 23.
        const QRectF circle{pen_width / 2, pen_width / 2, size - pen_width, size - pen_width};
        painter.drawEllipse(circle);
        // The round cap turns the single point below into a dot.
        painter.setPen(QPen{ink, pen_width * 1.4, Qt::SolidLine, Qt::RoundCap});
        const auto x = size / 2.0;
        painter.drawLine(QPointF{x, size * 0.45}, QPointF{x, size * 0.74});
        painter.drawPoint(QPointF{x, size * 0.29});
    }
    mark->setPixmap(picture);
    mark->setFixedSize(size, size);
    mark->setToolTip(tooltip);
    return mark;
}

DisplayField::DisplayField(const QString& label, const std::optional<QString>& value, int width,
                           bool copyable, QWidget* parent)
    : QWidget{parent}, title{new QLabel{label}}, width{width}, copyable{copyable}
{
    auto* row = new QHBoxLayout{this};
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(title, 1);
    set_value(value);
}

// Builds a new widget for each value, so pointers to the old one become invalid. Without a value
// the title stands alone; shown is cleared first, as the early return would otherwise leave it
// pointing at the deleted widget.
void DisplayField::set_value(const std::optional<QString>& value)
{
    if (shown)
    {
        layout()->removeWidget(shown);
        delete shown;
        shown = nullptr;
    }
    if (!value)
        return;
    shown = copyable ? new CopyableText{*value} : new QLabel{*value};
    shown->setAlignment(Qt::AlignCenter);
    shown->setFixedWidth(width);
    layout()->addWidget(shown);
}

// The handler hangs on activated, which Qt emits for the user's choice and not for changes made in
// code. It receives the item's stored value, not its index or text.
Dropdown::Dropdown(const std::optional<QString>& label, Items items, const QVariant& value,
                   std::function<void(const QVariant&)> on_changed, int width,
                   const std::optional<QString>& error_text, bool enabled, QWidget* parent)
    : QWidget{parent}, box{new QComboBox}, error{new QLabel}, on_changed{std::move(on_changed)}
{
    auto* row = new QHBoxLayout{this};
    row->setContentsMargins(0, 0, 0, 0);
    if (label)
        row->addWidget(new QLabel{*label}, 1);
    auto* field = new QVBoxLayout;
    box->setFixedWidth(width);
    field->addWidget(box);
    error->setStyleSheet(QStringLiteral("color: #c7162b;"));
    error->setWordWrap(true);
    field->addWidget(error);
    row->addLayout(field);
    set_items(std::move(items), value);
    set_error_text(error_text);
    set_enabled(enabled);
    connect(box, &QComboBox::activated, this,
            [this](int index)
            {
                if (!filling && this->on_changed)
                    this->on_changed(box->itemData(index));
            });
}

// findData gives -1 for a value that is not among the items, which leaves the box with nothing
// selected. filling keeps on_changed quiet in the meantime.
void Dropdown::set_items(Items items, const QVariant& value)
{
    filling = true;
    box->clear();
    for (const auto& [item_value, text] : items)
        box->addItem(text, item_value);
    box->setCurrentIndex(box->findData(value));
    filling = false;
}

// No value hides the line; an empty string keeps it visible.
void Dropdown::set_error_text(const std::optional<QString>& text)
{
    error->setText(text.value_or(QString{}));
    error->setVisible(text.has_value());
}

void Dropdown::set_enabled(bool enabled)
{
    // Shown as it is, but it cannot be opened.
    box->setEnabled(enabled);
}

// The pen is 2 wide and centred on its path, so moving the path in by 1 keeps the whole stroke
// inside box. The caller's pen and brush are restored.
void paint_focus_ring(QPainter& painter, const QRectF& box, qreal radius)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen{focus_colour, 2});
    painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), radius, radius);
    painter.restore();
}

namespace
{
constexpr int ring_outset = 2;

bool shows_own_focus(const QWidget* widget)
{
    return widget->property(FocusRing::own_focus_property).toBool();
}
} // namespace

namespace
{
// Lies on top of other widgets, so it must let the mouse through, and it must not take the focus
// it marks.
class RingOverlay final : public QWidget
{
public:
    RingOverlay()
    {
        setObjectName(QStringLiteral("focus-ring"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter{this};
        paint_focus_ring(painter, QRectF{rect()}, 3);
    }
};
} // namespace

FocusRing::FocusRing(QApplication& application) : QObject{&application}
{
    connect(&application, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { follow(now); });
}

// The ring is a child of a widget in the interface, not of this object, so it is deleted here by
// hand. data() is null if that parent has already taken it along.
FocusRing::~FocusRing()
{
    if (ringed)
        ringed->removeEventFilter(this);
    delete ring.data();
}

// Lets go of the old widget before judging the new one, so at most one widget carries the event
// filter. now is null when no widget of the application has the focus.
void FocusRing::follow(QWidget* now)
{
    if (ringed)
        ringed->removeEventFilter(this);
    ringed = nullptr;
    // A page given the focus so that it hands it on is no control: it gets no ring.
    if (!now || now->isWindow() || shows_own_focus(now) || !now->parentWidget() ||
        now->focusPolicy() == Qt::NoFocus)
    {
        if (ring)
            ring->hide();
        return;
    }
    ringed = now;
    now->installEventFilter(this);
    place();
}

void FocusRing::place()
{
    if (!ringed || !ringed->isVisible())
    {
        if (ring)
            ring->hide();
        return;
    }
    if (!ring)
        ring = new RingOverlay;
    auto* parent = ringed->parentWidget();
    // setParent hides a widget, hence the show below; raise then lifts the ring above its
    // siblings.
    if (ring->parentWidget() != parent)
        ring->setParent(parent);
    // Around the widget where its parent has room, else along its inside.
    const auto box = ringed->geometry()
                         .adjusted(-ring_outset, -ring_outset, ring_outset, ring_outset)
                         .intersected(parent->rect());
    // A widget of 100 by 30 at (10, 10) gets a ring of 104 by 34 at (8, 8) if the parent has room.
    // If it fills its parent, the intersection cuts that back to 100 by 30, and the ring covers
    // the widget's edge.
    ring->setGeometry(box);
    ring->show();
    ring->raise();
    ring->update();
}

// Only observes: events go on to the widget. The focus may have moved by the time the queued call
// runs; place then works with whatever widget is ringed.
bool FocusRing::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ringed)
        switch (event->type())
        {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange:
            // Queued: the widget's new place is known once the event is over.
            QMetaObject::invokeMethod(
                this, [this] { place(); }, Qt::QueuedConnection);
            break;
        default:
            break;
        }
    return QObject::eventFilter(watched, event);
}

namespace
{
// Room on every side of a switch's track for its focus ring.
constexpr int switch_ring_room = 3;
} // namespace

// The lower bound of 12 leaves a track 6 high between the ring's room of 3 on both sides, enough
// for a thumb of 6 - 2 * 2 = 2. The property makes FocusRing leave the ring to paintEvent.
SwitchToggle::SwitchToggle(int height, QWidget* parent)
    : QAbstractButton{parent}, height_wanted{std::max(height, 2 * switch_ring_room + 6)}
{
    setObjectName(QStringLiteral("switch"));
    setProperty(FocusRing::own_focus_property, true);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
}

// A height of 26 gives a track 20 high and 40 - 5 = 35 wide, so the widget is 41 by 26.
QSize SwitchToggle::sizeHint() const
{
    const int track_height = height_wanted - 2 * switch_ring_room;
    return {track_height * 2 - track_height / 4 + 2 * switch_ring_room, height_wanted};
}

void SwitchToggle::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.5);
    const QRectF track = QRectF{rect()}.adjusted(switch_ring_room, switch_ring_room,
                                                 -switch_ring_room, -switch_ring_room);
    const qreal radius = track.height() / 2;
    const bool on = isChecked();
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? QColor{0x00, 0x66, 0xcc} : QColor{0xd9, 0xd9, 0xd9});
    painter.drawRoundedRect(track, radius, radius);
    // For a track of 35 by 20 the inset is 2 and the thumb 16 wide; its left edge is at 5 when off
    // and at 38 - 2 - 16 = 20 when on.
    const qreal inset = std::max<qreal>(2, track.height() / 10);
    const qreal diameter = track.height() - 2 * inset;
    const QRectF thumb{on ? track.right() - inset - diameter : track.left() + inset,
                       track.top() + inset, diameter, diameter};
    painter.setBrush(Qt::white);
    painter.setPen(on ? Qt::NoPen : QPen{QColor{0xa6, 0xa6, 0xa6}, 1});
    painter.drawEllipse(thumb);
    if (isDown())
    {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor{0, 0, 0, 30});
        painter.drawEllipse(thumb);
    }
    if (hasFocus())
    {
        // The radius grows by the room around the track, so the ring runs parallel to it.
        painter.setOpacity(1);
        paint_focus_ring(painter, QRectF{rect()}, radius + switch_ring_room);
    }
}

// The handler hangs on clicked, which setChecked does not emit, so set_value can follow outside
// state without calling on_changed back.
Switch::Switch(bool value, std::function<void(bool)> on_changed, const QString& label,
               bool trailing_switch, int size, bool enabled, QWidget* parent)
    : QWidget{parent}, box{new SwitchToggle{size}}, on_changed{std::move(on_changed)}
{
    auto* row = new QHBoxLayout{this};
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    if (label.isEmpty())
        row->addWidget(box);
    else
    {
        text = new QLabel{label};
        text->setBuddy(box);
        box->setAccessibleName(label);
        if (trailing_switch)
        {
            row->addWidget(text, 1);
            row->addWidget(box);
        }
        else
        {
            row->addWidget(box);
            row->addWidget(text, 1);
        }
    }
    set_value(value);
    set_enabled(enabled);
    connect(box, &QAbstractButton::clicked, this,
            [this](bool checked)
            {
                if (this->on_changed)
                    this->on_changed(checked);
            });
}

void Switch::set_value(bool value)
{
    box->setChecked(value);
}

void Switch::set_enabled(bool enabled)
{
    box->setEnabled(enabled);
}

// One turn a second without end. The animation is not started here: showEvent starts it and
// hideEvent stops it, so a hidden spinner causes no repaints.
SpinningIndicator::SpinningIndicator(const QColor& colour, int size, QWidget* parent)
    : QWidget{parent}, ink{colour}, turn{new QVariantAnimation{this}}
{
    setObjectName(QStringLiteral("spinning-indicator"));
    setFixedSize(size, size);
    turn->setStartValue(0.0);
    turn->setEndValue(360.0);
    turn->setDuration(1000);
    turn->setLoopCount(-1);
    connect(turn, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

double SpinningIndicator::angle() const
{
    const auto value = turn->currentValue();
    return value.isValid() ? value.toDouble() : 0.0;
}

bool SpinningIndicator::spinning() const
{
    return turn->state() == QAbstractAnimation::Running;
}

void SpinningIndicator::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    turn->start();
}

void SpinningIndicator::hideEvent(QHideEvent* event)
{
    turn->stop();
    QWidget::hideEvent(event);
}

void SpinningIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    painter.setRenderHint(QPainter::Antialiasing);
    // A ninth of the width but at least 2, so 4 for the size of 36 that DaemonUnavailable uses.
    const qreal pen_width = std::max(2.0, width() / 9.0);
    const QRectF circle =
        QRectF{rect()}.adjusted(pen_width / 2, pen_width / 2, -pen_width / 2, -pen_width / 2);
    auto faint = ink;
    faint.setAlpha(50);
    painter.setPen(QPen{faint, pen_width});
    painter.drawEllipse(circle);
    painter.setPen(QPen{ink, pen_width, Qt::SolidLine, Qt::RoundCap});
    // Qt counts sixteenths of a degree, counter-clockwise: minus turns the arc clockwise.
    painter.drawArc(circle, static_cast<int>(-angle() * 16), 100 * 16);
}

void set_tooltip(QWidget* child, const QString& message, bool visible)
{
    child->setToolTip(visible ? message : QString{});
}

DaemonUnavailable::DaemonUnavailable(ProviderContainer& container, QWidget* parent)
    : QWidget{parent}, container{container}, box{new QFrame{this}}, text{new QLabel},
      exit_process{[](int code) { std::exit(code); }}
{
    setObjectName(QStringLiteral("daemon-unavailable"));
    box->setObjectName(QStringLiteral("daemon-unavailable-box"));
    box->setStyleSheet(QStringLiteral("#daemon-unavailable-box { background: white; }"));
    auto* shadow = new QGraphicsDropShadowEffect{box};
    shadow->setBlurRadius(16);
    box->setGraphicsEffect(shadow);
    auto* outer = new QVBoxLayout{this};
    outer->addStretch();
    auto* centre = new QHBoxLayout;
    centre->addStretch();
    centre->addWidget(box);
    centre->addStretch();
    outer->addLayout(centre);
    outer->addStretch();
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);

    // Both flags lead to the same method, which reads them anew from the container; the direct
    // call afterwards sets the first state.
    watches += container.daemon_available().watch([this](bool) { update_state(); });
    watches += container.ffi_available().watch([this](bool) { update_state(); });
    update_state();
}

QString DaemonUnavailable::message() const
{
    return text->text();
}

// Hides the overlay when the daemon is available. Otherwise shows a spinner while ffi_available
// holds, and else an error with a copy and an exit button. It runs on changes of either flag, so
// the content of box is built anew each time.
void DaemonUnavailable::update_state()
{
    if (container.daemon_available().get())
    {
        below = QImage{};
        hide();
        return;
    }
    // What lies below, at the moment the daemon went away, shown without its colours.
    below = QImage{};
    // A still picture, drawn sibling by sibling at each one's place so that the overlay itself is
    // left out. While the parent is not visible there is no picture, and paintEvent draws the veil
    // alone.
    if (auto* parent = parentWidget(); parent && parent->isVisible())
    {
        QImage image{parent->size(), QImage::Format_ARGB32_Premultiplied};
        image.fill(Qt::white);
        for (auto* sibling : parent->findChildren<QWidget*>(QString{}, Qt::FindDirectChildrenOnly))
            if (sibling != this && sibling->isVisible())
                sibling->render(&image, sibling->pos(), QRegion{}, QWidget::DrawChildren);
        below = image.convertToFormat(QImage::Format_Grayscale8);
    }
    show();
    raise();
    // A widget holds one layout, so the old one must go first. That leaves its widgets alive as
    // children of box; the loop removes them, except text, which both variants use again and
    // message reads.
    delete box->layout();
    for (auto* child : box->findChildren<QWidget*>(QString{}, Qt::FindDirectChildrenOnly))
        if (child != text)
            child->deleteLater();
    auto* column = new QVBoxLayout{box};
    column->setContentsMargins(24, 24, 24, 24);
    if (container.ffi_available().get())
    {
        // Wide enough for the text on one line.
        box->setMinimumWidth(text->fontMetrics().horizontalAdvance(l10n().waitingForDaemon()) +
                             2 * 24 + 16);
        column->addWidget(new SpinningIndicator{QColor{0xff, 0x8c, 0x00}, 36}, 0, Qt::AlignHCenter);
        column->addSpacing(12);
        text->setText(l10n().waitingForDaemon());
        column->addWidget(text);
        return;
    }
    box->setMaximumWidth(500);
    auto* corner = new QHBoxLayout;
    corner->addStretch();
    // The bridge's own error text comes first, with a general message if it has none. The same
    // string is shown and copied.
    const auto error = QString::fromStdString(
        container.bridge().ffi_load_error().value_or(l10n().failedToLoadLibrary().toStdString()));
    corner->addWidget(new CopyErrorIcon{container, error});
    column->addLayout(corner);
    auto* symbol = new QLabel{QStringLiteral("\u2716")};
    symbol->setStyleSheet(QStringLiteral("color: #c7162b; font-size: 48px;"));
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol);
    auto* title = new QLabel{l10n().fatalError()};
    title->setObjectName(QStringLiteral("fatal-error"));
    title->setStyleSheet(QStringLiteral("color: #c7162b; font-weight: bold; font-size: 20px;"));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    text->setText(error);
    column->addWidget(text);
    auto* exit = new QPushButton{l10n().exitApplication()};
    exit->setObjectName(QStringLiteral("exit-application"));
    exit->setStyleSheet(QStringLiteral(
        "QPushButton { background: white; color: black; border-radius: 4px; padding: 6px; }"));
    connect(exit, &QPushButton::clicked, this, [this] { exit_process(1); });
    column->addWidget(exit);
}

// What lies below shows under a black veil (54 percent); the overlay takes every pointer event.
void DaemonUnavailable::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    if (!below.isNull())
        painter.drawImage(QPoint{0, 0}, below);
    painter.fillRect(rect(), QColor{0, 0, 0, 138});
}

HelpScreen::HelpScreen(ProviderContainer& container, QWidget* parent) : QWidget{parent}
{
    setObjectName(QStringLiteral("help-screen"));
    auto* column = new QVBoxLayout{this};
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    auto* title = new QLabel{l10n().helpTitle()};
    title->setStyleSheet(QStringLiteral("font-size: 37px;"));
    column->addWidget(title);
    auto* body = new QLabel{l10n().helpBody()};
    body->setWordWrap(true);
    body->setFixedWidth(530);
    body->setStyleSheet(QStringLiteral("font-size: 16px;"));
    column->addWidget(body);
    auto* view = new QPushButton{l10n().viewDocumentation()};
    view->setObjectName(QStringLiteral("view-documentation"));
    connect(view, &QPushButton::clicked, this,
            [&container] { container.open_url(QUrl{docs_url}); });
    column->addWidget(view, 0, Qt::AlignLeft);
}
// The items belong to the layout; a widget behind an item belongs to its Qt parent and is not
// deleted here.
ItemListLayout::~ItemListLayout()
{
    for (auto* item : items)
        delete item;
}

// Qt walks a layout by raising the index until it gets null, so an index out of range must give
// null and not fail.
QLayoutItem* ItemListLayout::itemAt(int index) const
{
    return index >= 0 && index < count() ? items[static_cast<std::size_t>(index)] : nullptr;
}

// Ownership of the item passes to the caller. Later items move down by one, so taking index 0
// until null comes back empties the layout.
QLayoutItem* ItemListLayout::takeAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    auto* item = items[static_cast<std::size_t>(index)];
    items.erase(items.begin() + index);
    return item;
}
} // namespace kestrovia::gui
