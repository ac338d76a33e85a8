// The GUI's frame: the main window, the root view that stacks the screens beside the sidebar under
// the notification list and the daemon-unavailable overlay, the table of screens by sidebar key,
// the close path (ask, stop every running instance, or just quit) and the hot key to the primary
// instance.
#pragma once

#include <kestrovia/client/gui/hotkey.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QCheckBox>
#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QStackedWidget;
class QVariantAnimation;

namespace kestrovia::gui
{
class ProviderContainer;
class Sidebar;
class NotificationList;
class DaemonUnavailable;
class ScheduledTimer;
class GuiSettingNotifier;
class DaemonSettingNotifier;

// --- the screens, one factory per sidebar key kind
using ScreenFactory = std::function<QWidget*(ProviderContainer& container, QWidget* parent)>;
using InstanceScreenFactory =
    std::function<QWidget*(ProviderContainer& container, const QString& name, QWidget* parent)>;

struct ScreenTable
{
    ScreenFactory catalogue; // "catalogue", kept while hidden
    ScreenFactory vms;       // "vms", kept while hidden
    ScreenFactory settings;  // "settings", dropped while hidden, built anew when shown
    ScreenFactory help;      // "help", kept while hidden
    // "vm-<name>": dropped until the instance was visited, then kept
    InstanceScreenFactory vm_details;
};

// A screen class built as `Screen(container, parent)`.
template <typename Screen>
ScreenFactory screen()
{
    return [](ProviderContainer& container, QWidget* parent) -> QWidget*
    { return new Screen(container, parent); };
}
// A screen class built as `Screen(container, name, parent)`.
template <typename Screen>
InstanceScreenFactory instance_screen()
{
    return [](ProviderContainer& container, const QString& name, QWidget* parent) -> QWidget*
    { return new Screen(container, name, parent); };
}
// Stands in for a screen that does not exist yet: its title on an empty page.
ScreenFactory placeholder_screen(const QString& title);
InstanceScreenFactory placeholder_instance_screen();

// The GUI's screens (src/client/gui/screen_table.cpp, one line per screen).
ScreenTable screen_table();

// --- window size per screen resolution
// The key prefix: "<width>x<height>" of the visible frame, each with one decimal at least
// ("1920.0x1040.0"), or "" when no screen was found.
QString resolution_string(const std::optional<QSizeF>& screen);
QSizeF compute_default_window_size(const std::optional<QSizeF>& screen);
// The saved size for the screen's resolution, else the default.
QSizeF derive_window_size(QSettings& preferences, const std::optional<QSizeF>& screen);
void save_window_size(QSettings& preferences, const std::optional<QSizeF>& screen, QSizeF size);
// The visible frame's size of the screen that holds `window` (the primary one when none), or
// none (logged) when there is no screen.
std::optional<QSizeF> current_screen_size(const QWidget* window);

// The two-button dialog: a title row with a cross, the body between two dividers, an outlined
// cancel button and a red confirm button. Neither button closes the dialog by itself.
class ConfirmationDialog : public QDialog
{
    Q_OBJECT
public:
    ConfirmationDialog(const QString& title, QWidget* body, const QString& confirm_label,
                       std::function<void()> on_confirm, const QString& cancel_label,
                       std::function<void()> on_cancel, int width = 520, QWidget* parent = nullptr);

    QPushButton* confirm_button() const { return confirm; }
    QPushButton* cancel_button() const { return cancel; }
    QPushButton* close_button() const { return cross; }

private:
    QPushButton* confirm;
    QPushButton* cancel;
    QPushButton* cross;
};

// Asks whether to stop the running instances before quitting, with "Do not ask me again".
class BeforeQuitDialog final : public ConfirmationDialog
{
    Q_OBJECT
public:
    BeforeQuitDialog(int running_count, std::function<void(bool do_not_ask)> on_stop,
                     std::function<void(bool do_not_ask)> on_keep, QWidget* parent = nullptr);
    QCheckBox* do_not_ask_again() const { return checkbox; }

private:
    QCheckBox* checkbox;
};

class MainWindow;

// The root view.
class App final : public QWidget
{
    Q_OBJECT
public:
    App(ProviderContainer& container, MainWindow& window, ScreenTable screens);
    ~App() override;

    // The screen shown for `key` now, or null when it is not built.
    QWidget* screen(const QString& key) const;
    Sidebar& sidebar() const { return *side; }
    NotificationList& notification_list() const { return *notices; }
    DaemonUnavailable& overlay() const { return *unavailable; }
    // The left edge of the content area, in pixels (240 with the sidebar wide and pinned).
    int content_left() const;

    void on_window_close();
    void go_to_primary();
    bool dialog_shown() const noexcept { return showing_dialog; }
    // The quit dialog that is open, if any.
    QDialog* open_dialog() const { return dialog; }
    // Stops every running instance through an operation card; the window goes on success.
    void stop_all_instances();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void sync_screens();
    void place_children();
    void show_dialog(QDialog* shown);
    void on_driver(const QString& driver);

    ProviderContainer& container;
    MainWindow& window;
    ScreenTable screens;
    QStackedWidget* stack;
    Sidebar* side;
    NotificationList* notices;
    DaemonUnavailable* unavailable;
    QVariantAnimation* edge_animation;
    std::map<QString, QPointer<QWidget>> built;
    // The screen shown at the last sync: only a newly shown screen takes the keyboard focus.
    QPointer<QWidget> focused_screen;
    bool showing_dialog = false;
    QPointer<QDialog> dialog;
    std::unique_ptr<GlobalHotkey> hotkey_binding;
    std::shared_ptr<GuiSettingNotifier> hotkey_setting;
    std::shared_ptr<DaemonSettingNotifier> driver_setting;
    std::optional<QString> last_driver;
    Watches watches;
};

class MainWindow final : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(ProviderContainer& container, ScreenTable screens = screen_table(),
                        QWidget* parent = nullptr);
    ~MainWindow() override;

    App& app() const { return *root; }
    bool prevent_close() const noexcept { return preventing_close; }
    void set_prevent_close(bool on) { preventing_close = on; }
    // Shows the window and restores it from the minimised state, then raises and focuses it.
    void show_and_restore();
    // Ends the GUI: the window goes (the program ends with it).
    void destroy_window();
    bool destroyed_by_request() const noexcept { return destroying; }

signals:
    void destroy_requested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    ProviderContainer& container;
    App* root;
    bool preventing_close = true;
    bool destroying = false;
    std::unique_ptr<ScheduledTimer> save_size_timer;
};

// The look shared by every screen: fonts, white pages, green primary and outlined secondary
// buttons, filled text fields, thin sliders, bold tabs.
QString theme_style_sheet();

// The whole kestrovia_gui process: brings up logging, the desktop notifications, the preferences,
// the window, the shared state and the tray, then runs until the window goes (or SIGTERM/SIGINT
// arrives) and returns the exit code.
int gui_main(int argc, char** argv);

// The application's shared-state container, set once by the entry point.
ProviderContainer& provider_container();
// Throws std::logic_error naming "providerContainer" on a second assignment.
void set_provider_container(ProviderContainer* container);
} // namespace kestrovia::gui
