// What every backend's instance shares: the cached SSH session and the commands run over it, the
// waits for SSH and for the guest's first-boot agent, the guest's addresses, the reaction to the
// availability of the instance's zone, the state checks before a shutdown, the disk-resize
// notice, the edits of the first-boot seed, and the snapshot tree with its files "snapshot-head"
// and "snapshot-count". A backend supplies the hypervisor's operations and overrides what it
// supports.
//
// SSH: one session per instance is cached and shared by its commands. A command holds the session
// it started on (std::shared_ptr), so dropping or renewing the cache never closes a session under
// a running command. A command that finds the session broken renews it once; a failure on a
// session that still reports itself connected is not retried. Every session pins the guest's host
// key in "<instance dir>/ssh_host_key.pub" at its first connection.
//
// The waits poll at most once a second (Utils::sleep_milliseconds, mockable). The first-boot wait
// looks for `boot_finished_marker` in the guest, each try watching for it a tenth of a second apart
// for most of its second (never past the wait's end), so the marker is seen as it appears. Each try
// of the SSH wait first watches the guest's address for a second for the server's identification
// line (SSHBannerProbe) and connects only once it came; a try that watched the whole second is not
// followed by a pause. Until anything answered on the address, the probe replaces a silent
// connection after a second (QEMU's forwarder holds one made before the guest's network is up and
// tries it again only seconds later). The first session goes on the very connection that showed
// the line, left unread for it (`take_connection`), so the guest starts no second server process.
// Such a connection is never taken back: QEMU's forwarder keeps trying it after the client let
// go, and each one reaches the guest's server once it listens, costing it a process. So while the
// backend knows that the guest has not started its network yet (`guest_network_started`), the
// wait connects nothing and looks again every 100 ms, for at most 20 s (a guest may never tell);
// once it has, the probe starts afresh with a short patience for its silent connections (250 ms,
// doubling), since its address follows within a moment.
//
// Snapshots: the files ("NNNN.snapshot.json", "snapshot-head", "snapshot-count") are written with
// FileOps::write_transactionally. Loading keeps a file that does not read aside; a backend that can
// read its own chain (`read_snapshot_chain`, the HCS disks) makes the tree agree with it: a disk
// without a description comes back as its take noted it before the disk step (the name, unless
// another snapshot holds it by then, the comment and the resources asked for), a disk without
// either as "snapshotN" ("recovered from its disk"), a description without a disk is kept aside,
// parent links and the head follow the disks, and the count never falls below the highest index.
// A restore cut short leaves the seed that goes with the disk it left, settled before the instance
// is made (finish_interrupted_seed_rewrite); an interface's addition cut short leaves the seed
// that goes with the record (finish_interrupted_interface). Take, delete and restore undo their
// finished steps when one fails, leaving the instance's folder byte for byte as it was. A take
// makes its disks outside `snapshot_mutex` (the new snapshot joins the list once they are made); a
// restore holds it for its own short disk step.
//
// Tests: tests/platform/backends/shared/fake_backend.h is a backend whose hypervisor steps fail on
// demand; the SSH tests run tests/support/sshd_server.h in a mount namespace of their own, where
// the first-boot marker is made through /proc/<server pid>/root.
#pragma once

#include <kestrovia/ip_address.h>
#include <kestrovia/snapshot_description.h>
#include <kestrovia/utils/unique_fd.h>
#include <kestrovia/virtual_machine.h>
#include <kestrovia/virtual_machine_description.h>

#include <QDir>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
class SSHBannerProbe;
class SSHKeyProvider;

class BaseVirtualMachine : public VirtualMachine
{
public:
    // The guest's first-boot agent creates this file when it has finished.
    static constexpr const char* boot_finished_marker = "/var/lib/bootquill/instance/boot-finished";
    // In the instance's directory.
    static constexpr const char* seed_file_name = "bootquill-config.iso";
    static constexpr const char* head_file_name = "snapshot-head";
    static constexpr const char* count_file_name = "snapshot-count";
    // The seed as it was before a restore rewrote it, with the identity of the disk the restore
    // replaces, until the restore is done.
    static constexpr const char* seed_restore_note_name = "bootquill-config.iso.restoring";

    // The seed of a restore cut short by a crash between its rewrite of the seed and its disk
    // step: the seed kept in `seed_restore_note_name` goes back while `disk` is still the one the
    // restore was to replace, and the note goes. Judged against the disk as it stands, so it runs
    // after every repair of the disks (BaseVirtualMachineFactory::finish_interrupted_steps) and
    // before an instance is made over the files. Throws when the old seed cannot be written; the
    // note stays for the next try then.
    static void finish_interrupted_seed_rewrite(const std::filesystem::path& instance_directory,
                                                const std::filesystem::path& disk,
                                                const std::string& log_category);
    // The seed as it was before an interface was added to it, with that interface's address and
    // the files made with the change, until the change is recorded or taken back.
    static constexpr const char* seed_interface_note_name = "bootquill-config.iso.adding";
    // An interface's addition cut short by a crash before its record said either way: the
    // record is what the daemon goes by, so while `recorded_interfaces` lack the noted address
    // the seed kept in `seed_interface_note_name` goes back and the files made with the change
    // go; once they have it, the change stays. Either way the note goes. Throws when the old
    // seed cannot be written; the note stays for the next try then.
    static void
    finish_interrupted_interface(const std::filesystem::path& instance_directory,
                                 const std::vector<NetworkInterface>& recorded_interfaces,
                                 const std::string& log_category);

    // Starts `off`, or `unavailable` when the zone is not available. Neither constructor touches
    // the disk or the guest. `key_provider` and `zone` must outlive the instance.
    BaseVirtualMachine(const std::string& vm_name, const VirtualMachineDescription& desc,
                       const SSHKeyProvider& key_provider, AvailabilityZone& zone,
                       const QDir& instance_dir);
    BaseVirtualMachine(State initial_state, const std::string& vm_name,
                       const VirtualMachineDescription& desc, const SSHKeyProvider& key_provider,
                       AvailabilityZone& zone, const QDir& instance_dir);
    ~BaseVirtualMachine() override;

    // True when the zone came back and the instance ran when it went away.
    bool set_available(bool available) override;

    // Never throws for SSH trouble: what could not be read is logged and left out.
    std::vector<IPAddress> get_all_ipv4() override;
    // These throw SSHVMNotRunning when the instance does not count as running. A command in
    // flight keeps the session it runs on alive, whatever becomes of the cache meanwhile.
    std::string ssh_exec(const std::string& cmd, bool quiet) override;
    std::unique_ptr<SSHProcess> ssh_exec_process(const std::string& cmd, bool quiet) override;
    // On the cached session's shell for queries.
    std::string ssh_query(const std::string& cmd) override;
    std::unique_ptr<SSHSession> new_ssh_session() override;
    // Poll at most once a second until the deadline; a zero time-out makes no attempt.
    void wait_until_ssh_up(std::chrono::milliseconds timeout) override;
    void wait_for_initialization(std::chrono::milliseconds timeout) override;

    void resize_disk_and_report(const MemorySize& new_size,
                                std::vector<std::string>& notices) override;
    void add_network_interface(int index, const std::string& default_mac_addr,
                               const NetworkInterface& extra_interface) override;
    // Puts back the seed that the last `edit_bootquill_iso` replaced and removes the files made
    // with it.
    void take_back_network_interface(const NetworkInterface& extra_interface) override;
    void keep_network_interface(const NetworkInterface& extra_interface) noexcept override;
    std::unique_ptr<MountHandler> make_native_mount_handler(const std::string& target,
                                                            const VMMount& mount) override;

    SnapshotVista view_snapshots(SnapshotFilter filter) override;
    int get_num_snapshots() override;
    std::shared_ptr<const Snapshot> get_head_snapshot() override;
    std::shared_ptr<const Snapshot> get_snapshot(int index) const override;
    std::shared_ptr<const Snapshot> get_snapshot(const std::string& name) const override;
    std::shared_ptr<Snapshot> get_snapshot(int index) override;
    std::shared_ptr<Snapshot> get_snapshot(const std::string& name) override;
    // A failure after the name was reserved leaves the tree, the counter, both instance-level
    // files and the instance's directory as they were.
    std::shared_ptr<const Snapshot> take_snapshot(const VMSpecs& specs,
                                                  const std::string& snapshot_name,
                                                  const std::string& comment) override;
    void rename_snapshot(const std::string& old_name, const std::string& new_name) override;
    void delete_snapshot(const std::string& name) override;
    void restore_snapshot(const std::string& name, VMSpecs& specs) override;
    void load_snapshots() override;
    std::vector<std::string> get_childrens_names(const Snapshot* parent) const override;
    int get_snapshot_count() const override;

    QDir instance_directory() const override;
    const std::string& vm_name() const override;
    const AvailabilityZone& get_zone() const override;

    // The test of `shutdown`: returns when a shutdown with the policy may go ahead, throws
    // VMStateIdempotentException when there is nothing to stop and VMStateInvalidException when
    // the stored state forbids it. Backends call it first thing in `shutdown`.
    virtual void check_state_for_shutdown(ShutdownPolicy policy);

protected:
    // The backend's snapshot objects; the base has none ("snapshots" is not implemented).
    virtual std::shared_ptr<Snapshot> make_specific_snapshot(const std::string& snapshot_name,
                                                             const std::string& comment,
                                                             const std::string& instance_id,
                                                             const VMSpecs& specs,
                                                             std::shared_ptr<Snapshot> parent);
    virtual std::shared_ptr<Snapshot> make_specific_snapshot(const QString& filename);

    // What the hypervisor's own data say of the snapshots, for backends that can tell: each
    // snapshot index that has data, with the index of its parent (0 for none), and the index of
    // the snapshot the instance now stands on (0 for none).
    struct SnapshotChain
    {
        std::map<int, int> parents;
        int head = 0;
    };
    // Nothing here: the base cannot tell, and the descriptions are taken as they are.
    virtual std::optional<SnapshotChain> read_snapshot_chain();
    // A snapshot object over data whose description was lost, with the description given; the
    // backend writes its file. The base has none.
    virtual std::shared_ptr<Snapshot>
    make_recovered_snapshot(const SnapshotDescription& description,
                            std::shared_ptr<Snapshot> parent);

    // Takes `session_mutex`; backends call it when they shut the instance down.
    virtual void drop_ssh_session();
    // The command on the cached session, which must be there.
    virtual std::unique_ptr<SSHProcess> exec_on_cached_session(const std::string& cmd, bool quiet);
    // Asks `current_state`, which therefore must not take `session_mutex`.
    virtual bool is_off_or_stopped();
    virtual void resize_disk(const MemorySize& new_size) = 0;
    // Before every attempt of the SSH wait; nothing here.
    virtual void before_ssh_attempt();
    // Whether the guest has started its network since it was powered on; nothing when the
    // backend cannot tell (here).
    virtual std::optional<bool> guest_network_started();

    // The edits of the seed "bootquill-config.iso" in the instance's directory. The seed that an
    // interface's edit replaced is kept, in memory and in `seed_interface_note_name`, until the
    // change is recorded or taken back, with the names of the files in the instance's directory
    // that the caller makes with the change (`made_with_it`) and that go when it is taken back.
    virtual void edit_bootquill_iso(const std::string& default_mac_addr,
                                    const NetworkInterface& extra_interface,
                                    const std::vector<std::string>& made_with_it = {});
    virtual void rewrite_bootquill_iso(const std::string& default_mac_addr,
                                       const std::vector<NetworkInterface>& extra_interfaces,
                                       const std::string& instance_id);
    virtual std::string read_bootquill_instance_id();

    // IPUnavailableException while `management_ipv4` has no address.
    IPAddress management_ipv4_or_throw();

    std::filesystem::path seed_path() const;

    const std::string instance_name;
    const VirtualMachineDescription desc;
    const SSHKeyProvider& key_provider;
    AvailabilityZone& zone;
    const QDir instance_dir;
    // Guards the cached SSH session and the hand-over between a start's waits and a shutdown
    // (`shutdown_while_starting`, `saved_error_msg`, notified through `start_wait`). Held only
    // for those few fields: never across an SSH connection or command, nor a hypervisor's call
    // that a thread of the daemon's event loop could wait for.
    std::mutex session_mutex;
    // Notified when a start's wait has seen the shutdown that came while it waited.
    std::condition_variable start_wait;
    // A cache that backends may fill and clear.
    std::optional<IPAddress> management_ip;
    bool shutdown_while_starting = false;
    // A failure detail a backend may record; the next "Instance shutdown during start" carries it.
    std::string saved_error_msg;

private:
    // What the last interface's addition replaced and made, until it is recorded or taken back.
    struct InterfaceChange
    {
        std::string seed_before;
        std::vector<std::string> made;
    };
    std::optional<InterfaceChange> interface_change;
    void remove_seed_interface_note() noexcept;

    using Clock = std::chrono::steady_clock;

    // Runs `attempt` until it reports done, sleeping the time-out (at most a second) after an
    // attempt that took less; at the deadline runs `on_timeout`, which is expected to throw.
    static void try_action_for(std::chrono::milliseconds timeout,
                               const std::function<bool()>& attempt,
                               const std::function<void()>& on_timeout);
    // What one SSH wait keeps from attempt to attempt: its banner probe, and how it waited for
    // the guest's network.
    struct SSHWait;
    // One attempt of the SSH wait: true once a session is cached. Within a wait, the attempt
    // connects only once the probe has seen the server's identification line.
    bool try_to_cache_session(SSHWait* wait = nullptr);
    // True while the attempt is still to hold off for the guest's network, having watched for
    // its start for the attempt's whole pause.
    bool hold_for_guest_network(SSHWait& wait);
    void ensure_not_shut_down_during_start();
    void renew_ssh_session();
    // A copy of the cached session's pointer (empty when none is cached), under `session_mutex`.
    std::shared_ptr<SSHSession> cached_session();
    // `start` on the cached session, connecting one first if there is none or it broke.
    std::unique_ptr<SSHProcess>
    on_cached_session(const std::function<std::unique_ptr<SSHProcess>()>& start);
    // What `start` begins on the cached session (which must be there), holding the session.
    std::unique_ptr<SSHProcess>
    bound_to_cached_session(const std::function<std::unique_ptr<SSHProcess>(SSHSession&)>& start);
    // With `session_mutex` held.
    void release_cached_session();
    // On `connection` when given: a TCP connection to the instance's SSH address, left unread.
    std::unique_ptr<SSHSession> connect_ssh_session(utils::UniqueFd connection = {});

    std::filesystem::path instance_file(const char* name) const;
    // A restore that rewrites the seed keeps the old one in `seed_restore_note_name` until its
    // disk step is over (finish_interrupted_seed_rewrite settles a note a crash left).
    void note_seed_before_restore(const std::string& old_seed);
    void remove_seed_restore_note() noexcept;
    // Removes a file of the instance's directory (a link itself, never what it points to),
    // logging what keeps it.
    static void remove_instance_file(const std::filesystem::path& file,
                                     const std::string& log_category) noexcept;
    void write_head_file();
    void persist_head_and_count();
    // The steps of load_snapshots: the descriptions (a file that does not read is kept aside),
    // their agreement with the hypervisor's data, and the head and count files.
    // The files that wait for a parent not read yet are returned by index.
    std::map<int, QString> load_snapshot_files();
    // True when the file was dealt with (read, or kept aside); false when it waits for its
    // parent and `parent_may_follow`.
    bool add_snapshot_from_file(const QString& file, bool parent_may_follow);
    void keep_unreadable_file_aside(const QString& file, const char* why);
    void drop_snapshots_without_data(const SnapshotChain& chain);
    void recover_snapshot(int index, int parent_index);
    void remove_take_notes(const std::optional<SnapshotChain>& chain);
    void relink_snapshots(const SnapshotChain& chain);
    void load_head_and_count(const std::optional<SnapshotChain>& chain);
    std::string unused_snapshot_name(int index) const;
    std::shared_ptr<Snapshot> find_snapshot_by_index_or_null(int index) const;
    std::shared_ptr<Snapshot> find_snapshot_by_index(int index) const;
    std::shared_ptr<Snapshot> find_snapshot_by_name(const std::string& name) const;
    void log_new_snapshot(std::unique_lock<std::recursive_mutex>& lock);

    // Shared so that a process started on it keeps it alive after the cache lets go of it.
    std::shared_ptr<SSHSession> ssh_session;

    std::unordered_map<std::string, std::shared_ptr<Snapshot>> snapshots;
    std::shared_ptr<Snapshot> head_snapshot;
    int snapshot_count = 0;
    mutable std::recursive_mutex snapshot_mutex;
    // The name of the snapshot whose disk work runs outside snapshot_mutex; under it.
    std::optional<std::string> snapshot_being_taken;

    bool was_running = false;
};
} // namespace kestrovia
