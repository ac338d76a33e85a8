// A one-shot timer: once started, it runs its callback on a thread of its own when the duration
// has passed without the timer being stopped. Time spent paused does not count.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrovia::utils
{
class Timer : private DisabledCopyMove
{
public:
    Timer(std::chrono::milliseconds timeout, std::function<void()> callback);
    // Stops the timer, waiting for a callback in progress.
    ~Timer();

    // Starts the full duration anew, also when the timer runs or is paused.
    void start();
    // Keeps the time left until resume; does nothing unless running.
    void pause();
    // Does nothing unless paused.
    void resume();
    // Cancels the wait and joins the timer's thread. From within the callback it only cancels.
    void stop();

private:
    enum class State
    {
        stopped,
        running,
        paused
    };

    void wait_and_fire();

    const std::chrono::milliseconds timeout;
    const std::function<void()> callback;
    State state{State::stopped};
    std::chrono::steady_clock::duration remaining{};
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
};
} // namespace kestrovia::utils
