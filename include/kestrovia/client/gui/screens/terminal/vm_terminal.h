// One terminal tab's page: the "Open shell" button while the tab has no session (it starts the
// instance first when it is stopped or suspended), the live terminal while it has one.
#pragma once

#include <kestrovia/client/gui/screens/terminal/terminal_session.h>
#include <kestrovia/client/gui/screens/terminal/terminal_view.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QPointer>
#include <QWidget>

#include <memory>

class QPushButton;
class QStackedLayout;

namespace kestrovia::gui
{
class ProviderContainer;

class VmTerminal : public QWidget
{
    Q_OBJECT
public:
    VmTerminal(ProviderContainer& container, const QString& vm_name, ShellIdPtr shell,
               bool is_current, QWidget* parent = nullptr);
    ~VmTerminal() override;

    // The tab became (or stopped being) the shown one: the shown terminal takes the typing.
    void set_current(bool current);

    // Starts the instance unless it runs; completes when its new state is known.
    Future<Done> start_vm_if_needed(bool is_running);
    // Starts the tab's session.
    Future<Done> open_shell();

    QPushButton* open_shell_button() const { return button; }
    // The live terminal's view, or null while "Open shell" shows.
    TerminalView* terminal_view() const { return view; }
    TerminalNotifier& session() const { return *notifier; }

private:
    void show_terminal(const std::shared_ptr<TerminalEmulator>& terminal);
    void take_focus();
    void update_button(const DetailedInfoItem& item);
    void press_open_shell();

    ProviderContainer& container;
    QString name;
    ShellIdPtr shell;
    bool current;
    std::shared_ptr<TerminalNotifier> notifier;
    std::shared_ptr<Observable<DetailedInfoItem>> info;
    QStackedLayout* pages;
    QWidget* open_page;
    QPushButton* button;
    QPointer<TerminalView> view;
    Watches watches;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};
} // namespace kestrovia::gui
