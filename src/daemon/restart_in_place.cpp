#include "restart_in_place.h"

#include <QtGlobal>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace kestrovia::daemon
{
namespace
{
bool is_service_manager(pid_t pid)
{
    if (pid == 1)
        return true;
    std::string name;
    std::ifstream{"/proc/" + std::to_string(pid) + "/comm"} >> name;
    return name == "systemd";
}

// What the restarted program must not inherit: it takes again what it needs (sockets, locks,
// files) as any start does, and a descriptor kept open would hold a port or a lock for nobody.
void close_on_exec_above_standard_streams()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return;
    const int own = ::dirfd(folder);
    while (const auto* entry = ::readdir(folder))
    {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || end == entry->d_name || fd <= STDERR_FILENO || fd == own)
            continue;
        if (const int flags = ::fcntl(static_cast<int>(fd), F_GETFD); flags >= 0)
            ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
}
} // namespace

bool supervised_by_service_manager()
{
    if (!qEnvironmentVariableIsEmpty("NOTIFY_SOCKET"))
        return true;
    // A shell in a terminal that a service manager started carries the terminal's invocation
    // too: only a process that the manager started itself is its unit's main process.
    return !qEnvironmentVariableIsEmpty("INVOCATION_ID") && is_service_manager(::getppid());
}

void restart_in_place(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    close_on_exec_above_standard_streams();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // The program of this very process, even when its file has been moved since it started.
    ::execv("/proc/self/exe", argv.data());
    throw std::system_error{errno, std::system_category(), "Cannot restart the daemon"};
}
} // namespace kestrovia::daemon
