#include <kestrovia/utils/process_group.h>

#include <QProcess>

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace kestrovia::utils
{
void lead_own_process_group(pid_t parent) noexcept
{
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between the fork and the prctl: then nobody sends the signal.
    if (::getppid() != parent)
        ::_exit(127);
}

int signal_process_group(std::int64_t leader, int signal) noexcept
{
    if (leader <= 1)
        return ESRCH;
    return ::kill(-static_cast<pid_t>(leader), signal) == 0 ? 0 : errno;
}

void start_in_own_process_group(QProcess& process)
{
    const auto parent = ::getpid();
    process.setChildProcessModifier([parent] { lead_own_process_group(parent); });
}
} // namespace kestrovia::utils
