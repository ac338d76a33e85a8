// How an HCS instance is reached and changed: its addresses, resources, extra interfaces, and
// the release of its compute system before a snapshot is restored.
#include "hcs_instance_fixture.h"
#include "mocks/mock_bootquill_file_ops.h"
#include "support/file_text.h"
#include "support/scoped_env.h"

#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_exceptions.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/smb_mount_handler.h>
#include <kestrovia/ssh/instance_commands.h>
#include <kestrovia/virtual_machine_exceptions.h>
#include <kestrovia/vm_specs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace testing;
using hyperv::E_FAIL;
using State = VirtualMachine::State;

const OperationResult failure{E_FAIL, u"it failed"};

class HCSInstanceResources : public HcsInstanceTest
{
protected:
    HCSInstanceResources() { ON_CALL(*seed, read_instance_id).WillByDefault(Return("alpha-id")); }

    // The host has the network of that name besides the zone's.
    void offer_network(const std::string& name)
    {
        static const std::string guid{"22222222-2222-2222-2222-222222222222"};
        ON_CALL(*services.hcn, enumerate_networks)
            .WillByDefault(
                [](std::vector<std::string>& guids)
                {
                    guids = {guid};
                    return OperationResult{};
                });
        ON_CALL(*services.hcn, query_network)
            .WillByDefault(
                [name](const std::string& asked, hyperv::hcn::HcnNetworkInfo& info)
                {
                    info.guid = asked;
                    info.name = asked == guid ? name : "Kestrovia vNetwork (zone1)";
                    return OperationResult{};
                });
    }

    void resize_disk(TestHCSVirtualMachine& vm, const char* size)
    {
        std::vector<std::string> notices;
        vm.resize_disk_and_report(MemorySize{size}, notices);
    }

    ReplacedSingleton<BootquillFileOps, MockBootquillFileOps> seed;
};

TEST_F(HCSInstanceResources, theGuestIsReachedOnPort22AtTheEndpointsFirstIPv4Address)
{
    services.endpoint_addresses = {"fd00::5", "not an address", loopback_address, "10.97.0.9"};
    const auto vm = make_instance();

    EXPECT_EQ(vm->ssh_port(), 22);
    EXPECT_EQ(vm->ssh_hostname(), loopback_address);
    EXPECT_EQ(vm->ssh_username(), "orlena");
    EXPECT_EQ(vm->management_ipv4(), IPAddress{loopback_address});
}

TEST_F(HCSInstanceResources, withoutAnIPv4AddressOnTheEndpointTheNeighbourTableAnswers)
{
    services.endpoint_addresses = {"fd00::5"};
    services.neighbours = {permanent_neighbour("10.97.0.9")};
    const auto vm = make_instance();
    // The neighbour entry is stale at creation and goes; the guest's answer brings it back.
    services.neighbours = {permanent_neighbour("10.97.0.9")};

    EXPECT_EQ(vm->management_ipv4(), IPAddress{"10.97.0.9"});

    services.neighbours.clear();
    EXPECT_EQ(vm->management_ipv4(), std::nullopt);
    EXPECT_THROW(vm->ssh_hostname(), IPUnavailableException);
}

TEST_F(HCSInstanceResources, anEndpointThatCannotBeQueriedGivesNoAddress)
{
    const auto vm = make_instance();
    services.endpoints.clear();
    EXPECT_EQ(vm->management_ipv4(), std::nullopt);
    EXPECT_THAT(
        instance_lines(logging::Level::debug),
        Contains(StartsWith(fmt::format(
            "management_ipv4() > failed to query endpoint `{}`: 0x803b0002", primary_endpoint))));
    EXPECT_THAT(instance_lines(logging::Level::error), IsEmpty());

    ON_CALL(*services.hcn, query_endpoint).WillByDefault(Return(failure));
    EXPECT_EQ(vm->management_ipv4(), std::nullopt);
    EXPECT_THAT(instance_lines(logging::Level::error),
                Contains(HasSubstr("failed to query endpoint")));
}

TEST_F(HCSInstanceResources, cpusAndMemoryTakeEffectWhenTheComputeSystemIsNextCreated)
{
    services.systems["alpha"] = ComputeSystemState::stopped;
    const auto vm = make_instance();
    EXPECT_CALL(*services.hcs, modify_compute_system).Times(0);

    vm->update_cpus(4);
    vm->resize_memory(MemorySize{"2G"});
    EXPECT_TRUE(services.created.empty());

    services.systems.erase("alpha");
    vm->start();
    ASSERT_EQ(services.created.size(), 1u);
    EXPECT_EQ(services.created.front().processor_count, 4u);
    EXPECT_EQ(services.created.front().memory_size_mb, 2048u);
    vm->change_state(State::off);
}

TEST_F(HCSInstanceResources, theDiskGrowsAtOnceWhenNothingStandsInTheWay)
{
    const auto vm = make_instance();
    EXPECT_CALL(disks(), resize_virtual_disk(dir / "disk.vhdx", 10ull << 30))
        .WillOnce(Return(OperationResult{}));
    resize_disk(*vm, "10G");

    EXPECT_CALL(disks(), resize_virtual_disk).WillOnce(Return(failure));
    EXPECT_THAT([&] { resize_disk(*vm, "12G"); },
                ThrowsMessage<hyperv::ResizeDiskException>(
                    StartsWith("Disk resize failed, details: 0x80004005")));
}

TEST_F(HCSInstanceResources, theDiskIsNotResizedUnderSnapshotsOrARunningComputeSystem)
{
    const auto vm = make_instance();
    EXPECT_CALL(disks(), resize_virtual_disk).Times(0);

    vm->start();
    EXPECT_THAT([&] { resize_disk(*vm, "10G"); },
                ThrowsMessage<hyperv::ResizeDiskException>(
                    "Cannot resize the primary disk while the instance is starting. Stop it "
                    "first."));
    vm->shutdown(ShutdownPolicy::Poweroff);

    VMSpecs specs;
    specs.num_cores = desc.num_cores;
    specs.mem_size = desc.mem_size;
    specs.disk_space = desc.disk_space;
    vm->take_snapshot(specs, "first", "");
    EXPECT_THAT([&] { resize_disk(*vm, "10G"); },
                ThrowsMessage<hyperv::ResizeDiskException>(
                    "Cannot resize the primary disk while there are snapshots. To resize, delete "
                    "the snapshots first."));
}

TEST_F(HCSInstanceResources, anExtraInterfaceGoesIntoTheSeedAndWaitsForTheNextCreation)
{
    const NetworkInterface extra{"Kestrovia vSwitch (eth1)", "52:54:00:aa:bb:cc", true};
    EXPECT_CALL(*seed, add_interface(std::string{default_mac}, extra, dir / "bootquill-config.iso"))
        .Times(2);
    const auto vm = make_instance();

    vm->start();
    vm->add_network_interface(1, default_mac, extra);
    EXPECT_TRUE(logger->contains(
        logging::Level::info, "alpha",
        "add_network_interface() -> Skipping hot-plug, VM is in a non-stopped state."));
    EXPECT_TRUE(logger->contains(
        "add_network_interface() -> index: 1, default_mac: 52:54:00:12:34:56, extra_interface: "
        "(mac: 52:54:00:aa:bb:cc, mac_address: true, id: Kestrovia vSwitch (eth1))"));
    vm->shutdown(ShutdownPolicy::Poweroff);
    ASSERT_EQ(vm->state(), State::stopped);

    const auto skipped = instance_lines(logging::Level::info).size();
    vm->add_network_interface(1, default_mac, extra);
    EXPECT_EQ(instance_lines(logging::Level::info).size(), skipped);
}

// The interface reaches the next compute system, also when the instance's system was created
// and never started; the guest then boots with a new instance id and new host keys, which the
// next connection pins instead of refusing them.
TEST_F(HCSInstanceResources, anAddedInterfaceReachesTheNextComputeSystemAndTheHostKeyIsPinnedAnew)
{
    const NetworkInterface extra{"Kestrovia vSwitch (eth1)", "52:54:00:aa:bb:cc", true};
    offer_network(extra.id);
    const auto pin = dir / "ssh_host_key.pub";
    std::ofstream{pin} << "ssh-ed25519 OLD\n";
    const auto vm = make_instance();
    ASSERT_EQ(services.created.size(), 1u);

    vm->add_network_interface(1, default_mac, extra);
    EXPECT_TRUE(fs::exists(pin)); // the guest that runs, if any, still has its keys
    vm->start();

    ASSERT_EQ(services.created.size(), 2u);
    ASSERT_EQ(services.created.back().network_adapters.size(), 2u);
    EXPECT_EQ(services.created.back().network_adapters[1].mac_address, "52-54-00-aa-bb-cc");
    EXPECT_FALSE(fs::exists(pin));
    // Until the guest is reached with that boot over, the key it shows then is provisional.
    EXPECT_TRUE(fs::exists(dir / "ssh_host_key.renew"));

    // A guest resumed from its memory image keeps the keys it had.
    vm->shutdown(ShutdownPolicy::Poweroff);
    std::ofstream{pin} << "ssh-ed25519 NEW\n";
    vm->add_network_interface(2, default_mac,
                              {"Kestrovia vSwitch (eth1)", "52:54:00:aa:bb:dd", true});
    write_saved_state();
    vm->start();
    EXPECT_TRUE(fs::exists(pin));
    EXPECT_TRUE(fs::exists(dir / "ssh_host_key.renew"));
    vm->change_state(State::off);
}

// An interface whose change could not be recorded is taken back: the seed is again the one the
// guest knows, with its instance id, the next compute system has no adapter for the interface,
// and the guest's pinned key holds. A marker that an earlier change left stays.
TEST_F(HCSInstanceResources, anInterfaceTakenBackLeavesTheSeedTheSystemAndThePinAsBefore)
{
    const NetworkInterface extra{"Kestrovia vSwitch (eth1)", "52:54:00:aa:bb:cc", true};
    const auto seed_file = dir / "bootquill-config.iso";
    const auto pin = dir / "ssh_host_key.pub";
    const auto marker = dir / "ssh_host_key.renew";
    std::ofstream{seed_file} << "seed the guest knows";
    std::ofstream{pin} << "ssh-ed25519 KEPT\n";
    ON_CALL(*seed, add_interface)
        .WillByDefault([](const std::string&, const NetworkInterface&, const fs::path& path)
                       { std::ofstream{path} << "seed with the interface"; });
    const auto vm = make_instance();
    ASSERT_EQ(services.created.size(), 1u);

    vm->add_network_interface(1, default_mac, extra);
    ASSERT_EQ(read_text(seed_file), "seed with the interface");
    EXPECT_TRUE(fs::exists(dir / "bootquill-config.iso.adding"));
    vm->take_back_network_interface(extra);
    EXPECT_EQ(read_text(seed_file), "seed the guest knows");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(dir / "bootquill-config.iso.adding"));

    vm->start();
    ASSERT_EQ(services.created.size(), 2u);
    EXPECT_EQ(services.created.back().network_adapters.size(), 1u);
    EXPECT_TRUE(fs::exists(pin));
    vm->shutdown(ShutdownPolicy::Poweroff);

    std::ofstream{marker} << "";
    vm->add_network_interface(1, default_mac, extra);
    vm->take_back_network_interface(extra);
    EXPECT_TRUE(fs::exists(marker));

    // Once recorded, the change stays: a later take-back has nothing left to put back.
    fs::remove(marker);
    vm->add_network_interface(1, default_mac, extra);
    vm->keep_network_interface(extra);
    EXPECT_FALSE(fs::exists(dir / "bootquill-config.iso.adding"));
    vm->take_back_network_interface(extra);
    EXPECT_EQ(read_text(seed_file), "seed with the interface");
    EXPECT_TRUE(fs::exists(marker));
    vm->change_state(State::off);
}

// The daemon dies once an interface went into the seed and before its record was written, or
// after. The next start goes by the record: without the interface, the seed the guest knows comes
// back and the marker the change made goes (one an earlier change left stays), so that the guest
// boots as before with its keys pinned; with it, the seed and the marker stay, and the guest's next
// boot configures the interface. Nothing of the change is left beside the seed.
TEST_F(HCSInstanceResources, anInterfaceAddedWhenTheDaemonDiedIsWhatTheRecordSays)
{
    const NetworkInterface extra{"Kestrovia vSwitch (eth1)", "52:54:00:aa:bb:cc", true};
    const auto seed_file = dir / "bootquill-config.iso";
    const auto marker = dir / "ssh_host_key.renew";
    const auto note = dir / "bootquill-config.iso.adding";
    offer_network(extra.id);
    ON_CALL(*seed, add_interface)
        .WillByDefault([](const std::string&, const NetworkInterface&, const fs::path& path)
                       { std::ofstream{path} << "seed with the interface"; });
    struct Case
    {
        const char* name;
        bool recorded;
        bool marked_before;
    };
    for (const auto& c :
         {Case{"unrecorded", false, false}, Case{"unrecordedOverAnEarlierMarker", false, true},
          Case{"recorded", true, false}})
    {
        SCOPED_TRACE(c.name);
        std::ofstream{seed_file} << "seed the guest knows";
        fs::remove(marker);
        if (c.marked_before)
            std::ofstream{marker} << "";
        desc.extra_interfaces.clear();

        // The child is a fork of this process, working on this test's folder.
        EXPECT_EXIT(
            {
                ::setenv("KESTROVIA_FAULT_POINT", "set.interface-added", 1);
                const auto vm = make_instance();
                vm->add_network_interface(1, default_mac, extra);
                std::exit(0);
            },
            KilledBySignal(SIGKILL), "");
        ASSERT_EQ(read_text(seed_file), "seed with the interface");
        ASSERT_TRUE(fs::exists(marker));

        if (c.recorded)
            desc.extra_interfaces = {extra};
        const auto vm = reopen_instance();
        EXPECT_EQ(read_text(seed_file),
                  c.recorded ? "seed with the interface" : "seed the guest knows");
        EXPECT_EQ(fs::exists(marker), c.recorded || c.marked_before);
        EXPECT_FALSE(fs::exists(note));
        EXPECT_TRUE(logger->contains(c.recorded ? logging::Level::info : logging::Level::warning,
                                     "alpha",
                                     c.recorded ? "The interrupted addition of the interface "
                                                  "52:54:00:aa:bb:cc was recorded"
                                                : "Taking back the interface 52:54:00:aa:bb:cc"));
        vm->change_state(State::off);
    }
}

// A note of an interface's addition that does not read, or that names a file outside the
// instance's folder, is kept aside with a log that says so; the seed and every file stay.
TEST_F(HCSInstanceResources, anInterfaceNoteThatDoesNotReadIsKeptAsideAndChangesNothing)
{
    const auto seed_file = dir / "bootquill-config.iso";
    const auto note = dir / "bootquill-config.iso.adding";
    const auto outside = dir / "outside";
    for (const auto* text :
         {"", "\x01 garbage {", "[1, 2]", R"({"mac_address": "52:54:00:aa:bb:cc"})",
          R"({"mac_address": "52:54:00:aa:bb:cc", "seed": "not base64 !", "made": []})",
          R"({"mac_address": "52:54:00:aa:bb:cc", "seed": "b2xk", "made": ["../outside/kept"]})",
          R"({"mac_address": "52:54:00:aa:bb:cc", "seed": "b2xk", "made": [".."]})"})
    {
        SCOPED_TRACE(text);
        fs::create_directories(outside);
        std::ofstream{outside / "kept"} << "not the instance's";
        std::ofstream{seed_file} << "seed as it stands";
        std::ofstream{note} << text;
        const auto vm = reopen_instance();
        EXPECT_EQ(read_text(seed_file), "seed as it stands");
        EXPECT_EQ(read_text(outside / "kept"), "not the instance's");
        EXPECT_FALSE(fs::exists(note));
        EXPECT_TRUE(fs::exists(dir / "bootquill-config.iso.adding.corrupt"));
        EXPECT_TRUE(
            logger->contains(logging::Level::error, "alpha", "Cannot read " + note.string()));
        fs::remove(dir / "bootquill-config.iso.adding.corrupt");
        vm->change_state(State::off);
    }
}

// The key pinned during a boot that makes keys (the first one) may be lost with that boot: the
// emulator killed before the guest wrote its disk through leaves a guest that makes new keys at
// its next boot. Such a pin is dropped by each start until the guest, reached with its boot
// over, has synced its disk; from then on it holds.
TEST_F(HCSInstanceResources, aPinTakenDuringTheFirstBootHoldsOnlyOnceTheGuestHasSynced)
{
    const auto pin = dir / "ssh_host_key.pub";
    const auto marker = dir / "ssh_host_key.renew";
    const auto vm = make_instance();

    vm->start();
    EXPECT_TRUE(fs::exists(marker)) << "the first pin is provisional";
    std::ofstream{pin} << "ssh-ed25519 LOST\n"; // the first connection pins

    // The emulator dies during the first boot; the guest's next boot makes another key.
    vm->shutdown(ShutdownPolicy::Poweroff);
    vm->start();
    EXPECT_FALSE(fs::exists(pin));
    EXPECT_TRUE(fs::exists(marker));
    std::ofstream{pin} << "ssh-ed25519 KEPT\n";

    // Reached before its boot is over, the guest confirms nothing.
    EXPECT_CALL(*vm, ssh_exec(HasSubstr("sync"), _))
        .WillOnce(Throw(SSHExecFailure{"not yet", 1}))
        .WillOnce(Return(""));
    vm->confirm_host_key_pin();
    EXPECT_TRUE(fs::exists(marker));
    vm->confirm_host_key_pin();
    EXPECT_FALSE(fs::exists(marker));

    // Confirmed, the pin survives the next starts and no guest is asked again.
    vm->shutdown(ShutdownPolicy::Poweroff);
    vm->start();
    vm->confirm_host_key_pin();
    EXPECT_TRUE(fs::exists(pin));
    EXPECT_FALSE(fs::exists(marker));
    vm->change_state(State::off);
}

// The pin's confirmation looks for the first-boot marker itself: a guest it found with its boot
// over is not asked again by the wait for its initialization, but only within that start; a
// guest found still booting is waited for, then confirmed.
TEST_F(HCSInstanceResources, aBootThatThePinsConfirmationFoundOverIsNotWaitedForAgain)
{
    const auto marker = dir / "ssh_host_key.renew";
    const auto marker_wait = HasSubstr("until [ -e /var/lib/bootquill/instance/boot-finished ]");
    const auto confirmation = AllOf(HasSubstr("boot-finished ] && sync"), Not(marker_wait));
    const auto vm = make_instance();

    vm->start();
    EXPECT_CALL(*vm, ssh_exec(confirmation, true)).WillOnce(Return(""));
    EXPECT_CALL(*vm, ssh_exec(marker_wait, _)).Times(0);
    vm->confirm_host_key_pin();
    vm->wait_for_initialization(std::chrono::seconds{5});
    EXPECT_FALSE(fs::exists(marker));
    Mock::VerifyAndClearExpectations(vm.get());

    // The next boot (whose key is provisional again: no connection pinned one) is looked at anew.
    vm->shutdown(ShutdownPolicy::Poweroff);
    vm->start();
    ASSERT_TRUE(fs::exists(marker));
    {
        InSequence order;
        EXPECT_CALL(*vm, ssh_exec(confirmation, true))
            .WillOnce(Throw(SSHExecFailure{"not yet", 1}));
        EXPECT_CALL(*vm, ssh_exec(marker_wait, false)).WillOnce(Return(""));
        EXPECT_CALL(*vm, ssh_exec(confirmation, true)).WillOnce(Return(""));
    }
    vm->confirm_host_key_pin();
    vm->wait_for_initialization(std::chrono::seconds{5});
    EXPECT_FALSE(fs::exists(marker));
    vm->change_state(State::off);
}

TEST_F(HCSInstanceResources, aRestoreWhoseReleaseFailsForgetsTheComputeSystemAndThrows)
{
    const auto vm = make_instance();
    ON_CALL(*services.hcs, terminate_compute_system).WillByDefault(Return(failure));

    VMSpecs specs;
    EXPECT_THAT([&] { vm->restore_snapshot("first", specs); },
                ThrowsMessage<hyperv::ComputeSystemStateException>(
                    "Could not release HCS resources before restoring snapshot 'alpha.first'"));
    // Without a handle the next state query opens the compute system again.
    EXPECT_CALL(*services.hcs, open_compute_system("alpha", _)).Times(1);
    vm->current_state();
}
TEST_F(HCSInstanceResources, aNativeMountIsAnSmbMountHandler)
{
    const ScopedEnv storage{"KESTROVIA_STORAGE",
                            QByteArray::fromStdString((dir / "storage").string())};
    const auto source = dir / "shared";
    fs::create_directories(source);
    auto vm = make_instance();

    const auto handler = vm->make_native_mount_handler(
        "/home/orlena/data", VMMount{source.string(), {}, {}, VMMount::MountType::Native});
    const auto* native = dynamic_cast<const SmbMountHandler*>(handler.get());
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->get_share_name(),
              utils::generate_uuid("alpha") + "-" + utils::generate_uuid("/home/orlena/data"));
    EXPECT_FALSE(native->is_active());
    EXPECT_THAT(instance_lines(logging::Level::debug),
                Contains("make_native_mount_handler() -> target: /home/orlena/data"));
    EXPECT_TRUE(fs::exists(dir / "storage" / "data" / "enc-keys" / "aes.key"));

    EXPECT_THROW(vm->make_native_mount_handler(
                     "/home/orlena/data",
                     VMMount{(dir / "missing").string(), {}, {}, VMMount::MountType::Native}),
                 std::runtime_error);
}
} // namespace
} // namespace kestrovia::test
