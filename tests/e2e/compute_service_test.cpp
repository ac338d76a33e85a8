// The Linux compute service behind the three tables, driven through the wrappers as the HCS
// backend drives them: the test guest boots from a compute-system document (TCG), answers SSH at
// its endpoint's loopback address, is paused, resumed, saved and restored with its processes,
// powered off by the ACPI button and terminated; a differencing disk over a VHDX base keeps what
// the guest wrote and is merged into the base.
#include "mocks/mock_file_ops.h"
#include "support/compute_system_fixture.h"
#include "support/eventually.h"
#include "support/linux_compute_service.h"
#include "support/network_namespace.h"
#include "support/replaced_singleton.h"
#include "support/scoped_env.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/hcs/hcs_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/linux/computecore/compute_service.h>
#include <kestrovia/platform/linux/computecore/linux_hcs_api.h>
#include <kestrovia/platform/linux/computenetwork/host_interface.h>
#include <kestrovia/platform/platform.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace hyperv;
using namespace hyperv::hcs;
using Clock = std::chrono::steady_clock;

constexpr auto boot_deadline = 300s; // TCG on a busy machine
constexpr auto zone_network = "8c1b7a2e-4d3f-3e5a-9b6c-0d1e2f3a4b5c";
constexpr auto primary_endpoint = "db4bdbf0-dc14-407f-9780-5254000e2e01";
constexpr auto primary_mac = "52-54-00-0E-2E-01";

std::string tail_of(const fs::path& file, std::size_t bytes = 3000)
{
    std::ifstream in{file, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    const auto all = text.str();
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

class ComputeService : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        key = make_ssh_key(dir.path());

        hcn::CreateNetworkParameters network;
        network.name = "Kestrovia vNetwork (e2e)";
        network.flags = 2;
        network.guid = zone_network;
        network.ipams = {
            hcn::HcnIpam{hcn::HcnIpamType::Static(), {hcn::HcnSubnet{"10.97.7.0/24", {}}}}};
        ASSERT_EQ(hcn::HCNWrapper::instance().create_network(network).code, S_OK);
        ASSERT_EQ(
            hcn::HCNWrapper::instance()
                .create_endpoint({zone_network, primary_endpoint, primary_mac, "kestrovia-e2e"})
                .code,
            S_OK);
        hcn::HcnEndpointInfo info;
        ASSERT_EQ(hcn::HCNWrapper::instance().query_endpoint(primary_endpoint, info).code, S_OK);
        ASSERT_FALSE(info.ip_addresses.empty());
        address = info.ip_addresses.front(); // the endpoint's loopback address

        SeedOptions options;
        options.instance_id = "e2e-instance";
        options.hostname = "e2e";
        options.authorized_keys = {key.public_line};
        options.mac_address = "52:54:00:0e:2e:01";
        seed = make_seed_iso(dir.path(), options);
    }

    void TearDown() override
    {
        if (HasFailure())
            for (const auto& name : names)
            {
                const auto directory = compute_system_directory(name);
                for (const auto& log :
                     {directory / "serial.log", directory / "qemu.log",
                      service.root() / "logs" / (directory.filename().string() + ".serial.log")})
                    if (fs::exists(log))
                        std::cerr << "---- " << log.string() << " ----\n" << tail_of(log) << "\n";
            }
    }

    const HCSWrapper& hcs() { return HCSWrapper::instance(); }
    const virtdisk::VirtDiskWrapper& disks() { return virtdisk::VirtDiskWrapper::instance(); }

    // The instance's disk: the guest's image converted to a dynamic VHDX, as images are prepared.
    fs::path base_disk()
    {
        // A copy first: other tests may run a guest over the shared image, which then is in use.
        const auto image = dir / "image.qcow2";
        fs::copy_file(test_guest_image().qcow2, image);
        const auto disk = dir / "disk.vhdx";
        EXPECT_EQ(
            disks().create_virtual_disk({0, disk, virtdisk::SourcePathParameters{image}}).code,
            S_OK);
        fs::remove(image);
        return disk;
    }

    // Creates the compute system and grants it its files as the backend does: every disk of the
    // primary disk's chain, the seed, and the instance folder.
    HcsSystemHandle create(const std::string& name, const fs::path& disk,
                           std::optional<fs::path> saved_state = std::nullopt)
    {
        names.push_back(name);
        auto params = instance_parameters(
            name, disk, seed, std::pair{std::string{primary_endpoint}, std::string{primary_mac}});
        params.saved_state_file_path = saved_state;
        HcsSystemHandle handle;
        const auto created = hcs().create_compute_system(params, handle);
        EXPECT_EQ(created.code, S_OK) << fmt::format("{}", created);
        std::vector<fs::path> chain;
        EXPECT_EQ(disks().list_virtual_disk_chain(disk, chain).code, S_OK);
        for (const auto& path : chain)
            EXPECT_EQ(hcs().grant_vm_access(name, path).code, S_OK);
        EXPECT_EQ(hcs().grant_vm_access(name, seed).code, S_OK);
        EXPECT_EQ(hcs().grant_vm_access(name, dir.path()).code, S_OK);
        return handle;
    }

    CommandResult ssh(const std::string& command, std::chrono::seconds timeout = 60s)
    {
        return run_command("ssh",
                           {"-i", key.private_key.string(), "-o", "BatchMode=yes", "-o",
                            "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                            "LogLevel=ERROR", "-o", "ConnectTimeout=10", "-p", "22",
                            std::string{guest_default_user} + "@" + address, command},
                           timeout);
    }

    // SSH with the seed's key at the endpoint's address, port 22, finds the first-boot marker.
    std::chrono::duration<double> wait_for_guest(Clock::time_point since)
    {
        const auto deadline = Clock::now() + boot_deadline;
        while (Clock::now() < deadline)
        {
            const auto result = ssh("cat /var/lib/bootquill/instance/boot-finished", 30s);
            if (result.exit_code == 0 &&
                result.output.find("kestrovia-test-guest") != std::string::npos)
                return Clock::now() - since;
            std::this_thread::sleep_for(1s);
        }
        ADD_FAILURE() << "the guest did not answer over SSH at " << address << ":22";
        return Clock::now() - since;
    }

    LinuxComputeService service;
    TempDir dir;
    SshKey key;
    fs::path seed;
    std::string address;
    std::vector<std::string> names;
};

TEST_F(ComputeService, bootsPausesResumesSavesRestoresAndPowersOff)
{
    const auto disk = base_disk();
    auto handle = create("first", disk);
    EventRecorder events;
    ASSERT_EQ(hcs().set_compute_system_callback(handle, &events, &EventRecorder::callback).code,
              S_OK);

    const auto started = Clock::now();
    const auto start = hcs().start_compute_system(handle);
    ASSERT_EQ(start.code, S_OK) << fmt::format("{}", start);
    EXPECT_EQ(state_of(handle), ComputeSystemState::running);
    // The guest's start of its network shows in the properties from the power-on on.
    EXPECT_EQ(adapter_started(handle), false);
    const auto boot = wait_for_guest(started);
    EXPECT_EQ(adapter_started(handle), true);
    std::cout << "time from start to SSH: " << fmt::format("{:.1f}", boot.count()) << " s"
              << std::endl;
    RecordProperty("seconds_to_ssh", fmt::format("{:.1f}", boot.count()));
    ASSERT_FALSE(HasFailure());

    // A process of the guest's that must live through the save and the restore.
    const auto sleeper = ssh("setsid sleep 100000 >/dev/null 2>&1 </dev/null & echo $!");
    ASSERT_EQ(sleeper.exit_code, 0) << sleeper.output;
    const auto pid = sleeper.output.substr(0, sleeper.output.find('\n'));

    // The daemon restarts: a fresh table knows nothing of the system but finds its emulator.
    Singleton<HCSAPI>::replace<LinuxHCSAPI>();
    handle.reset();
    ASSERT_EQ(hcs().open_compute_system("first", handle).code, S_OK);
    EXPECT_EQ(state_of(handle), ComputeSystemState::running);
    EXPECT_EQ(adapter_started(handle), std::nullopt);
    ASSERT_EQ(hcs().set_compute_system_callback(handle, &events, &EventRecorder::callback).code,
              S_OK);

    ASSERT_EQ(hcs().pause_compute_system(handle).code, S_OK);
    EXPECT_EQ(state_of(handle), ComputeSystemState::paused);
    ASSERT_EQ(hcs().resume_compute_system(handle).code, S_OK);
    EXPECT_EQ(state_of(handle), ComputeSystemState::running);
    EXPECT_EQ(ssh("true").exit_code, 0);

    // Suspend as the backend does: pause, save, terminate; the system is then gone.
    const auto saved_state = dir / "disk.SavedState.vmrs";
    ASSERT_EQ(hcs().pause_compute_system(handle).code, S_OK);
    // A save whose caller gives up before it ends leaves no state behind that a later start
    // would restore.
    const auto& api = HCSAPI::instance();
    const auto given_up = dir / "given-up.vmrs";
    const auto operation = api.HcsCreateOperation(nullptr, nullptr);
    const auto options =
        to_utf16(R"({"SaveType": "ToFile", "SaveStateFilePath": ")" + given_up.string() + R"("})");
    ASSERT_EQ(api.HcsSaveComputeSystem(handle.get(), operation, options.c_str()), S_OK);
    api.HcsCloseOperation(operation);
    // Then as the backend's rollback of a failed suspend does: resume, and suspend again later.
    ASSERT_EQ(hcs().resume_compute_system(handle).code, S_OK);
    EXPECT_FALSE(fs::exists(given_up));
    ASSERT_EQ(hcs().pause_compute_system(handle).code, S_OK);
    const auto saved = hcs().save_compute_system(handle, saved_state);
    ASSERT_EQ(saved.code, S_OK) << fmt::format("{}", saved);
    EXPECT_GT(fs::file_size(saved_state), 1u << 20);
    EXPECT_FALSE(fs::exists(given_up));
    EXPECT_EQ(fs::status(saved_state).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(hcs().terminate_compute_system(handle).code, S_OK);
    EXPECT_TRUE(events.wait_for(HcsEventSystemExited, 60s));
    EXPECT_EQ(state_of(handle), ComputeSystemState::stopped);
    handle.reset();
    HcsSystemHandle gone;
    EXPECT_EQ(hcs().open_compute_system("first", gone).code, HCS_E_SYSTEM_NOT_FOUND);

    // Started again from the saved state, the guest carries on where it was.
    handle = create("first", disk, saved_state);
    EventRecorder restored_events;
    ASSERT_EQ(
        hcs().set_compute_system_callback(handle, &restored_events, &EventRecorder::callback).code,
        S_OK);
    const auto restored = hcs().start_compute_system(handle);
    ASSERT_EQ(restored.code, S_OK) << fmt::format("{}", restored);
    EXPECT_EQ(state_of(handle), ComputeSystemState::running);
    // A restored guest's network is up already: nothing tells of it.
    EXPECT_EQ(adapter_started(handle), std::nullopt);
    const auto alive = ssh("kill -0 " + pid + " && cat /var/lib/bootquill/instance/boot-finished");
    EXPECT_EQ(alive.exit_code, 0) << alive.output;

    // The power button: the guest powers off, the "exited" event arrives, the system is Stopped.
    ASSERT_EQ(hcs().shutdown_compute_system(handle).code, S_OK);
    EXPECT_TRUE(restored_events.wait_for(HcsEventSystemExited, 60s));
    EXPECT_EQ(state_of(handle), ComputeSystemState::stopped);
    std::string properties;
    EXPECT_EQ(hcs().get_compute_system_guid(handle, properties).code, S_OK);
}

// A stop right after a start: the press of the power button comes while the firmware and the
// kernel run and the guest's handler of the button has not started; the guest powers off all the
// same, soon after it has booted.
TEST_F(ComputeService, aPowerButtonPressedWhileTheGuestBootsStillPowersItOff)
{
    auto handle = create("early", base_disk());
    EventRecorder events;
    ASSERT_EQ(hcs().set_compute_system_callback(handle, &events, &EventRecorder::callback).code,
              S_OK);
    ASSERT_EQ(hcs().start_compute_system(handle).code, S_OK);

    const auto pressed = Clock::now();
    const auto shutdown = hcs().shutdown_compute_system(handle);
    EXPECT_EQ(shutdown.code, S_OK) << fmt::format("{}", shutdown);
    EXPECT_TRUE(events.wait_for(HcsEventSystemExited, 60s));
    EXPECT_EQ(state_of(handle), ComputeSystemState::stopped);
    std::cout << "time from the press to the end: "
              << fmt::format("{:.1f}",
                             std::chrono::duration<double>(Clock::now() - pressed).count())
              << " s" << std::endl;
}

TEST_F(ComputeService, aDifferencingDiskOverVhdxKeepsTheGuestsWritesAndMergesIntoItsBase)
{
    // Both formats grow in place: the VHDX base and the qcow2 child.
    const auto base = base_disk();
    ASSERT_EQ(disks().resize_virtual_disk(base, 768ull << 20).code, S_OK);
    const auto child = dir / "1.avhdx";
    ASSERT_EQ(disks().create_virtual_disk({0, child, virtdisk::ParentPathParameters{base}}).code,
              S_OK);
    ASSERT_EQ(disks().resize_virtual_disk(child, 1024ull << 20).code, S_OK);

    auto handle = create("child", child);
    ASSERT_EQ(hcs().start_compute_system(handle).code, S_OK);
    wait_for_guest(Clock::now());
    ASSERT_FALSE(HasFailure());
    const auto size = ssh("cat /sys/block/sda/size");
    EXPECT_EQ(size.output, std::to_string((1024ull << 20) / 512) + "\n");
    ASSERT_EQ(ssh("echo written-on-the-child > marker && sync").exit_code, 0);
    // While the system runs its disks are in use: nobody may change them.
    EXPECT_EQ(disks().merge_virtual_disk_into_parent(child).code, E_FAIL);

    ASSERT_EQ(hcs().terminate_compute_system(handle).code, S_OK);
    handle.reset();
    const auto merged = disks().merge_virtual_disk_into_parent(child);
    ASSERT_EQ(merged.code, S_OK) << fmt::format("{}", merged);

    // The base alone now holds the file.
    handle = create("base", base);
    ASSERT_EQ(hcs().start_compute_system(handle).code, S_OK);
    wait_for_guest(Clock::now());
    const auto marker = ssh("cat marker");
    EXPECT_EQ(marker.output, "written-on-the-child\n");
    ASSERT_EQ(hcs().terminate_compute_system(handle).code, S_OK);
    EXPECT_EQ(state_of(handle), ComputeSystemState::stopped);
}
// A guest that its emulator paused for want of room, then paused on request and saved as a
// suspend does while room comes back: the pause is the caller's, room returning does not set the
// guest running under the save or after it, and the saved guest goes on where it was.
TEST_F(ComputeService, aPauseOnRequestOverAPauseForWantOfRoomHoldsWhenRoomReturns)
{
    const auto base = base_disk();
    // Only the guest's writes land on a file system of the test's own, which it fills.
    const auto small_folder = dir / "small";
    fs::create_directory(small_folder);
    std::optional<SmallFileSystem> small;
    try
    {
        small.emplace(small_folder, "384m");
    }
    catch (const std::runtime_error& e)
    {
        GTEST_SKIP() << "a file system of the test's own needs root: " << e.what();
    }
    const auto child = small_folder / "1.avhdx";
    ASSERT_EQ(disks().create_virtual_disk({0, child, virtdisk::ParentPathParameters{base}}).code,
              S_OK);
    ASSERT_EQ(disks().resize_virtual_disk(child, 1024ull << 20).code, S_OK);

    auto handle = create("filling", child);
    ASSERT_EQ(hcs().start_compute_system(handle).code, S_OK);
    wait_for_guest(Clock::now());
    ASSERT_FALSE(HasFailure());
    // What the guest writes in the background on its own would take the room the test leaves.
    ASSERT_EQ(ssh("sudo mount -o remount,noinit_itable /; sync").exit_code, 0);
    const auto writing =
        ssh("sudo setsid sh -c 'sleep 5; dd if=/dev/urandom of=/var/tmp/fill bs=1M count=192 "
            "oflag=direct status=none; echo $? > /var/tmp/fill.done' </dev/null >/dev/null 2>&1 &");
    ASSERT_EQ(writing.exit_code, 0) << writing.output;
    fill(small_folder / "filler", 64u << 20);
    ASSERT_TRUE(eventually([&] { return !pause_reason(handle).empty(); }, 300s, 1s))
        << "state " << static_cast<int>(state_of(handle));
    EXPECT_EQ(state_of(handle), ComputeSystemState::paused);

    ASSERT_EQ(hcs().pause_compute_system(handle).code, S_OK);
    EXPECT_EQ(pause_reason(handle), "");
    fs::remove(small_folder / "filler");
    const auto saved_state = dir / "filling.SavedState.vmrs";
    const auto saved = hcs().save_compute_system(handle, saved_state);
    ASSERT_EQ(saved.code, S_OK) << fmt::format("{}", saved);
    // Longer than the watch for room takes to look again.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(state_of(handle), ComputeSystemState::paused);
    ASSERT_EQ(hcs().terminate_compute_system(handle).code, S_OK);
    handle.reset();

    // The saved guest carries on with its write, which has room now.
    handle = create("filling", child, saved_state);
    ASSERT_EQ(hcs().start_compute_system(handle).code, S_OK);
    const auto written =
        ssh("while [ ! -e /var/tmp/fill.done ]; do sleep 1; done; cat /var/tmp/fill.done", 600s);
    EXPECT_EQ(written.output, "0\n");
    ASSERT_EQ(hcs().terminate_compute_system(handle).code, S_OK);
}

// A start that fails carries what the emulator said, whether it refused before it detached or
// ended during the start (here while restoring a memory image that is none); the system does not
// run afterwards and the next start of the same document fails the same way, not worse.
TEST_F(ComputeService, aFailedStartSaysWhatTheEmulatorSaid)
{
    const auto disk = base_disk();
    struct Case
    {
        const char* what;
        std::uint32_t processors;
        bool garbage_saved_state;
        const char* said;
    };
    for (const auto& [what, processors, garbage, said] :
         {Case{"too many processors", 99999, false, "Invalid SMP CPUs 99999"},
          Case{"a saved state that is none", 1, true, "Not a migration stream"}})
    {
        SCOPED_TRACE(what);
        std::optional<fs::path> saved_state;
        if (garbage)
        {
            saved_state = dir / "disk.SavedState.vmrs";
            std::ofstream{*saved_state} << "not a memory image";
        }
        names.push_back(what);
        auto params = instance_parameters(
            what, disk, seed, std::pair{std::string{primary_endpoint}, std::string{primary_mac}});
        params.processor_count = processors;
        params.saved_state_file_path = saved_state;
        HcsSystemHandle handle;
        ASSERT_EQ(hcs().create_compute_system(params, handle).code, S_OK);
        for (const auto& path : {disk, seed, dir.path()})
            ASSERT_EQ(hcs().grant_vm_access(what, path).code, S_OK);

        const auto start = hcs().start_compute_system(handle);
        EXPECT_NE(start.code, S_OK);
        EXPECT_THAT(platform::to_narrow(start.message), testing::HasSubstr(said));
        EXPECT_EQ(state_of(handle), ComputeSystemState::created);
        handle.reset();
    }
}

// The emulators and disk servers whose command line names the folder.
std::vector<std::string> programs_naming(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator{"/proc"})
    {
        std::ifstream file{entry.path() / "cmdline", std::ios::binary};
        std::string command_line{std::istreambuf_iterator<char>{file}, {}};
        std::replace(command_line.begin(), command_line.end(), '\0', ' ');
        if (command_line.find(folder.string() + "/") != std::string::npos)
            found.push_back(entry.path().filename().string() + ": " + command_line);
    }
    return found;
}

// A start whose record of the running system cannot be written (its root is full, say) is a
// failed start: the emulator it launched does not run on where the service cannot find it again,
// and the system starts once the record can be written.
TEST_F(ComputeService, aStartThatCannotRecordTheRunningSystemLeavesNothingRunning)
{
    auto handle = create("unrecorded", base_disk());
    const auto directory = compute_system_directory("unrecorded");
    {
        ReplacedSingleton<FileOps, MockFileOps> file_ops;
        ON_CALL(*file_ops, write_transactionally(testing::A<const fs::path&>(), testing::_))
            .WillByDefault(
                [&](const fs::path& path, QByteArrayView data)
                {
                    if (path.filename() == "runtime.json")
                        throw std::system_error{ENOSPC, std::generic_category(), path.string()};
                    file_ops->FileOps::write_transactionally(path, data);
                });
        const auto start = hcs().start_compute_system(handle);
        EXPECT_NE(start.code, S_OK);
        EXPECT_THAT(platform::to_narrow(start.message), testing::HasSubstr("runtime.json"));
    }
    EXPECT_EQ(state_of(handle), ComputeSystemState::created);
    EXPECT_THAT(programs_naming(directory), testing::IsEmpty());

    EXPECT_EQ(hcs().start_compute_system(handle).code, S_OK);
    EXPECT_EQ(state_of(handle), ComputeSystemState::running);
    EXPECT_EQ(hcs().terminate_compute_system(handle).code, S_OK);
    EXPECT_TRUE(eventually([&] { return programs_naming(directory).empty(); }, 30s));
}

// Bridge mode, inside a network and process namespace of the test's own: the network is a Linux
// bridge under the host alias that the backend looks up, the endpoint a tap with a static lease
// and a permanent neighbour entry; the guest takes its endpoint's address by DHCP and answers
// there. Nothing leaves the namespace, and whatever ran in it ends with it.
TEST(BridgeModeComputeService, theGuestTakesItsEndpointAddressByDhcpAndAnswersThere)
{
    if (!inside_network_namespace())
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        if (run_command("dnsmasq", {"--version"}).exit_code != 0)
            GTEST_SKIP() << "dnsmasq is not installed";
        test_guest_image(); // built (or taken from the cache) where the network is
        rerun_in_network_namespace("", true);
        return;
    }

    const ScopedEnv mode{"KESTROVIA_NETWORK_MODE", "bridge"};
    LinuxComputeService service;
    TempDir dir;
    const auto key = make_ssh_key(dir.path());
    const auto& network_wrapper = hcn::HCNWrapper::instance();
    hcn::CreateNetworkParameters network;
    network.name = "Kestrovia vNetwork (bridged)";
    network.flags = 2;
    network.guid = zone_network;
    network.ipams = {
        hcn::HcnIpam{hcn::HcnIpamType::Static(), {hcn::HcnSubnet{"10.97.9.0/24", {}}}}};
    ASSERT_EQ(network_wrapper.create_network(network).code, S_OK);
    ASSERT_EQ(network_wrapper
                  .create_endpoint({zone_network, primary_endpoint, primary_mac, "kestrovia-br"})
                  .code,
              S_OK);

    // The host side is real: the alias leads to the bridge, the endpoint's address to the guest's
    // MAC address in a permanent neighbour entry, and only the zone address is listed.
    const auto alias = to_utf16("vEthernet (Kestrovia vNetwork (bridged))");
    NET_LUID luid{};
    ASSERT_EQ(NetIOAPI::instance().ConvertInterfaceAliasToLuid(alias.c_str(), &luid),
              ERROR_SUCCESS);
    EXPECT_FALSE(hcn::is_user_network_luid(luid));
    const auto neighbours = run_command("ip", {"neighbour", "show", "10.97.9.2"});
    EXPECT_THAT(neighbours.output, testing::HasSubstr("52:54:00:0e:2e:01"));
    EXPECT_THAT(neighbours.output, testing::HasSubstr("PERMANENT"));
    hcn::HcnEndpointInfo info;
    ASSERT_EQ(network_wrapper.query_endpoint(primary_endpoint, info).code, S_OK);
    EXPECT_THAT(info.ip_addresses, testing::ElementsAre("10.97.9.2"));

    const auto image = dir / "image.qcow2";
    fs::copy_file(test_guest_image().qcow2, image);
    const auto disk = dir / "disk.vhdx";
    const auto& disks = virtdisk::VirtDiskWrapper::instance();
    ASSERT_EQ(disks.create_virtual_disk({0, disk, virtdisk::SourcePathParameters{image}}).code,
              S_OK);
    SeedOptions options;
    options.hostname = "bridged";
    options.authorized_keys = {key.public_line};
    options.mac_address = "52:54:00:0e:2e:01";
    const auto seed = make_seed_iso(dir.path(), options);

    const auto& hcs = HCSWrapper::instance();
    HcsSystemHandle handle;
    ASSERT_EQ(hcs.create_compute_system(instance_parameters("bridged", disk, seed,
                                                            std::pair{std::string{primary_endpoint},
                                                                      std::string{primary_mac}}),
                                        handle)
                  .code,
              S_OK);
    for (const auto& path : {disk, seed, dir.path()})
        ASSERT_EQ(hcs.grant_vm_access("bridged", path).code, S_OK);
    const auto started = hcs.start_compute_system(handle);
    ASSERT_EQ(started.code, S_OK) << fmt::format("{}", started);

    const auto deadline = Clock::now() + boot_deadline;
    CommandResult answer;
    while (Clock::now() < deadline)
    {
        answer = run_command("ssh",
                             {"-i", key.private_key.string(), "-o", "BatchMode=yes", "-o",
                              "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                              "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10",
                              std::string{guest_default_user} + "@10.97.9.2",
                              "ip -4 -o address show dev eth0; cat "
                              "/var/lib/bootquill/instance/boot-finished"},
                             30s);
        if (answer.exit_code == 0)
            break;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(answer.exit_code, 0) << answer.output << "\n"
                                   << tail_of(compute_system_directory("bridged") / "serial.log");
    EXPECT_THAT(answer.output, testing::HasSubstr("10.97.9.2/24"));
    EXPECT_THAT(answer.output, testing::HasSubstr("kestrovia-test-guest"));

    ASSERT_EQ(hcs.terminate_compute_system(handle).code, S_OK);
    handle.reset();
    ASSERT_EQ(network_wrapper.delete_endpoint(primary_endpoint).code, S_OK);
    ASSERT_EQ(network_wrapper.delete_network(zone_network).code, S_OK);
    EXPECT_NE(NetIOAPI::instance().ConvertInterfaceAliasToLuid(alias.c_str(), &luid),
              ERROR_SUCCESS);
}
} // namespace
} // namespace kestrovia::test
