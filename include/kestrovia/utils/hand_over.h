// Hand-overs between threads that ThreadSanitizer can see.
//
// Work crosses threads here through Qt's thread pools, futures and queued calls. Qt orders those
// hand-overs with its own mutexes and atomics inside libQt6Core, which Debian builds without the
// sanitizer, so the sanitizer never sees that what the posting thread wrote (a task's captures, a
// query's copy) happens before what the running thread reads, nor that a task's result and the
// exception it ended with happen before the thread that takes them. It then reports every such
// hand-over as a race and hides the real ones among them.
//
// These helpers tell it of each hand-over with a token, an address that both sides know:
// `release(token)` where a thread hands over, `acquire(token)` where another takes over. They
// are compiled only into a ThreadSanitizer build; in any other build they are nothing, and
// `carried` and `run` are the plain functor and the plain start on the pool.
#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define KESTROVIA_HAND_OVER_VISIBLE 1
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#else
#define KESTROVIA_HAND_OVER_VISIBLE 0
#endif

namespace kestrovia::hand_over
{
// Everything this thread did so far happens before what a thread does after acquire(token).
inline void release([[maybe_unused]] const void* token) noexcept
{
#if KESTROVIA_HAND_OVER_VISIBLE
    __tsan_release(const_cast<void*>(token));
#endif
}

inline void acquire([[maybe_unused]] const void* token) noexcept
{
#if KESTROVIA_HAND_OVER_VISIBLE
    __tsan_acquire(const_cast<void*>(token));
#endif
}

#if KESTROVIA_HAND_OVER_VISIBLE
// A functor that takes what the thread that made it did over to the thread that calls it, and
// hands back what the call did under the caller's token, if it has one. It hands over again each
// time it is copied or moved: Qt copies a functor into its queue's own storage after we made it,
// and those writes must come before the hand-over, not after it. Nothing of the functor may be
// read before the call takes over, so the hand-over goes under a token of its call site (one per
// functor type), which costs no member: the sanitizer then orders a call after every posting of
// the same site before it, never after a worker's.
template <typename Function>
class Carried
{
public:
    explicit Carried(Function function, const void* token = nullptr)
        : token{token}, function{std::move(function)}
    {
        release(&site);
    }
    Carried(const Carried& other) : token{other.token}, function{other.function} { release(&site); }
    Carried(Carried&& other) noexcept(std::is_nothrow_move_constructible_v<Function>)
        : token{other.token}, function{std::move(other.function)}
    {
        release(&site);
    }
    Carried& operator=(const Carried&) = delete;
    Carried& operator=(Carried&&) = delete;
    // The thread that posted a queued call may destroy its copy of the functor after the event
    // loop ran it (Qt counts the references with its own atomics): what the call read of the
    // captures comes before their destruction.
    ~Carried() { acquire(&called); }

    template <typename... Arguments>
    decltype(auto) operator()(Arguments&&... arguments)
    {
        acquire(&site);
        const Handing_back handing_back{token};
        return std::invoke(function, std::forward<Arguments>(arguments)...);
    }

private:
    struct Handing_back
    {
        const void* token;
        ~Handing_back()
        {
            release(&called);
            if (token)
                release(token);
        }
    };

    static inline const char site{};
    static inline const char called{};
    const void* const token;
    Function function;
};

// `function`, handed over to whichever thread calls it (a queued call, a pool's task).
template <typename Function>
auto carried(Function function)
{
    return Carried<Function>{std::move(function)};
}

// The same, and what the call did is handed back under `token`: the caller of a blocking queued
// call takes its result with acquire(token) once the call returned.
template <typename Function>
auto carried(const void* token, Function function)
{
    return Carried<Function>{std::move(function), token};
}
#else
template <typename Function>
Function carried(Function function)
{
    return function;
}

template <typename Function>
Function carried(const void*, Function function)
{
    return function;
}
#endif

// Starts `work` on `pool` and returns its future, like QtConcurrent::run, with both hand-overs
// seen: `work` sees what this thread did before the call, and the thread that takes the result
// (or the exception `work` ended with) sees what `work` did once it called acquire(token) after
// the future finished. The token must be an address that thread knows: its QFutureWatcher, the
// table entry that holds the future.
template <typename Work>
QFuture<std::invoke_result_t<Work&>> run(QThreadPool& pool, const void* token, Work work)
{
    using Result = std::invoke_result_t<Work&>;
    auto promise = std::make_shared<QPromise<Result>>();
    auto future = promise->future();
    promise->start();
    // Made whole before the release, and started as it is: what the pool then copies it into is
    // written inside Qt, where the sanitizer sees no write.
    std::function<void()> task = carried(token,
                                         [token, promise, work = std::move(work)]() mutable
                                         {
                                             try
                                             {
                                                 if constexpr (std::is_void_v<Result>)
                                                     work();
                                                 else
                                                     promise->addResult(work());
                                             }
                                             catch (...)
                                             {
                                                 promise->setException(std::current_exception());
                                             }
                                             // The result is stored and handed back before the
                                             // future finishes: finishing lets the taker read it.
                                             release(token);
                                             promise->finish();
                                         });
    pool.start(std::move(task));
    return future;
}

template <typename Work>
QFuture<std::invoke_result_t<Work&>> run(const void* token, Work work)
{
    return run(*QThreadPool::globalInstance(), token, std::move(work));
}
} // namespace kestrovia::hand_over
