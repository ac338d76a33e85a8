// An instance's shells view: a bar of tabs, one SSH terminal each, that the user adds, closes,
// selects and reorders by dragging; the terminals stay alive and keep their contents while
// another tab is shown. Closing a tab with a live session asks first, unless told not to.
// The details screen hosts the view and names it, through the tabs down to the current terminal,
// as the focus proxy that the frame gives the keyboard to when it shows the screen.
#pragma once

#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/screens/terminal/shell_ids.h>
#include <kestrovia/client/gui/state/observable.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QStackedWidget;
class QToolButton;

namespace kestrovia::gui
{
class ProviderContainer;
class GuiSettingNotifier;
class VmTerminal;

// The picture of an operating system's tabs: "assets/orlena.svg", "assets/debian.svg" or
// "assets/fedora.svg", chosen from its text.
QString os_icon_asset(const QString& os);

// The 17 by 17 operating-system mark of a tab.
class OsIcon : public QWidget
{
    Q_OBJECT
public:
    explicit OsIcon(const QString& os, QWidget* parent = nullptr);
    const QString& asset() const noexcept { return picture; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString picture;
};

class Tab : public QWidget
{
    Q_OBJECT
public:
    static constexpr int tab_width = 190;

    Tab(const QString& title, bool selected, std::function<void()> on_tap,
        std::function<void()> on_close, const QString& os, QWidget* parent = nullptr);

    QString title() const;
    bool selected() const noexcept { return is_selected; }
    void set_selected(bool selected);
    QToolButton* close_button() const { return cross; }
    OsIcon* icon() const { return os_icon; }

signals:
    // The tab is being dragged; the point is in the tab's parent.
    void drag_started();
    void dragged_to(const QPoint& point);
    void dropped_at(const QPoint& point);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool is_selected;
    std::function<void()> on_tap;
    OsIcon* os_icon;
    QLabel* label;
    QToolButton* cross;
    std::optional<QPoint> press_point;
    bool dragging = false;
};

// "Close tab?" with "Do not ask me again".
class CloseTerminalDialog : public ConfirmationDialog
{
    Q_OBJECT
public:
    CloseTerminalDialog(std::function<void()> on_confirm, std::function<void()> on_cancel,
                        std::function<void(bool)> on_dont_ask_again, QWidget* parent = nullptr);
    QCheckBox* do_not_ask_again() const { return checkbox; }

private:
    QCheckBox* checkbox = nullptr;
};

class TerminalTabs : public QWidget
{
    Q_OBJECT
public:
    static constexpr int bar_height = 35;

    TerminalTabs(ProviderContainer& container, const QString& vm_name, QWidget* parent = nullptr);
    ~TerminalTabs() override;

    ShellIdsNotifier& shells() const { return *shell_ids; }
    std::vector<Tab*> tabs() const;
    QToolButton* add_button() const { return plus; }
    // The terminal of a shell of the list, or null.
    VmTerminal* terminal_of(const ShellIdPtr& shell) const;
    VmTerminal* current_terminal() const;
    // The confirmation that is open, or null.
    CloseTerminalDialog* close_dialog() const { return dialog; }

    // Closes the tab at the index as its close button does.
    void close_tab(int index);

private:
    void rebuild();
    void sync_terminals();
    int drop_index(const QPoint& point) const;

    ProviderContainer& container;
    QString name;
    std::shared_ptr<ShellIdsNotifier> shell_ids;
    std::shared_ptr<GuiSettingNotifier> ask_setting;
    std::shared_ptr<Observable<DetailedInfoItem>> info;
    QString os_text;
    QWidget* bar;
    QHBoxLayout* bar_row;
    QToolButton* plus;
    QStackedWidget* stack;
    std::map<const ShellId*, VmTerminal*> terminals;
    std::vector<Tab*> tab_widgets;
    QPointer<CloseTerminalDialog> dialog;
    Watches watches;
};

// Starts the session of an instance's selected tab when its holder exists (the tray's shell
// entry, after the shells view was brought up).
void start_current_shell(ProviderContainer& container, const QString& vm_name);
} // namespace kestrovia::gui
