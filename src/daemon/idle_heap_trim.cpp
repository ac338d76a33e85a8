#include "idle_heap_trim.h"

#include <kestrovia/utils/hand_over.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kestrovia
{
void release_free_heap_pages()
{
#ifdef __GLIBC__
    // Beyond the top of each arena, this also gives back the whole pages inside free chunks, which
    // is where a burst's freed memory mostly lies.
    ::malloc_trim(0);
#endif
}

IdleHeapTrim::IdleHeapTrim(std::chrono::milliseconds quiet, Release release)
    : release{std::move(release)}
{
    timer.setInterval(quiet);
    QObject::connect(&timer, &QTimer::timeout, this, [this] { check(); });
}

void IdleHeapTrim::note_work() noexcept
{
    work.fetch_add(1);
    // Only the first work after a release wakes the loop; the timer then watches the counter.
    if (!armed.exchange(true))
        QMetaObject::invokeMethod(this, hand_over::carried([this] { timer.start(); }),
                                  Qt::QueuedConnection);
}

void IdleHeapTrim::check()
{
    if (const auto now = work.load(); now != seen)
    {
        seen = now;
        return;
    }
    timer.stop();
    armed.store(false);
    // Work noted between the count's reading and the disarming found the timer still armed and
    // did not arm it again: it waits for quiet like any other.
    if (work.load() != seen)
    {
        if (!armed.exchange(true))
            timer.start();
        return;
    }
    release();
}
} // namespace kestrovia
