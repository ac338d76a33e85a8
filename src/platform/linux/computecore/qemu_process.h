// The emulator of one compute system. It runs detached, in a session of its own, so that a
// running compute system outlives the daemon; this object holds it by a pidfd and reports its end.
// Destroying the object stops the watching, never the emulator.
#pragma once

#include "system_files.h"

#include <kestrovia/platform/linux/compute/host_process.h>
#include <kestrovia/utils/unique_fd.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kestrovia::hyperv::hcs
{
class QemuProcess
{
public:
    // Starts the emulator, which sets itself up and then leaves the foreground (-daemonize).
    // Throws ServiceFailure HCS_E_TERMINATED_DURING_START with what it printed when it cannot.
    static std::unique_ptr<QemuProcess> launch(const QString& program, const QStringList& args,
                                               const SystemFiles& files, const std::string& marker);
    // The last few lines of the emulator's log (what it said before it ended, when it did); the
    // log holds only the current run of the compute system's emulator.
    static std::string last_words(const SystemFiles& files);
    // The emulator of an earlier run, when it still runs (`marker` is on its command line).
    static std::unique_ptr<QemuProcess> adopt(const SystemFiles& files, const std::string& marker);

    QemuProcess(const QemuProcess&) = delete;
    QemuProcess& operator=(const QemuProcess&) = delete;
    ~QemuProcess();

    // Calls `on_exit` once, on a thread of its own, when the emulator has ended.
    void watch(std::function<void()> on_exit);

    const HostProcess& process() const noexcept { return *shared->process; }

private:
    struct Shared
    {
        std::optional<HostProcess> process;
        utils::UniqueFd wake;
    };

    explicit QemuProcess(HostProcess process);

    std::shared_ptr<Shared> shared;
    std::thread watcher;
};

// A disk served to the emulator over a Unix socket by qemu-nbd, which reads its image format
// (VHDX included, which the emulator could not save a running machine with) and presents plain
// sectors. qemu-nbd serves one connection and ends when the emulator lets go.
class NbdExport
{
public:
    // Throws ServiceFailure HCS_E_TERMINATED_DURING_START.
    static HostProcess start(const std::filesystem::path& image, std::string_view format,
                             bool read_only, const std::filesystem::path& socket,
                             const std::filesystem::path& pid_file);
};
} // namespace kestrovia::hyperv::hcs
