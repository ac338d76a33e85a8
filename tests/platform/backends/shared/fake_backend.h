// A backend over BaseVirtualMachine and BaseSnapshot for the tests of the instance base: its
// hypervisor reports whatever state the test sets, its guest is reached at a host and port the
// test names, and its snapshots keep one "disk" file each in the instance directory. Each
// hypervisor step can be made to fail.
#pragma once

#include "mocks/mock_availability_zone.h"

#include <kestrovia/platform/backends/shared/base_snapshot.h>
#include <kestrovia/platform/backends/shared/base_virtual_machine.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/virtual_machine_exceptions.h>
#include <kestrovia/vm_specs.h>

#include <QDir>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovia::test
{
// What the fake hypervisor did, and which of its steps are to fail.
struct FakeHypervisor
{
    bool fail_capture = false; // after the snapshot's disk file was made
    bool fail_erase = false;
    bool fail_apply = false;
    std::vector<std::string> calls; // "capture @s1", "erase @s1", "apply @s1"
};

class FakeSnapshot : public BaseSnapshot
{
public:
    FakeSnapshot(const std::string& name, const std::string& comment,
                 const std::string& instance_id, std::shared_ptr<Snapshot> parent,
                 const VMSpecs& specs, const VirtualMachine& vm, FakeHypervisor& hypervisor)
        : BaseSnapshot{name, comment, instance_id, std::move(parent), specs, vm}, hypervisor{
                                                                                      hypervisor}
    {
    }
    FakeSnapshot(const QString& filename, VirtualMachine& vm, const VirtualMachineDescription& desc,
                 FakeHypervisor& hypervisor)
        : BaseSnapshot{filename, vm, desc}, hypervisor{hypervisor}
    {
    }

    // The file in which the hypervisor keeps the snapshot's disk state.
    std::filesystem::path disk_file() const { return get_storage_dir() / (get_id() + ".disk"); }
    using BaseSnapshot::get_id;

protected:
    void capture_impl() override
    {
        hypervisor.calls.push_back("capture " + get_id());
        std::ofstream{disk_file()} << "disk state of " << get_id() << "\n";
        if (hypervisor.fail_capture)
            throw std::runtime_error{"capture failed"};
    }
    void erase_impl() override
    {
        hypervisor.calls.push_back("erase " + get_id());
        if (hypervisor.fail_erase)
            throw std::runtime_error{"erase failed"};
        std::filesystem::remove(disk_file());
    }
    void apply_impl() override
    {
        hypervisor.calls.push_back("apply " + get_id());
        if (hypervisor.fail_apply)
            throw std::runtime_error{"apply failed"};
    }

private:
    FakeHypervisor& hypervisor;
};

class FakeVirtualMachine : public BaseVirtualMachine
{
public:
    FakeVirtualMachine(const std::string& name, const VirtualMachineDescription& desc,
                       const SSHKeyProvider& keys, AvailabilityZone& zone, const QDir& dir)
        : BaseVirtualMachine{name, desc, keys, zone, dir}
    {
    }

    void start() override {}
    void shutdown(ShutdownPolicy policy) override
    {
        if (fail_shutdown)
            throw std::runtime_error{"shutdown failed"};
        shutdowns.push_back(policy);
    }
    void suspend() override {}
    State current_state() override
    {
        change_state(hypervisor_state.load());
        return state();
    }
    int ssh_port() override { return port; }
    std::string ssh_hostname() override
    {
        ++hostname_requests;
        if (host.empty())
            throw IPUnavailableException{};
        return host;
    }
    std::string ssh_username() override { return user; }
    std::optional<IPAddress> management_ipv4() override { return {}; }
    void update_state() override { ++state_updates; }
    void update_cpus(int) override {}
    void resize_memory(const MemorySize&) override {}

    std::shared_ptr<Snapshot> make_specific_snapshot(const std::string& name,
                                                     const std::string& comment,
                                                     const std::string& instance_id,
                                                     const VMSpecs& specs,
                                                     std::shared_ptr<Snapshot> parent) override
    {
        if (!snapshots_supported)
            return BaseVirtualMachine::make_specific_snapshot(name, comment, instance_id, specs,
                                                              parent);
        return std::make_shared<FakeSnapshot>(name, comment, instance_id, std::move(parent), specs,
                                              *this, hypervisor);
    }
    std::shared_ptr<Snapshot> make_specific_snapshot(const QString& filename) override
    {
        return std::make_shared<FakeSnapshot>(filename, *this, desc, hypervisor);
    }

    std::unique_ptr<SSHProcess> exec_on_cached_session(const std::string& cmd, bool quiet) override
    {
        if (before_exec)
            before_exec();
        return BaseVirtualMachine::exec_on_cached_session(cmd, quiet);
    }
    void before_ssh_attempt() override { ++ssh_attempts; }
    std::optional<bool> guest_network_started() override
    {
        return network_started ? network_started() : std::nullopt;
    }
    void resize_disk(const MemorySize& new_size) override
    {
        if (fail_resize)
            throw std::runtime_error{"resize failed"};
        resized_to.push_back(new_size);
    }

    using BaseVirtualMachine::drop_ssh_session;
    using BaseVirtualMachine::saved_error_msg;
    using BaseVirtualMachine::session_mutex;
    using BaseVirtualMachine::shutdown_while_starting;
    using BaseVirtualMachine::start_wait;

    // What the hypervisor reports; current_state copies it into `state`.
    std::atomic<State> hypervisor_state{State::running};
    std::string host;
    int port = 22;
    std::string user = "orlena";
    bool snapshots_supported = true;
    bool fail_shutdown = false;
    bool fail_resize = false;
    FakeHypervisor hypervisor;
    std::function<void()> before_exec;
    // What the backend knows of the guest's network; nothing when empty.
    std::function<std::optional<bool>()> network_started;

    std::vector<ShutdownPolicy> shutdowns;
    std::vector<MemorySize> resized_to;
    std::atomic<int> state_updates{0};
    std::atomic<int> ssh_attempts{0};
    std::atomic<int> hostname_requests{0};
};

// The record of a stopped instance with one extra interface and one mount.
inline VMSpecs stopped_specs()
{
    VMSpecs specs;
    specs.num_cores = 2;
    specs.mem_size = MemorySize{"1G"};
    specs.disk_space = MemorySize{"5G"};
    specs.default_mac_address = "52:54:00:00:00:01";
    specs.extra_interfaces = {{"br0", "52:54:00:ab:cd:ef", true}};
    specs.ssh_username = "orlena";
    specs.state = VirtualMachine::State::stopped;
    specs.mounts = {
        {"/home/orlena/src",
         VMMount{"/kestrovia-test-absent/src", {}, {{1000, 1000}}, VMMount::MountType::Classic}}};
    specs.metadata = {{"disk", "vm1.qcow2"}};
    specs.clone_count = 2;
    specs.zone = "zone2";
    return specs;
}

// A zone that answers as available unless told otherwise.
inline std::unique_ptr<testing::NiceMock<MockAvailabilityZone>> make_zone(bool available = true)
{
    auto zone = std::make_unique<testing::NiceMock<MockAvailabilityZone>>();
    ON_CALL(*zone, is_available()).WillByDefault(testing::Return(available));
    return zone;
}
} // namespace kestrovia::test
