// One compute system of the Linux compute service: its record under the compute root, its
// emulator and control connection while it runs, the operations asked of it (run one after the
// other on a worker of its own), its handles and the callbacks registered on them.
#pragma once

#include "operation.h"
#include "qemu_process.h"
#include "qmp_connection.h"
#include "serial_worker.h"
#include "system_config.h"
#include "system_files.h"

#include <kestrovia/platform/linux/compute/host_process.h>
#include <kestrovia/platform/windows_types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrovia::hyperv::hcs
{
class ComputeSystem : public std::enable_shared_from_this<ComputeSystem>
{
public:
    enum class State
    {
        created,
        running,
        paused,
        stopped,
    };
    // Told, on whatever thread notices it, that the system is stopped and nobody holds it: the
    // service may forget it.
    using Orphaned = std::function<void(const std::shared_ptr<ComputeSystem>&)>;

    // A new system from its document: its record is written, its endpoints are marked as used,
    // nothing runs yet. Throws ServiceFailure.
    static std::shared_ptr<ComputeSystem> create(const std::string& id, const std::string& document,
                                                 Orphaned orphaned);
    // The system of an earlier run of the daemon whose emulator still runs; null when there is
    // none (a stale record is removed then). Throws ServiceFailure when the emulator runs but
    // does not answer.
    static std::shared_ptr<ComputeSystem> adopt(const std::string& id, Orphaned orphaned);

    ComputeSystem(const ComputeSystem&) = delete;
    ComputeSystem& operator=(const ComputeSystem&) = delete;
    ~ComputeSystem();

    const std::string& id() const noexcept { return identifier; }
    State state() const;
    // The properties document: identity, owner, RuntimeId and state.
    std::string properties() const;

    // Each of these completes the operation when done.
    void start(std::shared_ptr<Operation> operation);
    void pause(std::shared_ptr<Operation> operation);
    void resume(std::shared_ptr<Operation> operation);
    void save(std::shared_ptr<Operation> operation, std::string options);
    // Asks the guest to power off (the ACPI power button); completes once the system stopped.
    void shutdown(std::shared_ptr<Operation> operation);
    // Ends the emulator: asked first, then killed.
    void terminate(std::shared_ptr<Operation> operation);

    void opened();
    // The handle is gone, and so is its callback (waiting for a call of it in progress, unless
    // that call is on this very thread). Answers how many handles are left; with none, a system
    // that is stopped or never started may be forgotten.
    int closed(const void* handle);
    // A null callback unregisters.
    void set_callback(const void* handle, const void* context, HCS_EVENT_CALLBACK callback);
    // Whether the document asked to end the system with its last handle.
    bool terminates_with_last_handle() const noexcept
    {
        return config.terminate_on_last_handle_closed;
    }

    // Removes the record and frees the endpoints. Only for a system that does not run.
    void forget();

private:
    struct Registration
    {
        const void* context;
        HCS_EVENT_CALLBACK callback;
    };

    ComputeSystem(std::string id, SystemConfig config, std::string runtime_id, Orphaned orphaned);

    // Runs `step` on the worker and completes the operation with what it returns, or with the
    // code and record of the ServiceFailure it throws.
    void run(std::shared_ptr<Operation> operation, std::function<HRESULT(std::string&)> step);

    HRESULT do_start(const Operation& operation);
    HRESULT do_pause();
    HRESULT do_resume();
    HRESULT do_save(const std::string& options, const Operation& operation);
    HRESULT do_terminate();
    void launch_emulator(const std::string& emulator);
    // Sends "cont"; the system's state after it is the emulator's word, not the command's.
    void continue_guest(std::chrono::milliseconds timeout = std::chrono::seconds{60});
    void restore_from(const std::filesystem::path& saved_state);
    void wait_for_migration(std::chrono::milliseconds timeout);

    void watch_emulator();
    void on_emulator_exit();
    void on_event(const std::string& event, const boost::json::object& data);
    // The emulator paused the guest by itself (a disk it could not write, say): the system is
    // paused, for the reason given, until it is resumed.
    void paused_by_emulator(std::string reason, bool out_of_space);
    // Asks for the reason of a STOP on the worker, or, while the connection is not the system's
    // yet, once it is (`stop_unexplained`).
    void explain_stop_later();
    // On the worker: a guest that the emulator stopped by itself (an error it cannot go on from,
    // a panic) is paused for the run state it names; any other stop is a caller's, or over.
    void explain_stop();
    // Resumes a system paused for want of space once each of its writable disks' file systems
    // has room again; one watch at a time, ending with the pause.
    void resume_when_space_returns();
    // The watch's resume, on the worker: the guest goes on unless its pause has ended or become
    // a caller's meanwhile.
    void resume_for_room();
    bool disks_have_room() const;
    bool wait_until_stopped(std::chrono::milliseconds timeout);
    // Presses the power button again, less and less often, while a shutdown waits for the end.
    void press_again_until_stopped();
    void write_runtime_record() const;
    // The server of the `index`-th attachment (a virtual disk) on its socket and pid file.
    HostProcess start_disk_server(std::size_t index) const;
    // Watches a disk server that is in `disk_servers`; called with `mutex` held.
    void watch_disk_server(std::size_t index);
    // The disk servers of an adopted system, from their pid files; a missing one starts anew.
    void adopt_disk_servers();
    // A disk server ended. Unless the emulator is ending too, or the disks are let go of, a new
    // server takes its place, which the emulator reconnects to; a system whose disk cannot be
    // served again is ended.
    void on_disk_server_exit(std::size_t index);
    // Lets go of the disk servers (none starts anew from here on) and stops those that do not
    // end by themselves. Never waits for a restart in progress, which stops its own server.
    void stop_disk_servers();
    // The control connection, shared: the emulator's end drops the system's hold on it while a
    // command may still be waiting on it. Throws ServiceFailure when there is none.
    std::shared_ptr<QmpConnection> control();

    const std::string identifier;
    const SystemConfig config;
    const std::string runtime_id;
    const SystemFiles files;
    const Orphaned orphaned;

    mutable std::mutex mutex;
    std::condition_variable changed;
    State current{State::created};
    std::string exit_type{};     // how the emulator ended, once it has
    std::string expected_exit{}; // how the emulator is expected to end, once asked to
    std::string pause_reason{};  // why the emulator paused the guest by itself, while it is
    // The emulator's events so far that set the guest running or paused it (RESUME, a failed
    // request that stopped it): what the state follows, over an answer they may have overtaken.
    std::uint64_t run_state_events{0};
    // A STOP came before the control connection became the system's, and is yet to be explained.
    bool stop_unexplained{false};
    // Whether the guest has started its first network adapter, as far as this start can tell:
    // from a power-on until its driver first sets the adapter's receive filter.
    std::optional<bool> adapter_started{};
    bool watching_space{false};
    std::unique_ptr<QemuProcess> emulator;
    std::shared_ptr<QmpConnection> qmp;
    // By attachment index; restarted while `serving_disks` (from a start until the disks are let
    // go).
    std::map<std::size_t, std::unique_ptr<ProcessWatch>> disk_servers;
    bool serving_disks{false};
    std::vector<std::shared_ptr<Operation>> waiting_for_stop;
    int handles{0};
    std::map<const void*, Registration> callbacks;
    std::set<const void*> dispatching;
    std::thread::id dispatcher{};
    // Presses the power button while a shutdown waits (press_again_until_stopped); it holds the
    // system only weakly and ends once it has stopped or gone. Joined by the destructor.
    std::thread presser;
    std::atomic<bool> pressing{false};
    // Watches the disks of a system that its emulator paused for want of space, and resumes it
    // once they have room again (resume_when_space_returns). It holds the system only weakly;
    // the destructor wakes it through `space_watch` and joins it.
    struct SpaceWatch
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool stop{false};
    };
    const std::shared_ptr<SpaceWatch> space_watch = std::make_shared<SpaceWatch>();
    std::mutex space_watcher_mutex;
    std::thread space_watcher;

    SerialWorker worker; // last: its tasks use everything above
};

std::string state_name(ComputeSystem::State state);
} // namespace kestrovia::hyperv::hcs
