// A mutex that refuses to be taken twice by the same thread: the second lock() throws
// std::system_error (resource deadlock would occur) instead of blocking for ever, which is what
// std::mutex may do. Meets the Lockable requirements, so std::lock_guard and std::unique_lock work.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <cerrno>
#include <pthread.h>
#include <system_error>

namespace kestrovia
{
class ErrorCheckingMutex : private DisabledCopyMove
{
public:
    ErrorCheckingMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
        const int error = pthread_mutex_init(&mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
        if (error != 0)
            throw std::system_error{error, std::generic_category(), "pthread_mutex_init"};
    }
    ~ErrorCheckingMutex() { pthread_mutex_destroy(&mutex); }

    void lock()
    {
        if (const int error = pthread_mutex_lock(&mutex); error != 0)
            throw std::system_error{error, std::generic_category()};
    }
    bool try_lock()
    {
        const int error = pthread_mutex_trylock(&mutex);
        if (error == EBUSY)
            return false;
        if (error != 0)
            throw std::system_error{error, std::generic_category()};
        return true;
    }
    void unlock() { pthread_mutex_unlock(&mutex); }

private:
    pthread_mutex_t mutex;
};
} // namespace kestrovia
