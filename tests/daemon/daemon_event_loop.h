// Turning the event loop of a daemon test while waiting for something that a timer or a queued
// call brings about.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <thread>

namespace kestrovia::test
{
// Turns the loop until the condition holds; false after a generous deadline.
inline bool spin_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds{60})
{
    QElapsedTimer timer;
    timer.start();
    while (!condition())
    {
        if (timer.elapsed() > deadline.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

inline void spin_for(std::chrono::milliseconds duration)
{
    spin_until([] { return false; }, duration);
}
} // namespace kestrovia::test
