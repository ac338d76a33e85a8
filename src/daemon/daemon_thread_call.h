// A blocking call onto the daemon's thread: how work on a pool reads or changes the tables that
// only the daemon's event loop may touch.
#pragma once

#include <kestrovia/utils/hand_over.h>

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrovia
{
// Runs `function` on the thread of `daemon` (the object whose event loop owns the tables) and
// returns its result (or rethrows its failure): directly when already there, otherwise by a call
// queued to that event loop that the calling thread waits for. The event loop must not wait for
// the calling thread meanwhile.
template <typename Function>
std::invoke_result_t<Function> on_daemon_thread(QObject& daemon, Function&& function)
{
    using Result = std::invoke_result_t<Function>;
    if (QThread::currentThread() == daemon.thread())
        return function();

    // The loop takes over what this thread did, and this thread what the call did.
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>)
    {
        QMetaObject::invokeMethod(&daemon,
                                  hand_over::carried(&failure,
                                                     [&]
                                                     {
                                                         try
                                                         {
                                                             function();
                                                         }
                                                         catch (...)
                                                         {
                                                             failure = std::current_exception();
                                                         }
                                                     }),
                                  Qt::BlockingQueuedConnection);
        hand_over::acquire(&failure);
        if (failure)
            std::rethrow_exception(failure);
    }
    else
    {
        std::optional<Result> result;
        QMetaObject::invokeMethod(&daemon,
                                  hand_over::carried(&failure,
                                                     [&]
                                                     {
                                                         try
                                                         {
                                                             result.emplace(function());
                                                         }
                                                         catch (...)
                                                         {
                                                             failure = std::current_exception();
                                                         }
                                                     }),
                                  Qt::BlockingQueuedConnection);
        hand_over::acquire(&failure);
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*result);
    }
}
} // namespace kestrovia
