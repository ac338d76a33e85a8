#include "daemon_main.h"

// Any C library header defines __GLIBC__ where it is glibc; without one first, the test below
// would leave the arena limit out of the program without a word.
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char* argv[])
{
#ifdef __GLIBC__
    // The C library gives every thread that allocates a heap arena of its own, up to eight per
    // core, and keeps what each arena once held. The daemon's RPC threads come and go with its
    // clients, so that a burst of calls left tens of megabytes held for good; two arenas serve
    // the daemon's threads as fast. Set before any thread starts.
    mallopt(M_ARENA_MAX, 2);
#endif
    return kestrovia::daemon_main(argc, argv);
}
