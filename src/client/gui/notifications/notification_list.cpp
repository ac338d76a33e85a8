#include <kestrovia/client/gui/notifications/notification_list.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace kestrovia::gui
{
namespace
{
constexpr int bar_steps = 1000;
constexpr int most_lines = 10;
constexpr int card_minimum_height = 60;
// The shadow spreads this far around the card, and falls a little further below it.
constexpr int shadow_room = 6;
constexpr int shadow_drop = 2;
constexpr qreal card_radius = 2;

// The cards' symbols, drawn at twice the size they are shown at: an outlined check circle in
// green, an outlined cancel symbol (a circle crossed out) in red, a warning triangle with rounded
// corners in amber.
QPixmap drawn_symbol(CardIcon icon)
{
    constexpr int side = 40;
    QPixmap picture{side, side};
    picture.fill(Qt::transparent);
    QPainter painter{&picture};
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box{4, 4, side - 8.0, side - 8.0};
    const auto pen_of = [](const QColor& colour, qreal width)
    {
        QPen pen{colour, width};
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        return pen;
    };
    switch (icon)
    {
    case CardIcon::success:
        painter.setPen(pen_of(card_colors::green, 3.5));
        painter.drawEllipse(box);
        painter.drawPolyline(QPolygonF{{12.5, 20.5}, {17.5, 25.5}, {27.5, 15}});
        break;
    case CardIcon::error:
        painter.setPen(pen_of(card_colors::red, 3.5));
        painter.drawEllipse(box);
        painter.drawLine(QPointF{14.5, 14.5}, QPointF{25.5, 25.5});
        painter.drawLine(QPointF{25.5, 14.5}, QPointF{14.5, 25.5});
        break;
    case CardIcon::warning:
    {
        painter.setPen(pen_of(card_colors::amber, 5));
        painter.setBrush(card_colors::amber);
        painter.drawPolygon(QPolygonF{{20, 6}, {35, 33}, {5, 33}});
        painter.setPen(pen_of(Qt::white, 3.5));
        painter.drawLine(QPointF{20, 15}, QPointF{20, 23});
        painter.drawPoint(QPointF{20, 28.5});
        break;
    }
    case CardIcon::logo:
    case CardIcon::spinner:
        break;
    }
    return picture;
}

QPixmap symbol_of(CardIcon icon)
{
    if (icon == CardIcon::logo)
        return QIcon{QStringLiteral(":/assets/kestrovia.svg")}.pixmap(20, 20);
    auto picture = drawn_symbol(icon);
    picture.setDevicePixelRatio(2.0);
    return picture;
}

// A plain text wrapped to the label's width, also inside long words, and cut after ten lines
// with an ellipsis.
class CutLabel final : public QLabel
{
public:
    explicit CutLabel(const QString& text) : full{with_line_breaks(text)}
    {
        setObjectName(QStringLiteral("notification-text"));
        setWordWrap(true);
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        setMinimumWidth(1);
        setText(full);
        limit_height();
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        const auto cut = cut_to_lines(full, font(), contentsRect().width(), most_lines);
        if (cut != text())
            setText(cut);
    }
    // The style sheet's font arrives after construction.
    void changeEvent(QEvent* event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            limit_height();
    }

private:
    void limit_height()
    {
        setMaximumHeight(QFontMetrics{font()}.lineSpacing() * most_lines + 6 +
                         contentsMargins().top() + contentsMargins().bottom());
    }

    QString full;
};

QLabel* text_content(const QString& text)
{
    return new CutLabel{text};
}
} // namespace

NotificationTile::NotificationTile(ProviderContainer& container, NotificationPtr notification,
                                   QWidget* parent)
    : QFrame{parent}, container{container}, shown{std::move(notification)}
{
    setObjectName(QStringLiteral("notification-tile"));
    // The card paints itself and its shadow inside the tile (paintEvent): a shadow drawn outside
    // a widget's own rectangle is cut away by its parent.
    setAutoFillBackground(false);
    setContentsMargins(shadow_room, shadow_room / 2, shadow_room, shadow_room + shadow_drop);
    setMinimumHeight(card_minimum_height + shadow_room + shadow_room / 2 + shadow_drop);

    // No alignment on the layouts: an aligned layout takes the height of its size hint, which
    // for wrapped texts is not the height they need at the card's width.
    auto* row = new QHBoxLayout{this};
    row->setContentsMargins(1, 1, 4, 1);
    bar = new QProgressBar;
    bar->setOrientation(Qt::Vertical);
    bar->setRange(0, bar_steps);
    bar->setTextVisible(false);
    bar->setFixedWidth(4);
    row->addWidget(bar);
    row->addSpacing(8);
    connect(shown.get(), &Notification::changed, this, [this] { rebuild(); });
    rebuild();
}

NotificationTile::~NotificationTile() = default;

QRect NotificationTile::card_rect() const
{
    return contentsRect();
}

// A white card with a thin grey edge on a soft shadow that fades out over the tile's margins,
// so that a card stands out on a white page.
void NotificationTile::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = card_rect();
    painter.setPen(Qt::NoPen);
    for (int step = shadow_room; step >= 1; --step)
    {
        const int alpha = 36 * (shadow_room - step + 1) / (shadow_room * shadow_room);
        painter.setBrush(QColor{0, 0, 0, alpha});
        const auto spread = card.adjusted(-step, -step / 2.0, step, step + shadow_drop * 0.5);
        painter.drawRoundedRect(spread.translated(0, shadow_drop / 2.0), card_radius + step,
                                card_radius + step);
    }
    painter.setBrush(Qt::white);
    painter.setPen(QPen{QColor{0xd0, 0xd0, 0xd0}, 1});
    painter.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), card_radius, card_radius);
}

void NotificationTile::rebuild()
{
    const bool had_timeout = look.timeout.has_value();
    look = shown->describe();
    auto* row = static_cast<QHBoxLayout*>(layout());
    // The old content may be running the handler that got here: detach it now, delete it later.
    if (body)
    {
        row->removeWidget(body);
        body->hide();
        body->setParent(nullptr);
        body->deleteLater();
    }
    if (closer)
    {
        row->removeWidget(closer);
        closer->hide();
        closer->setParent(nullptr);
        closer->deleteLater();
        closer = nullptr;
    }

    body = new QWidget;
    auto* content_row = new QHBoxLayout{body};
    content_row->setContentsMargins(0, 8, 0, 8);
    QWidget* icon = nullptr;
    if (look.icon == CardIcon::spinner)
        icon = new SpinningIndicator{look.bar_color, 20};
    else
    {
        auto* picture = new QLabel;
        picture->setFixedSize(20, 20);
        picture->setPixmap(symbol_of(look.icon));
        icon = picture;
    }
    icon->setObjectName(QStringLiteral("notification-icon"));
    content_row->addWidget(icon, 0, Qt::AlignTop);
    content_row->addSpacing(8);
    content_row->addWidget(look.content ? look.content(*this) : text_content(look.text), 1);
    row->addWidget(body, 1);

    if (look.closeable)
    {
        auto* cross = new QToolButton;
        cross->setObjectName(QStringLiteral("notification-close"));
        cross->setText(QStringLiteral("\u2715"));
        cross->setAutoRaise(true);
        cross->setFixedSize(20, 20);
        connect(cross, &QToolButton::clicked, this, [this] { close_notification(); });
        row->addWidget(cross, 0, Qt::AlignTop);
        closer = cross;
    }
    bar->setStyleSheet(QStringLiteral("QProgressBar { background: transparent; border: none; }"
                                      "QProgressBar::chunk { background: %1; }")
                           .arg(look.bar_color.name()));
    setCursor(look.on_click ? Qt::PointingHandCursor : Qt::ArrowCursor);
    bar->setValue(bar_steps);
    if (look.timeout && !had_timeout && !hovered)
        start_clock();
    if (!look.timeout)
        stop_clock();
}

void NotificationTile::start_clock()
{
    if (!look.timeout)
        return;
    timeout = container.scheduler().single_shot(*look.timeout, [this] { close_notification(); });
    if (!drain)
    {
        drain = new QVariantAnimation{this};
        connect(drain, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& value) { bar->setValue(value.toInt()); });
    }
    drain->stop();
    drain->setDuration(static_cast<int>(look.timeout->count()));
    drain->setStartValue(bar_steps);
    drain->setEndValue(0);
    drain->start();
}

void NotificationTile::stop_clock()
{
    timeout.reset();
    if (drain)
        drain->stop();
    bar->setValue(bar_steps);
}

double NotificationTile::progress() const
{
    return static_cast<double>(bar->value()) / bar_steps;
}

void NotificationTile::close_notification()
{
    // The list drops this tile when the notification leaves it; keep the notification alive
    // until the call is over.
    const auto keep = shown;
    container.notifications().remove(keep.get());
}

void NotificationTile::enterEvent(QEnterEvent* event)
{
    hovered = true;
    // A card the user looks at gets its whole time again once the pointer leaves.
    stop_clock();
    QFrame::enterEvent(event);
}

void NotificationTile::leaveEvent(QEvent* event)
{
    hovered = false;
    start_clock();
    QFrame::leaveEvent(event);
}

void NotificationTile::mousePressEvent(QMouseEvent* event)
{
    if (look.on_click && event->button() == Qt::LeftButton)
    {
        look.on_click(*this);
        return;
    }
    QFrame::mousePressEvent(event);
}

QString cut_to_lines(const QString& text, const QFont& font, qreal width, int lines)
{
    if (width <= 0 || lines <= 0)
        return text;
    // Line breaks become the layout's own, one character for one, so indices stay the text's.
    auto laid_out = text;
    laid_out.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout{laid_out, font};
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    int last_start = 0;
    int last_end = 0;
    bool more = false;
    for (auto line = layout.createLine(); line.isValid(); line = layout.createLine())
    {
        if (count == lines)
        {
            more = true;
            break;
        }
        line.setLineWidth(width);
        last_start = line.textStart();
        last_end = line.textStart() + line.textLength();
        ++count;
    }
    layout.endLayout();
    if (!more)
        return text;
    const QString ellipsis{QChar{0x2026}};
    const QFontMetricsF metrics{font};
    auto last = text.mid(last_start, last_end - last_start).trimmed();
    last = metrics.elidedText(last, Qt::ElideRight, width - metrics.horizontalAdvance(ellipsis));
    if (last.endsWith(ellipsis))
        last.chop(1);
    return text.left(last_start) + last + ellipsis;
}

void close_notification(QWidget* inside)
{
    for (auto* widget = inside; widget; widget = widget->parentWidget())
        if (auto* tile = qobject_cast<NotificationTile*>(widget))
            return tile->close_notification();
}

NotificationList::NotificationList(ProviderContainer& container, QWidget* parent)
    : QScrollArea{parent}, container{container}
{
    setObjectName(QStringLiteral("notification-list"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setStyleSheet(QStringLiteral("QScrollArea, #notification-column { background: transparent; }"
                                 "#notification-column QLabel { color: black; font-size: 16px; }"));
    viewport()->setAutoFillBackground(false);
    column = new QWidget;
    column->setObjectName(QStringLiteral("notification-column"));
    column->setAutoFillBackground(false);
    layout = new QVBoxLayout{column};
    // The tiles' shadow room keeps the cards apart.
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(0);
    layout->addStretch();
    setWidget(column);
    column->installEventFilter(this);
    watching = container.notifications().list().watch([this](const auto&) { sync(); });
    sync();
}

NotificationList::~NotificationList() = default;

std::vector<NotificationTile*> NotificationList::tiles() const
{
    return mirror;
}

int NotificationList::wanted_height(int width, int limit) const
{
    if (mirror.empty())
        return 0;
    const int needed =
        column->hasHeightForWidth() ? column->heightForWidth(width) : column->sizeHint().height();
    return std::min(limit, needed);
}

// A card whose content changed (a spinner card turning into a success card) may need another
// height: the shell places the list again.
bool NotificationList::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == column && event->type() == QEvent::LayoutRequest)
        emit content_changed();
    return QScrollArea::eventFilter(watched, event);
}

QString with_line_breaks(const QString& text)
{
    constexpr int longest_run = 20;
    const QChar zero_width_space{0x200b};
    const auto separators = QStringLiteral("/\\.:#?&=_,;@");
    QString result;
    result.reserve(text.size() + text.size() / 8);
    int run = 0;
    for (int i = 0; i < text.size(); ++i)
    {
        const auto c = text[i];
        result += c;
        if (c.isSpace())
        {
            run = 0;
            continue;
        }
        ++run;
        const bool at_end = i + 1 >= text.size() || text[i + 1].isSpace();
        if (!at_end && (separators.contains(c) || run >= longest_run))
        {
            result += zero_width_space;
            run = 0;
        }
    }
    return result;
}

namespace
{
constexpr int slide_ms = 250;

// The place of one card in the column: a new card slides in from the right across it; a departing
// one fades out while its place collapses towards its top edge.
class TileSlot final : public QWidget
{
public:
    TileSlot(NotificationTile* tile, QWidget* parent) : QWidget{parent}, tile{tile}
    {
        tile->setParent(this);
        // The card is in no layout of the column's: its new needs (a text that changed, the style
        // sheet's font) reach the column through the slot.
        tile->installEventFilter(this);
        animation = new QVariantAnimation{this};
        animation->setDuration(slide_ms);
        connect(animation, &QVariantAnimation::valueChanged, this,
                [this](const QVariant&) { follow(); });
    }

    void slide_in()
    {
        entering = true;
        animation->setStartValue(1.0);
        animation->setEndValue(0.0);
        animation->start();
    }

    void leave()
    {
        entering = false;
        tile->setEnabled(false);
        opacity = new QGraphicsOpacityEffect{tile};
        tile->setGraphicsEffect(opacity);
        animation->stop();
        animation->setStartValue(1.0);
        animation->setEndValue(0.0);
        connect(animation, &QVariantAnimation::finished, this, &QObject::deleteLater);
        animation->start();
    }

    // The card's wrapped texts make its height depend on its width.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        const auto natural = tile_height(width);
        return entering ? natural : int(natural * share());
    }
    QSize sizeHint() const override
    {
        const auto natural = tile->sizeHint();
        return {natural.width(), heightForWidth(width() > 0 ? width() : natural.width())};
    }
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void resizeEvent(QResizeEvent*) override { follow(); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == tile && event->type() == QEvent::LayoutRequest)
        {
            updateGeometry();
            follow();
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    int tile_height(int width) const
    {
        return std::max(tile->minimumHeight(), tile->hasHeightForWidth()
                                                   ? tile->heightForWidth(width)
                                                   : tile->sizeHint().height());
    }
    double share() const
    {
        const auto value = animation->currentValue();
        return value.isValid() ? value.toDouble() : (entering ? 0.0 : 1.0);
    }
    void follow()
    {
        if (entering)
            tile->setGeometry(int(width() * share()), 0, width(), height());
        else
        {
            tile->setGeometry(0, 0, width(), tile_height(width()));
            if (opacity)
                opacity->setOpacity(share());
            updateGeometry();
        }
    }

    NotificationTile* tile;
    QVariantAnimation* animation;
    QGraphicsOpacityEffect* opacity = nullptr;
    bool entering = true;
};

TileSlot* slot_of(NotificationTile* tile)
{
    return static_cast<TileSlot*>(tile->parentWidget());
}
} // namespace

// By identity: the cards that left go first, then the new ones are added, so that one card
// leaving while another arrives keeps the view in step with the list.
void NotificationList::sync()
{
    const auto& list = container.notifications().list().get();
    for (auto it = mirror.begin(); it != mirror.end();)
    {
        const auto still = std::find(list.begin(), list.end(), (*it)->notification());
        if (still != list.end())
        {
            ++it;
            continue;
        }
        auto* tile = *it;
        it = mirror.erase(it);
        slot_of(tile)->leave();
    }
    for (const auto& notification : list)
    {
        const auto shown = std::find_if(mirror.begin(), mirror.end(),
                                        [&](NotificationTile* tile)
                                        { return tile->notification() == notification; });
        if (shown != mirror.end())
            continue;
        auto* tile = new NotificationTile{container, notification};
        auto* slot = new TileSlot{tile, column};
        mirror.push_back(tile);
        // The newest card stands on top: just below the stretch.
        layout->insertWidget(1, slot);
        slot->show();
        tile->show();
        slot->slide_in();
    }
    setVisible(!mirror.empty());
    emit content_changed();
}
} // namespace kestrovia::gui
