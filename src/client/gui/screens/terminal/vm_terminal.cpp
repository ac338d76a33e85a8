/*
 * Shows one shell tab of a virtual machine, as either a page with an "Open shell" button or the
 * running terminal. The notifier owns the choice: when its terminal changes, show_terminal swaps
 * the pages. A click first starts the machine if it is not running, waits until the machine infos
 * are fresh, and then asks the notifier to start the shell. The asynchronous steps hold a weak
 * pointer to the alive flag, since the tab can be closed while they wait.
 */
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/screens/instances/vm_action.h>
#include <kestrovia/client/gui/screens/terminal/vm_terminal.h>
#include <kestrovia/client/gui/state/provider_container.h>

#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace kestrovia::gui
{
namespace
{
// Stopped and suspended machines count too, because a click on the button starts them first. In
// other states the button is disabled.
bool may_open_shell(InstanceStatus::Status status)
{
    return status == InstanceStatus::RUNNING || status == InstanceStatus::STOPPED ||
           status == InstanceStatus::SUSPENDED;
}

// The shell picture: a terminal window with a prompt.
class ShellPicture final : public QWidget
{
public:
    explicit ShellPicture(QWidget* parent) : QWidget{parent} { setFixedSize(64, 52); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter{this};
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen{Qt::white, 3});
        painter.drawRoundedRect(QRectF{2, 2, 60, 48}, 5, 5);
        QPainterPath prompt;
        prompt.moveTo(14, 16);
        prompt.lineTo(24, 26);
        prompt.lineTo(14, 36);
        painter.drawPath(prompt);
        painter.drawLine(QPointF{30, 37}, QPointF{46, 37});
    }
};
} // namespace

// Builds the button page, then watches the machine's info and the notifier. The initialisers use
// this->shell because the parameter of the same name has been moved from by then.
VmTerminal::VmTerminal(ProviderContainer& container, const QString& vm_name, ShellIdPtr shell,
                       bool is_current, QWidget* parent)
    : QWidget{parent}, container{container}, name{vm_name}, shell{std::move(shell)},
      current{is_current}, notifier{container.kept<TerminalState>().terminal(this->shell, vm_name)},
      info{container.vm_info(vm_name)}, pages{new QStackedLayout{this}},
      open_page{new QWidget{this}}, button{new QPushButton{QStringLiteral("Open shell"), open_page}}
{
    open_page->setAutoFillBackground(true);
    auto palette = open_page->palette();
    palette.setColor(QPalette::Window, TerminalTheme::background());
    open_page->setPalette(palette);
    auto* column = new QVBoxLayout{open_page};
    column->addStretch();
    column->addWidget(new ShellPicture{open_page}, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    column->addWidget(button, 0, Qt::AlignHCenter);
    column->addSpacing(32);
    column->addStretch();
    button->setStyleSheet(QStringLiteral(
        "QPushButton { color: white; border: 1px solid white; background: transparent;"
        " padding: 6px 16px; }"
        "QPushButton:disabled { color: rgba(255,255,255,128); border-color: rgba(255,255,255,128); "
        "}"));
    connect(button, &QPushButton::clicked, this, [this] { press_open_shell(); });
    pages->addWidget(open_page);

    // watch_now reports the present value at once, so these come last: update_button needs the
    // button, and show_terminal switches to a page that must already be in the stack.
    watches += info->watch_now([this](const DetailedInfoItem& item) { update_button(item); });
    watches += notifier->terminal().watch_now(
        [this](const std::shared_ptr<TerminalEmulator>& terminal) { show_terminal(terminal); });
}

// An open context menu calls back into the view, so it is closed before the view goes down with
// this widget.
VmTerminal::~VmTerminal()
{
    *alive = false;
    if (view)
        view->close_context_menu();
}

void VmTerminal::set_current(bool is_current)
{
    current = is_current;
    take_focus();
}

// The current tab's terminal (or its "Open shell" button) takes the keyboard, but only while it
// shows: a hidden widget with the focus would swallow what the user types elsewhere. The
// screen that shows it later hands the focus on through the focus proxies.
void VmTerminal::take_focus()
{
    // The proxy is set before setFocus, because a focus given to this widget is passed on to
    // whatever the proxy is at that moment.
    setFocusProxy(view ? static_cast<QWidget*>(view) : button);
    if (current && isVisible())
        setFocus(Qt::OtherFocusReason);
}

// Brings the pages in line with the notifier's terminal. No terminal shows the button page; the
// same terminal keeps its view, and with it the scroll position; a different one gets a new view.
void VmTerminal::show_terminal(const std::shared_ptr<TerminalEmulator>& terminal)
{
    // A view is tied to one emulator for life, so it is thrown away when the terminal ends or is
    // replaced by another.
    if (view && (!terminal || &view->terminal() != terminal.get()))
    {
        view->close_context_menu();
        pages->removeWidget(view);
        delete view;
    }
    if (!terminal)
    {
        pages->setCurrentWidget(open_page);
        take_focus();
        return;
    }
    if (!view)
    {
        view = new TerminalView{terminal, container.session_terminal_font_size(), this};
        pages->addWidget(view);
    }
    pages->setCurrentWidget(view);
    take_focus();
}

void VmTerminal::update_button(const DetailedInfoItem& item)
{
    button->setEnabled(may_open_shell(item.instance_status().status()));
}

// Opens the shell only after the start has succeeded; a failed start is reported through the
// notification added in start_vm_if_needed. The state is read at the moment of the click.
void VmTerminal::press_open_shell()
{
    const bool running = info->get().instance_status().status() == InstanceStatus::RUNNING;
    start_vm_if_needed(running).on_value(
        [this, alive = std::weak_ptr<bool>{alive}](const Done&)
        {
            if (!alive.expired())
                open_shell();
        });
}

// Settles once the machine can take a shell: at once if it is running, otherwise after the start
// and a refresh of the machine infos. An error in either step rejects the future, so the shell is
// not opened.
Future<Done> VmTerminal::start_vm_if_needed(bool is_running)
{
    if (is_running)
        return Future<Done>::ready({});
    Future<std::optional<StartReply>> reply;
    try
    {
        // An exception from the call becomes a failed reply, so that it takes the same way as an
        // error from the daemon: a notification and a rejected future.
        reply = container.grpc_client().start({name});
    }
    catch (const std::exception& e)
    {
        reply = Future<std::optional<StartReply>>::failed(Error::other(e.what()));
    }
    const auto texts = operation_texts(VmAction::start, {name});
    container.notifications().add_operation<std::optional<StartReply>>(
        reply, texts.loading, [texts](const QString& error) { return texts.failure(error); },
        [texts](const std::optional<StartReply>&) { return texts.success; });

    Promise<Done> done;
    reply.on_settled(
        [this, alive = std::weak_ptr<bool>{alive}, done](const auto& settled) mutable
        {
            if (settled.has_error())
                return done.reject(settled.error());
            // With the tab gone, its members, the container reference among them, must not be
            // touched. The promise is still settled, and press_open_shell checks the flag again
            // for itself.
            if (alive.expired())
                return done.resolve({});
            // The new state is known before the shell is opened.
            container.update_all_vm_infos().on_settled(
                [done](const Future<Done>& updated) mutable
                {
                    if (updated.has_error())
                        return done.reject(updated.error());
                    done.resolve({});
                });
        });
    return done.future();
}

Future<Done> VmTerminal::open_shell()
{
    return notifier->start();
}
} // namespace kestrovia::gui
