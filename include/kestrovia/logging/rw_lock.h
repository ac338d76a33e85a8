// A reader/writer lock that prefers writers: once a writer waits, new readers wait too.
// (glibc's default rwlock prefers readers, which would let a stream of log calls starve
// set_logger and add/remove_logger.)
#pragma once

#include <pthread.h>

namespace kestrovia::logging
{
class WriterPreferringLock
{
public:
    WriterPreferringLock();
    ~WriterPreferringLock();
    // The lock lives where it was made: neither copied nor moved.
    WriterPreferringLock(const WriterPreferringLock&) = delete;
    WriterPreferringLock& operator=(const WriterPreferringLock&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t rwlock;
};
} // namespace kestrovia::logging
