// Linked into every program of a ThreadSanitizer build, nowhere else.
//
// Qt starts a child process with clone(CLONE_VM | CLONE_VFORK): the child runs in the parent's
// memory, on the parent thread's own thread-local storage, until it executes its program. The
// sanitizer takes that child for a child forked from a process with threads and switches off, for
// good, the interceptors, the synchronisation and the reports of the thread it runs on, which is
// the parent's: from then on every lock that the thread which started a QProcess takes is unseen,
// and every hand-over through it reads as a race. This clone makes such a child a forked one (the
// sanitizer handles fork), with the same result for Qt: the child runs the function and ends with
// its value, and the parent gets the child's identifier and, when asked for, its pidfd. Every
// other clone goes on to the sanitizer's own.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" int clone(int (*function)(void*), void* stack, int flags, void* argument, ...)
{
    va_list rest;
    va_start(rest, argument);
    auto* const parent_tid = va_arg(rest, pid_t*);
    auto* const tls = va_arg(rest, void*);
    auto* const child_tid = va_arg(rest, pid_t*);
    va_end(rest);

    constexpr int shared_vfork = CLONE_VM | CLONE_VFORK;
    if ((flags & shared_vfork) != shared_vfork)
    {
        using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
        static const auto next = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
        return next(function, stack, flags, argument, parent_tid, tls, child_tid);
    }

    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(function(argument));
    if (child < 0 || !(flags & CLONE_PIDFD))
        return child;
    // Where the kernel would have put the pidfd, close-on-exec as its own is.
    const auto pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0)
    {
        const int error = errno;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        errno = error;
        return -1;
    }
    *reinterpret_cast<int*>(parent_tid) = pidfd;
    return child;
}
