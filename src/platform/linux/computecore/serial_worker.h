// A thread that runs the tasks posted to it one after the other: the operations of one compute
// system, in the order they were asked for.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrovia::hyperv::hcs
{
class SerialWorker
{
public:
    SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;
    // Runs what was posted already, then ends the thread. Destroyed from one of its own tasks,
    // it lets the thread end by itself once that task returns, and hands it to the reaper.
    ~SerialWorker();

    void post(std::function<void()> task);

private:
    struct Queue
    {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> tasks;
        bool stopping{false};
    };
    std::shared_ptr<Queue> queue;
    std::thread thread;
};
} // namespace kestrovia::hyperv::hcs
