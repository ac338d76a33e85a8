#include <kestrovia/utils/thread_reaper.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unistd.h>

namespace kestrovia::utils
{
namespace
{
class ThreadReaper
{
public:
    // The reaper is never destroyed: a child forked after the reaper started (a death test, a
    // helper that never execs) holds copies of its mutex and condition variable with the parent's
    // reaper waiting on them, and destroying those copies, or joining a thread that exists in the
    // parent alone, would wait for good. At exit, only the process that made it stops it.
    static ThreadReaper& instance()
    {
        static ThreadReaper* const reaper = []
        {
            auto* made = new ThreadReaper;
            std::atexit([] { instance().stop(); });
            return made;
        }();
        return *reaper;
    }

    void adopt(std::thread thread)
    {
        {
            const std::lock_guard lock{mutex};
            handed_over.push_back(std::move(thread));
        }
        changed.notify_one();
    }

    ~ThreadReaper() = delete;

    void stop()
    {
        if (::getpid() != owner)
            return;
        {
            const std::lock_guard lock{mutex};
            stopping = true;
        }
        changed.notify_one();
        reaper.join();
    }

    ThreadReaper(const ThreadReaper&) = delete;
    ThreadReaper& operator=(const ThreadReaper&) = delete;

private:
    ThreadReaper() : reaper{[this] { join_handed_over(); }} {}

    void join_handed_over()
    {
        for (;;)
        {
            std::thread next;
            {
                std::unique_lock lock{mutex};
                changed.wait(lock, [this] { return stopping || !handed_over.empty(); });
                if (handed_over.empty())
                    return;
                next = std::move(handed_over.front());
                handed_over.pop_front();
            }
            if (next.joinable())
                next.join();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::thread> handed_over;
    bool stopping{false};
    const pid_t owner{::getpid()};
    // Last: it uses everything above.
    std::thread reaper;
};
} // namespace

void hand_over_thread(std::thread thread)
{
    ThreadReaper::instance().adopt(std::move(thread));
}

void join_or_hand_over(std::thread& thread)
{
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        hand_over_thread(std::move(thread));
    else
        thread.join();
}
} // namespace kestrovia::utils
