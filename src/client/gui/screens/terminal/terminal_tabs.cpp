#include <kestrovia/client/gui/image_logos.h>
#include <kestrovia/client/gui/screens/terminal/terminal_session.h>
#include <kestrovia/client/gui/screens/terminal/terminal_tabs.h>
#include <kestrovia/client/gui/screens/terminal/vm_terminal.h>
#include <kestrovia/client/gui/settings_notifiers.h>
#include <kestrovia/client/gui/state/provider_container.h>

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrovia::gui
{
namespace
{
const QColor accent = QColor::fromRgba(0xFFE95420);

constexpr auto ask_key = "askTerminalClose";

QString os_of(const DetailedInfoItem& item)
{
    return item.has_instance_info() ? QString::fromStdString(item.instance_info().os())
                                    : QStringLiteral("Orlena");
}

bool asks_before_closing(const std::optional<QString>& value)
{
    return !(value && *value == QStringLiteral("false"));
}
} // namespace

QString os_icon_asset(const QString& os)
{
    const auto text = os.toLower();
    if (text.contains(QStringLiteral("orlena")))
        return QStringLiteral("assets/orlena.svg");
    if (text.contains(QStringLiteral("debian")))
        return QStringLiteral("assets/debian.svg");
    if (text.contains(QStringLiteral("fedora")))
        return QStringLiteral("assets/fedora.svg");
    return QStringLiteral("assets/orlena.svg");
}

OsIcon::OsIcon(const QString& os, QWidget* parent) : QWidget{parent}, picture{os_icon_asset(os)}
{
    setFixedSize(17, 17);
}

void OsIcon::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    paint_image_logo(painter, rect(), picture);
}

Tab::Tab(const QString& title, bool selected, std::function<void()> on_tap,
         std::function<void()> on_close, const QString& os, QWidget* parent)
    : QWidget{parent}, is_selected{selected}, on_tap{std::move(on_tap)},
      os_icon{new OsIcon{os, this}}, label{new QLabel{this}}, cross{new QToolButton{this}}
{
    setFixedSize(tab_width, TerminalTabs::bar_height);
    auto* row = new QHBoxLayout{this};
    row->setContentsMargins(8, 0, 4, 0);
    row->setSpacing(6);
    row->addWidget(os_icon);
    label->setStyleSheet(QStringLiteral("color: white; font-weight: 300;"));
    const QFontMetrics metrics{label->font()};
    label->setText(metrics.elidedText(title, Qt::ElideRight, tab_width - 70));
    label->setToolTip(title);
    label->setProperty("full_text", title);
    row->addWidget(label, 1);
    cross->setText(QString{QChar{0x2715}});
    cross->setFixedSize(17, 17);
    cross->setAutoRaise(true);
    cross->setStyleSheet(QStringLiteral("QToolButton { color: white; border: none; }"));
    cross->setCursor(Qt::ArrowCursor);
    connect(cross, &QToolButton::clicked, this, [on_close = std::move(on_close)] { on_close(); });
    row->addWidget(cross);
}

void Tab::set_selected(bool selected)
{
    if (std::exchange(is_selected, selected) != selected)
        update();
}

QString Tab::title() const
{
    return label->property("full_text").toString();
}

void Tab::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    const int grey = is_selected ? 43 : 34;
    painter.fillRect(rect(), QColor{grey, grey, grey});
    if (is_selected)
        painter.fillRect(QRectF{0, height() - 2.5, static_cast<double>(width()), 2.5}, accent);
}

void Tab::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        press_point = event->position().toPoint();
}

void Tab::mouseMoveEvent(QMouseEvent* event)
{
    if (!press_point || !(event->buttons() & Qt::LeftButton))
        return;
    const auto point = event->position().toPoint();
    if (!dragging && (point - *press_point).manhattanLength() >= QApplication::startDragDistance())
    {
        dragging = true;
        emit drag_started();
    }
    if (dragging)
        emit dragged_to(mapToParent(point));
}

void Tab::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !press_point)
        return;
    press_point.reset();
    if (std::exchange(dragging, false))
    {
        emit dropped_at(mapToParent(event->position().toPoint()));
        return;
    }
    if (rect().contains(event->position().toPoint()) && on_tap)
        on_tap();
}

namespace
{
QWidget* close_dialog_body()
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout{body};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);
    auto* text = new QLabel{
        QStringLiteral("Are you sure you want to close this tab? Its current state will be lost."),
        body};
    text->setWordWrap(true);
    column->addWidget(text);
    auto* checkbox = new QCheckBox{QStringLiteral("Do not ask me again"), body};
    checkbox->setChecked(false);
    column->addWidget(checkbox);
    return body;
}
} // namespace

CloseTerminalDialog::CloseTerminalDialog(std::function<void()> on_confirm,
                                         std::function<void()> on_cancel,
                                         std::function<void(bool)> on_dont_ask_again,
                                         QWidget* parent)
    : ConfirmationDialog{QStringLiteral("Close tab?"),
                         close_dialog_body(),
                         QStringLiteral("Close tab"),
                         [this, on_confirm = std::move(on_confirm),
                          on_dont_ask_again = std::move(on_dont_ask_again)]
                         {
                             on_dont_ask_again(checkbox->isChecked());
                             on_confirm();
                         },
                         QStringLiteral("Cancel"),
                         std::move(on_cancel),
                         520,
                         parent}
{
    checkbox = findChild<QCheckBox*>();
}

TerminalTabs::TerminalTabs(ProviderContainer& container, const QString& vm_name, QWidget* parent)
    : QWidget{parent}, container{container}, name{vm_name},
      shell_ids{container.kept<TerminalState>().shell_ids(vm_name)},
      ask_setting{container.gui_setting(QString::fromLatin1(ask_key))},
      info{container.vm_info(vm_name)}, os_text{os_of(info->get())}, bar{new QWidget{this}},
      bar_row{new QHBoxLayout{bar}}, plus{new QToolButton{bar}}, stack{new QStackedWidget{this}}
{
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    bar->setFixedHeight(bar_height);
    bar->setAutoFillBackground(true);
    auto palette = bar->palette();
    palette.setColor(QPalette::Window, QColor{34, 34, 34});
    bar->setPalette(palette);
    bar_row->setContentsMargins(0, 0, 0, 0);
    bar_row->setSpacing(0);
    plus->setText(QStringLiteral("+"));
    plus->setFixedSize(bar_height, bar_height);
    plus->setIconSize({20, 20});
    plus->setAutoRaise(true);
    plus->setStyleSheet(
        QStringLiteral("QToolButton { color: white; border: none; font-size: 20px; }"));
    connect(plus, &QToolButton::clicked, this, [this] { shell_ids->add(); });
    bar_row->addWidget(plus);
    bar_row->addStretch();
    column->addWidget(bar);
    column->addWidget(stack, 1);

    watches += shell_ids->list().watch([this](const ShellList&) { rebuild(); });
    watches += info->watch(
        [this](const DetailedInfoItem& item)
        {
            const auto os = os_of(item);
            if (os == os_text)
                return;
            os_text = os;
            // New icons need new tabs.
            for (auto* tab : tab_widgets)
                tab->deleteLater();
            tab_widgets.clear();
            rebuild();
        });
    rebuild();
}

TerminalTabs::~TerminalTabs()
{
    if (dialog)
        dialog->reject();
}

std::vector<Tab*> TerminalTabs::tabs() const
{
    return tab_widgets;
}

VmTerminal* TerminalTabs::terminal_of(const ShellIdPtr& shell) const
{
    const auto found = terminals.find(shell.get());
    return found == terminals.end() ? nullptr : found->second;
}

VmTerminal* TerminalTabs::current_terminal() const
{
    const auto& list = shell_ids->get();
    return terminal_of(list.ids[static_cast<std::size_t>(list.current_index)]);
}

void TerminalTabs::rebuild()
{
    const auto& list = shell_ids->get();
    plus->setEnabled(!shell_ids->full());

    // Tabs are made anew only when the list itself changed: a drag in progress keeps its tab
    // while the selection follows it.
    bool same = tab_widgets.size() == list.ids.size();
    for (std::size_t index = 0; same && index < list.ids.size(); ++index)
        same = tab_widgets[index]->property("shell").value<const void*>() == list.ids[index].get();
    if (!same)
    {
        for (auto* tab : tab_widgets)
        {
            tab->hide();
            tab->deleteLater();
        }
        tab_widgets.clear();
        for (std::size_t index = 0; index < list.ids.size(); ++index)
        {
            const auto& shell = list.ids[index];
            const int position = static_cast<int>(index);
            const ShellId* key = shell.get();
            auto* tab = new Tab{QStringLiteral("Shell %1").arg(shell->id),
                                position == list.current_index,
                                [this, key]
                                {
                                    const auto& ids = shell_ids->get().ids;
                                    for (std::size_t i = 0; i < ids.size(); ++i)
                                        if (ids[i].get() == key)
                                            shell_ids->set_current(static_cast<int>(i));
                                },
                                [this, key]
                                {
                                    const auto& ids = shell_ids->get().ids;
                                    for (std::size_t i = 0; i < ids.size(); ++i)
                                        if (ids[i].get() == key)
                                            return close_tab(static_cast<int>(i));
                                },
                                os_text,
                                bar};
            tab->setProperty("shell", QVariant::fromValue(static_cast<const void*>(key)));
            connect(tab, &Tab::drag_started, this,
                    [this, key]
                    {
                        const auto& ids = shell_ids->get().ids;
                        for (std::size_t i = 0; i < ids.size(); ++i)
                            if (ids[i].get() == key)
                                shell_ids->set_current(static_cast<int>(i));
                    });
            connect(tab, &Tab::dropped_at, this,
                    [this, key](const QPoint& point)
                    {
                        const auto& ids = shell_ids->get().ids;
                        for (std::size_t i = 0; i < ids.size(); ++i)
                            if (ids[i].get() == key)
                                return shell_ids->reorder(static_cast<int>(i), drop_index(point));
                    });
            bar_row->insertWidget(position, tab);
            tab_widgets.push_back(tab);
        }
    }
    else
    {
        for (std::size_t index = 0; index < tab_widgets.size(); ++index)
        {
            auto* tab = tab_widgets[index];
            const bool selected = static_cast<int>(index) == list.current_index;
            tab->set_selected(selected);
        }
    }
    sync_terminals();
}

void TerminalTabs::sync_terminals()
{
    const auto& list = shell_ids->get();
    std::map<const ShellId*, VmTerminal*> kept;
    for (std::size_t index = 0; index < list.ids.size(); ++index)
    {
        const auto& shell = list.ids[index];
        const bool current = static_cast<int>(index) == list.current_index;
        auto found = terminals.find(shell.get());
        VmTerminal* terminal = nullptr;
        if (found != terminals.end())
        {
            terminal = found->second;
            terminals.erase(found);
        }
        else
        {
            terminal = new VmTerminal{container, name, shell, current, stack};
            stack->addWidget(terminal);
        }
        kept.emplace(shell.get(), terminal);
    }
    // What is left belongs to closed tabs: their sessions end with them.
    for (auto& [key, terminal] : terminals)
    {
        stack->removeWidget(terminal);
        delete terminal;
    }
    terminals = std::move(kept);
    auto* shown = current_terminal();
    stack->setCurrentWidget(shown);
    setFocusProxy(shown);
    for (auto& [key, terminal] : terminals)
        terminal->set_current(terminal == shown);
}

int TerminalTabs::drop_index(const QPoint& point) const
{
    int index = 0;
    for (auto* tab : tab_widgets)
        if (tab->geometry().center().x() < point.x())
            ++index;
    return index;
}

void TerminalTabs::close_tab(int index)
{
    const auto& list = shell_ids->get();
    if (index < 0 || index >= static_cast<int>(list.ids.size()))
        return;
    const auto shell = list.ids[static_cast<std::size_t>(index)];
    const auto holder = container.kept<TerminalState>().find_terminal(shell, name);
    const bool live = holder && holder->terminal().get();
    if (!asks_before_closing(ask_setting->value().get()) || !live)
        return shell_ids->remove(index);

    if (dialog)
        dialog->reject();
    const ShellId* key = shell.get();
    auto remove_shell = [this, key]
    {
        const auto& ids = shell_ids->get().ids;
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (ids[i].get() == key)
                return shell_ids->remove(static_cast<int>(i));
    };
    dialog = new CloseTerminalDialog{
        [this, remove_shell]
        {
            dialog->accept();
            remove_shell();
        },
        [this] { dialog->reject(); },
        [this](bool dont_ask)
        { ask_setting->set(dont_ask ? QStringLiteral("false") : QStringLiteral("true")); },
        this};
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void start_current_shell(ProviderContainer& container, const QString& vm_name)
{
    auto& state = container.kept<TerminalState>();
    const auto list = state.find_shell_ids(vm_name);
    if (!list)
        return;
    const auto& shells = list->get();
    const auto& shell = shells.ids[static_cast<std::size_t>(shells.current_index)];
    if (auto holder = state.find_terminal(shell, vm_name))
        holder->start();
}
} // namespace kestrovia::gui
