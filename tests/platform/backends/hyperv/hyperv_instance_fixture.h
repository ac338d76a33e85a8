// An instance of the Hyper-V backend over a scripted host that keeps one machine's Hyper-V state:
// Start-VM runs it, Stop-VM turns it off, Save-VM saves it, and the state query reads it back.
// The neighbour table and the seed edits are mocks.
#pragma once

#include "mocks/mock_bootquill_file_ops.h"
#include "mocks/mock_netio_api.h"
#include "mocks/mock_ssh_key_provider.h"
#include "mocks/mock_vm_status_monitor.h"
#include "scripted_power_shell.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/hyperv/hyperv_virtual_machine.h>
#include <kestrovia/platform/backends/shared/stub_availability_zone_manager.h>
#include <kestrovia/virtual_machine_description.h>

#include <QUuid>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <mutex>

namespace kestrovia::test
{
// The host's idea of the instance's machine.
class FakeHyperVMachine
{
public:
    // The handler registered here captures `this`, so the object has to stay at its address for as
    // long as the host may still call it. The name is stored already wrapped in single quotes
    // because the command lines in reply_to carry it that way.
    explicit FakeHyperVMachine(ScriptedHost& host, const QString& name) : quoted{"'" + name + "'"}
    {
        host.otherwise([this](const QString& line) { return reply_to(line); });
    }

    // Both fields change under one lock, so a query never sees the new state paired with the old
    // presence. With the default argument, set("Running") also brings an absent machine into
    // existence; pass false to make queries fail.
    void set(const QString& new_state, bool exists = true)
    {
        std::lock_guard lock{mutex};
        state = new_state;
        present = exists;
    }
    QString get() const
    {
        std::lock_guard lock{mutex};
        return state;
    }

private:
    // Queries are compared whole while commands are matched by prefix, so Start-VM, Stop-VM,
    // Save-VM and New-VM may carry further parameters. The commands do not look at `present`:
    // Start-VM on an absent machine succeeds and stores "Running", yet queries go on failing until
    // New-VM or set() makes it present.
    ShellReply reply_to(const QString& line)
    {
        std::lock_guard lock{mutex};
        // Equality matters here, since this text is also the beginning of the state query below; a
        // prefix test would answer that query with "alpha" instead of the state.
        if (line == "Get-VM -Name " + quoted)
            return present ? succeeds("alpha") : fails("ObjectNotFound");
        if (line == "Get-VM -Name " + quoted + " | Select-Object -ExpandProperty State")
            return present ? succeeds(state) : fails("ObjectNotFound");
        if (line.startsWith("Start-VM -Name " + quoted))
            state = "Running";
        else if (line.startsWith("Stop-VM -Name " + quoted))
            state = "Off";
        else if (line.startsWith("Save-VM -Name " + quoted))
            state = "Saved";
        else if (line.startsWith("New-VM -Name " + quoted))
        {
            present = true;
            state = "Off";
        }
        // Lines that match nothing above end here too, so an unrecognised command succeeds with no
        // output and changes nothing.
        return succeeds();
    }

    const QString quoted;
    // Mutable so that the const get() can lock it.
    mutable std::mutex mutex;
    QString state = "Off";
    bool present = false;
};

// A start-up wait that gives up quickly when nothing acknowledges a forced shutdown.
class QuickHyperVVirtualMachine : public HyperVVirtualMachine
{
public:
    using HyperVVirtualMachine::HyperVVirtualMachine;
    std::chrono::milliseconds start_abandon_timeout() const override
    {
        return std::chrono::milliseconds{200};
    }
};

inline const QString default_switch_query =
    "Get-VMNetworkAdapter -ManagementOS -Name 'Host Vnic C08CB7B8-9B3C-408E-8E30-5E16A3AEB444' | "
    "Select-Object -ExpandProperty DeviceId";
// Used twice: as the shell's reply to the switch query, and as the GUID the mocked conversion
// accepts.
inline const QString host_vnic_id = "5c8e0e4b-3f1d-4a5e-9d6a-2b7c1e0f9a11";
// The conversion yields this value and neighbour() uses it by default, so rows land on the host's
// interface unless a test passes another luid.
inline constexpr hyperv::ULONGLONG host_vnic_luid = 17;

class HyperVInstanceTest : public testing::Test
{
protected:
    HyperVInstanceTest()
    {
        // Has to equal the name given to `machine`, whose replies are matched on 'alpha'.
        desc.vm_name = "alpha";
        desc.num_cores = 2;
        desc.mem_size = MemorySize{"1G"};
        desc.disk_space = MemorySize{"5G"};
        desc.default_mac_address = "52:54:00:12:34:56";
        desc.ssh_username = "guest";
        desc.image.path = dir / "disk.vhdx";
        desc.bootquill_iso = (dir / "bootquill-config.iso").string();

        host.answer(default_switch_query, succeeds(host_vnic_id));
        // The GUID is compared field by field against the parsed QUuid. A mismatch returns a
        // nonzero code and leaves `luid` unwritten.
        ON_CALL(*netio, ConvertInterfaceGuidToLuid)
            .WillByDefault(
                [](const hyperv::GUID* guid, hyperv::NET_LUID* luid)
                {
                    const auto expected = QUuid::fromString(host_vnic_id);
                    if (guid->Data1 != expected.data1 || guid->Data2 != expected.data2 ||
                        guid->Data3 != expected.data3 ||
                        std::memcmp(guid->Data4, expected.data4, 8) != 0)
                        return hyperv::DWORD{1168};
                    luid->Value = host_vnic_luid;
                    return hyperv::DWORD{0};
                });
        ON_CALL(*netio, GetIpNetTable2).WillByDefault([] { return hyperv::IpNetTable{0, {}}; });
    }

    // A test can ask for QuickHyperVVirtualMachine instead, which inherits the constructors and so
    // takes the same arguments.
    template <typename Instance = HyperVVirtualMachine>
    std::unique_ptr<Instance> make_instance()
    {
        return std::make_unique<Instance>(desc, monitor, keys, zones.get_zone("zone1"),
                                          QDir{QString::fromStdString(dir.path().string())});
    }

    // A permanent neighbour entry of `mac` with `address` on `luid`.
    static hyperv::MIB_IPNET_ROW2 neighbour(const char* address, const std::uint8_t (&mac)[6],
                                            hyperv::ULONGLONG luid = host_vnic_luid)
    {
        hyperv::MIB_IPNET_ROW2 row{};
        row.Address.Ipv4.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &row.Address.Ipv4.sin_addr);
        row.InterfaceLuid.Value = luid;
        // The parameter is a reference to an array of exactly six bytes, so a MAC of another
        // length does not compile and this copy stays in bounds.
        std::memcpy(row.PhysicalAddress, mac, 6);
        row.PhysicalAddressLength = 6;
        row.State = hyperv::NlnsPermanent;
        return row;
    }

    // Replaces the whole table rather than adding to it, because the latest ON_CALL wins. The
    // lambda keeps its own copy of the rows and builds a fresh table per call, as ownership of the
    // table moves to the caller.
    void neighbours(std::vector<hyperv::MIB_IPNET_ROW2> rows)
    {
        ON_CALL(*netio, GetIpNetTable2)
            .WillByDefault(
                [rows]
                {
                    auto table = std::make_unique<hyperv::MIB_IPNET_TABLE2>();
                    table->NumEntries = static_cast<hyperv::ULONG>(rows.size());
                    table->Table = rows;
                    return hyperv::IpNetTable{0, std::move(table)};
                });
    }

    // Declared before `machine`, whose constructor registers its handler with this host.
    ScopedScriptedHost host;
    FakeHyperVMachine machine{host, "alpha"};
    TempDir dir;
    VirtualMachineDescription desc;
    testing::NiceMock<MockVMStatusMonitor> monitor;
    testing::NiceMock<MockSSHKeyProvider> keys;
    StubAvailabilityZoneManager zones;
    ReplacedSingleton<hyperv::NetIOAPI, MockNetIOAPI> netio;
    ReplacedSingleton<BootquillFileOps, MockBootquillFileOps> seed;
};
} // namespace kestrovia::test
