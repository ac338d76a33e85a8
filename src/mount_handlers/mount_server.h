// The sftp_mountd of one classic mount, run on a thread of its own for as long as the mount is
// active. The thread starts the server, waits for its "Connected", and when the server ends while
// the mount is still wanted, starts it again after a pause that doubles up to a bound. The process
// object lives on that thread only; the other threads reach the child through its process group.
// The pauses start at a second and double up to 30 s while the instance runs; once an instance
// that was down runs again, the server starts within the first pause, each server dialing the
// address the instance has then. `info` marks a mount whose server is down (`serving_changed`).
#pragma once

#include <kestrovia/process/process.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kestrovia
{
class MountServer
{
public:
    struct Hooks
    {
        // A new, not yet started server process.
        std::function<std::unique_ptr<Process>()> make_process;
        // Whether a server that ended should be started again now (the instance runs).
        std::function<bool()> may_restart;
        // Told whether the mount serves, each time that changes.
        std::function<void(bool serving)> serving_changed;
    };

    struct Pauses
    {
        std::chrono::milliseconds first{1000};
        std::chrono::milliseconds longest{30000};
        // A server that ran this long before it ended starts the pauses afresh.
        std::chrono::milliseconds steady{60000};
        // The wait for "Connected" of a restart.
        std::chrono::milliseconds connect_limit{60000};
    };

    MountServer(Hooks hooks, std::string target, std::string instance, Pauses pauses);
    // Ends the server by force.
    ~MountServer();

    MountServer(const MountServer&) = delete;
    MountServer& operator=(const MountServer&) = delete;

    // Starts the server and returns once it says "Connected" within `limit`. On failure nothing
    // is left running and the server's failure is thrown: SSHFSMissingError for exit code 9,
    // std::runtime_error for the others and for a server that did not connect in time.
    void start(std::chrono::milliseconds limit);

    // Returns once the server serves, within `limit`. One that is down (its instance went down
    // with it, say) is started again at once rather than after its pause; with `stale`, the one
    // that runs serves what is gone and is ended and started again. Throws the failure of the
    // attempt that follows, as start does, or std::runtime_error when the instance does not run,
    // the server is stopped or nothing serves within `limit`.
    void serve_again(std::chrono::milliseconds limit, bool stale);

    // Asks the server to end and waits 5 s. Without force, a server that stays is a
    // std::runtime_error and goes on being looked after; with force it is killed and the failure
    // only logged. Either way a stopped server is never started again.
    void stop(bool force);

private:
    struct Attempt
    {
        bool connected{false};
        std::exception_ptr failure;
    };

    // `first_known` runs once the first start's outcome is in `first`.
    void run(std::chrono::milliseconds first_limit, std::promise<void>& first,
             const std::function<void()>& first_known);
    enum class PauseEnd
    {
        over,
        hurried, // by serve_again
        stopped,
    };

    // One start of the server, numbered, its outcome settled.
    Attempt attempt(std::chrono::milliseconds limit);
    Attempt try_once(std::chrono::milliseconds limit);
    // The outcome of the attempt numbered `number` (0: one that the instance's state did not
    // let be made), for serve_again.
    void settle_attempt(std::uint64_t number, std::exception_ptr failure);
    bool stopping_now(); // under the lock
    // Waits until the pause is over, serve_again hurries it or a stop asks for an end.
    PauseEnd pause_for(std::chrono::milliseconds pause);
    void release_process();

    void on_server_finished(const ProcessState& state);
    void on_server_error(QProcess::ProcessError error, const QString& error_string);

    const Hooks hooks;
    const std::string target;
    const std::string instance;
    const Pauses pauses;

    // Owned and used by the server thread only.
    std::unique_ptr<Process> process;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping{false};
    bool thread_done{false};
    qint64 server_pid{0}; // the running server's group, 0 when none runs
    // The attempts to start a server so far; the one that serves now (0 when none does); the
    // last that failed, and why.
    std::uint64_t attempts{0};
    std::uint64_t serving_attempt{0};
    std::uint64_t failed_attempt{0};
    std::exception_ptr failure;
    // serve_again waits: the next attempt comes without a pause.
    bool hurry{false};
    std::thread thread;
};
} // namespace kestrovia
