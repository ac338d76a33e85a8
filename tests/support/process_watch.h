// Whether a process is gone, for tests that check that children do not outlive what owns them,
// and the wait for a child's end.
#pragma once

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>

namespace kestrovia::test
{
// Gone, or a zombie that nobody reaps (pid 1 of a container may not).
inline bool process_gone(pid_t pid)
{
    std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls generously: the machine may be busy.
inline bool gone_within(pid_t pid, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!process_gone(pid))
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return true;
}

// The exit code of a child of this process once it has ended within the deadline, which reaps it:
// -1 when a signal ended it; nothing when it still runs.
inline std::optional<int> child_exit_within(pid_t child,
                                            std::chrono::steady_clock::duration deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;)
    {
        int status = 0;
        const auto waited = ::waitpid(child, &status, WNOHANG);
        if (waited == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (waited < 0 && errno != EINTR)
            throw std::system_error{errno, std::generic_category(), "waitpid"};
        if (std::chrono::steady_clock::now() > end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}
} // namespace kestrovia::test
