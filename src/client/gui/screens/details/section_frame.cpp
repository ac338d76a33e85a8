#include <kestrovia/client/gui/screens/details/section_frame.h>

#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestrovia::gui
{
namespace
{
// Takes every pointer event over the section it covers, so that none reaches the section.
class PointerShield final : public QWidget
{
public:
    explicit PointerShield(QWidget* parent) : QWidget{parent}
    {
        setAttribute(Qt::WA_NoSystemBackground);
        setMouseTracking(true);
    }

protected:
    bool event(QEvent* event) override
    {
        switch (event->type())
        {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::ToolTip:
        case QEvent::Enter:
        case QEvent::Leave:
            event->accept();
            return true;
        default:
            return QWidget::event(event);
        }
    }
};

// Whether `widget` follows `from` in the focus chain sooner than it precedes it.
bool ahead_in_chain(QWidget* from, QWidget* widget)
{
    int forward = 0;
    for (auto* w = from->nextInFocusChain(); w != from && w != widget; w = w->nextInFocusChain())
        ++forward;
    int backward = 0;
    for (auto* w = from->previousInFocusChain(); w != from && w != widget;
         w = w->previousInFocusChain())
        ++backward;
    return forward <= backward;
}

// Whether `widget` lies in a dimmed section.
bool locked(const QWidget* widget)
{
    for (auto* w = widget->parentWidget(); w; w = w->parentWidget())
        if (const auto* section = qobject_cast<const DisableSection*>(w);
            section && section->disabled())
            return true;
    return false;
}

bool takes_tab_focus(QWidget* widget)
{
    return (widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() &&
           widget->isVisibleTo(widget->window()) && !locked(widget);
}
} // namespace

double text_scale_factor()
{
    // Desktops apply their text-size setting through the font resolution.
    const auto* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 1;
    const auto dpi = screen->logicalDotsPerInch();
    return dpi > 0 ? dpi / 96.0 : 1.0;
}

DisableSection::DisableSection(std::vector<ActiveEditPage> allowed_pages, QWidget* child,
                               QWidget* parent)
    : QWidget{parent}, allowed{std::move(allowed_pages)}, content{child}
{
    auto* layout = new QVBoxLayout{this};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    opacity = new QGraphicsOpacityEffect{this};
    opacity->setOpacity(1);
    opacity->setEnabled(false);
    content->setGraphicsEffect(opacity);
    shield = new PointerShield{this};
    shield->hide();
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget* old, QWidget* now) { keep_focus_out(old, now); });
}

// A dimmed section takes no keyboard input. Focus that a Tab brings into it goes on in the same
// direction to the first control outside every dimmed section. Focus that arrives because the
// focused control went away (the edited section's Configure making way for Cancel) goes nowhere:
// passed on, it would land on a control far off, say the sidebar's, that the space bar presses.
void DisableSection::keep_focus_out(QWidget* old, QWidget* now)
{
    if (!is_disabled || !now || !content->isAncestorOf(now))
        return;
    if (old && (!old->isVisible() || !old->isEnabled()))
        return now->clearFocus();
    const bool forward = !old || content->isAncestorOf(old) || ahead_in_chain(old, now);
    const auto step = [forward](QWidget* w)
    { return forward ? w->nextInFocusChain() : w->previousInFocusChain(); };
    for (auto* w = step(now); w != now; w = step(w))
    {
        if (w->window() == now->window() && takes_tab_focus(w))
        {
            w->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return;
        }
    }
    now->clearFocus();
}

void DisableSection::set_active_page(std::optional<ActiveEditPage> page)
{
    is_disabled = page && std::find(allowed.begin(), allowed.end(), *page) == allowed.end();
    opacity->setOpacity(is_disabled ? 0.5 : 1);
    opacity->setEnabled(is_disabled);
    shield->setGeometry(rect());
    shield->setVisible(is_disabled);
    if (is_disabled)
    {
        shield->raise();
        keep_focus_out(nullptr, QApplication::focusWidget());
    }
}

void DisableSection::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    shield->setGeometry(rect());
}

VmStat::VmStat(const QString& label, QWidget* child, double width, double height, double text_scale,
               QWidget* parent)
    : QWidget{parent}
{
    setFixedSize(static_cast<int>(std::lround(width * text_scale)),
                 static_cast<int>(std::lround(height * text_scale)));
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* title = new QLabel{label, this};
    title->setObjectName(QStringLiteral("stat-label"));
    auto font = title->font();
    font.setPixelSize(10);
    font.setWeight(QFont::Bold);
    title->setFont(font);
    column->addWidget(title, 0, Qt::AlignLeft | Qt::AlignTop);
    child->setParent(this);
    // Centred in the height only: a figure drawn as a bar keeps the tile's whole width whatever it
    // shows (a stopped instance's bar has no figures to size it by).
    column->addWidget(child, 1, Qt::AlignVCenter);
}
} // namespace kestrovia::gui
