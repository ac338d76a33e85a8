#include "shell_log.h"

#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/platform/kv_platform.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/tray_menu.h>
#include <kestrovia/client/gui/update_notice.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrovia::gui
{
namespace
{
int signal_pipe[2] = {-1, -1};

void on_signal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop as the window's going would, so the process leaves
// through the same clean-up. A signal is no close request: nothing is asked and the instances
// are left running, so the loop is left directly (quit() would offer the window a close event,
// which the close path answers with its dialog).
std::unique_ptr<QSocketNotifier> quit_on_signals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0)
        return nullptr;
    struct sigaction action
    {
    };
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    auto notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated,
                     []
                     {
                         char byte;
                         [[maybe_unused]] const auto got = ::read(signal_pipe[0], &byte, 1);
                         shell_log(LogLevel::info, "Quitting on a signal");
                         QCoreApplication::exit(0);
                     });
    return notifier;
}

// The notification service wants the application's menu entry; make it when it is missing.
void ensure_application_entry()
{
    const QDir folder{QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation)};
    DesktopEntryAutostart entry{folder.filePath(QStringLiteral("kestrovia_gui.desktop")),
                                QCoreApplication::applicationFilePath()};
    if (entry.enabled())
        return;
    try
    {
        entry.set(true);
    }
    catch (const std::exception& e)
    {
        shell_log(LogLevel::warning, std::string{"No application entry: "} + e.what());
    }
}
} // namespace

int gui_main(int argc, char** argv)
{
    QApplication application{argc, argv};
    QApplication::setApplicationName(QStringLiteral("kestrovia_gui"));
    QApplication::setOrganizationName(QStringLiteral("kestrovia"));
    // The tray keeps the program alive while the window is hidden; it ends with the window.
    QApplication::setQuitOnLastWindowClosed(false);
    const auto signals_watch = quit_on_signals();

    try
    {
        setup_logger();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "kestrovia_gui: no log: %s\n", e.what());
        return 1;
    }

    auto desktop_notifier = DesktopNotifier::make_session_bus();
    ensure_application_entry();

    auto preferences =
        std::make_shared<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                    QStringLiteral("kestrovia"), QStringLiteral("kestrovia_gui"));

    QtScheduler scheduler;
    ProviderContainer::Dependencies dependencies;
    dependencies.bridge = &ClientBridge::instance();
    dependencies.scheduler = &scheduler;
    dependencies.preferences = preferences;
    dependencies.desktop_notifier = desktop_notifier;
    ProviderContainer container{std::move(dependencies)};
    set_provider_container(&container);

    application.setStyleSheet(theme_style_sheet());
    // Owned by the application: every control shows when it has the keyboard.
    new FocusRing{application};
    QPointer<MainWindow> window = new MainWindow{container};
    const auto start_size = derive_window_size(*preferences, current_screen_size(window));
    window->setWindowState(Qt::WindowNoState);
    window->resize(start_size.toSize());
    if (auto* screen = window->screen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    QObject::connect(window, &QObject::destroyed, &application, &QCoreApplication::quit);

    GlobalHotkey::make()->unregister_all();

    UpdateSystemNotificationListener update_listener{container};
    auto tray = setup_tray_menu(container, *window);
    container.start_polling();
    window->show_and_restore();

    const auto code = application.exec();
    shell_log(LogLevel::info, "Goodbye");
    tray.reset();
    delete window.data();
    return code;
}
} // namespace kestrovia::gui
