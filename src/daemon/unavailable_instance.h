// The stand-in for an instance whose record, image or disks could not be matched at start-up:
// it keeps the instance listed (state "unavailable") with the reason, refuses everything that
// would need the instance itself with that reason, and lets the user delete or purge it. Nothing
// of the instance is touched by it.
#pragma once

#include <kestrovia/virtual_machine.h>

#include <QDir>

#include <string>

namespace kestrovia
{
class AvailabilityZone;

class UnavailableInstance : public VirtualMachine
{
public:
    UnavailableInstance(std::string name, std::string reason, QDir directory,
                        const AvailabilityZone& zone);

    const std::string& reason() const noexcept { return why; }

    void start() override;
    // Nothing runs, so a stop has nothing to do; a delete or purge goes ahead.
    void shutdown(ShutdownPolicy policy) override;
    void suspend() override;
    bool set_available(bool available) override;
    State current_state() override;
    int ssh_port() override;
    std::string ssh_hostname() override;
    std::string ssh_username() override;
    std::optional<IPAddress> management_ipv4() override;
    std::vector<IPAddress> get_all_ipv4() override;
    std::string ssh_exec(const std::string& cmd, bool quiet) override;
    std::unique_ptr<SSHProcess> ssh_exec_process(const std::string& cmd, bool quiet) override;
    std::unique_ptr<SSHSession> new_ssh_session() override;
    void wait_until_ssh_up(std::chrono::milliseconds timeout) override;
    void wait_for_initialization(std::chrono::milliseconds timeout) override;
    void update_state() override;
    void update_cpus(int num_cores) override;
    void resize_memory(const MemorySize& new_size) override;
    void resize_disk_and_report(const MemorySize& new_size,
                                std::vector<std::string>& notices) override;
    void add_network_interface(int index, const std::string& default_mac_addr,
                               const NetworkInterface& extra_interface) override;
    void take_back_network_interface(const NetworkInterface& extra_interface) override;
    // It added none: nothing to keep.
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

private:
    [[noreturn]] void refuse() const;

    const std::string name;
    const std::string why;
    const QDir directory;
    const AvailabilityZone& zone;
};
} // namespace kestrovia
