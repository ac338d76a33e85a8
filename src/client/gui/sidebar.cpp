/*
 * Builds the navigation strip at the window's side, with fixed entries and one entry for each
 * virtual machine. Its state lives in observables of the container: the selected key, whether the
 * strip is expanded, whether it is pinned and the machine names. Clicks and pointer moves only set
 * those, and the watches made in the constructor bring the widgets in line. The strip widens after
 * the pointer has rested on it for a moment and narrows when it leaves, unless it is pinned.
 * Widths, labels and the wordmark change through animations that start from the present state.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/sidebar.h>
#include <kestrovia/client/gui/state/provider_container.h>

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace kestrovia::gui
{
namespace
{
// How long the pointer must stay before the strip expands, so merely crossing it does nothing.
constexpr std::chrono::milliseconds expand_delay{200};
constexpr int animation_ms = 200;
const QColor strip_background{0x26, 0x26, 0x26};
const QColor selected_background{0x55, 0x55, 0x55};

// The entry symbols, drawn as text so that no image file is needed.
QString symbol_of(const QString& icon)
{
    // Only the end of the path is compared, so the folder does not matter. An unknown icon gives
    // an empty string, and the entry then has no symbol.
    if (icon.endsWith(QLatin1String("catalogue.svg")))
        return QStringLiteral("\u25a6");
    if (icon.endsWith(QLatin1String("instances.svg")))
        return QStringLiteral("\u2630");
    if (icon.endsWith(QLatin1String("shell.svg")))
        return QStringLiteral(">_");
    if (icon.endsWith(QLatin1String("help.svg")))
        return QStringLiteral("?");
    if (icon.endsWith(QLatin1String("settings.svg")))
        return QStringLiteral("\u2699");
    return {};
}
} // namespace

// Gets the machine's name out of a sidebar key: "vm-dev" gives "dev". The key "vms" of the
// instances entry gives nothing, because its third character is not a hyphen.
std::optional<QString> sidebar_vm_name(const QString& key)
{
    if (!key.startsWith(QLatin1String("vm-")))
        return std::nullopt;
    return key.mid(3);
}

// The label is painted by hand and the button's own text stays empty, so the accessible name has
// to be set for screen readers.
SidebarEntry::SidebarEntry(const QString& label, const QString& icon, QWidget* parent)
    : QPushButton{parent}, label_text{label}, icon_path{icon}
{
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(40);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(label);
}

void SidebarEntry::set_selected(bool selected)
{
    is_selected = selected;
    update();
}

void SidebarEntry::set_badge(const std::optional<QString>& badge)
{
    badge_text = badge;
    update();
}

// Fades the label in or out. Calls without a change return early, since update_selection passes
// the state to each entry every time it runs. The animation is created at the first real change.
void SidebarEntry::set_wide(bool is_wide)
{
    if (wide == is_wide)
        return;
    wide = is_wide;
    if (!fade)
    {
        fade = new QVariantAnimation{this};
        fade->setDuration(animation_ms);
        connect(fade, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& value)
                {
                    label_opacity = value.toDouble();
                    update();
                });
    }
    fade->stop();
    // Starts from the opacity reached so far: a fade turned round at 0.4 goes on from 0.4 instead
    // of jumping.
    fade->setStartValue(label_opacity);
    fade->setEndValue(wide ? 1.0 : 0.0);
    fade->start();
}

void SidebarEntry::set_icon_visible(bool visible)
{
    icon_shown = visible;
    update();
}

// Draws the entry by itself, without the button's own look: the selection with a white bar at the
// left, the symbol, the label at its present opacity, and the badge last.
void SidebarEntry::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    painter.setRenderHint(QPainter::Antialiasing);
    if (is_selected)
    {
        painter.fillRect(rect(), selected_background);
        painter.fillRect(QRect{0, 0, 2, height()}, Qt::white);
    }
    painter.setPen(Qt::white);
    auto text_font = font();
    text_font.setWeight(QFont::Light);
    painter.setFont(text_font);
    const QRect symbol_box{18, 0, 24, height()};
    if (icon_shown)
        painter.drawText(symbol_box, Qt::AlignCenter, symbol_of(icon_path));
    if (label_opacity > 0)
    {
        // The label begins where the symbol box ends, at 41, and leaves 40 pixels free at the
        // right for the badge: an entry 256 wide gives it 175.
        const QRect label_box{symbol_box.right(), 0, width() - symbol_box.right() - 40, height()};
        painter.setOpacity(label_opacity);
        painter.drawText(label_box, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                         QStringLiteral("    ") + label_text);
        // The badge is drawn at full strength, also in the middle of a fade.
        painter.setOpacity(1.0);
    }
    if (!badge_text)
        return;
    // Narrow: a small badge on the symbol; wide: the count in a circle at the right end.
    if (!wide)
    {
        auto small = painter.font();
        small.setPixelSize(9);
        painter.setFont(small);
    }
    // Taken after the font may have been made smaller, because the circle is sized by the font the
    // count is drawn with.
    const auto metrics = painter.fontMetrics();
    // Wide enough for the text with 3 pixels on either side, and never less than the font's
    // height: a text 10 wide in a font 11 high gives a circle of 16.
    const int diameter = std::max(metrics.height(), metrics.horizontalAdvance(*badge_text) + 6);
    // In the wide strip the circle ends 12 pixels before the right edge, whatever its size. In the
    // narrow one it sits up and to the right of the symbol's centre.
    const QPoint centre = wide ? QPoint{width() - 12 - diameter / 2, height() / 2}
                               : symbol_box.center() + QPoint{10, -6};
    const QRect badge_box{centre.x() - diameter / 2, centre.y() - diameter / 2, diameter, diameter};
    painter.setBrush(QColor{0x11, 0x11, 0x11});
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(badge_box);
    painter.setPen(Qt::white);
    painter.drawText(badge_box, Qt::AlignCenter, *badge_text);
}

// Lays out the strip from top to bottom, then starts the watches. The fixed entries must exist
// before the first rebuild_instances, which puts the number of machines on the "vms" entry.
Sidebar::Sidebar(ProviderContainer& container, QWidget* parent)
    : QWidget{parent}, container{container}
{
    setObjectName(QStringLiteral("sidebar"));
    setAttribute(Qt::WA_Hover);
    setFixedWidth(sidebar_narrow_width);

    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 8);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setAlignment(Qt::AlignBottom);
    auto* logo = new QLabel{QStringLiteral("K")};
    logo->setObjectName(QStringLiteral("sidebar-logo"));
    logo->setFixedSize(sidebar_narrow_width, 50);
    logo->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    logo->setStyleSheet(QStringLiteral("background: #e95420; color: white;"));
    header->addWidget(logo);
    wordmark =
        new QLabel{QStringLiteral("<span style=\"font-size:12px\">The Kestrovia developers"
                                  "</span><br><span style=\"font-size:24px\">Kestrovia</span>")};
    wordmark->setStyleSheet(QStringLiteral("color: white; font-weight: 300;"));
    header->addWidget(wordmark, 3);
    // The wordmark fades with the strip's width rather than jumping.
    wordmark_opacity = new QGraphicsOpacityEffect{wordmark};
    wordmark_opacity->setOpacity(0.0);
    wordmark->setGraphicsEffect(wordmark_opacity);
    wordmark_fade = new QVariantAnimation{this};
    wordmark_fade->setDuration(animation_ms);
    connect(wordmark_fade, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { wordmark_opacity->setOpacity(value.toDouble()); });
    pin = new QPushButton;
    pin->setObjectName(QStringLiteral("sidebar-pin"));
    pin->setFlat(true);
    pin->setStyleSheet(QStringLiteral("QPushButton { color: white; border: none; }"
                                      "QPushButton:hover { background: rgba(255,255,255,61); }"));
    // Only flips the setting; the watch on it calls update_width, which turns the arrow on the
    // button.
    connect(pin, &QPushButton::clicked, this,
            [&container]
            { container.sidebar_push_content().set(!container.sidebar_push_content().get()); });
    header->addWidget(pin);
    column->addLayout(header);
    column->addSpacing(8);

    // Makes an entry whose key serves three uses: the lookup in fixed, the object name and the
    // sidebar key set by a click.
    auto add_fixed =
        [this, &container, column](const QString& key, const QString& label, const QString& icon)
    {
        auto* entry = new SidebarEntry{label, icon};
        entry->setObjectName(QStringLiteral("sidebar-") + key);
        connect(entry, &QPushButton::clicked, this,
                [&container, key] { container.set_sidebar_key(key); });
        fixed[key] = entry;
        column->addWidget(entry);
    };
    add_fixed(QStringLiteral("catalogue"), l10n().sidebarCatalogue(),
              QStringLiteral("assets/catalogue.svg"));
    add_fixed(QStringLiteral("vms"), l10n().sidebarInstances(),
              QStringLiteral("assets/instances.svg"));

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("background: transparent;"));
    instance_list = new QWidget;
    instance_layout = new QVBoxLayout{instance_list};
    instance_layout->setContentsMargins(0, 0, 0, 0);
    instance_layout->setSpacing(0);
    // The stretch stays last and keeps the entries together at the top when they do not fill the
    // list.
    instance_layout->addStretch();
    scroll->setWidget(instance_list);
    // The list alone takes the spare height, which pushes the entries for help and settings to the
    // bottom.
    column->addWidget(scroll, 1);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: rgba(255,255,255,77);"));
    column->addWidget(divider);
    add_fixed(QStringLiteral("help"), l10n().sidebarHelp(), QStringLiteral("assets/help.svg"));
    add_fixed(QStringLiteral("settings"), l10n().sidebarSettings(),
              QStringLiteral("assets/settings.svg"));

    width_animation = new QVariantAnimation{this};
    width_animation->setDuration(animation_ms);
    // The width is fixed anew at each step, so the surrounding layout follows the animation.
    connect(width_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setFixedWidth(value.toInt()); });

    watches += container.vm_names().watch([this](const auto&) { rebuild_instances(); });
    watches += container.sidebar_key().watch([this](const auto&) { update_selection(); });
    watches += container.sidebar_expanded().watch(
        [this](bool)
        {
            update_width();
            update_selection();
        });
    watches += container.sidebar_push_content().watch([this](bool) { update_width(); });
    // The watches above report later changes, so the present state is applied once by hand.
    rebuild_instances();
    update_width();
    update_selection();
}

Sidebar::~Sidebar() = default;

// Finds an entry by its key, among the fixed ones first, and returns null for an unknown key. The
// widgets stay with the sidebar.
SidebarEntry* Sidebar::entry(const QString& key) const
{
    if (const auto found = fixed.find(key); found != fixed.end())
        return found->second;
    if (const auto found = instances.find(key); found != instances.end())
        return found->second;
    return nullptr;
}

// Brings the machine entries in line with the names while keeping the widgets of those that
// remain. When "a, b" becomes "b, c", b is moved to the new map, c is created, and a is left over
// in the old map and removed.
void Sidebar::rebuild_instances()
{
    const auto& names = container.vm_names().get();
    std::map<QString, SidebarEntry*> next;
    for (const auto& name : names)
    {
        const auto key = QStringLiteral("vm-") + name;
        if (auto found = instances.find(key); found != instances.end())
        {
            next[key] = found->second;
            // Taking the kept entries out means that instances holds only the vanished machines
            // after this loop.
            instances.erase(found);
            continue;
        }
        auto* entry = new SidebarEntry{name, QStringLiteral("assets/shell.svg"), instance_list};
        entry->setObjectName(QStringLiteral("sidebar-") + key);
        connect(entry, &QPushButton::clicked, this,
                [this, key] { container.set_sidebar_key(key); });
        next[key] = entry;
        auto count = container.running_shells(name);
        shell_counts[key] = count;
        // The symbol shows only while the machine has a running shell. watch_now sets this at once
        // for the new entry.
        shell_watches[key] =
            count->watch_now([entry](int shells) { entry->set_icon_visible(shells > 0); });
    }
    for (auto& [key, gone] : instances)
    {
        // The watch holds a bare pointer to the entry, so it has to end before the entry does.
        shell_watches.erase(key);
        shell_counts.erase(key);
        // Deleted only once control is back in the event loop, in case this runs within the
        // entry's own click.
        gone->deleteLater();
    }
    instances = std::move(next);
    // The entries keep their identity; only their places follow the names' order.
    for (const auto& [key, entry] : instances)
        instance_layout->removeWidget(entry);
    // Counting from 0 puts the entries in the order of the names and ahead of the stretch; the map
    // itself is sorted by key.
    int position = 0;
    for (const auto& name : names)
    {
        auto* entry = instances.at(QStringLiteral("vm-") + name);
        instance_layout->insertWidget(position++, entry);
        // A widget added to a parent that is already visible stays hidden until it is shown.
        entry->show();
    }
    fixed.at(QStringLiteral("vms"))->set_badge(QString::number(names.size()));
    // New entries do not yet know whether the strip is wide or which key is selected.
    update_selection();
}

// Passes width and selection on to every entry. In the narrow strip the "vms" entry stands in for
// the machines: with the key "vm-dev" it is lit while narrow, and the entry of dev itself is lit
// once the strip is expanded.
void Sidebar::update_selection()
{
    const auto& key = container.sidebar_key().get();
    const bool wide = container.sidebar_expanded().get();
    for (const auto& [entry_key, entry] : fixed)
    {
        entry->set_wide(wide);
        if (entry_key == QLatin1String("vms"))
            entry->set_selected(key == entry_key ||
                                (!wide && key.startsWith(QLatin1String("vm-"))));
        else
            entry->set_selected(key == entry_key);
    }
    for (const auto& [entry_key, entry] : instances)
    {
        entry->set_wide(wide);
        entry->set_selected(wide && key == entry_key);
    }
}

// Moves the wordmark, the pin and the strip's width towards the expanded or narrow state. The pin
// can be reached only while the strip is wide, and its arrow shows whether the strip is pinned.
void Sidebar::update_width()
{
    const bool wide = container.sidebar_expanded().get();
    const int target = wide ? sidebar_wide_width : sidebar_narrow_width;
    wordmark_fade->stop();
    // Starting from the present opacity lets a fade turn round halfway without a jump.
    wordmark_fade->setStartValue(wordmark_opacity->opacity());
    wordmark_fade->setEndValue(wide ? 1.0 : 0.0);
    wordmark_fade->start();
    pin->setVisible(wide);
    pin->setText(container.sidebar_push_content().get() ? QStringLiteral("\u2039")
                                                        : QStringLiteral("\u203a"));
    if (width() == target)
        return;
    width_animation->stop();
    width_animation->setStartValue(width());
    width_animation->setEndValue(target);
    width_animation->start();
}

// Expands the strip after the delay, unless it is pinned; pointer_left cancels the wait by
// dropping the timer.
void Sidebar::pointer_entered()
{
    if (container.sidebar_push_content().get())
        return;
    expand_timer = container.scheduler().single_shot(expand_delay,
                                                     [this]
                                                     {
                                                         // Moved into a local so that the timer lives until
                                                         // this callback ends, even if a watcher of
                                                         // sidebar_expanded touches expand_timer meanwhile.
                                                         auto keep = std::move(expand_timer);
                                                         container.sidebar_expanded().set(true);
                                                     });
}

// Drops a pending expansion first, so the strip cannot open after the pointer has gone, and then
// narrows it without a delay.
void Sidebar::pointer_left()
{
    if (container.sidebar_push_content().get())
        return;
    expand_timer.reset();
    container.sidebar_expanded().set(false);
}

void Sidebar::enterEvent(QEnterEvent* event)
{
    pointer_entered();
    QWidget::enterEvent(event);
}

void Sidebar::leaveEvent(QEvent* event)
{
    pointer_left();
    QWidget::leaveEvent(event);
}

void Sidebar::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    painter.fillRect(rect(), strip_background);
}
} // namespace kestrovia::gui
