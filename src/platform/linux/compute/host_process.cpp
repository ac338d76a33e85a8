/*
 * Finds, signals and waits for a process of the host through a pidfd, which goes on naming the
 * same process even when its number is reused. A process is looked up by number, given or read
 * from a pid file, and accepted only if its command line holds the caller's marker. Signals and
 * waits then go through the descriptor, not the number.
 */
#include <kestrovia/platform/linux/compute/host_process.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrovia::hyperv
{
namespace
{
// Through syscall(2): this C library declares the wrappers without C linkage for C++.
int open_pidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int send_signal(int pidfd, int signal_number)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

std::string command_line_of(pid_t pid)
{
    // The kernel separates the arguments with NUL bytes, so a marker has to lie within one
    // argument. A file that cannot be read gives an empty text.
    std::ifstream file{"/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}
} // namespace

HostProcess::HostProcess(pid_t pid, utils::UniqueFd pidfd) noexcept
    : number{pid}, pidfd{std::move(pidfd)}
{
}

std::optional<HostProcess> HostProcess::find(pid_t pid, std::string_view marker)
{
    if (pid <= 1)
        return std::nullopt;
    utils::UniqueFd fd{open_pidfd(pid)};
    if (!fd)
        return std::nullopt;
    // Read after the pidfd is open: the number cannot change owner while we hold it.
    if (command_line_of(pid).find(marker) == std::string::npos)
        return std::nullopt;
    HostProcess process{pid, std::move(fd)};
    // Still running now means that the number was this process's own during the read above, so the
    // command line was too.
    if (!process.running())
        return std::nullopt;
    return process;
}

std::optional<HostProcess> HostProcess::from_pid_file(const std::filesystem::path& pid_file,
                                                      std::string_view marker)
{
    std::ifstream file{pid_file};
    long pid = 0;
    if (!(file >> pid) || pid <= 1)
        return std::nullopt;
    return find(static_cast<pid_t>(pid), marker);
}

bool HostProcess::running() const
{
    // A pidfd becomes readable when its process ends; zero from a poll that does not wait means
    // that it still runs.
    pollfd entry{pidfd.get(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

bool HostProcess::signal(int signal_number) const
{
    return send_signal(pidfd.get(), signal_number) == 0;
}

bool HostProcess::wait_for_exit(std::chrono::milliseconds timeout) const
{
    pollfd entry{pidfd.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Worked out anew on each turn, so that interrupted polls do not lengthen the wait. Past
        // the deadline it is held at zero, which still looks once, where a negative value would
        // wait without end.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const auto ready = ::poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready > 0)
        {
            // Reap it when it is our child; anybody else's child is reaped by its parent.
            siginfo_t info{};
            ::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
            return true;
        }
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

bool HostProcess::stop(std::chrono::milliseconds grace) const
{
    if (!running())
        return true;
    // The result is not needed: a process that has ended meanwhile shows in the wait.
    signal(SIGTERM);
    if (wait_for_exit(grace))
        return true;
    signal(SIGKILL);
    return wait_for_exit(std::chrono::seconds{10});
}
} // namespace kestrovia::hyperv
