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
// A process held by a pidfd and watched on a thread of its own. Destroying the object stops the
// watching, never the process.
class ProcessWatch
{
public:
    explicit ProcessWatch(HostProcess process);
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;
    ~ProcessWatch();

    // Calls `on_exit` once, on a thread of its own, when the process has ended; at most one watch.
    void watch(std::function<void()> on_exit);
    // Ends the watching without waiting for an exit handler in progress: the reaper joins its
    // thread once the handler has returned. The object is left without a watch.
    void let_go();

    const HostProcess& process() const noexcept { return *shared->process; }

private:
    struct Shared
    {
        std::optional<HostProcess> process;
        utils::UniqueFd wake;
    };

    std::shared_ptr<Shared> shared;
    std::thread watcher;
};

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

    // Calls `on_exit` once, on a thread of its own, when the emulator has ended.
    void watch(std::function<void()> on_exit) { watched.watch(std::move(on_exit)); }

    const HostProcess& process() const noexcept { return watched.process(); }

private:
    explicit QemuProcess(HostProcess process) : watched{std::move(process)} {}

    ProcessWatch watched;
};

// A disk served to the emulator over a Unix socket by qemu-nbd, which reads its image format
// (VHDX included, which the emulator could not save a running machine with) and presents plain
// sectors. qemu-nbd serves one connection and ends when the emulator lets go; the emulator
// reconnects, waiting with its requests, to a server started anew on the same socket.
class NbdExport
{
public:
    // Throws ServiceFailure HCS_E_TERMINATED_DURING_START.
    static HostProcess start(const std::filesystem::path& image, std::string_view format,
                             bool read_only, const std::filesystem::path& socket,
                             const std::filesystem::path& pid_file);
};
} // namespace kestrovia::hyperv::hcs
