#include "daemon_main.h"

#include "daemon_command_line.h"
#include "daemon_install.h"
#include "daemon_rpc.h"
#include "quit_signal_notifier.h"
#include "restart_in_place.h"
#include "storage_lock.h"
#include "systemd_service.h"

#include <kestrovia/daemon/daemon.h>
#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/logging/event_logger.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/linux/computecore/compute_service.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/ssh/libssh_initializer.h>
#include <kestrovia/utils/interrupted_writes.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/version.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <fmt/format.h>
#include <google/protobuf/stubs/common.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
constexpr auto application_name = "kestroviad";

// The program's arguments, kept as the strings and the argv array that Qt's application object
// holds on to while it lives.
class ArgumentList
{
public:
    ArgumentList(int argc, char* argv[]) : strings(argv, argv + argc) {}

    const std::vector<std::string>& values() const noexcept { return strings; }
    bool first_is(const char* mode) const { return strings.size() > 1 && strings[1] == mode; }
    void remove_first() { strings.erase(strings.begin() + 1); }

    int& argc()
    {
        refresh();
        return count;
    }
    char** argv()
    {
        refresh();
        return pointers.data();
    }

private:
    void refresh()
    {
        pointers.clear();
        for (auto& value : strings)
            pointers.push_back(value.data());
        pointers.push_back(nullptr);
        count = static_cast<int>(strings.size());
    }

    std::vector<std::string> strings;
    std::vector<char*> pointers;
    int count{0};
};

void set_application_identity()
{
    QCoreApplication::setApplicationName(QString::fromLatin1(application_name));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(version_string));
}

// "/svc": the daemon as the service manager's notifying service. A run that fails is reported
// as a failure, so that the service manager can restart it or show why it stopped.
int run_service(ArgumentList& arguments)
{
    logging::EventLogger logger{logging::Level::info};
    logger.log(logging::Level::info, "service_main", "registering control handler");
    if (!daemon::started_by_service_manager())
    {
        logger.log(logging::Level::info, "service_main", "failed to register control handler");
        throw std::runtime_error{"\"/svc\" runs the daemon under the service manager only"};
    }

    const int code =
        call_guarded("service_main", EXIT_FAILURE,
                     [&] { return run_daemon(arguments.argc(), arguments.argv(), false); });
    logger.log(logging::Level::info, "service_main", "service stopped");
    return code;
}

int install(ArgumentList& arguments)
{
    QCoreApplication app{arguments.argc(), arguments.argv()};
    set_application_identity();
    install_daemon();
    return 0;
}
} // namespace

int run_daemon(int argc, char* argv[], bool foreground)
{
    // Everything the daemon makes (state files, keys, disks, logs, the folders that hold them) is
    // its own from the moment it exists; the few things that peers read are opened up explicitly.
    ::umask(S_IRWXG | S_IRWXO);
    QCoreApplication app{argc, argv};
    set_application_identity();
    // Before anything in the storage is read or changed: a second daemon on the same storage
    // would fight the first over its instances and its compute systems.
    const auto storage = platform::Platform::instance().qstring_to_path(
        platform::Platform::instance().daemon_data_home());
    const daemon::StorageLock storage_lock{storage};
    // What a write cut short by a crash left in the storage (a record's new content, a disk, a
    // memory image or a seed being made, an image being converted) goes first: with the lock
    // held, no operation of ours can still be writing there.
    utils::remove_interrupted_writes(storage, category);
    // How long an idle worker of the shared pool is kept (30 s by default). Tests shorten it to
    // show that nothing depends on a worker that the pool has retired.
    if (bool ok = false; qEnvironmentVariableIsSet("KESTROVIA_POOL_EXPIRY_MS"))
        if (const auto ms = qEnvironmentVariableIntValue("KESTROVIA_POOL_EXPIRY_MS", &ok); ok)
            QThreadPool::globalInstance()->setExpiryTimeout(ms);
    // The backend reaches its compute systems, networks and disks through these tables.
    hyperv::install_linux_compute_service();

    // A request to stop that comes before the event loop runs is kept for it.
    bool quit_requested = false;
    const auto request_quit = [&quit_requested, foreground](int)
    {
        if (!foreground)
            daemon::notify_service_manager("STOPPING=1");
        quit_requested = true;
        QCoreApplication::quit();
    };
    const auto quit_signals =
        foreground ? std::make_unique<daemon::QuitSignalNotifier>(
                         std::initializer_list<int>{SIGINT, SIGTERM, SIGHUP}, request_quit)
                   : std::make_unique<daemon::QuitSignalNotifier>(
                         std::initializer_list<int>{SIGINT, SIGTERM}, request_quit);

    daemon::register_global_settings_handlers();
    auto builder = parse_daemon_arguments(app);
    refuse_held_server_address(builder.server_address.empty() ? platform::default_server_address()
                                                              : builder.server_address);
    auto config = builder.build();
    daemon::watch_daemon_settings_file();
    auto daemon = std::make_unique<Daemon>(std::move(config));

    QObject::connect(
        &app, &QCoreApplication::aboutToQuit, &app,
        [&daemon] { top_catch_all(category, [&daemon] { daemon->stop_rpc_server(); }); },
        Qt::DirectConnection);

    logging::log_info(category, "Daemon arguments: {}",
                      QCoreApplication::arguments().join(QLatin1Char(' ')).toStdString());

    if (!foreground)
    {
        daemon::notify_service_manager("READY=1");
        logging::log_info("service_main", "service is running");
    }
    if (quit_requested)
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);

    const int code = QCoreApplication::exec();
    logging::log_info(category, "Goodbye!");
    daemon.reset();
    return code;
}

int daemon_main(int argc, char* argv[])
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    const std::vector<std::string> program_arguments{argv, argv + argc};
    int code = EXIT_FAILURE;
    try
    {
        const LibsshInitializer libssh;
        ArgumentList arguments{argc, argv};

        logging::EventLogger logger{logging::Level::info};
        logger.log(logging::Level::info, "main",
                   fmt::format("Starting Kestrovia {}", version_string));
        std::string listed;
        for (const auto& argument : arguments.values())
            listed += argument + ' ';
        logger.log(logging::Level::info, "main", fmt::format("Service arguments: {}", listed));

        if (arguments.first_is("/install"))
            return install(arguments);

        if (arguments.first_is("/svc"))
        {
            logger.log(logging::Level::info, "main", "calling service ctrl dispatcher");
            arguments.remove_first();
            return run_service(arguments);
        }

        code = run_daemon(arguments.argc(), arguments.argv(), true);
    }
    catch (const std::exception& e)
    {
        std::cerr << "error: " << e.what() << '\n';
        return EXIT_FAILURE;
    }

    // Everything the run held is released by now. A service manager restarts a daemon whose
    // settings changed; without one, the daemon restarts itself rather than leave its users
    // without a daemon. The instances keep running meanwhile, as across any restart.
    if (code != daemon::settings_changed_exit_code || daemon::supervised_by_service_manager())
        return code;
    try
    {
        logging::log_info(category, "Restarting in place");
        daemon::restart_in_place(program_arguments);
    }
    catch (const std::exception& e)
    {
        std::cerr << "error: " << e.what() << '\n';
        return EXIT_FAILURE;
    }
}
} // namespace kestrovia
