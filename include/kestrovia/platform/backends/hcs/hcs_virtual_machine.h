// One instance that runs as a compute system of the Host Compute Service. The compute system
// serves only while the instance is started or paused: one that has stopped (an instance that is
// off or suspended) cannot start again and goes with its last handle, and the next start creates
// it again from the description (restoring the saved memory image when there is one). A start
// also makes a compute system that has not started yet anew when the description has changed
// since it was made, so that the CPU count and memory set are what the guest gets. A saved
// memory image records the shape of the machine it was taken from and is restored only into that
// shape; one that does not fit or does not restore gives way to a cold boot. The instance's state
// follows what the service reports and its events; every change goes to the daemon through the
// status monitor.
//
// A creation makes the endpoints "kestrovia-<name>" (GUIDs derived from the MAC addresses), the
// document, then the access grants; a failure takes all of it away again. A saved memory image
// beside the primary disk (".SavedState.vmrs") makes the instance suspended. The emulator writes it
// into a file with no name (O_TMPFILE) that is linked under its name only when complete, so a
// suspend cut short leaves nothing; a compute system adopted by a new daemon with a save still
// under way has it cancelled, and stays paused until it is resumed. A restore that fails falls back
// to a cold boot, and a discarded image of another shape is noticed; both notices reach the client
// through VirtualMachine::start_and_report. A failed start's error carries the service's own
// account (its error record's "ErrorMessage"), which on Linux ends with the emulator's last log
// lines ("qemu.log", written through -D once it has detached).
//
// The exit event comes on a thread of the service's own; `shutdown` waits for it (counted, so that
// a forced stop that overtakes a graceful one ends both waits). A graceful stop whose power button
// the emulator does not take says that the instance did not answer, with no SSH attempt behind it.
// An emulator that pauses the guest by itself (a write that failed: QMP's BLOCK_IO_ERROR with
// action "stop", or the run state "io-error" of a system adopted so) makes the compute system
// Paused with a "PauseReason" in its properties: the instance reads as suspended, `list` and `info`
// print the reason with how to go on (VirtualMachine::pause_reason), a forced stop ends it as a
// running one, and a pause for want of space ends by itself once every writable disk's file system
// has 256 MiB free again.
//
// The suspend of an instance whose compute system does not run (off, stopped, suspended,
// unavailable) refuses with VMStateInvalidException "Cannot suspend instance NAME while STATE."
// before it asks the service, whose own refusal names neither the instance nor its state. A
// suspend's own power-off keeps the memory image it has just written (`ending_after_save`): from
// the pause on the instance reads as suspended, and a forced shutdown of a suspended instance
// discards its image, so a client's poll between the pause and the power-off would have turned
// the suspend into a power-off. CPUs and memory beyond the host's are refused by launch and by the
// instance settings (platform/host_limits.h).
//
// Tests: tests/platform/backends/hcs/hcs_instance_fixture.h fakes the compute and network services
// over the wrapper gmocks (tests/mocks/mock_{hcs,hcn,virtdisk}_wrapper.h), terminate reporting the
// exit through the registered callback as the service does.
#pragma once

#include <kestrovia/platform/backends/hcs/api/hcs/hcs_wrapper.h>
#include <kestrovia/platform/backends/shared/base_virtual_machine.h>
#include <kestrovia/virtual_machine_description.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kestrovia
{
class VMStatusMonitor;
}

namespace kestrovia::hyperv
{
namespace hcn
{
struct CreateEndpointParameters;
}
namespace hcs
{
struct HcsScsiDevice;
}

class HCSVirtualMachine : public BaseVirtualMachine
{
public:
    static constexpr std::chrono::milliseconds default_shutdown_timeout{300000};
    // In the instance directory while the pinned SSH host key is not yet one the guest's disk
    // surely holds: the guest's next boot gives it new keys (its seed has a new instance id), or
    // the key was pinned during a boot that made keys (the first one) and that boot may still
    // lose them to a power cut. Each start without a memory image to resume drops the pin while
    // the marker stands; the marker goes once the guest, reached again with its boot over, has
    // written its disk through.
    static constexpr const char* host_key_renewal_file_name = "ssh_host_key.renew";

    // What a crash cut short on the files of the instance whose directory and live disk these
    // are, in order: a snapshot deletion is undone or completed from its journal, what an
    // interrupted take or restore left beside the live disk goes (or comes back under the live
    // disk's name), then the seed of a restore cut short is judged against the disk they leave
    // (BaseVirtualMachine::finish_interrupted_seed_rewrite), and the seed of an interface's
    // addition cut short against the interfaces the record names
    // (BaseVirtualMachine::finish_interrupted_interface). Throws when a deletion cannot be put
    // back: the disks may then be a mix of the old chain and the new one, which a later try takes
    // apart again, and no instance may be made over them. Run before an instance is made over
    // existing disks (HCSVirtualMachineFactory::finish_interrupted_steps).
    static void finish_interrupted_steps(const std::filesystem::path& instance_directory,
                                         const std::filesystem::path& disk,
                                         const std::vector<NetworkInterface>& recorded_interfaces,
                                         const std::string& log_category);

    // Opens the instance's compute system, or creates it from the description when there is
    // none; throws what the creation throws, and then no instance results. The disks must have
    // been repaired first (finish_interrupted_steps).
    HCSVirtualMachine(const std::string& network_guid, const VirtualMachineDescription& desc,
                      VMStatusMonitor& monitor, const SSHKeyProvider& key_provider,
                      AvailabilityZone& zone, const QDir& instance_dir);
    // A running instance is suspended to disk and recorded as running, so that the next start
    // resumes it.
    ~HCSVirtualMachine() override;

    void start() override;
    // Then confirm the pinned host key (see `host_key_renewal_file_name`).
    void wait_until_ssh_up(std::chrono::milliseconds timeout) override;
    void wait_for_initialization(std::chrono::milliseconds timeout) override;
    // Boots the instance or resumes it; why a saved memory image was given up for a cold boot is
    // logged and appended to `notices`.
    void start_and_report(std::vector<std::string>& notices) override;
    void shutdown(ShutdownPolicy policy) override;
    void suspend() override;
    State current_state() override;
    std::string pause_reason() override;
    int ssh_port() override;
    std::string ssh_hostname() override;
    std::string ssh_username() override;
    std::optional<IPAddress> management_ipv4() override;
    // Reports the current state to the daemon.
    void update_state() override;
    // CPU count and memory take effect at the next start, which makes a compute system made
    // before the change anew.
    void update_cpus(int num_cores) override;
    void resize_memory(const MemorySize& new_size) override;
    // Records the interface in the first-boot seed and the description; the compute system gets
    // its endpoint and adapter when it is next created (a system that has not started is let go
    // for that). The pinned SSH host key is renewed at the next start.
    // A native mount over an SMB share of the host, which the instance mounts with cifs.
    std::unique_ptr<MountHandler> make_native_mount_handler(const std::string& target,
                                                            const VMMount& mount) override;
    void add_network_interface(int index, const std::string& default_mac_addr,
                               const NetworkInterface& extra_interface) override;
    // The seed, the description and the SSH host key pin are again as before the interface came.
    void take_back_network_interface(const NetworkInterface& extra_interface) override;
    // Releases the compute system and the endpoints first.
    void restore_snapshot(const std::string& name, VMSpecs& specs) override;

    // The state in which the instance's disks must not change (a compute system that runs or is
    // paused, or a saved memory image that the next start resumes); none while they may.
    std::optional<State> state_blocking_disk_changes();

    // Beside the primary disk: ".vmgs", ".vmrs" and ".SavedState.vmrs".
    std::filesystem::path guest_state_file_path() const;
    std::filesystem::path runtime_state_file_path() const;
    std::filesystem::path saved_state_file_path() const;
    // Beside the saved memory image, while there is one: the shape it was taken with
    // (".SavedState.json").
    std::filesystem::path saved_shape_file_path() const;
    std::filesystem::path host_key_renewal_path() const;

protected:
    void resize_disk(const MemorySize& new_size) override;
    // From the compute system's properties: known only from a power-on until the guest restarts.
    std::optional<bool> guest_network_started() override;
    // Drops the marker once the guest, reached with its boot over, has synced its disk. A guest
    // seen so has finished its first boot: until the next start or SSH wait, the wait for its
    // initialization asks it nothing more.
    void confirm_host_key_pin();
    std::shared_ptr<Snapshot> make_specific_snapshot(const std::string& snapshot_name,
                                                     const std::string& comment,
                                                     const std::string& instance_id,
                                                     const VMSpecs& specs,
                                                     std::shared_ptr<Snapshot> parent) override;
    std::shared_ptr<Snapshot> make_specific_snapshot(const QString& filename) override;
    // The snapshot disks "<index>.avhdx" beside the live disk and their parents; the head is
    // the live disk's parent. A snapshot disk that does not read and that the live disk does not
    // stand on is kept aside ("<index>.avhdx.corrupt"), logged, and left out; nothing when the
    // live disk's own chain does not read.
    std::optional<SnapshotChain> read_snapshot_chain() override;
    std::shared_ptr<Snapshot> make_recovered_snapshot(const SnapshotDescription& description,
                                                      std::shared_ptr<Snapshot> parent) override;

    // How long a shutdown waits for the compute system to exit.
    virtual std::chrono::milliseconds shutdown_timeout() const;

private:
    friend void compute_system_event_callback(hcs::HCS_EVENT* event, void* context);

    // What the guest is given. A saved memory image fits only the shape it was taken with.
    struct MachineShape
    {
        int cpus{0};
        std::int64_t memory_bytes{0};
        std::int64_t disk_bytes{0};
        bool operator==(const MachineShape&) const = default;
    };
    MachineShape described_shape() const;
    std::optional<MachineShape> saved_shape() const;
    void record_saved_shape() const;
    // Removes the saved memory image and its shape; the error of the image's removal.
    std::error_code discard_saved_state();
    // Lets a saved memory image of another shape than the description's go, with a notice;
    // whether it did.
    bool discard_saved_state_of_another_shape(std::vector<std::string>& notices);
    // Whether the compute system held can start as the instance is now: one that has stopped
    // never can; one that has not started only when it was made from the description as it stands
    // and restores the saved memory image exactly when there is one.
    bool held_compute_system_fits();

    void set_state(hcs::ComputeSystemState compute_system_state);
    // Changes the state and reports a change; every state change of this backend goes here.
    void record_state(State new_state);
    // Records the state that `next` computes from the recorded one, and reports a change.
    void record_state(const std::function<State(State)>& next);
    void persist_state();
    bool open_existing_compute_system();
    // True when the compute system was created now, false when an existing one was opened.
    bool ensure_compute_system();
    hcs::ComputeSystemState compute_system_state();
    void refresh_state();
    bool saved_state_file_exists() const;
    std::error_code remove_saved_state_file();
    void rollback_failed_suspend() noexcept;
    void register_event_callback();
    void renew_host_key_pin_if_due();
    void on_system_exited();

    std::vector<hcn::CreateEndpointParameters> resolve_network_endpoints() const;
    void create_endpoints(const std::vector<hcn::CreateEndpointParameters>& endpoints) const;
    void grant_attachment_access(const hcs::HcsScsiDevice& attachment) const;
    void grant_access(std::vector<std::filesystem::path> paths) const;

    VirtualMachineDescription description;
    // Whether the pin's confirmation found the boot of this start over.
    std::atomic<bool> boot_seen_over{false};
    const std::string network_guid;
    VMStatusMonitor& monitor;

    std::mutex exit_mutex;
    std::condition_variable exit_signal;
    // Counts the compute system's exits: each shutdown waits for one after its own start, so a
    // forced stop that overtakes a graceful one ends both waits.
    std::uint64_t exits = 0;
    // Set while a suspend ends the compute system whose memory it has just written: the instance
    // reads as suspended from the pause on, and a forced shutdown of a suspended instance would
    // discard that image.
    std::atomic<bool> ending_after_save{false};

    // The compute system held, with how it was made when this object made it: the instance is
    // its only maker, so a system reopened under its name is still that one.
    struct HeldComputeSystem
    {
        hcs::HcsSystemHandle handle;
        std::optional<MachineShape> shape;
        bool restores{false};
    };
    HeldComputeSystem held_compute_system() const;
    hcs::HcsSystemHandle compute_system() const { return held_compute_system().handle; }
    // Replaces what is held; the handle let go of closes once its last copy goes (outside the
    // lock: closing waits for a notification in flight).
    void hold_compute_system(HeldComputeSystem next);
    void hold_compute_system_handle(hcs::HcsSystemHandle handle);
    void let_go_of_compute_system() { hold_compute_system_handle({}); }

    // Serialises the steps that change which compute system the instance holds: its opening and
    // creation, a start (which may make it anew), a restore and an added interface (which let it
    // go). Held across them however long they take, it is only tried by `current_state`: a query
    // while another thread changes the compute system answers from the handle held, and never
    // opens one of its own in between (which would keep a stopped system alive that the change
    // is letting go of). Recursive: those steps ask `current_state` themselves.
    std::recursive_mutex compute_system_change;
    // Guards `held`; held only to copy or replace it, never across a call to the service.
    mutable std::mutex compute_system_mutex;
    HeldComputeSystem held;
};

// Called by the compute service, on a thread of its own, with the instance as context.
void compute_system_event_callback(hcs::HCS_EVENT* event, void* context);
} // namespace kestrovia::hyperv
