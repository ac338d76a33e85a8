// A Hyper-V instance against the scripted host: creation, adoption and cloning of its machine, the
// state mapping, start, shutdown and suspend, the address from the neighbour table, resources and
// adapters.
#include "hyperv_instance_fixture.h"
#include "mocks/mock_platform.h"
#include "support/capturing_logger.h"
#include "support/exception_message.h"

#include <kestrovia/smb_mount_handler.h>
#include <kestrovia/start_exception.h>
#include <kestrovia/virtual_machine_exceptions.h>
#include <kestrovia/vm_mount.h>
#include <kestrovia/vm_specs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using logging::Level;
using State = VirtualMachine::State;
using testing::_;
using testing::Return;

// The bytes of the instance's default address 52:54:00:12:34:56, in the raw form that neighbour
// entries carry. other_mac belongs to no adapter of the instance.
const std::uint8_t alpha_mac[6]{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const std::uint8_t other_mac[6]{0x52, 0x54, 0x00, 0x65, 0x43, 0x21};

class HyperVInstance : public HyperVInstanceTest
{
protected:
    // Puts a file of the instance directory in single quotes as the command lines do. It doubles
    // no quotes, so it suits only paths without any.
    QString path(const std::string& name) const
    {
        return "'" + QString::fromStdString((dir / name).string()) + "'";
    }

    // The lines sent, without the state queries.
    QStringList commands_sent() const
    {
        // Only lines that end in the State selection are dropped. The question whether the machine
        // exists, Get-VM -Name 'alpha', stays in the list.
        QStringList lines;
        for (const auto& line : host.lines())
            if (!line.endsWith("| Select-Object -ExpandProperty State"))
                lines << line;
        return lines;
    }
};

TEST_F(HyperVInstance, createsAndConfiguresAMissingMachineInOneSession)
{
    // The name has both kinds of quotes and a $(...) expression. Within single quotes only the
    // single quote needs doubling; the rest must arrive unchanged.
    desc.extra_interfaces.push_back({"Lab's \"net\" $(x)", "52:54:00:ab:cd:ef", true});
    const auto vm = make_instance();

    // The order is part of the check: $switch has to be set before New-VM uses $switch.Name, the
    // machine has to exist before its settings change, and the extra network's switch is looked up
    // before an adapter is connected to it.
    EXPECT_EQ(
        host.lines(),
        (QStringList{"Get-VM -Name 'alpha'",
                     "$switch = Get-VMSwitch -Id C08CB7B8-9B3C-408E-8E30-5E16A3AEB444",
                     "New-VM -Name 'alpha' -Generation 2 -VHDPath " + path("disk.vhdx") +
                         " -BootDevice VHD -SwitchName $switch.Name -MemoryStartupBytes 1073741824",
                     "Set-VMFirmware -VMName 'alpha' -EnableSecureBoot Off",
                     "Set-VMProcessor -VMName 'alpha' -Count 2",
                     "Add-VMDvdDrive -VMName 'alpha' -Path " + path("bootquill-config.iso"),
                     "Set-VMMemory -VMName 'alpha' -DynamicMemoryEnabled $false",
                     "Set-VM -Name 'alpha' -AutomaticCheckpointsEnabled $false",
                     "Set-VMNetworkAdapter -VMName 'alpha' -StaticMacAddress '52:54:00:12:34:56'",
                     "Get-VMSwitch -Name 'Lab''s \"net\" $(x)'",
                     "Add-VMNetworkAdapter -VMName 'alpha' -SwitchName 'Lab''s \"net\" $(x)' "
                     "-StaticMacAddress '52:54:00:ab:cd:ef'"}));
    // $switch lives only in the persistent session.
    for (const auto& call : host.calls())
        EXPECT_TRUE(call.in_session) << call.line.toStdString();
    // A machine just created is off, while an existing one that Hyper-V reports as Off is adopted
    // as stopped.
    EXPECT_EQ(vm->state(), State::off);
    EXPECT_EQ(vm->ssh_port(), 22);
    EXPECT_EQ(vm->ssh_username(), "guest");
    EXPECT_FALSE(vm->set_available(true));
}

TEST_F(HyperVInstance, aFailedCreationStepEndsTheConstruction)
{
    struct Case
    {
        QString line;
        std::string message;
    };
    // Without an extra interface the last two steps in the table would never be sent.
    desc.extra_interfaces.push_back({"lab", "52:54:00:ab:cd:ef", true});
    const std::vector<Case> cases{
        {"$switch = Get-VMSwitch -Id C08CB7B8-9B3C-408E-8E30-5E16A3AEB444",
         "Could not find the default switch"},
        {"Set-VMFirmware -VMName 'alpha' -EnableSecureBoot Off", "Could not disable secure boot"},
        {"Set-VM -Name 'alpha' -AutomaticCheckpointsEnabled $false",
         "Could not disable automatic snapshots"},
        {"Get-VMSwitch -Name 'lab'",
         "Could not find the device to connect to: no switch named \"lab\""},
        {"Add-VMNetworkAdapter -VMName 'alpha' -SwitchName 'lab' -StaticMacAddress "
         "'52:54:00:ab:cd:ef'",
         "Could not setup adapter for lab"}};
    // Makes one creation step fail per round and checks that its message is thrown and that no
    // later step follows.
    for (const auto& [line, message] : cases)
    {
        // Makes the machine absent again, so that each round goes through creation instead of
        // adopting a machine left by the round before.
        machine.set("Off", false);
        host.forget_calls();
        host.answer(line, fails("refused"));
        EXPECT_EQ(message_of([this] { make_instance(); }), message);
        // Nothing runs after the failed step but the question of the object's end.
        EXPECT_EQ(commands_sent().back(), line);
        // The later cases need this step to succeed again, or they would stop here before reaching
        // their own.
        host.answer(line, succeeds());
    }
}

TEST_F(HyperVInstance, adoptsAnExistingMachineWithItsState)
{
    struct Case
    {
        ShellReply reported;
        State expected;
    };
    // Only four reported states have a counterpart. Paused, Stopping and a failed question all
    // become unknown, not a guess at the nearest state.
    const std::vector<Case> cases{
        {succeeds("Running"), State::running}, {succeeds("Starting"), State::starting},
        {succeeds("Saved"), State::suspended}, {succeeds("Off"), State::stopped},
        {succeeds("Paused"), State::unknown},  {succeeds("Stopping"), State::unknown},
        {fails("gone"), State::unknown}};
    const QString state_query = "Get-VM -Name 'alpha' | Select-Object -ExpandProperty State";
    for (const auto& [reported, expected] : cases)
    {
        machine.set("Off", true);
        // This fixed answer takes the place of the one that would follow from machine.set, so that
        // states and failures can be reported at will.
        host.answer(state_query, reported);
        // Also clears what the previous round's instance sent while being destroyed; a running one
        // saves its machine at that point.
        host.forget_calls();
        const auto vm = make_instance();
        EXPECT_EQ(vm->state(), expected) << reported.output.toStdString();
        // Adoption asks two questions and changes nothing: none of the configuration steps of a
        // new machine is repeated.
        EXPECT_EQ(host.lines(), (QStringList{"Get-VM -Name 'alpha'", state_query}));
        host.forget_calls();
        // Destroying an instance that does not run saves nothing.
    }
}

TEST_F(HyperVInstance, aStartingInstanceKeepsItsStateUntilTheGuestAnswers)
{
    machine.set("Off", true);
    const auto vm = make_instance();

    // Running says only that the machine is on, not that the guest answers, and Off may still be
    // reported early in a start. Neither moves the instance out of starting.
    vm->change_state(State::starting);
    machine.set("Running");
    EXPECT_EQ(vm->current_state(), State::starting);
    machine.set("Off");
    EXPECT_EQ(vm->current_state(), State::starting);

    // A delayed shutdown outlasts Running in the same way, but Off is its goal, so here it does
    // turn the state into stopped.
    vm->change_state(State::delayed_shutdown);
    machine.set("Running");
    EXPECT_EQ(vm->current_state(), State::delayed_shutdown);
    machine.set("Off");
    EXPECT_EQ(vm->current_state(), State::stopped);
}

TEST_F(HyperVInstance, startsAStoppedMachineAfterDroppingStaleAddresses)
{
    machine.set("Off", true);
    const auto vm = make_instance();
    // Both entries are in the table, but only the one with the instance's own address may go.
    // WillOnce also makes a second deletion fail the test.
    neighbours({neighbour("172.20.0.9", alpha_mac), neighbour("172.20.0.10", other_mac)});
    hyperv::MIB_IPNET_ROW2 deleted{};
    EXPECT_CALL(*netio, DeleteIpNetEntry2)
        .WillOnce(
            [&deleted](const hyperv::MIB_IPNET_ROW2* row)
            {
                // Copies the row because the pointer is good only during the call, while the check
                // comes after the start.
                deleted = *row;
                return hyperv::DWORD{0};
            });
    EXPECT_CALL(monitor, store_instance_state("alpha", State::starting));
    host.forget_calls();

    vm->start();
    EXPECT_EQ(std::memcmp(deleted.PhysicalAddress, alpha_mac, 6), 0);
    EXPECT_EQ(vm->state(), State::starting);
    EXPECT_TRUE(host.lines().contains("Start-VM -Name 'alpha'"));
    // Hyper-V has the machine running while the instance still says starting, since the guest has
    // not answered yet.
    EXPECT_EQ(machine.get(), "Running");
}

TEST_F(HyperVInstance, aStartThatHyperVRefusesFailsWithItsError)
{
    machine.set("Off", true);
    const auto vm = make_instance();
    // The error text comes back word for word as the message of the StartException.
    host.answer("Start-VM -Name 'alpha'", fails("Not enough memory in the system"));
    // The monitor is told of starting before the command is known to fail, so it must be told of
    // stopped afterwards, or the record would stay at starting.
    EXPECT_CALL(monitor, store_instance_state("alpha", State::starting));
    EXPECT_CALL(monitor, store_instance_state("alpha", State::stopped)).Times(testing::AtLeast(1));

    EXPECT_EQ(message_of<StartException>([&] { vm->start(); }), "Not enough memory in the system");
    EXPECT_EQ(vm->state(), State::stopped);
}

TEST_F(HyperVInstance, aResumedMachineKeepsItsNeighbourEntries)
{
    // A saved machine resumes with the address it had, so its entries are not stale. The start
    // must not even look up the default switch, which only the cleaning needs.
    machine.set("Saved", true);
    const auto vm = make_instance();
    EXPECT_CALL(*netio, DeleteIpNetEntry2).Times(0);
    host.forget_calls();

    vm->start();
    EXPECT_FALSE(host.lines().contains(default_switch_query));
}

TEST_F(HyperVInstance, findsTheGuestAddressOnTheDefaultSwitch)
{
    machine.set("Running", true);
    const auto vm = make_instance();
    neighbours({neighbour("172.20.0.10", other_mac), neighbour("172.20.0.9", alpha_mac, 3),
                neighbour("172.20.0.7", alpha_mac)});

    ASSERT_TRUE(vm->management_ipv4());
    EXPECT_EQ(vm->management_ipv4()->as_string(), "172.20.0.7");
    EXPECT_EQ(vm->ssh_hostname(), "172.20.0.7");
    // The interface is looked up once.
    EXPECT_EQ(host.lines().count(default_switch_query), 1);

    // Unlike the interface, the table is read anew on each call, so an address that has left it is
    // no longer reported.
    neighbours({neighbour("172.20.0.10", other_mac)});
    EXPECT_FALSE(vm->management_ipv4());
    EXPECT_THROW(vm->ssh_hostname(), IPUnavailableException);
}

TEST_F(HyperVInstance, anUnknownDefaultSwitchGivesNoAddressAndAWarning)
{
    struct Case
    {
        ShellReply answer;
        std::string warning;
    };
    // One case for each stage of the lookup: the question fails, the answer is not a GUID, the
    // GUID is not a usable one, and finally a well-formed ID for which no LUID is found.
    const std::vector<Case> cases{
        {fails("not found"), "Could not find the Default Switch host interface"},
        {succeeds("not-a-guid"), "Unexpected Default Switch host interface ID: `not-a-guid`"},
        {succeeds("00000000-0000-0000-0000-000000000000"),
         "Unexpected Default Switch host interface ID: `00000000-0000-0000-0000-000000000000`"},
        {succeeds("{0b3e1d2c-0000-4000-8000-000000000001}"),
         "Could not get the LUID of Default Switch host interface "
         "`{0b3e1d2c-0000-4000-8000-000000000001}`, error code 1168"}};
    machine.set("Running", true);
    // A matching entry is present in all rounds, so a missing address can only come from the
    // interface lookup.
    neighbours({neighbour("172.20.0.7", alpha_mac)});
    for (const auto& [answer, warning] : cases)
    {
        host.answer(default_switch_query, answer);
        // A new instance per round, so that no result of an earlier lookup carries over.
        const auto vm = make_instance();
        ScopedCapturingLogger logger;
        EXPECT_FALSE(vm->management_ipv4());
        EXPECT_TRUE(logger->contains(Level::warning, "alpha", warning)) << warning;
    }
}

TEST_F(HyperVInstance, aStartWithoutTheDefaultSwitchWarnsOfStaleEntries)
{
    machine.set("Off", true);
    host.answer(default_switch_query, fails("not found"));
    const auto vm = make_instance();
    ScopedCapturingLogger logger;
    // Stale entries that cannot be removed are worth a warning but do not stop the start.
    vm->start();
    EXPECT_TRUE(logger->contains(Level::warning, "alpha",
                                 "Could not remove all stale management IP entries"));
    EXPECT_EQ(vm->state(), State::starting);
}

TEST_F(HyperVInstance, shutsDownByPolicyAndState)
{
    struct Case
    {
        const char* hyperv_state;
        ShutdownPolicy policy;
        std::optional<QString> stop; // the Stop-VM sent, if any
        std::string failure;         // the refusal, if any
    };
    // A running machine gets a plain Stop-VM for Powerdown and Halt, and -TurnOff only for
    // Poweroff. One that is off gets no command. A saved machine cannot react to a shutdown
    // request, so Powerdown is refused, while Poweroff still works and gives up the saved state.
    const std::vector<Case> cases{
        {"Running", ShutdownPolicy::Powerdown, "Stop-VM -Name 'alpha'", ""},
        {"Running", ShutdownPolicy::Poweroff, "Stop-VM -Name 'alpha' -TurnOff", ""},
        {"Running", ShutdownPolicy::Halt, "Stop-VM -Name 'alpha'", ""},
        {"Off", ShutdownPolicy::Powerdown, std::nullopt, ""},
        {"Saved", ShutdownPolicy::Poweroff, "Stop-VM -Name 'alpha' -TurnOff", ""},
        {"Saved", ShutdownPolicy::Powerdown, std::nullopt,
         "Cannot shut down suspended instance alpha."}};
    for (const auto& [hyperv_state, policy, stop, failure] : cases)
    {
        machine.set(hyperv_state, true);
        const auto vm = make_instance();
        host.forget_calls();
        if (failure.empty())
        {
            vm->shutdown(policy);
            EXPECT_EQ(vm->state(), State::stopped) << hyperv_state;
        }
        else
            EXPECT_EQ(message_of<VMStateInvalidException>([&] { vm->shutdown(policy); }), failure);

        // Leaves out the state queries, and an empty list shows that no stop was sent, which
        // matters for the refused and the needless shutdown.
        const auto sent = host.lines().filter("Stop-VM");
        EXPECT_EQ(sent, stop ? QStringList{*stop} : QStringList{}) << hyperv_state;
    }
}

TEST_F(HyperVInstance, aForcedShutdownWaitsForTheStartToGiveUp)
{
    machine.set("Off", true);
    const auto vm = make_instance();
    vm->start();
    ScopedCapturingLogger logger;

    // The start-up wait polls the instance from a thread of its own, as the daemon's does.
    auto waiting = std::async(std::launch::async,
                              [&vm] {
                                  // The exception is turned into its message on the waiting
                                  // thread, so the future delivers text that can be compared
                                  // directly.
                                  return message_of<StartException>(
                                      [&vm] { vm->wait_until_ssh_up(std::chrono::minutes{5}); });
                              });
    // Runs while the other thread may be polling the same instance. It has to make that wait give
    // up and wait for its acknowledgement before it finishes.
    vm->shutdown(ShutdownPolicy::Poweroff);

    // get() joins the waiting thread, so the checks after it see the final state. The wait must
    // end by the shutdown, long before its limit of five minutes.
    EXPECT_EQ(waiting.get(), "Instance shutdown during start");
    EXPECT_EQ(vm->state(), State::stopped);
    EXPECT_FALSE(logger->contains(Level::warning, "alpha", "did not acknowledge"));
}

TEST_F(HyperVInstance, aForcedShutdownOfAStartWithoutWaitEndsInTime)
{
    machine.set("Off", true);
    const auto vm = make_instance<QuickHyperVVirtualMachine>();
    // No thread waits for SSH after this start, so nothing can acknowledge the shutdown. It must
    // still finish by itself, with a warning.
    vm->start();
    ScopedCapturingLogger logger;

    vm->shutdown(ShutdownPolicy::Poweroff);
    EXPECT_EQ(vm->state(), State::stopped);
    EXPECT_TRUE(logger->contains(Level::warning, "alpha",
                                 "The start did not acknowledge the shutdown in time"));
}

TEST_F(HyperVInstance, suspendsARunningMachineAndIgnoresAStoppedOne)
{
    machine.set("Running", true);
    auto vm = make_instance();
    // Twice, because the monitor hears of the second suspend too, although that one is ignored.
    // The suspended state is stored only once.
    EXPECT_CALL(monitor, on_suspend()).Times(2);
    EXPECT_CALL(monitor, store_instance_state("alpha", State::suspended));
    vm->suspend();
    EXPECT_EQ(vm->state(), State::suspended);
    EXPECT_EQ(machine.get(), "Saved");

    // Changes the machine behind the instance's back. The instance last knew it as suspended, so
    // the message saying stopped shows that suspend() asks Hyper-V first.
    machine.set("Off");
    ScopedCapturingLogger logger;
    host.forget_calls();
    vm->suspend();
    EXPECT_TRUE(
        logger->contains(Level::info, "alpha", "Ignoring suspend since instance is stopped"));
    EXPECT_TRUE(host.lines().filter("Save-VM").isEmpty());
}

TEST_F(HyperVInstance, destroyingARunningInstanceSavesItsMachineAndKeepsItRecordedAsRunning)
{
    machine.set("Running", true);
    auto vm = make_instance();
    // The machine is saved on destruction, but that must not reach the monitor as a suspension,
    // which is what a user's suspend() stores.
    EXPECT_CALL(monitor, store_instance_state(_, State::suspended)).Times(0);

    // Destroys the instance here, while the monitor and the scripted machine are still there to be
    // checked.
    vm.reset();
    EXPECT_EQ(machine.get(), "Saved");
}

TEST_F(HyperVInstance, changesResourcesOrSaysWhatFailed)
{
    struct Case
    {
        std::function<void(HyperVVirtualMachine&)> change;
        QString line;
        std::string failure;
    };
    // Sizes are sent in bytes: 2G is 2 * 1024^3 = 2147483648 and 10G is 10 * 1024^3 = 10737418240.
    // The disk is found through the machine's id, so its line holds no path.
    const std::vector<Case> cases{
        {[](auto& vm) { vm.update_cpus(4); }, "Set-VMProcessor -VMName 'alpha' -Count 4",
         "Could not update CPUs"},
        {[](auto& vm) { vm.resize_memory(MemorySize{"2G"}); },
         "Set-VMMemory -VMName 'alpha' -StartupBytes 2147483648", "Could not resize memory"},
        {[](auto& vm)
         {
             std::vector<std::string> notices;
             vm.resize_disk_and_report(MemorySize{"10G"}, notices);
         },
         "Get-VM -VMName 'alpha' | Select-Object VMId | Get-VHD | Resize-VHD -SizeBytes "
         "10737418240",
         "Could not resize disk"}};
    machine.set("Off", true);
    const auto vm = make_instance();
    for (const auto& [change, line, failure] : cases)
    {
        host.forget_calls();
        change(*vm);
        EXPECT_EQ(host.lines(), QStringList{line});

        // The same change is made a second time, so it must be sent again even though the value is
        // not new. The failing answer may stay, as the next case uses another line.
        host.answer(line, fails("nope"));
        EXPECT_EQ(message_of<std::runtime_error>([&] { change(*vm); }), failure);
    }
}

TEST_F(HyperVInstance, addsAnAdapterAndDescribesItInTheSeed)
{
    machine.set("Running", true);
    const auto vm = make_instance();
    const NetworkInterface added{"ExtSwitch (eth0)", "52:54:00:ab:cd:ef", true};
    // The seed must learn of the adapter as well, or the guest would have no configuration for it.
    // The default address is passed along with the new interface.
    EXPECT_CALL(*seed, add_interface("52:54:00:12:34:56", added, dir / "bootquill-config.iso"));
    host.forget_calls();

    vm->add_network_interface(1, "52:54:00:12:34:56", added);
    EXPECT_EQ(host.lines(),
              (QStringList{"Get-VMSwitch -Name 'ExtSwitch (eth0)'",
                           "Add-VMNetworkAdapter -VMName 'alpha' -SwitchName 'ExtSwitch (eth0)' "
                           "-StaticMacAddress '52:54:00:ab:cd:ef'"}));
}

TEST_F(HyperVInstance, servesNativeMountsOverSmb)
{
    ReplacedSingleton<platform::Platform, MockPlatform> platform;
    // Keeps the daemon's data under the test's own directory.
    ON_CALL(*platform, daemon_data_home)
        .WillByDefault(Return(QString::fromStdString((dir / "storage").string())));
    const auto source = dir / "shared";
    fs::create_directories(source);
    machine.set("Running", true);
    const auto vm = make_instance();

    const auto handler = vm->make_native_mount_handler(
        "/mnt/shared", VMMount{source.string(), {}, {}, VMMount::MountType::Native});
    EXPECT_NE(dynamic_cast<SmbMountHandler*>(handler.get()), nullptr);
}

TEST_F(HyperVInstance, clonesByExportAndImportIntoTheNewDirectory)
{
    // The description is that of the clone, while source holds the addresses the imported machine
    // still has. Each source address is paired with the clone's at the same position.
    desc.vm_name = "beta";
    desc.default_mac_address = "52:54:00:00:00:02";
    desc.extra_interfaces = {{"lab", "52:54:00:00:00:03", true}};
    VMSpecs source;
    source.default_mac_address = "52:54:00:12:34:56";
    source.extra_interfaces = {{"lab", "52:54:00:ab:cd:ef", true}};

    // The scripted Export-VM writes no files, so the test lays out the exported tree itself, in a
    // folder named after the source machine.
    const auto exported = dir / "alpha" / "Virtual Machines";
    fs::create_directories(exported);
    // A second file beside the configuration shows that it is picked by its .vmcx extension, not
    // as the first file found.
    std::ofstream{exported / "notes.txt"} << "";
    std::ofstream{exported / "1D2F.vmcx"} << "";
    host.forget_calls();

    HyperVVirtualMachine clone{"alpha",
                               source,
                               desc,
                               monitor,
                               keys,
                               zones.get_zone("zone1"),
                               QDir{QString::fromStdString(dir.path().string())}};
    EXPECT_EQ(clone.state(), State::off);
    const auto top = "'" + QString::fromStdString(dir.path().string()) + "'";
    // The import is renamed before the later lines address it as beta. The DVD drive is replaced
    // so that it holds the clone's seed. Adapters are found by the old address without colons,
    // 52:54:00:12:34:56 as 525400123456, and given the new one with colons. The source's
    // checkpoints, which come along with the import, are removed last.
    EXPECT_EQ(host.lines(),
              (QStringList{
                  "Export-VM -Name 'alpha' -Path " + top,
                  "$imported_vm=Import-VM -Path " + path("alpha/Virtual Machines/1D2F.vmcx") +
                      " -Copy -GenerateNewId -VhdDestinationPath " + top,
                  "Rename-vm $imported_vm -NewName 'beta'",
                  "Remove-VMDvdDrive -VMName 'beta' -ControllerNumber 0 -ControllerLocation 1",
                  "Add-VMDvdDrive -VMName 'beta' -Path " + path("bootquill-config.iso"),
                  "Get-VMNetworkAdapter -VMName 'beta' | Where-Object {$_.MacAddress -eq "
                  "'525400123456' } | Set-VMNetworkAdapter -StaticMacAddress '52:54:00:00:00:02'",
                  "Get-VMNetworkAdapter -VMName 'beta' | Where-Object {$_.MacAddress -eq "
                  "'525400abcdef' } | Set-VMNetworkAdapter -StaticMacAddress '52:54:00:00:00:03'",
                  "Get-VMSnapshot -VMName 'beta' | Remove-VMSnapshot"}));
    // $imported_vm is set by one line and used by the next, which works only within one session.
    for (const auto& call : host.calls())
        EXPECT_TRUE(call.in_session) << call.line.toStdString();
    // The exported tree is only an intermediate copy and must be gone once the clone is built.
    EXPECT_FALSE(fs::exists(dir / "alpha"));
}

TEST_F(HyperVInstance, aCloneThatCannotImportFails)
{
    desc.vm_name = "beta";
    VMSpecs source;
    // The export reports success but leaves no files, so the failure comes from the import that
    // follows.
    host.otherwise([](const QString& line)
                   { return line.contains("Import-VM") ? fails("no config") : succeeds(); });
    EXPECT_EQ(message_of(
                  [&]
                  {
                      HyperVVirtualMachine{"alpha",
                                           source,
                                           desc,
                                           monitor,
                                           keys,
                                           zones.get_zone("zone1"),
                                           QDir{QString::fromStdString(dir.path().string())}};
                  }),
              "Could not import from the exported instance directory");
    // Nothing was exported: the configuration path is empty.
    EXPECT_TRUE(commands_sent().back().startsWith("$imported_vm=Import-VM -Path '' -Copy"))
        << commands_sent().join("\n").toStdString();
}
} // namespace
} // namespace kestrovia::test
