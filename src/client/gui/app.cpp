#include "shell_log.h"

#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/notifications/notification_list.h>
#include <kestrovia/client/gui/settings_notifiers.h>
#include <kestrovia/client/gui/sidebar.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <fmt/format.h>

#include <charconv>

namespace kestrovia::gui
{
namespace
{
constexpr std::chrono::milliseconds save_size_delay{1000};
constexpr int notification_list_width = 400;
const auto hyperv_migration_docs =
    QStringLiteral("https://docs.kestrovia.invalid/how-to-guides/migrate-from-hyper-v/");
const auto virtualbox_migration_docs =
    QStringLiteral("https://docs.kestrovia.invalid/how-to-guides/move-from-virtualbox/");

ProviderContainer* the_container = nullptr;

// The shortest text that reads back as the same number, with ".0" for whole numbers.
QString shortest(double value)
{
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text{buffer, end};
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return QString::fromStdString(text);
}

std::string size_text(const QSizeF& size)
{
    return fmt::format("Size({:.1f}, {:.1f})", size.width(), size.height());
}

std::string rect_text(const QRect& rect)
{
    return fmt::format("Rect.fromLTRB({:.1f}, {:.1f}, {:.1f}, {:.1f})", double(rect.left()),
                       double(rect.top()), double(rect.left() + rect.width()),
                       double(rect.top() + rect.height()));
}

QString key_of(const std::optional<QSizeF>& screen, const char* name)
{
    return resolution_string(screen) + QLatin1String(name);
}
} // namespace

QString resolution_string(const std::optional<QSizeF>& screen)
{
    if (!screen)
        return {};
    return shortest(screen->width()) + QLatin1Char('x') + shortest(screen->height());
}

QSizeF compute_default_window_size(const std::optional<QSizeF>& screen)
{
    double width = 750;
    if (screen && screen->width() >= 1600)
        width = 1400;
    else if (screen && screen->width() > 1024)
        width = 0.8 * screen->width();
    double height = 450;
    if (screen && screen->height() >= 900)
        height = 822;
    else if (screen && screen->height() > 576)
        height = width * screen->height() / screen->width();
    const QSizeF size{width, height};
    shell_log(LogLevel::debug, "Computed default window size: " + size_text(size));
    return size;
}

QSizeF derive_window_size(QSettings& preferences, const std::optional<QSizeF>& screen)
{
    const auto width = preferences.value(key_of(screen, "windowWidth"));
    const auto height = preferences.value(key_of(screen, "windowHeight"));
    std::optional<QSizeF> saved;
    if (width.isValid() && height.isValid())
        saved = QSizeF{width.toDouble(), height.toDouble()};
    shell_log(LogLevel::debug,
              "Got last window size: " + (saved ? size_text(*saved) : std::string{"null"}));
    return saved ? *saved : compute_default_window_size(screen);
}

void save_window_size(QSettings& preferences, const std::optional<QSizeF>& screen, QSizeF size)
{
    shell_log(LogLevel::debug, "Saving window size " + size_text(size) + " for screen size " +
                                   (screen ? size_text(*screen) : std::string{"null"}));
    preferences.setValue(key_of(screen, "windowWidth"), size.width());
    preferences.setValue(key_of(screen, "windowHeight"), size.height());
}

std::optional<QSizeF> current_screen_size(const QWidget* window)
{
    QScreen* screen = window ? window->screen() : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
    {
        shell_log(LogLevel::warning,
                  "Failed to get current screen information: Screen instance is null");
        return std::nullopt;
    }
    shell_log(LogLevel::debug,
              fmt::format("Got Screen{{frame: {}, scaleFactor: {:.1f}, "
                          "visibleFrame: {}}}",
                          rect_text(screen->geometry()), screen->devicePixelRatio(),
                          rect_text(screen->availableGeometry())));
    return QSizeF{screen->availableGeometry().size()};
}

ScreenFactory placeholder_screen(const QString& title)
{
    return [title](ProviderContainer&, QWidget* parent) -> QWidget*
    {
        auto* page = new QWidget{parent};
        page->setObjectName(QStringLiteral("placeholder-screen"));
        auto* column = new QVBoxLayout{page};
        auto* label = new QLabel{title};
        label->setStyleSheet(QStringLiteral("font-size: 37px;"));
        column->addWidget(label, 0, Qt::AlignTop | Qt::AlignLeft);
        column->addStretch();
        return page;
    };
}

InstanceScreenFactory placeholder_instance_screen()
{
    return [](ProviderContainer& container, const QString& name, QWidget* parent)
    { return placeholder_screen(name)(container, parent); };
}

ConfirmationDialog::ConfirmationDialog(const QString& title, QWidget* body,
                                       const QString& confirm_label,
                                       std::function<void()> on_confirm,
                                       const QString& cancel_label, std::function<void()> on_cancel,
                                       int width, QWidget* parent)
    : QDialog{parent}
{
    setWindowTitle(title);
    auto* column = new QVBoxLayout{this};
    auto* title_row = new QHBoxLayout;
    auto* title_label = new QLabel{title};
    title_label->setObjectName(QStringLiteral("dialog-title"));
    title_label->setStyleSheet(QStringLiteral("font-size: 20px;"));
    title_row->addWidget(title_label, 1);
    cross = new QPushButton{QStringLiteral("\u2715")};
    cross->setObjectName(QStringLiteral("dialog-close"));
    cross->setFlat(true);
    connect(cross, &QPushButton::clicked, this, &QDialog::reject);
    title_row->addWidget(cross);
    column->addLayout(title_row);
    auto divider = []
    {
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        return line;
    };
    column->addWidget(divider());
    body->setFixedWidth(width);
    column->addWidget(body);
    column->addWidget(divider());
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    cancel = new QPushButton{cancel_label};
    cancel->setObjectName(QStringLiteral("dialog-cancel"));
    cancel->setProperty("outlined", true);
    connect(cancel, &QPushButton::clicked, this,
            [on_cancel = std::move(on_cancel)] { on_cancel(); });
    actions->addWidget(cancel);
    confirm = new QPushButton{confirm_label};
    confirm->setObjectName(QStringLiteral("dialog-confirm"));
    confirm->setStyleSheet(QStringLiteral("background: #c7162b; color: white;"));
    connect(confirm, &QPushButton::clicked, this,
            [on_confirm = std::move(on_confirm)] { on_confirm(); });
    actions->addWidget(confirm);
    column->addLayout(actions);
}

namespace
{
QWidget* before_quit_body(int running_count, QCheckBox*& checkbox)
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout{body};
    column->setContentsMargins(0, 0, 0, 0);
    auto* message =
        new QLabel{l10n().beforeQuitMessage(running_count, l10n().spelledOut(running_count))};
    message->setObjectName(QStringLiteral("before-quit-message"));
    message->setWordWrap(true);
    column->addWidget(message);
    column->addSpacing(24);
    checkbox = new QCheckBox{l10n().doNotAskAgain()};
    checkbox->setObjectName(QStringLiteral("do-not-ask-again"));
    column->addWidget(checkbox);
    return body;
}
} // namespace

BeforeQuitDialog::BeforeQuitDialog(int running_count, std::function<void(bool)> on_stop,
                                   std::function<void(bool)> on_keep, QWidget* parent)
    : ConfirmationDialog{l10n().beforeQuitTitle(),
                         before_quit_body(running_count, checkbox),
                         l10n().stopInstances(),
                         [this, on_stop] { on_stop(checkbox->isChecked()); },
                         l10n().leaveInstancesRunning(),
                         [this, on_keep] { on_keep(checkbox->isChecked()); },
                         520,
                         parent}
{
}

App::App(ProviderContainer& container, MainWindow& window, ScreenTable table)
    : QWidget{&window}, container{container}, window{window}, screens{std::move(table)},
      stack{new QStackedWidget{this}}, side{new Sidebar{container, this}},
      notices{new NotificationList{container, this}},
      unavailable{new DaemonUnavailable{container, this}}, edge_animation{
                                                               new QVariantAnimation{this}}
{
    setObjectName(QStringLiteral("app"));
    stack->setObjectName(QStringLiteral("screens"));
    edge_animation->setDuration(200);
    connect(edge_animation, &QVariantAnimation::valueChanged, this, [this] { place_children(); });
    connect(notices, &NotificationList::content_changed, this, [this] { place_children(); });

    auto resync = [this](const auto&) { sync_screens(); };
    watches += container.sidebar_key().watch(resync);
    watches += container.vm_names().watch(resync);
    auto edge = [this](bool)
    {
        const int target =
            this->container.sidebar_expanded().get() && this->container.sidebar_push_content().get()
                ? sidebar_wide_width
                : sidebar_narrow_width;
        edge_animation->stop();
        edge_animation->setStartValue(content_left());
        edge_animation->setEndValue(target);
        edge_animation->start();
    };
    watches += container.sidebar_expanded().watch(edge);
    watches += container.sidebar_push_content().watch(edge);
    edge_animation->setStartValue(sidebar_narrow_width);
    edge_animation->setEndValue(sidebar_narrow_width);

    hotkey_binding = GlobalHotkey::make();
    try
    {
        hotkey_setting = container.gui_setting(QStringLiteral("hotkey"));
        watches += hotkey_setting->value().watch_now(
            [this](const std::optional<QString>& text)
            { hotkey_binding->bind(hotkey_from_setting(text), [this] { go_to_primary(); }); });
    }
    catch (const std::exception& e)
    {
        shell_log(LogLevel::warning, std::string{"No hot key: "} + e.what());
    }

    driver_setting = container.daemon_setting(QStringLiteral("local.driver"));
    watches += driver_setting->value().watch(
        [this](const AsyncValue<QString>& state)
        {
            if (state.is_loading() || !this->container.daemon_available().get() || !state.value)
                return;
            on_driver(*state.value);
        });

    sync_screens();
    place_children();
}

App::~App() = default;

void App::on_driver(const QString& driver)
{
    QString address;
    if (driver == QLatin1String("hyperv"))
        address = hyperv_migration_docs;
    else if (driver == QLatin1String("virtualbox"))
        address = virtualbox_migration_docs;
    else
        return;
    container.notifications().add(
        std::make_shared<DeprecationNotification>(container, QUrl{address}));
}

int App::content_left() const
{
    const auto value = edge_animation->currentValue();
    return value.isValid() ? value.toInt() : sidebar_narrow_width;
}

QWidget* App::screen(const QString& key) const
{
    const auto found = built.find(key);
    return found == built.end() ? nullptr : found->second.data();
}

void App::sync_screens()
{
    const auto& selected = container.sidebar_key().get();
    const auto& names = container.vm_names().get();
    std::map<QString, std::function<QWidget*()>> table;
    auto add = [&](const QString& key, const ScreenFactory& factory)
    {
        if (factory)
            table[key] = [this, factory] { return factory(container, stack); };
    };
    add(QStringLiteral("catalogue"), screens.catalogue);
    add(QStringLiteral("vms"), screens.vms);
    add(QStringLiteral("settings"), screens.settings);
    add(QStringLiteral("help"), screens.help);
    for (const auto& name : names)
        if (screens.vm_details)
            table[QStringLiteral("vm-") + name] = [this, name]
            { return screens.vm_details(container, name, stack); };

    auto wanted = [&](const QString& key)
    {
        if (key == selected)
            return true;
        if (key == QLatin1String("settings"))
            return false;
        if (sidebar_vm_name(key))
            return container.vm_visited(key)->get();
        return true;
    };

    for (auto it = built.begin(); it != built.end();)
    {
        if (table.count(it->first) && wanted(it->first) && it->second)
        {
            ++it;
            continue;
        }
        if (auto* gone = it->second.data())
        {
            stack->removeWidget(gone);
            gone->deleteLater();
        }
        it = built.erase(it);
    }
    for (const auto& [key, make] : table)
    {
        if (built.count(key) || !wanted(key))
            continue;
        auto* made = make();
        made->setProperty("screen_key", key);
        stack->addWidget(made);
        built[key] = made;
    }
    if (auto* current = screen(selected))
    {
        stack->setCurrentWidget(current);
        // The shown screen takes the focus once, into the control it names as its focus proxy
        // (an instance's terminal); a later sync leaves the focus where the user put it.
        if (focused_screen != current)
        {
            focused_screen = current;
            current->setFocus(Qt::OtherFocusReason);
        }
    }
}

void App::place_children()
{
    const int left = content_left();
    stack->setGeometry(left, 0, std::max(0, width() - left), height());
    side->setGeometry(0, 0, side->width(), height());
    const int list_height = notices->wanted_height(notification_list_width, height());
    notices->setGeometry(width() - notification_list_width, height() - list_height,
                         notification_list_width, list_height);
    unavailable->setGeometry(rect());
    side->raise();
    notices->raise();
    unavailable->raise();
}

void App::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place_children();
}

void App::go_to_primary()
{
    std::optional<QString> primary;
    try
    {
        const auto setting = container.client_setting(QStringLiteral("client.primary-name"));
        primary = setting->value().get().value;
    }
    catch (const std::exception& e)
    {
        shell_log(LogLevel::warning, std::string{"No primary instance: "} + e.what());
    }
    const auto& names = container.vm_names().get();
    if (!primary || std::find(names.begin(), names.end(), *primary) == names.end())
        return;
    container.set_sidebar_key(QStringLiteral("vm-") + *primary);
    window.show_and_restore();
}

void App::show_dialog(QDialog* shown)
{
    showing_dialog = true;
    dialog = shown;
    shown->setAttribute(Qt::WA_DeleteOnClose);
    connect(shown, &QDialog::finished, this, [this] { showing_dialog = false; });
    shown->open();
}

void App::on_window_close()
{
    if (!window.prevent_close())
        return;

    if (container.migration_in_progress().get())
    {
        if (showing_dialog)
            return;
        window.show_and_restore();
        auto* body = new QLabel{l10n().quitDuringMigrationBody()};
        body->setWordWrap(true);
        auto* shown = new ConfirmationDialog{l10n().quitDuringMigrationTitle(),
                                             body,
                                             l10n().quitAnyway(),
                                             [this] { window.destroy_window(); },
                                             l10n().keepMigrating(),
                                             [this]
                                             {
                                                 if (dialog)
                                                     dialog->reject();
                                             },
                                             520,
                                             &window};
        show_dialog(shown);
        return;
    }

    const auto& statuses = container.vm_statuses().get();
    const bool any_running =
        std::any_of(statuses.begin(), statuses.end(),
                    [](const auto& entry) { return entry.second == InstanceStatus::RUNNING; });
    if (!container.daemon_available().get() || !any_running)
        return window.destroy_window();

    const auto on_close = container.gui_setting(QStringLiteral("onAppClose"));
    const auto behaviour = on_close->value().get().value_or(QStringLiteral("ask"));
    if (behaviour == QLatin1String("nothing"))
        return window.destroy_window();

    if (window.isHidden() || window.isMinimized() || !window.isActiveWindow())
        window.show_and_restore();

    if (behaviour != QLatin1String("ask"))
        return stop_all_instances();
    if (showing_dialog)
        return;

    int running = 0;
    for (const auto& item : container.vm_infos().get())
        running += status_of(item) == InstanceStatus::RUNNING;
    QPointer<BeforeQuitDialog> shown = new BeforeQuitDialog{
        running,
        [this, on_close](bool do_not_ask)
        {
            on_close->set(do_not_ask ? QStringLiteral("stop") : QStringLiteral("ask"));
            stop_all_instances();
            if (dialog)
                dialog->accept();
        },
        [this, on_close](bool do_not_ask)
        {
            on_close->set(do_not_ask ? QStringLiteral("nothing") : QStringLiteral("ask"));
            window.destroy_window();
        },
        &window};
    show_dialog(shown);
}

void App::stop_all_instances()
{
    QStringList running;
    for (const auto& [name, status] : container.vm_statuses().get())
        if (status == InstanceStatus::RUNNING)
            running << name;
    Future<std::optional<StopReply>> stopped;
    try
    {
        stopped = container.grpc_client().stop(running);
    }
    catch (const std::exception& e)
    {
        stopped = Future<std::optional<StopReply>>::failed(Error::other(e.what()));
    }
    container.notifications().add_operation<std::optional<StopReply>>(
        stopped, l10n().stoppingAllInstances(),
        [](const QString& error) { return l10n().failedToStopAllInstances() + error; },
        [window = QPointer<MainWindow>{&window}](const std::optional<StopReply>&)
        {
            if (window)
                window->destroy_window();
            return l10n().stoppedAllInstances();
        });
}

MainWindow::MainWindow(ProviderContainer& container, ScreenTable screens, QWidget* parent)
    : QMainWindow{parent}, container{container}
{
    setWindowTitle(QStringLiteral("Kestrovia"));
    setMinimumSize(750, 450);
    root = new App{container, *this, std::move(screens)};
    setCentralWidget(root);
}

MainWindow::~MainWindow() = default;

void MainWindow::show_and_restore()
{
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void MainWindow::destroy_window()
{
    if (destroying)
        return;
    destroying = true;
    emit destroy_requested();
    deleteLater();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (!preventing_close || destroying)
        return QMainWindow::closeEvent(event);
    // A close request never closes the window by itself: the frame decides.
    event->ignore();
    root->on_window_close();
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    save_size_timer = container.scheduler().single_shot(
        save_size_delay,
        [this]
        {
            try
            {
                save_window_size(container.preferences(), current_screen_size(this),
                                 QSizeF{size()});
            }
            catch (const std::exception& e)
            {
                shell_log(LogLevel::warning, std::string{"Window size not saved: "} + e.what());
            }
        });
}

ProviderContainer& provider_container()
{
    if (!the_container)
        throw std::logic_error{"providerContainer is not set"};
    return *the_container;
}

void set_provider_container(ProviderContainer* container)
{
    if (the_container)
        throw std::logic_error{"providerContainer has already been set"};
    the_container = container;
}
} // namespace kestrovia::gui
