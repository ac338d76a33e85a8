// A process that the compute service started and that outlives the call that started it (QEMU,
// qemu-nbd, dnsmasq): held by a pidfd, so that it is signalled and watched without ever hitting
// another process that inherited its number. Dropping the handle leaves the process running:
// compute systems and networks outlive the daemon on purpose.
#pragma once

#include <kestrovia/utils/unique_fd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace kestrovia::hyperv
{
class HostProcess
{
public:
    // The live process `pid` when its command line holds `marker` (a path or identifier that
    // only the process we started has), else nothing.
    static std::optional<HostProcess> find(pid_t pid, std::string_view marker);
    // The same, from the number in a pid file that the process wrote.
    static std::optional<HostProcess> from_pid_file(const std::filesystem::path& pid_file,
                                                    std::string_view marker);

    pid_t pid() const noexcept { return number; }
    // Readable once the process has ended.
    int fd() const noexcept { return pidfd.get(); }

    bool running() const;
    // False when the process is gone already.
    bool signal(int signal_number) const;
    // True when the process ended within the time.
    bool wait_for_exit(std::chrono::milliseconds timeout) const;
    // SIGTERM, then SIGKILL after `grace`; true once it has ended.
    bool stop(std::chrono::milliseconds grace) const;

private:
    HostProcess(pid_t pid, utils::UniqueFd pidfd) noexcept;

    pid_t number;
    utils::UniqueFd pidfd;
};
} // namespace kestrovia::hyperv
