// Gives the allocator's free pages back to the system once the daemon has gone quiet after work.
// A burst of calls leaves the heap at its peak size even though every call freed what it took:
// the C library keeps freed memory for reuse and returns only what sits at the very top of each
// arena. Once no work has been noted for a whole quiet interval, the free pages are released.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace kestrovia
{
// Releases the free pages of every arena of the process's allocator (nothing where the C library
// cannot).
void release_free_heap_pages();

// Lives on the thread of its event loop; work may be noted from any thread. Its timer runs only
// between the first work after a release and the next release, so an idle daemon is not woken.
class IdleHeapTrim : public QObject, private DisabledCopyMove
{
public:
    using Release = std::function<void()>;

    explicit IdleHeapTrim(std::chrono::milliseconds quiet,
                          Release release = release_free_heap_pages);

    // Something that allocated has finished (a call, say): the release waits for quiet again.
    void note_work() noexcept;

private:
    void check();

    const Release release;
    QTimer timer;
    std::atomic<std::uint64_t> work{0};
    std::atomic<bool> armed{false};
    std::uint64_t seen{0};
};
} // namespace kestrovia
