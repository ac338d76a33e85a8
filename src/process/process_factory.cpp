#include <kestrovia/logging/log.h>
#include <kestrovia/process/basic_process.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/utils/process_group.h>

#include <QThread>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <unistd.h>

namespace mpl = kestrovia::logging;

namespace kestrovia
{
namespace
{
constexpr auto category = "process";

// The thread that every child is forked from. The kernel sends a child's death signal when the
// thread that forked it ends, not when the process does: a child forked from a pool thread would
// be killed as soon as the pool retires that thread. This thread is never ended, so the signal
// comes only when the whole process goes, however it goes. It runs one fork at a time; each is
// short, since a start does not wait for the child.
class LauncherThread : public QThread
{
public:
    static LauncherThread& instance()
    {
        // Never destroyed: a thread object must not go while its thread runs, and this one runs
        // until the process ends.
        static auto* const launcher = []
        {
            auto* thread = new LauncherThread;
            thread->setObjectName(QStringLiteral("process launcher"));
            thread->start();
            return thread;
        }();
        return *launcher;
    }

    // Runs the job on this thread and returns when it is done, with its failure if it threw.
    // Nothing but this mutex and its condition hands a job over and back: the sanitizer sees
    // them, as it does not see a future's wait inside the C++ library.
    void run_here(const std::function<void()>& job)
    {
        Job queued{job};
        std::unique_lock lock{mutex};
        jobs.push_back(&queued);
        wake.notify_all();
        wake.wait(lock, [&queued] { return queued.done; });
        if (queued.failure)
            std::rethrow_exception(queued.failure);
    }

protected:
    // No event loop: the thread only forks. QThread gives it an event dispatcher all the same,
    // so that a process started here sets up its notifiers, which move with it afterwards.
    void run() override
    {
        std::unique_lock lock{mutex};
        for (;;)
        {
            wake.wait(lock, [this] { return !jobs.empty(); });
            auto* const job = jobs.front();
            jobs.pop_front();
            lock.unlock();
            try
            {
                job->run();
            }
            catch (...)
            {
                job->failure = std::current_exception();
            }
            lock.lock();
            job->done = true;
            wake.notify_all();
        }
    }

private:
    // Lives on the stack of the thread that waits for it. `done` is set under the mutex, after
    // `failure` holds what the job threw.
    struct Job
    {
        const std::function<void()>& run;
        bool done{false};
        std::exception_ptr failure;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job*> jobs;
};

// A child that leads its own process group and is killed when the daemon dies: the POSIX
// counterpart of a job object that kills its members when the daemon goes away. It is forked on
// the launcher thread, whatever thread asks for the start, so that it lives until its owner ends
// it or the daemon goes; the object itself stays with the thread that made it.
class LinuxProcess : public BasicProcess
{
public:
    explicit LinuxProcess(std::unique_ptr<ProcessSpec>&& spec) : BasicProcess{std::move(spec)} {}

    void start() override
    {
        auto& launcher = LauncherThread::instance();
        auto* const home = thread();
        // An object that is not this thread's, or that has a parent, cannot be handed over; it is
        // started where it is, and its child is then tied to this thread.
        if (QThread::currentThread() == &launcher || home != QThread::currentThread() || parent())
        {
            BasicProcess::start();
            return;
        }

        // Only the thread an object lives in may move it, so it goes there and comes back from
        // there; this thread waits meanwhile and touches nothing of it.
        moveToThread(&launcher);
        launcher.run_here(
            [this, home]
            {
                BasicProcess::start();
                moveToThread(home);
            });
    }

    ~LinuxProcess() override
    {
        // The base kills the child itself; whatever the child started in its group goes too.
        if (running())
            utils::signal_process_group(process_id(), SIGKILL);
    }

    void terminate() override
    {
        // No child, no signal: a group identifier of a finished child could belong to anybody.
        if (!running() || process_id() <= 0)
            return;

        if (const auto error = utils::signal_process_group(process_id(), SIGTERM))
        {
            mpl::log_warning(category,
                             "Failed to Ctrl+Break, falling back to kill(). Error was: {}",
                             std::strerror(error));
            kill();
        }
    }

    void kill() override
    {
        if (running() && process_id() > 0)
            utils::signal_process_group(process_id(), SIGKILL);
        BasicProcess::kill();
    }

    void setup_child_process() override { utils::lead_own_process_group(parent_pid); }

private:
    const pid_t parent_pid{::getpid()};
};
} // namespace

ProcessFactory::ProcessFactory(const Singleton<ProcessFactory>::Pass& pass)
    : Singleton<ProcessFactory>{pass}
{
}

std::unique_ptr<Process> ProcessFactory::create_process(std::unique_ptr<ProcessSpec>&& spec) const
{
    return std::make_unique<LinuxProcess>(std::move(spec));
}

std::unique_ptr<Process> ProcessFactory::create_process(const QString& command,
                                                        const QStringList& arguments) const
{
    return create_process(simple_process_spec(command, arguments));
}

QString last_error_message()
{
    const auto error = errno;
    if (error == 0)
        return {};
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace kestrovia
