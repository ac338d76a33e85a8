/*
 * Runs a callback once on a thread of its own after a timeout that can be paused and resumed. The
 * public methods change the state under the mutex and signal the waiting thread, which alone
 * counts down what remains.
 */
#include <kestrovia/utils/timer.h>

#include <algorithm>
#include <utility>

namespace kestrovia::utils
{
Timer::Timer(std::chrono::milliseconds timeout, std::function<void()> callback)
    : timeout{timeout}, callback{std::move(callback)}
{
}

Timer::~Timer()
{
    stop();
}

void Timer::start()
{
    // Ends and joins an earlier run, so that its thread cannot see the new state.
    stop();
    std::lock_guard lock{mutex};
    state = State::running;
    remaining = timeout;
    thread = std::thread{&Timer::wait_and_fire, this};
}

void Timer::pause()
{
    std::lock_guard lock{mutex};
    if (state != State::running)
        return;
    state = State::paused;
    changed.notify_all();
}

void Timer::resume()
{
    std::lock_guard lock{mutex};
    if (state != State::paused)
        return;
    state = State::running;
    changed.notify_all();
}

void Timer::stop()
{
    {
        std::lock_guard lock{mutex};
        state = State::stopped;
        changed.notify_all();
    }
    // The callback may stop its own timer; its thread cannot join itself.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
}

void Timer::wait_and_fire()
{
    std::unique_lock lock{mutex};
    while (true)
    {
        if (state == State::stopped)
            return;
        if (state == State::paused)
        {
            changed.wait(lock, [this] { return state != State::paused; });
            continue;
        }

        const auto deadline = std::chrono::steady_clock::now() + remaining;
        if (changed.wait_until(lock, deadline, [this] { return state != State::running; }))
        {
            // With a timeout of 1000 ms, a pause noticed after 400 ms leaves 600 for the next
            // round; a deadline already passed leaves zero.
            if (state == State::paused)
                remaining = std::max(deadline - std::chrono::steady_clock::now(),
                                     std::chrono::steady_clock::duration::zero());
            continue;
        }

        // The state is settled and the mutex released first, since a callback that calls stop()
        // would otherwise lock a mutex its thread holds.
        state = State::stopped;
        lock.unlock();
        callback();
        return;
    }
}
} // namespace kestrovia::utils
