// The library's initialisation for as long as a program runs: made once at the start of main.
#pragma once

#include <kestrovia/ssh/libssh.h>

namespace kestrovia
{
class LibsshInitializer
{
public:
    // The callers need no status: a library that fails to start fails every later call.
    LibsshInitializer() { Libssh::instance().ssh_init(); }
    ~LibsshInitializer() { Libssh::instance().ssh_finalize(); }
    LibsshInitializer(const LibsshInitializer&) = delete;
    LibsshInitializer& operator=(const LibsshInitializer&) = delete;
};
} // namespace kestrovia
