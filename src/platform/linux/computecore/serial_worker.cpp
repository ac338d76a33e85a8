#include "serial_worker.h"

#include <kestrovia/utils/thread_reaper.h>
#include <kestrovia/utils/top_catch_all.h>

namespace kestrovia::hyperv::hcs
{
SerialWorker::SerialWorker() : queue{std::make_shared<Queue>()}
{
    thread =
        std::thread{[queue = queue]
                    {
                        for (;;)
                        {
                            std::function<void()> task;
                            {
                                std::unique_lock lock{queue->mutex};
                                queue->ready.wait(
                                    lock, [&] { return queue->stopping || !queue->tasks.empty(); });
                                if (queue->tasks.empty())
                                    return;
                                task = std::move(queue->tasks.front());
                                queue->tasks.pop_front();
                            }
                            guarded_call("computecore", task);
                        }
                    }};
}

SerialWorker::~SerialWorker()
{
    {
        const std::lock_guard lock{queue->mutex};
        queue->stopping = true;
    }
    queue->ready.notify_all();
    // Destroyed from one of its own tasks, the thread ends once that task returns, and the reaper
    // joins it.
    utils::join_or_hand_over(thread);
}

void SerialWorker::post(std::function<void()> task)
{
    {
        const std::lock_guard lock{queue->mutex};
        queue->tasks.push_back(std::move(task));
    }
    queue->ready.notify_one();
}
} // namespace kestrovia::hyperv::hcs
