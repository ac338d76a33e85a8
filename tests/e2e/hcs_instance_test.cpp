// Instances of the HCS backend on the Linux compute service, as the daemon makes them: the factory
// that the "local.driver" setting selects prepares the test guest's image into a VHDX disk, writes
// the seed with our own BootquillIso from the daemon's first-boot documents, and creates the
// instance; the guest boots under TCG, configures itself from that seed and answers SSH at the
// instance's `ssh_hostname`, port 22, with the daemon's key. Then the instance's life (suspend and
// resume with its processes, stop, start), its snapshots on the stopped instance, and the removal
// of everything it held.
#include "support/linux_compute_service.h"
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <kestrovia/daemon/first_boot_config.h>
#include <kestrovia/network_interface.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/hcs/hcs_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/backends/hcs/hcs_resources.h>
#include <kestrovia/platform/backends/shared/base_availability_zone_manager.h>
#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/ssh/openssh_key_provider.h>
#include <kestrovia/utils/bootquill_config.h>
#include <kestrovia/virtual_machine_description.h>
#include <kestrovia/vm_factory.h>
#include <kestrovia/vm_specs.h>
#include <kestrovia/vm_status_monitor.h>

#include <QString>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using State = VirtualMachine::State;

constexpr auto boot_deadline = 300s; // TCG on a busy machine
constexpr auto ssh_user = "kestrel"; // not the guest's built-in default: only the seed names it

// Serves the one setting that selects the backend.
class DriverSetting : public SettingsHandler
{
public:
    std::set<QString> keys() const override { return {key}; }
    QString get(const QString& asked) const override
    {
        if (asked != key)
            throw UnrecognizedSettingException{asked.toStdString()};
        return QStringLiteral("hcs");
    }
    void set(const QString& asked, const QString&) override
    {
        throw UnrecognizedSettingException{asked.toStdString()};
    }

private:
    const QString key = QStringLiteral("local.driver");
};

// The daemon's side of the instance's reports: the last state stored, and the metadata.
class RecordingMonitor : public VMStatusMonitor
{
public:
    void on_suspend() override {}
    void on_restart(const std::string&) override {}
    void store_instance_state(const std::string&, State state) override
    {
        const std::lock_guard lock{mutex};
        states.push_back(state);
    }
    void store_instance_metadata(const std::string& name, const boost::json::object& value) override
    {
        const std::lock_guard lock{mutex};
        metadata[name] = value;
    }
    boost::json::object read_instance_metadata(const std::string& name) override
    {
        const std::lock_guard lock{mutex};
        return metadata[name];
    }
    std::vector<State> stored_states() const
    {
        const std::lock_guard lock{mutex};
        return states;
    }

private:
    mutable std::mutex mutex;
    std::vector<State> states;
    std::map<std::string, boost::json::object> metadata;
};

std::string tail_of(const fs::path& file, std::size_t bytes = 4000)
{
    std::ifstream in{file, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    const auto all = text.str();
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// Every path below `root` whose text holds `word`.
std::vector<std::string> paths_naming(const fs::path& root, const std::string& word)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator{root, error})
        if (entry.path().lexically_relative(root).string().find(word) != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

// What the compute service still holds of an instance: a compute system's folder or grants, or
// any record that names it. The logs of ended systems are kept on purpose.
std::vector<std::string> records_naming(const fs::path& root, const std::string& name)
{
    std::vector<std::string> found;
    for (const auto* folder : {"systems", "grants"})
    {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator{root / folder, error})
            // A lock file holds nothing, and unlinking one that others may wait on is unsafe.
            if (entry.path().extension() != ".flock")
                found.push_back(entry.path().string());
    }
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator{root, error};
         entry != fs::recursive_directory_iterator{}; entry.increment(error))
    {
        if (entry->path().filename() == "logs")
        {
            entry.disable_recursion_pending();
            continue;
        }
        if (!entry->is_regular_file())
            continue;
        std::ifstream in{entry->path(), std::ios::binary};
        std::ostringstream text;
        text << in.rdbuf();
        if (text.str().find("kestrovia-" + name) != std::string::npos ||
            text.str().find("/" + name + "/") != std::string::npos)
            found.push_back(entry->path().string());
    }
    return found;
}

class HCSInstance : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        driver_setting = Settings::instance().register_handler(std::make_unique<DriverSetting>());
        zones = std::make_unique<BaseAvailabilityZoneManager>(data.path());
        factory = platform::make_vm_factory(QString::fromStdString(data.path().string()), *zones);
        keys = std::make_unique<OpenSSHKeyProvider>(data.path().string());
    }

    void TearDown() override
    {
        if (HasFailure())
            for (const auto& log : paths_naming(service.root(), "serial.log"))
                std::cerr << "---- " << log << " ----\n" << tail_of(log) << "\n";
        // An instance that still runs is stopped, not suspended into a folder about to go.
        if (vm && vm->current_state() != State::off && vm->current_state() != State::stopped)
            try
            {
                vm->shutdown(VirtualMachine::ShutdownPolicy::Poweroff);
            }
            catch (const std::exception& e)
            {
                std::cerr << "teardown: " << e.what() << "\n";
            }
        vm.reset();
        factory.reset();
        if (driver_setting)
            Settings::instance().unregister_handler(driver_setting);
    }

    fs::path instance_directory(const std::string& name) const
    {
        return platform::Platform::instance().qstring_to_path(
            factory->get_instance_directory(name));
    }

    // What the daemon does for a launch: the source image prepared once, the instance's copy in
    // its own folder grown to the requested size, the seed written beside it, then the instance.
    VirtualMachine::UPtr launch(const std::string& name)
    {
        // A copy of the guest: other tests may be running over the shared image.
        const auto source_directory = data / "source";
        fs::create_directories(source_directory);
        VMImage source;
        source.path = source_directory / "guest.img";
        source.id = test_guest_image().qcow2_sha256;
        fs::copy_file(test_guest_image().qcow2, source.path);
        const auto prepared = factory->prepare_source_image(source);
        EXPECT_EQ(prepared.path.extension(), ".vhdx");

        const auto directory = instance_directory(name);
        fs::create_directories(directory);
        desc.vm_name = name;
        desc.num_cores = 1;
        desc.mem_size = MemorySize{"512M"};
        desc.disk_space = MemorySize{"1G"};
        desc.zone = zones->get_automatic_zone_name();
        desc.default_mac_address = "52:54:00:5e:13:01";
        desc.ssh_username = ssh_user;
        desc.image = prepared;
        desc.image.path = directory / prepared.path.filename();
        fs::copy_file(prepared.path, desc.image.path);
        factory->prepare_instance_image(desc.image, desc);

        desc.meta_data_config = make_bootquill_meta_config(name, "");
        desc.vendor_data_config =
            make_first_boot_config(*keys, ssh_user, factory->backend_driver_name(), {});
        desc.network_data_config = make_bootquill_network_config(desc.default_mac_address, {}, "");
        factory->prepare_seed_iso(desc);
        EXPECT_EQ(fs::path{desc.bootquill_iso}.parent_path(), directory);

        return factory->create_virtual_machine(desc, *keys, monitor);
    }

    VMSpecs specs() const
    {
        VMSpecs result;
        result.num_cores = desc.num_cores;
        result.mem_size = desc.mem_size;
        result.disk_space = desc.disk_space;
        result.default_mac_address = desc.default_mac_address;
        result.ssh_username = desc.ssh_username;
        result.state = vm->current_state();
        result.zone = desc.zone;
        return result;
    }

    // Started, and ready once the guest answers over SSH and its first-boot agent is done.
    void start_and_wait()
    {
        const auto started = std::chrono::steady_clock::now();
        vm->start();
        vm->wait_until_ssh_up(boot_deadline);
        vm->wait_for_initialization(boot_deadline);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::cout << "time from start to a ready guest: " << fmt::format("{:.1f}", took.count())
                  << " s" << std::endl;
        EXPECT_EQ(vm->current_state(), State::running);
    }

    void stop()
    {
        vm->shutdown(VirtualMachine::ShutdownPolicy::Powerdown);
        EXPECT_EQ(vm->current_state(), State::stopped);
    }

    std::string in_guest(const std::string& command) { return vm->ssh_exec(command, false); }

    LinuxComputeService service;
    TempDir data;
    SettingsHandler* driver_setting = nullptr;
    std::unique_ptr<BaseAvailabilityZoneManager> zones;
    VirtualMachineFactory::UPtr factory;
    std::unique_ptr<OpenSSHKeyProvider> keys;
    RecordingMonitor monitor;
    VirtualMachineDescription desc;
    VirtualMachine::UPtr vm;
};

TEST_F(HCSInstance, bootsFromOurSeedSuspendsResumesStopsStartsAndLeavesNothingWhenRemoved)
{
    vm = launch("first");
    EXPECT_EQ(vm->current_state(), State::off);
    start_and_wait();

    // The seed made it: the host name, the user the daemon names, its key, the disk size.
    EXPECT_EQ(vm->ssh_port(), 22);
    EXPECT_EQ(vm->ssh_username(), ssh_user);
    EXPECT_EQ(in_guest("hostname"), "first");
    EXPECT_EQ(in_guest("id -un"), ssh_user);
    EXPECT_THAT(in_guest("cat /etc/seedwell/add-user-agent"), HasSubstr("kestrovia/driver/hcs"));
    EXPECT_EQ(in_guest("cat /sys/block/sda/size"), std::to_string((1ull << 30) / 512));
    const auto address = vm->ssh_hostname();
    EXPECT_TRUE(address.starts_with("127.")) << address;
    ASSERT_FALSE(HasFailure());

    // A process of the guest's lives through the suspension.
    const auto sleeper = in_guest("setsid sleep 100000 >/dev/null 2>&1 </dev/null & echo $!");
    const auto pid = sleeper.substr(0, sleeper.find('\n'));
    vm->suspend();
    EXPECT_EQ(vm->current_state(), State::suspended);
    // The guest's memory is in the file; its compute system has stopped.
    EXPECT_GT(fs::file_size(desc.image.path.parent_path() /
                            (desc.image.path.stem().string() + ".SavedState.vmrs")),
              1u << 20);
    hyperv::hcs::HcsSystemHandle handle;
    if (hyperv::hcs::HCSWrapper::instance().open_compute_system("first", handle))
    {
        auto stopped = hyperv::hcs::ComputeSystemState::unknown;
        hyperv::hcs::HCSWrapper::instance().get_compute_system_state(handle, stopped);
        EXPECT_EQ(stopped, hyperv::hcs::ComputeSystemState::stopped);
        handle.reset();
    }
    vm->start();
    vm->wait_until_ssh_up(boot_deadline);
    EXPECT_EQ(vm->current_state(), State::running);
    EXPECT_EQ(in_guest("kill -0 " + pid + " && echo alive"), "alive");

    // Stopped through the guest, started again: a fresh boot.
    stop();
    start_and_wait();
    EXPECT_EQ(in_guest("pgrep -x sleep || echo gone"), "gone");
    const auto first_host_key = in_guest("cat /etc/ssh/ssh_host_ed25519_key.pub");
    stop();

    // A second interface, on another zone's network, changes the guest's instance id: it comes
    // up with both interfaces and new host keys, and is reached again.
    const NetworkInterface extra{"Kestrovia vNetwork (zone2)", "52:54:00:5e:13:02", true};
    vm->add_network_interface(1, desc.default_mac_address, extra);
    desc.extra_interfaces.push_back(extra);
    start_and_wait();
    EXPECT_THAT(in_guest("ip -brief link"), HasSubstr("52:54:00:5e:13:02"));
    EXPECT_NE(in_guest("cat /etc/ssh/ssh_host_ed25519_key.pub"), first_host_key);
    stop();

    const auto states = monitor.stored_states();
    EXPECT_THAT(states, testing::IsSupersetOf({State::running, State::suspended, State::stopped}));

    // Removed: no compute system, no endpoint, no record or disk of the instance anywhere.
    EXPECT_THAT(records_naming(service.root(), "first"), testing::Not(testing::IsEmpty()));
    vm.reset();
    factory->remove_resources_for("first");
    EXPECT_EQ(hyperv::hcs::HCSWrapper::instance().open_compute_system("first", handle).code,
              hyperv::HCS_E_SYSTEM_NOT_FOUND);
    hyperv::hcn::HcnEndpointInfo endpoint;
    EXPECT_NE(hyperv::hcn::HCNWrapper::instance()
                  .query_endpoint(hyperv::endpoint_guid_for_mac(desc.default_mac_address), endpoint)
                  .code,
              hyperv::S_OK);
    EXPECT_FALSE(fs::exists(instance_directory("first")));
    EXPECT_THAT(records_naming(service.root(), "first"), testing::IsEmpty());
    EXPECT_THAT(paths_naming(data.path(), "first"), testing::IsEmpty());
}

TEST_F(HCSInstance, snapshotsOfTheStoppedInstanceRestoreItsDiskAndSurviveADeletedMiddleOne)
{
    vm = launch("snapper");
    vm->take_snapshot(specs(), "pristine", "before the first boot");

    start_and_wait();
    in_guest("echo written-after-pristine > marker && sync");
    stop();
    vm->take_snapshot(specs(), "marked", "");

    auto restored = specs();
    vm->restore_snapshot("pristine", restored);
    start_and_wait();
    EXPECT_EQ(in_guest("cat marker 2>/dev/null || echo no-marker"), "no-marker");
    stop();

    // "marked" lies between "pristine" and the live disk once restored: deleting it folds its
    // disk into the live one, which then still boots with the file.
    vm->restore_snapshot("marked", restored);
    vm->delete_snapshot("marked");
    EXPECT_EQ(vm->get_num_snapshots(), 1);
    std::vector<fs::path> chain;
    ASSERT_EQ(hyperv::virtdisk::VirtDiskWrapper::instance()
                  .list_virtual_disk_chain(desc.image.path, chain)
                  .code,
              hyperv::S_OK);
    EXPECT_EQ(chain.size(), 2u);
    start_and_wait();
    EXPECT_EQ(in_guest("cat marker"), "written-after-pristine");
    stop();
}
} // namespace
} // namespace kestrovia::test
