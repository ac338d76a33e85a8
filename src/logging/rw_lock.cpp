/*
 * Wraps a pthread read-write lock under the member names that std::unique_lock and
 * std::shared_lock expect, with waiting writers going before new readers.
 */
#include <kestrovia/logging/rw_lock.h>

#include <cerrno>
#include <system_error>

namespace kestrovia::logging
{
namespace
{
// The pthread functions return their error code and do not set errno, hence the code is passed in.
void check(int result, const char* what)
{
    if (result != 0)
        throw std::system_error(result, std::system_category(), what);
}
} // namespace

WriterPreferringLock::WriterPreferringLock()
{
    pthread_rwlockattr_t attributes;
    check(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
    // The non-recursive kind is the one for which glibc really prefers writers. In return, a
    // thread must not take the shared lock twice: with a writer waiting in between, it would
    // deadlock.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int result = pthread_rwlock_init(&rwlock, &attributes);
    // Destroyed before the result is checked, so that a throw does not skip it.
    pthread_rwlockattr_destroy(&attributes);
    check(result, "pthread_rwlock_init");
}

WriterPreferringLock::~WriterPreferringLock()
{
    pthread_rwlock_destroy(&rwlock);
}

void WriterPreferringLock::lock()
{
    check(pthread_rwlock_wrlock(&rwlock), "pthread_rwlock_wrlock");
}

void WriterPreferringLock::unlock()
{
    check(pthread_rwlock_unlock(&rwlock), "pthread_rwlock_unlock");
}

void WriterPreferringLock::lock_shared()
{
    check(pthread_rwlock_rdlock(&rwlock), "pthread_rwlock_rdlock");
}

void WriterPreferringLock::unlock_shared()
{
    check(pthread_rwlock_unlock(&rwlock), "pthread_rwlock_unlock");
}
} // namespace kestrovia::logging
