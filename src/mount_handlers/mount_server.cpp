#include "mount_server.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/sshfs_mount/sshfs_missing_error.h>
#include <kestrovia/utils/process_group.h>

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QMetaEnum>
#include <QThread>
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>

namespace mpl = kestrovia::logging;
using namespace std::chrono_literals;

namespace kestrovia
{
namespace
{
constexpr auto category = "sshfs-mount-handler";
constexpr int stop_wait_ms = 5000;
constexpr auto stop_wait = std::chrono::milliseconds{stop_wait_ms};

using Clock = std::chrono::steady_clock;

std::string text(const QString& value)
{
    return value.toStdString();
}

std::string error_kind_name(QProcess::ProcessError error)
{
    const auto* name = QMetaEnum::fromType<QProcess::ProcessError>().valueToKey(error);
    return name ? name : std::to_string(static_cast<int>(error));
}

int remaining_ms(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, std::numeric_limits<int>::max()));
}

// The server's outcome when it ended or failed before it connected.
std::exception_ptr early_failure(Process& process)
{
    const auto state = process.process_state();
    if (state.exit_code && *state.exit_code == 9)
        return std::make_exception_ptr(SSHFSMissingError{});
    return std::make_exception_ptr(std::runtime_error{fmt::format(
        "{}: {}", text(state.failure_message()), process.read_all_standard_error().toStdString())});
}

} // namespace

MountServer::MountServer(Hooks hooks, std::string target, std::string instance, Pauses pauses)
    : hooks{std::move(hooks)}, target{std::move(target)}, instance{std::move(instance)}, pauses{
                                                                                             pauses}
{
}

MountServer::~MountServer()
{
    try
    {
        stop(true);
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Failed to stop mount \"{}\" in instance '{}': {}", target,
                         instance, e.what());
    }
}

void MountServer::start(std::chrono::milliseconds limit)
{
    std::promise<void> first;
    auto connected = first.get_future();
    {
        std::lock_guard lock{mutex};
        stopping = false;
        thread_done = false;
    }
    // A thread with an event loop (the daemon's main thread) goes on serving its other events
    // meanwhile, as a nested loop that the server thread ends.
    std::optional<QEventLoop> loop;
    if (QThread::currentThread()->eventDispatcher())
        loop.emplace();
    auto* const waiting = loop ? &*loop : nullptr;
    thread = std::thread{[this, limit, &first, waiting]
                         {
                             run(limit, first,
                                 [waiting]
                                 {
                                     // By name: the queued call's bookkeeping, shared
                                     // by both threads, then stays inside Qt.
                                     if (waiting)
                                         QMetaObject::invokeMethod(waiting, "quit",
                                                                   Qt::QueuedConnection);
                                 });
                         }};
    if (loop)
        loop->exec();
    connected.wait();
    try
    {
        connected.get();
    }
    catch (...)
    {
        thread.join();
        throw;
    }
}

void MountServer::stop(bool force)
{
    if (!thread.joinable())
        return;

    std::unique_lock lock{mutex};
    stopping = true;
    changed.notify_all();
    if (server_pid > 0)
        utils::signal_process_group(server_pid, SIGTERM);
    if (!changed.wait_for(lock, stop_wait, [this] { return thread_done; }))
    {
        const auto message = fmt::format("Failed to terminate SSHFS mount process gracefully: {}",
                                         "the process did not end within 5 seconds of the request");
        if (!force)
        {
            // The mount stays, and so does the care for it.
            stopping = false;
            throw std::runtime_error{message};
        }

        mpl::log_warning(category,
                         "Failed to gracefully stop mount \"{}\" in instance '{}': {}, trying to "
                         "stop it forcefully.",
                         target, instance, message);
        if (server_pid > 0)
            utils::signal_process_group(server_pid, SIGKILL);
        const bool killed = changed.wait_for(lock, stop_wait, [this] { return thread_done; });
        mpl::log_warning(category, "{} to forcefully stop mount \"{}\" in instance '{}': {}",
                         killed ? "Succeeded" : "Failed", target, instance,
                         killed ? std::string{} : message);
    }
    lock.unlock();
    // The thread ends once its server has: a killed process cannot stay for long.
    thread.join();
}

void MountServer::run(std::chrono::milliseconds first_limit, std::promise<void>& first,
                      const std::function<void()>& first_known)
{
    const auto finish = [this]
    {
        release_process();
        std::lock_guard lock{mutex};
        thread_done = true;
        changed.notify_all();
    };

    auto outcome = attempt(first_limit);
    if (!outcome.connected)
    {
        finish();
        first.set_exception(outcome.failure);
        first_known();
        return;
    }
    first.set_value();
    first_known();

    auto pause = pauses.first;
    for (;;)
    {
        // Serving until the server ends; its end is logged by on_server_finished.
        const auto connected_at = Clock::now();
        process->wait_for_finished(-1);
        release_process();
        if (hooks.serving_changed)
            hooks.serving_changed(false);
        if (Clock::now() - connected_at >= pauses.steady)
            pause = pauses.first;

        for (int tries = 1;; ++tries)
        {
            const auto end = pause_for(pause);
            if (end == PauseEnd::stopped)
                return finish();
            const auto wait = pause;
            pause = std::min(pause * 2, pauses.longest);
            if (hooks.may_restart && !hooks.may_restart())
            {
                // Nothing was tried while the instance was down: once it runs again, the server
                // is started within the first pause, not after a pause grown meanwhile.
                pause = pauses.first;
                --tries;
                if (end == PauseEnd::hurried)
                    settle_attempt(0, std::make_exception_ptr(
                                          std::runtime_error{"the instance does not run"}));
                continue;
            }

            if (end == PauseEnd::hurried)
                mpl::log_info(category,
                              "Starting the server of mount \"{}\" in instance '{}' again at once "
                              "(attempt {})",
                              target, instance, tries);
            else
                mpl::log_warning(category,
                                 "Starting the server of mount \"{}\" in instance '{}' again "
                                 "(attempt {}, after {} ms)",
                                 target, instance, tries, wait.count());
            outcome = attempt(pauses.connect_limit);
            if (outcome.connected)
                break;
            if (stopping_now())
                return finish(); // it takes the lock itself
            try
            {
                std::rethrow_exception(outcome.failure);
            }
            catch (const std::exception& e)
            {
                mpl::log_warning(category,
                                 "Mount \"{}\" in instance '{}' is down; its server did not start "
                                 "again: {}",
                                 target, instance, e.what());
            }
        }
        mpl::log_info(category, "Mount \"{}\" in instance '{}' serves again", target, instance);
    }
}

MountServer::Attempt MountServer::attempt(std::chrono::milliseconds limit)
{
    std::uint64_t number = 0;
    {
        std::lock_guard lock{mutex};
        number = ++attempts;
        hurry = false;
    }
    auto outcome = try_once(limit);
    settle_attempt(number, outcome.connected ? nullptr : outcome.failure);
    return outcome;
}

void MountServer::settle_attempt(std::uint64_t number, std::exception_ptr failed)
{
    {
        std::lock_guard lock{mutex};
        if (!number)
        {
            // An attempt that was never made, for the caller who hurried it.
            number = ++attempts;
            hurry = false;
        }
        if (failed)
        {
            failed_attempt = number;
            failure = std::move(failed);
        }
        else
            serving_attempt = number;
    }
    changed.notify_all();
}

void MountServer::serve_again(std::chrono::milliseconds limit, bool stale)
{
    std::unique_lock lock{mutex};
    // Only a server that runs can be stale: one about to run dials the instance as it is now.
    stale = stale && server_pid > 0;
    const auto asked = attempts;
    // What serves the instance now: a server started from here on, when the one that runs is
    // stale.
    const auto serves = [this, floor = stale ? asked : 0] { return serving_attempt > floor; };
    if (serves())
        return;
    if (thread_done || stopping)
        throw std::runtime_error{"the mount's server is stopped"};
    hurry = true;
    if (stale)
    {
        mpl::log_info(category,
                      "Ending the server of mount \"{}\" in instance '{}': it serves a guest that "
                      "has gone",
                      target, instance);
        utils::signal_process_group(server_pid, SIGTERM);
    }
    changed.notify_all();
    changed.wait_for(lock, limit,
                     [&] { return serves() || failed_attempt > asked || thread_done || stopping; });
    // An attempt under way before the call may have answered it, leaving the hurry unspent.
    hurry = false;
    if (serves())
        return;
    if (failed_attempt > asked)
        std::rethrow_exception(failure);
    if (thread_done || stopping)
        throw std::runtime_error{"the mount's server is stopped"};
    throw std::runtime_error{fmt::format("sftp_mountd did not serve again within {:g} seconds",
                                         static_cast<double>(limit.count()) / 1000)};
}

MountServer::Attempt MountServer::try_once(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    release_process();
    try
    {
        // The instance may have lost its address since it was asked whether it runs.
        process = hooks.make_process();
    }
    catch (const std::exception& e)
    {
        return {false, std::make_exception_ptr(std::runtime_error{
                           fmt::format("the server could not be prepared: {}", e.what())})};
    }
    QObject::connect(
        process.get(), &Process::finished, process.get(),
        [this](const ProcessState& state) { on_server_finished(state); }, Qt::DirectConnection);
    QObject::connect(
        process.get(), &Process::error_occurred, process.get(),
        [this](QProcess::ProcessError error, const QString& error_string)
        { on_server_error(error, error_string); },
        Qt::DirectConnection);

    mpl::log_info(category, "process program '{}'", text(process->program()));
    mpl::log_info(category, "process arguments '{}'", text(process->arguments().join(", ")));

    {
        std::lock_guard lock{mutex};
        if (stopping)
            return {false, std::make_exception_ptr(std::runtime_error{"the mount was stopped"})};
    }
    process->start();
    const bool started = process->wait_for_started(remaining_ms(deadline));
    {
        // A stop that came while the child started could not reach it yet.
        std::lock_guard lock{mutex};
        server_pid = started ? process->process_id() : 0;
        if (stopping && server_pid > 0)
            utils::signal_process_group(server_pid, SIGTERM);
    }
    if (!started)
        return {false, early_failure(*process)};

    // "Connected" may come in pieces, with other output before it.
    QByteArray output;
    while (!output.contains("Connected"))
    {
        const auto left = remaining_ms(deadline);
        if (!process->running())
            return {false, early_failure(*process)};
        if (left == 0)
        {
            process->kill();
            process->wait_for_finished(stop_wait_ms);
            return {false, std::make_exception_ptr(std::runtime_error{
                               fmt::format("sftp_mountd did not connect within {:g} seconds: {}",
                                           static_cast<double>(limit.count()) / 1000,
                                           process->read_all_standard_error().toStdString())})};
        }
        // A server that closed its output without ending is not waited for in a busy loop.
        if (!process->wait_for_ready_read(left) && process->running())
            process->wait_for_finished(std::min(left, 100));
        output += process->read_all_standard_output();
    }
    if (hooks.serving_changed)
        hooks.serving_changed(true);
    return {true, nullptr};
}

bool MountServer::stopping_now()
{
    std::lock_guard lock{mutex};
    return stopping;
}

MountServer::PauseEnd MountServer::pause_for(std::chrono::milliseconds pause)
{
    std::unique_lock lock{mutex};
    changed.wait_for(lock, pause, [this] { return stopping || hurry; });
    if (stopping)
        return PauseEnd::stopped;
    return hurry ? PauseEnd::hurried : PauseEnd::over;
}

void MountServer::release_process()
{
    {
        std::lock_guard lock{mutex};
        server_pid = 0;
        serving_attempt = 0;
    }
    if (!process)
        return;
    // Nothing of this object runs for the process any more; it is this thread's, and deleted here
    // (the thread has no event loop that a later deletion could wait for).
    QObject::disconnect(process.get(), nullptr, nullptr, nullptr);
    process.reset();
}

void MountServer::on_server_finished(const ProcessState& state)
{
    if (!state.completed_successfully())
        mpl::log_warning(category, "Mount \"{}\" in instance '{}' has stopped unsuccessfully: {}",
                         target, instance, text(state.failure_message()));
    else
        mpl::log_info(category, "Mount \"{}\" in instance '{}' has stopped", target, instance);
}

void MountServer::on_server_error(QProcess::ProcessError error, const QString& error_string)
{
    {
        // Errors caused by stopping are no errors.
        std::lock_guard lock{mutex};
        if (stopping)
            return;
    }
    mpl::log_error(
        category, "There was an error with sftp_mountd for instance '{}' with path \"{}\": {} - {}",
        instance, target, error_kind_name(error), text(error_string));
}
} // namespace kestrovia
