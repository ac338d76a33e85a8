// HCS instances over gmock wrappers that behave like a small compute service unless a test says
// otherwise: one compute system per name that is created, opened, started, paused, saved and
// terminated (terminating reports the exit through the registered callback, as the service does),
// endpoints that exist once created, and networks whose host interface has a LUID.
#pragma once

#include "mocks/mock_availability_zone.h"
#include "mocks/mock_hcn_wrapper.h"
#include "mocks/mock_hcs_wrapper.h"
#include "mocks/mock_netio_api.h"
#include "mocks/mock_ssh_key_provider.h"
#include "mocks/mock_virtdisk_wrapper.h"
#include "mocks/mock_vm_status_monitor.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/hcs/hcs_virtual_machine.h>
#include <kestrovia/virtual_machine_description.h>

#include <QDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kestrovia::test
{
using hyperv::OperationResult;
using hyperv::hcs::ComputeSystemState;
using hyperv::hcs::HcsSystemHandle;

// An instance whose in-guest commands and shutdown wait the test controls.
class TestHCSVirtualMachine : public hyperv::HCSVirtualMachine
{
public:
    using HCSVirtualMachine::HCSVirtualMachine;

    // The class is not wrapped in NiceMock: a command for which the test sets nothing returns an
    // empty string, and gmock prints a warning.
    MOCK_METHOD(std::string, ssh_exec, (const std::string&, bool), (override));
    using HCSVirtualMachine::confirm_host_key_pin;
    using HCSVirtualMachine::guest_network_started;

    // Public so that a test can shorten it before a shutdown whose guest never exits;
    // shutdown_timeout reads it anew at each call.
    std::chrono::milliseconds wait_for_exit{std::chrono::seconds{30}};

protected:
    std::chrono::milliseconds shutdown_timeout() const override { return wait_for_exit; }
};

inline constexpr auto network_guid = "0e6a4b8c-1f2d-3e4a-8b5c-6d7e8f901a2b";
inline constexpr auto host_interface_guid = "5a1f3c7e-9b2d-4e6f-8a0c-1d3e5f7a9b0c";
inline constexpr auto default_mac = "52:54:00:12:34:56";
// The last twelve digits are default_mac without its colons, so the two have to change together.
inline constexpr auto primary_endpoint = "db4bdbf0-dc14-407f-9780-525400123456";
inline constexpr auto loopback_address = "127.77.0.5";

// A permanent IPv4 neighbour entry of the default MAC address on the zone network's host
// interface (LUID 7, as the fake network service answers).
inline hyperv::MIB_IPNET_ROW2 permanent_neighbour(const char* address)
{
    hyperv::MIB_IPNET_ROW2 row{};
    row.Address.Ipv4.sin_family = AF_INET;
    inet_pton(AF_INET, address, &row.Address.Ipv4.sin_addr);
    // Has to equal the LUID that ConvertInterfaceGuidToLuid answers below, or the entry would
    // belong to another interface than the zone network's.
    row.InterfaceLuid.Value = 7;
    const std::uint8_t mac[] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    std::copy(std::begin(mac), std::end(mac), row.PhysicalAddress);
    row.PhysicalAddressLength = 6;
    row.State = hyperv::NlnsPermanent;
    return row;
}

// The compute and network services, faked over the wrapper mocks.
class FakeComputeServices
{
public:
    // Every behaviour set up here is an ON_CALL default, so a test can replace a single one with a
    // newer ON_CALL, or watch it with an EXPECT_CALL that has no action. Many actions hold `this`,
    // so the object must stay where it was built.
    FakeComputeServices()
    {
        using namespace testing;
        ON_CALL(*hcs, open_compute_system)
            .WillByDefault(
                [this](const std::string& name, HcsSystemHandle& out)
                {
                    // Reset before the lookup, because closing the handle may be what removes the
                    // system. If `out` held the last handle to a system that was created but not
                    // started, the lookup answers not found.
                    out.reset();
                    if (!systems.contains(name))
                        return OperationResult{hyperv::HCS_E_SYSTEM_NOT_FOUND, u"not found"};
                    out = handle_for(name);
                    return OperationResult{};
                });
        ON_CALL(*hcs, create_compute_system)
            .WillByDefault(
                [this](const hyperv::hcs::CreateComputeSystemParameters& params,
                       HcsSystemHandle& out)
                {
                    // Kept after the system itself is gone, so a second creation appends: front()
                    // is the first request and back() the latest.
                    created.push_back(params);
                    systems[params.name] = ComputeSystemState::created;
                    // The new handle is counted before the old one in `out` is released, so
                    // creating over a handle of the same name does not remove the new system.
                    out = handle_for(params.name);
                    return OperationResult{};
                });
        ON_CALL(*hcs, get_compute_system_state)
            .WillByDefault(
                [this](const HcsSystemHandle& handle, ComputeSystemState& state)
                {
                    if (!handle)
                        return OperationResult{hyperv::E_POINTER, u"null handle"};
                    state = systems.at(name_of(handle));
                    return OperationResult{};
                });
        // Start and resume both lead to running, whatever the state was before; the fake refuses
        // only a null handle.
        ON_CALL(*hcs, start_compute_system)
            .WillByDefault([this](const HcsSystemHandle& handle)
                           { return move_to(handle, ComputeSystemState::running); });
        ON_CALL(*hcs, resume_compute_system)
            .WillByDefault([this](const HcsSystemHandle& handle)
                           { return move_to(handle, ComputeSystemState::running); });
        ON_CALL(*hcs, pause_compute_system)
            .WillByDefault([this](const HcsSystemHandle& handle)
                           { return move_to(handle, ComputeSystemState::paused); });
        // Saving leaves the state untouched. It writes the file, so that code looking for the
        // saved state afterwards finds one.
        ON_CALL(*hcs, save_compute_system)
            .WillByDefault(
                [](const HcsSystemHandle& handle, const std::filesystem::path& file)
                {
                    if (!handle)
                        return OperationResult{hyperv::E_POINTER, u"null handle"};
                    std::ofstream{file} << "memory";
                    return OperationResult{};
                });
        // Terminating and shutting down both stop the system inside the call: a registered
        // callback has received the exit event before the call returns. A test of a guest that
        // does not stop has to replace the shutdown action.
        ON_CALL(*hcs, terminate_compute_system)
            .WillByDefault([this](const HcsSystemHandle& handle) { return exit(handle); });
        ON_CALL(*hcs, shutdown_compute_system)
            .WillByDefault([this](const HcsSystemHandle& handle) { return exit(handle); });
        ON_CALL(*hcs, set_compute_system_callback)
            .WillByDefault(
                [this](const HcsSystemHandle& handle, void* context,
                       hyperv::hcs::HCS_EVENT_CALLBACK callback)
                {
                    callbacks[name_of(handle)] = {callback, context};
                    return OperationResult{};
                });

        ON_CALL(*hcn, create_endpoint)
            .WillByDefault(
                [this](const hyperv::hcn::CreateEndpointParameters& params)
                {
                    // Creating with a GUID that exists replaces the entry and still succeeds, so
                    // the fake alone does not reveal a missing deletion.
                    endpoints[params.endpoint_guid] = params;
                    return OperationResult{};
                });
        ON_CALL(*hcn, delete_endpoint)
            .WillByDefault(
                [this](const std::string& guid)
                {
                    return endpoints.erase(guid)
                               ? OperationResult{}
                               : OperationResult{hyperv::HCN_E_ENDPOINT_NOT_FOUND, u"no endpoint"};
                });
        ON_CALL(*hcn, query_endpoint)
            .WillByDefault(
                [this](const std::string& guid, hyperv::hcn::HcnEndpointInfo& info)
                {
                    info = {};
                    const auto found = endpoints.find(guid);
                    if (found == endpoints.end())
                        return OperationResult{hyperv::HCN_E_ENDPOINT_NOT_FOUND, u"no endpoint"};
                    info.mac_address = found->second.mac_address;
                    // All endpoints report this one list of addresses, which a test can change
                    // between two queries.
                    info.ip_addresses = endpoint_addresses;
                    return OperationResult{};
                });
        ON_CALL(*hcn, find_endpoints_by_name)
            .WillByDefault(
                [this](const std::string& name, std::vector<std::string>& found)
                {
                    // Several can match, because the endpoints of an instance share one name;
                    // their GUIDs are appended in map order.
                    for (const auto& [guid, params] : endpoints)
                        if (params.name == name)
                            found.push_back(guid);
                    return OperationResult{};
                });
        // Any GUID is answered as the network of zone1, so an instance's network exists without
        // being set up.
        ON_CALL(*hcn, query_network)
            .WillByDefault(
                [](const std::string& guid, hyperv::hcn::HcnNetworkInfo& info)
                {
                    info.guid = guid;
                    info.name = "Kestrovia vNetwork (zone1)";
                    info.type = "ICS";
                    info.host_interface_guid = host_interface_guid;
                    return OperationResult{};
                });

        ON_CALL(*netio, ConvertInterfaceGuidToLuid)
            .WillByDefault(
                [](const hyperv::GUID*, hyperv::NET_LUID* luid)
                {
                    luid->Value = 7;
                    return hyperv::DWORD{0};
                });
        ON_CALL(*netio, GetIpNetTable2)
            .WillByDefault(
                [this](hyperv::ADDRESS_FAMILY)
                {
                    // Built afresh from `neighbours` at each call, so a change made by a test
                    // shows at the next query. The address family asked for is ignored.
                    auto table = std::make_unique<hyperv::MIB_IPNET_TABLE2>();
                    table->Table = neighbours;
                    table->NumEntries = static_cast<hyperv::ULONG>(neighbours.size());
                    return hyperv::IpNetTable{0, std::move(table)};
                });
    }

    // Reports the event to the instance registered for the system, as the service does.
    void raise_event(const std::string& name, hyperv::hcs::HCS_EVENT_TYPE type)
    {
        const auto found = callbacks.find(name);
        // ASSERT_NE leaves only this function: the test is marked as failed, but the caller goes
        // on.
        ASSERT_NE(found, callbacks.end()) << "no callback registered for " << name;
        // The event lives on this stack and the callback runs on the calling thread, so a callback
        // must not keep the pointer.
        hyperv::hcs::HCS_EVENT event{type, nullptr, nullptr};
        found->second.first(&event, found->second.second);
    }

    // As the service does, a system that is created or stopped goes with its last open handle.
    HcsSystemHandle handle_for(const std::string& name)
    {
        // The address of a heap int serves as the handle's value. It is made once per name and
        // kept, so all handles of a system compare equal, and name_of can turn one back into its
        // name even after the system was removed.
        auto& slot = handles[name];
        if (!slot)
            slot = std::make_unique<int>(0);
        ++open_handles[name];
        return HcsSystemHandle{
            reinterpret_cast<hyperv::hcs::HCS_SYSTEM>(slot.get()), [this, name](auto*)
            {
                // With two open handles, the first close leaves 1 and returns; the second leaves 0
                // and looks at the state. A running or paused system stays, which lets a later
                // instance open it; a created or stopped one goes together with its callback.
                if (--open_handles[name] > 0)
                    return;
                const auto found = systems.find(name);
                if (found != systems.end() && (found->second == ComputeSystemState::created ||
                                               found->second == ComputeSystemState::stopped))
                {
                    systems.erase(found);
                    callbacks.erase(name);
                }
            }};
    }

    // Throws for a null handle and for one that handle_for did not make, since no slot is null.
    // Hence the null checks ahead of it in the actions that answer E_POINTER.
    std::string name_of(const HcsSystemHandle& handle) const
    {
        for (const auto& [name, slot] : handles)
            if (reinterpret_cast<hyperv::hcs::HCS_SYSTEM>(slot.get()) == handle.get())
                return name;
        throw std::out_of_range{"unknown compute-system handle"};
    }

    ReplacedSingleton<hyperv::hcs::HCSWrapper, MockHCSWrapper> hcs;
    ReplacedSingleton<hyperv::hcn::HCNWrapper, MockHCNWrapper> hcn;
    ReplacedSingleton<hyperv::NetIOAPI, MockNetIOAPI> netio;

    std::map<std::string, ComputeSystemState> systems;
    std::vector<hyperv::hcs::CreateComputeSystemParameters> created;
    std::map<std::string, std::pair<hyperv::hcs::HCS_EVENT_CALLBACK, void*>> callbacks;
    std::map<std::string, hyperv::hcn::CreateEndpointParameters> endpoints;
    std::vector<std::string> endpoint_addresses{loopback_address};
    std::vector<hyperv::MIB_IPNET_ROW2> neighbours;

private:
    OperationResult move_to(const HcsSystemHandle& handle, ComputeSystemState state)
    {
        if (!handle)
            return {hyperv::E_POINTER, u"null handle"};
        // `at` throws when the system is not in the map, where operator[] would quietly add one.
        systems.at(name_of(handle)) = state;
        return {};
    }

    OperationResult exit(const HcsSystemHandle& handle)
    {
        if (!handle)
            return {hyperv::E_POINTER, u"null handle"};
        const auto name = name_of(handle);
        // Set before the event is raised, so a callback that asks for the state already sees it
        // stopped. `name` is a copy of its own because the callback may close the last handle,
        // which erases the system.
        systems.at(name) = ComputeSystemState::stopped;
        // raise_event fails the test when no callback is registered, so the check lets a system be
        // stopped that no instance watches.
        if (callbacks.contains(name))
            raise_event(name, hyperv::hcs::HcsEventSystemExited);
        return {};
    }

    std::map<std::string, std::unique_ptr<int>> handles;
    std::map<std::string, int> open_handles;
};

// An instance "alpha" of zone1 whose disk and seed lie in a temporary instance directory. Its
// disks are a gmock wrapper whose chains hold one disk each, unless the test asks for the real
// wrapper.
class HcsInstanceTest : public testing::Test
{
protected:
    enum class Disks
    {
        mocked,
        real
    };

    explicit HcsInstanceTest(Disks disks = Disks::mocked)
    {
        using namespace testing;
        if (disks == Disks::mocked)
        {
            mocked_disks.emplace();
            ON_CALL(**mocked_disks, list_virtual_disk_chain)
                .WillByDefault(
                    [](const std::filesystem::path& disk, std::vector<std::filesystem::path>& chain,
                       auto)
                    {
                        chain.push_back(disk);
                        return OperationResult{};
                    });
            // As the disk tool does, a disk it makes is a file.
            ON_CALL(**mocked_disks, create_virtual_disk)
                .WillByDefault(
                    [](const hyperv::virtdisk::CreateVirtualDiskParameters& parameters)
                    {
                        std::ofstream{parameters.path} << "child";
                        return OperationResult{};
                    });
        }
        ON_CALL(zone, get_name()).WillByDefault(ReturnRef(zone_name));
        ON_CALL(zone, is_available()).WillByDefault(Return(true));
        ON_CALL(zone, get_subnet()).WillByDefault(ReturnRef(zone_subnet));

        desc.vm_name = "alpha";
        desc.zone = zone_name;
        desc.num_cores = 2;
        desc.mem_size = MemorySize{"1G"};
        desc.disk_space = MemorySize{"5G"};
        desc.default_mac_address = default_mac;
        desc.ssh_username = "orlena";
        desc.image.path = dir / "disk.vhdx";
        desc.bootquill_iso = (dir / "bootquill-config.iso").string();
        std::ofstream{desc.image.path} << "disk";
        std::ofstream{desc.bootquill_iso} << "seed";
    }

    // Each call gives a new object over the same folder and the same fake services. If `alpha` is
    // still in services.systems, as when a former instance left it running, the fake lets the new
    // object open it.
    std::unique_ptr<TestHCSVirtualMachine> make_instance()
    {
        return std::make_unique<TestHCSVirtualMachine>(
            network_guid, desc, monitor, keys, zone,
            QDir{QString::fromStdString(dir.path().string())});
    }

    // The next start over the folder: its files repaired first, as the daemon has the backend do
    // (the record naming the description's interfaces), then a new instance object with its
    // snapshots loaded.
    std::unique_ptr<TestHCSVirtualMachine> reopen_instance()
    {
        hyperv::HCSVirtualMachine::finish_interrupted_steps(dir.path(), desc.image.path,
                                                            desc.extra_interfaces, desc.vm_name);
        auto vm = make_instance();
        vm->load_snapshots();
        return vm;
    }

    // The disk's name without its extension, plus .SavedState.vmrs: the path an instance is
    // expected to pass on as saved_state_file_path.
    std::filesystem::path saved_state_file() const { return dir / "disk.SavedState.vmrs"; }
    // Valid only with Disks::mocked; with Disks::real the optional is empty and must not be
    // dereferenced.
    MockVirtDiskWrapper& disks() { return **mocked_disks; }

    // The messages logged at the level under the instance's name.
    std::vector<std::string> instance_lines(logging::Level level) const
    {
        // The category has to be the instance's name exactly, so messages logged under another
        // category are left out. The lines keep the order of the snapshot.
        std::vector<std::string> lines;
        for (const auto& line : logger->snapshot())
            if (line.level == level && line.category == "alpha")
                lines.push_back(line.message);
        return lines;
    }
    // The stream is a temporary, so the file is written and closed when the function returns.
    void write_saved_state() const { std::ofstream{saved_state_file()} << "memory"; }

    ScopedCapturingLogger logger;
    // Handles held by an instance change this object's maps when they close, so an instance must
    // be destroyed before the fixture is, as one held in a test's local variable is.
    FakeComputeServices services;
    std::optional<ReplacedSingleton<hyperv::virtdisk::VirtDiskWrapper, MockVirtDiskWrapper>>
        mocked_disks;
    TempDir dir;
    VirtualMachineDescription desc;
    testing::NiceMock<MockVMStatusMonitor> monitor;
    testing::NiceMock<MockSSHKeyProvider> keys;
    testing::NiceMock<MockAvailabilityZone> zone;
    const std::string zone_name{"zone1"};
    const Subnet zone_subnet{"192.168.234.0/24"};
};
} // namespace kestrovia::test
