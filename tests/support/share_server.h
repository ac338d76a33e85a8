// The native mounts' share server that a test started below `root` (SmbServerConfig::root): its
// process while it runs, and its end with everything it held, for tests that must not leave the
// detached server or its held folders behind when they fail half-way.
#pragma once

#include "support/file_text.h"

#include <kestrovia/smb_manager.h>
#include <kestrovia/utils/process_group.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>

namespace kestrovia::test
{
// The server's leader while it runs over the configuration below `root`.
inline std::optional<pid_t> share_server_pid(const std::filesystem::path& root)
{
    const auto pid = std::atoi(read_text(root / "run" / "smbd.pid").c_str());
    if (pid <= 1)
        return std::nullopt;
    const auto command_line = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    if (command_line.find((root / "smb.conf").string()) == std::string::npos)
        return std::nullopt;
    return pid;
}

// Kills the server's group and lets go of every folder it held, so that removing the test's
// folder afterwards removes only what the test made.
inline void end_share_server(const std::filesystem::path& root)
{
    if (const auto pid = share_server_pid(root))
        utils::signal_process_group(*pid, SIGKILL);
    const auto held = held_folders_place(root);
    std::error_code error;
    if (std::filesystem::is_symlink(held, error))
        return;
    for (const auto& entry : std::filesystem::directory_iterator{held, error})
    {
        while (::umount2(entry.path().c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)
        {
        }
        // An empty place only: never what was held there.
        ::rmdir(entry.path().c_str());
    }
    ::rmdir(held.c_str());
}
} // namespace kestrovia::test
