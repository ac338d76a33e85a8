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
#include <fmt/ranges.h>
#include <google/protobuf/stubs/common.h>
#include <grpc/support/log.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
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

// How long an orderly stop waits for the calls and operations under way before the process ends
// as a kill would end it.
constexpr std::chrono::minutes stop_limit{5};

// How long the teardown after the instances are saved waits for workers that are still busy.
constexpr std::chrono::seconds workers_limit{30};

// Ends the process at once, as a kill would, after what was logged has left.
[[noreturn]] void end_now(int code)
{
    std::fflush(nullptr);
    std::_Exit(code);
}

volatile std::sig_atomic_t overdue_teardown_code = EXIT_FAILURE;

extern "C" void end_overdue_teardown(int)
{
    constexpr char message[] =
        "[error] [daemon] The teardown did not end in time: the daemon ends without it\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(overdue_teardown_code);
}

extern "C" void ignore_broken_pipe(int) {}

// A reader of the daemon's log that goes (a pipe into a pager or `head`, say) must not end the
// daemon in the middle of its work: its writes to the pipe fail instead. A handler that does
// nothing, not SIG_IGN, which the programs the daemon starts would inherit: a handler is reset to
// the default at their exec.
void survive_broken_pipes()
{
    struct sigaction action
    {
    };
    action.sa_handler = ignore_broken_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

// Each client's connection, each instance's monitor and disk servers, each guest session costs
// the daemon a descriptor, and the RPC server stops accepting connections for good at the first
// accept that finds the descriptor table full: the daemon would run on with nobody able to reach
// it. It takes every descriptor its hard limit allows; the soft limit that a service manager or a
// shell leaves it is often far below that. Its children inherit the raised limit, which only
// matters to a program that opens that many descriptors itself.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    const auto soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        logging::log_warning(category, "Cannot raise the limit of open files from {} to {}: {}",
                             soft, limit.rlim_max, std::strerror(errno));
}

std::atomic_bool listener_lost{false};

// The RPC library's own lines join the daemon's log. One of them is the only word that its server
// stopped listening: an accept that fails for want of descriptors or memory ends the listener for
// good, and the daemon would run on with nobody able to reach it. It then restarts in place, as
// after a change of its settings, and listens anew with the descriptors its stop gave back.
extern "C" void log_rpc_library_line(gpr_log_func_args* args)
{
    const auto level = args->severity == GPR_LOG_SEVERITY_ERROR  ? logging::Level::error
                       : args->severity == GPR_LOG_SEVERITY_INFO ? logging::Level::info
                                                                 : logging::Level::debug;
    logging::log(level, "grpc", "{}", args->message);
    if (!std::string_view{args->message}.starts_with("Failed accept4") ||
        listener_lost.exchange(true))
        return;
    if (auto* const application = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            application,
            []
            {
                logging::log_error(category,
                                   "The daemon no longer accepts connections: restarting it");
                QCoreApplication::exit(daemon::settings_changed_exit_code);
            },
            Qt::QueuedConnection);
}

// What is left once the instances are saved (the objects' destructors, Qt's and the libraries'
// own teardown) gets `limit` in all; then the process ends with `code` wherever it is.
void limit_rest_of_teardown(int code, std::chrono::seconds limit)
{
    overdue_teardown_code = code;
    struct sigaction action
    {
    };
    action.sa_handler = end_overdue_teardown;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    ::alarm(static_cast<unsigned>(limit.count()));
}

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

int run_daemon(int argc, char* argv[], bool foreground,
               const std::vector<std::string>* restart_arguments)
{
    // Everything the daemon makes (state files, keys, disks, logs, the folders that hold them) is
    // its own from the moment it exists; the few things that peers read are opened up explicitly.
    ::umask(S_IRWXG | S_IRWXO);
    survive_broken_pipes();
    raise_descriptor_limit();
    gpr_set_log_function(log_rpc_library_line);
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
    auto quit_signals = foreground
                            ? std::make_unique<daemon::QuitSignalNotifier>(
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
    const auto deadline = std::chrono::steady_clock::now() + stop_limit;
    // A server that failed to stop has said why; it serves nobody any more either way.
    bool stopped = true;
    top_catch_all(category, [&] { stopped = daemon->stop_rpc_server(deadline); });
    logging::log_info(category, "Goodbye!");
    stopped = daemon->shut_down(deadline) && stopped;

    // From here on the daemon holds nothing of its users that is not saved (or, past the
    // deadline, saves nothing more). A restart runs the program again at once, while the
    // daemon's own logger still writes: whatever of the old process still runs is ended by it as
    // a kill would end it, and no step of the teardown can keep the new daemon from coming. A
    // stop asked meanwhile wins over the restart.
    QCoreApplication::processEvents();
    quit_signals.reset();
    int result = code;
    if (code == daemon::settings_changed_exit_code && restart_arguments)
    {
        if (quit_requested)
            result = EXIT_SUCCESS;
        else if (!daemon::supervised_by_service_manager())
        {
            logging::log_info(category, "Restarting in place");
            try
            {
                daemon::restart_in_place(*restart_arguments);
            }
            catch (const std::exception& e)
            {
                logging::log_error(category, "{}", e.what());
                result = EXIT_FAILURE;
            }
        }
    }

    // The rest of the teardown waits for the workers still busy (Qt's own teardown waits for its
    // shared pool without limit): for a while, then the process ends without them.
    if (!stopped)
        end_now(result);
    if (const auto busy = daemon->busy_workers(std::chrono::steady_clock::now() + workers_limit);
        !busy.empty())
    {
        logging::log_error(category, "The daemon ends without waiting any longer for {}",
                           fmt::join(busy, ", "));
        end_now(result);
    }
    limit_rest_of_teardown(result, workers_limit);
    daemon.reset();
    return result;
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

        // A service manager restarts a daemon whose settings changed; without one, the daemon
        // restarts itself rather than leave its users without a daemon.
        code = run_daemon(arguments.argc(), arguments.argv(), true, &program_arguments);
    }
    catch (const std::exception& e)
    {
        std::cerr << "error: " << e.what() << '\n';
        return EXIT_FAILURE;
    }
    return code;
}
} // namespace kestrovia
