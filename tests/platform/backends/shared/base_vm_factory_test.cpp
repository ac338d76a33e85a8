/*
 * Exercises the base factory's handling of instance directories, networking, seed images and
 * clones against real files in a temporary directory. A mock subclass stands in for a backend: its
 * hooks are either given expectations or fall back to the base class, so a test sees both what the
 * base does itself and when it calls the hooks. Tests that expect a refusal or an untouched
 * directory mostly take a snapshot of the tree first and compare it afterwards. A second fixture
 * adds a populated source instance and swaps the seed editing singleton for a mock, so its seed
 * files can be plain text.
 */
#include "mocks/mock_availability_zone_manager.h"
#include "mocks/mock_bootquill_file_ops.h"
#include "mocks/mock_platform.h"
#include "mocks/mock_virtual_machine.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/not_implemented_on_this_backend_exception.h>
#include <kestrovia/platform/backends/shared/base_vm_factory.h>
#include <kestrovia/platform/backends/shared/bootquill_iso.h>
#include <kestrovia/platform/backends/shared/qemu_img/qemu_img_utils.h>
#include <kestrovia/ssh/ssh_key_provider.h>
#include <kestrovia/virtual_machine_description.h>
#include <kestrovia/vm_specs.h>
#include <kestrovia/vm_status_monitor.h>

#include <QProcess>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

namespace kv = kestrovia;
namespace fs = std::filesystem;
using namespace testing;

namespace
{
// Makes the base class concrete and observable. The networks, bridge and clone hooks are mocked
// but delegate to the base by default, so a test that sets no action on them gets the base
// behaviour, here an exception.
class TestFactory : public kv::BaseVirtualMachineFactory
{
public:
    TestFactory(const QString& instances_dir, kv::AvailabilityZoneManager& zones)
        : BaseVirtualMachineFactory{instances_dir, zones}
    {
        // What the base does, unless a test says otherwise.
        ON_CALL(*this, networks)
            .WillByDefault([this] { return BaseVirtualMachineFactory::networks(); });
        ON_CALL(*this, create_bridge_with)
            .WillByDefault([this](const auto& interface)
                           { return BaseVirtualMachineFactory::create_bridge_with(interface); });
        // The monitor is taken as a plain auto& because the hook receives it by non-const
        // reference and the base call needs it that way.
        ON_CALL(*this, clone_vm_impl)
            .WillByDefault(
                [this](const auto& name, const auto& specs, const auto& desc, auto& monitor,
                       const auto& keys) {
                    return BaseVirtualMachineFactory::clone_vm_impl(name, specs, desc, monitor,
                                                                    keys);
                });
    }

    MOCK_METHOD(kv::VirtualMachine::UPtr, create_virtual_machine,
                (const kv::VirtualMachineDescription&, const kv::SSHKeyProvider&,
                 kv::VMStatusMonitor&),
                (override));
    MOCK_METHOD(kv::VMImage, prepare_source_image, (const kv::VMImage&), (override));
    MOCK_METHOD(void, prepare_instance_image,
                (const kv::VMImage&, const kv::VirtualMachineDescription&), (override));
    MOCK_METHOD(void, hypervisor_health_check, (), (override));
    MOCK_METHOD(std::string, backend_driver_name, (), (const, override));
    MOCK_METHOD(std::vector<kv::NetworkInterfaceInfo>, networks, (), (const, override));
    MOCK_METHOD(std::string, create_bridge_with, (const kv::NetworkInterfaceInfo&), (override));
    MOCK_METHOD(void, remove_resources_for_impl, (const std::string&), (override));
    MOCK_METHOD(kv::VirtualMachine::UPtr, clone_vm_impl,
                (const std::string&, const kv::VMSpecs&, const kv::VirtualMachineDescription&,
                 kv::VMStatusMonitor&, const kv::SSHKeyProvider&),
                (override));
};

// Supplies empty keys and a null private key. The clone test compares this object by address, so
// its content doesn't matter there.
struct NoKeys : kv::SSHKeyProvider
{
    std::string private_key_as_text() const override { return {}; }
    std::string public_key_as_base64() const override { return {}; }
    ssh_key private_key() const override { return nullptr; }
};

// Ignores every state change and reports empty metadata, for calls that need a monitor but whose
// notifications aren't under test.
struct NoMonitor : kv::VMStatusMonitor
{
    void on_suspend() override {}
    void on_restart(const std::string&) override {}
    void store_instance_state(const std::string&, kv::VirtualMachine::State) override {}
    void store_instance_metadata(const std::string&, const boost::json::object&) override {}
    boost::json::object read_instance_metadata(const std::string&) override { return {}; }
};

void write_file(const fs::path& path, const std::string& content)
{
    // Parents are created first, so writing one file is enough to set up a whole instance
    // directory.
    fs::create_directories(path.parent_path());
    kv::test::write_text(path, content);
}

// Lists direct entries, subdirectories included, so a directory that was copied by mistake would
// show up among the names as well.
std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator{dir})
        names.insert(entry.path().filename().string());
    return names;
}

// Every path below the directory with its content, to show that nothing changed.
std::map<std::string, std::string> tree(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    // Directories get a marker instead of content, so an empty directory that appears or vanishes
    // also makes two snapshots differ. The iterator throws if the directory doesn't exist, so
    // something must have been written before a snapshot is taken.
    for (const auto& entry : fs::recursive_directory_iterator{dir})
        files[entry.path().string()] =
            entry.is_regular_file() ? kv::test::read_text(entry.path()) : "<dir>";
    return files;
}

// Member order matters: the factory's initializer reads the instances path, which in turn is built
// from the temporary directory, so they must be declared in this order.
struct BaseVMFactory : Test
{
    QString instances_text() const { return QString::fromStdString(instances.string()); }

    kv::test::TempDir dir;
    // The nesting keeps escaping names inside the temporary directory: "../../vault" taken from
    // here ends at data/vault, where a wrong removal does no harm and can be seen.
    const fs::path instances = dir / "data" / "vault" / "instances";
    NiceMock<kv::test::MockAvailabilityZoneManager> zones;
    NiceMock<TestFactory> factory{instances_text(), zones};
    NoKeys keys;
    NoMonitor monitor;
};

// The two differ in the type text: a switch can be used as it is, while an adapter needs a bridge,
// as the mapping test shows.
const kv::NetworkInterfaceInfo switch_network{"sw0", "switch", "a switch", {}, false};
const kv::NetworkInterfaceInfo adapter{"eth9", "Ethernet", "an adapter", {}, false};
} // namespace

TEST_F(BaseVMFactory, instanceDirectoriesLieInTheInstancesDirectoryUnderValidNamesOnly)
{
    EXPECT_EQ(factory.get_instance_directory("vm1"), instances_text() + "/vm1");
    EXPECT_EQ(factory.get_backend_directory_name(), "");
    EXPECT_TRUE(factory.supports_availability_zones());

    // An empty name would mean the instances directory itself, and "../x", ".." or "/etc" would
    // lead out of it. The rest stay inside but break the name rules: a separator, a dot, a space,
    // or a hyphen at either end.
    for (const std::string name : {"", "../x", "..", "a/b", "/etc", "-vm", "vm-", "vm.1", "vm 1"})
        EXPECT_THROW(factory.get_instance_directory(name), std::invalid_argument) << name;
}

TEST_F(BaseVMFactory, removingResourcesOfAnInvalidNameIsRefusedAndRemovesNothing)
{
    write_file(instances / "vm1" / "disk.img", "disk");
    // This is where "../x" would lead from the instances directory, so following that name would
    // delete a file the snapshot holds.
    write_file(dir / "data" / "vault" / "x" / "keep", "outside");
    const auto before = tree(dir.path());

    // The name has to be checked before the backend hook runs, or a backend could free resources
    // for a name that is then refused.
    EXPECT_CALL(factory, remove_resources_for_impl).Times(0);
    for (const std::string name : {"", "../x", "../../vault", "."})
        EXPECT_THROW(factory.remove_resources_for(name), std::invalid_argument) << name;

    EXPECT_EQ(tree(dir.path()), before);
}

TEST_F(BaseVMFactory, removingResourcesFreesTheBackendsThenTheDirectory)
{
    write_file(instances / "vm1" / "disk.img", "disk");
    write_file(instances / "vm1" / "sub" / "0001.snapshot.json", "{}");
    write_file(instances / "vm2" / "disk.img", "other");

    // The sequence orders the two hook calls only. That the hook runs before the directory goes is
    // shown by the action, which looks for the disk while the call is in progress.
    InSequence order;
    EXPECT_CALL(factory, remove_resources_for_impl("vm1"))
        .WillOnce([&] { EXPECT_TRUE(fs::exists(instances / "vm1" / "disk.img")); });
    factory.remove_resources_for("vm1");

    EXPECT_FALSE(fs::exists(instances / "vm1"));
    EXPECT_TRUE(fs::exists(instances / "vm2" / "disk.img"));

    // A failing hook must stop the removal: the exception reaches the caller and the instance's
    // files stay in place.
    EXPECT_CALL(factory, remove_resources_for_impl("vm2"))
        .WillOnce(Throw(std::runtime_error{"busy"}));
    EXPECT_THROW(factory.remove_resources_for("vm2"), std::runtime_error);
    EXPECT_TRUE(fs::exists(instances / "vm2" / "disk.img"));
}

// An instance's folder that a link has replaced is not the instance's: its removal takes the
// link and leaves what it points to as it was.
TEST_F(BaseVMFactory, removingResourcesNeverFollowsALinkInPlaceOfTheFolder)
{
    write_file(dir / "outside" / "disk.img", "not the daemon's");
    write_file(dir / "outside" / "sub" / "keep", "not the daemon's either");
    fs::create_directories(instances);
    fs::create_directory_symlink(dir / "outside", instances / "vm1");
    const auto before = tree(dir / "outside");

    factory.remove_resources_for("vm1");

    EXPECT_EQ(tree(dir / "outside"), before);
    // Looks at the link itself. A plain exists would follow it, and would report a leftover link
    // as gone if its target had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(instances / "vm1")));
}

TEST_F(BaseVMFactory, noExtraInterfacesNeedNoNetworks)
{
    std::vector<kv::NetworkInterface> none;
    // Networks throws on a backend that doesn't implement it, so asking for it here would make
    // instances without extra interfaces fail there too.
    EXPECT_CALL(factory, networks).Times(0);
    factory.prepare_networking(none);
}

TEST_F(BaseVMFactory, interfacesAreMappedOntoSwitchesAndBridges)
{
    // Its links name eth8, which is how the existing bridge is found for that adapter.
    const kv::NetworkInterfaceInfo existing_bridge{"br-eth8", "switch", "", {"eth8"}, false};
    const kv::NetworkInterfaceInfo bridged_adapter{"eth8", "Ethernet", "", {}, false};
    EXPECT_CALL(factory, networks)
        .WillOnce(Return(std::vector{switch_network, adapter, bridged_adapter, existing_bridge}));
    // A single call is allowed although eth9 is requested twice below: the second request must
    // reuse the bridge made for the first.
    EXPECT_CALL(factory, create_bridge_with(adapter)).WillOnce(Return("br-eth9"));

    // Traced in order: eth9 gets the new bridge br-eth9, sw0 is a switch and stays, the second
    // eth9 reuses br-eth9, eth8 maps to the existing br-eth8, and an id that no network has is
    // left alone without an error.
    std::vector<kv::NetworkInterface> interfaces{{"eth9", "52:54:00:00:00:01", true},
                                                 {"sw0", "52:54:00:00:00:02", true},
                                                 {"eth9", "52:54:00:00:00:03", false},
                                                 {"eth8", "52:54:00:00:00:04", true},
                                                 {"unknown", "52:54:00:00:00:05", true}};
    factory.prepare_networking(interfaces);

    std::vector<std::string> ids;
    for (const auto& interface : interfaces)
        ids.push_back(interface.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"br-eth9", "sw0", "br-eth9", "br-eth8", "unknown"}));
}

TEST_F(BaseVMFactory, theBaseOffersNoNetworksBridgesOrClones)
{
    EXPECT_THAT([&] { factory.networks(); },
                ThrowsMessage<kv::NotImplementedOnThisBackendException>(
                    "The networks feature is not implemented on this backend."));
    EXPECT_THAT([&] { factory.create_bridge_with(adapter); },
                ThrowsMessage<kv::NotImplementedOnThisBackendException>(
                    "The bridge creation feature is not implemented on this backend."));

    // The exception from the base's networks isn't swallowed, so asking for an extra interface
    // fails visibly on such a backend.
    std::vector<kv::NetworkInterface> interfaces{{"eth9", "52:54:00:00:00:01", true}};
    EXPECT_THROW(factory.prepare_networking(interfaces), kv::NotImplementedOnThisBackendException);
}

TEST_F(BaseVMFactory, imageVirtualSizeIsTheGuestVisibleSizeInBytes)
{
    const auto image = dir / "disk.qcow2";
    QProcess create;
    // Needs qemu-img on the search path. The assertions after it end the test early, since nothing
    // below means anything without the image.
    create.start("qemu-img",
                 {"create", "-f", "qcow2", QString::fromStdString(image.string()), "3G"});
    ASSERT_TRUE(create.waitForFinished(60000));
    ASSERT_EQ(create.exitCode(), 0) << create.readAllStandardError().toStdString();

    // 3G is 3 * 1024 * 1024 * 1024 = 3221225472 bytes. The file itself stays under 1 MiB because
    // qcow2 allocates space as it is written, so the file size can't serve as the answer.
    EXPECT_EQ(factory.image_virtual_size(image).in_bytes(), 3221225472);
    EXPECT_LT(fs::file_size(image), 1024u * 1024u);

    EXPECT_THROW(factory.image_virtual_size(dir / "absent.qcow2"), std::runtime_error);
}

TEST_F(BaseVMFactory, theSeedHoldsTheDescriptionsDocumentsBesideTheImage)
{
    kv::VirtualMachineDescription desc;
    desc.image.path = instances / "vm1" / "disk.img";
    // The network document is left unset at first, which is why the seed has three files here and
    // four once it is set and the seed is rebuilt.
    desc.meta_data_config["instance-id"] = "vm1";
    desc.vendor_data_config["users"].push_back("default");
    desc.user_data_config["runcmd"].push_back("true");
    fs::create_directories(instances / "vm1");

    factory.prepare_seed_iso(desc);

    const auto seed = instances / "vm1" / "bootquill-config.iso";
    EXPECT_EQ(desc.bootquill_iso, seed.string());
    kv::BootquillIso iso;
    iso.load(seed);
    // Must be an assertion that stops the test, because the lines below index into the list.
    ASSERT_EQ(iso.files().size(), 3u);
    EXPECT_EQ(iso.files()[0], (std::pair<std::string, std::string>{
                                  "meta-data", "#bootquill-config\ninstance-id: vm1\n"}));
    EXPECT_EQ(iso.files()[1].first, "vendor-data");
    EXPECT_EQ(iso.files()[2], (std::pair<std::string, std::string>{
                                  "user-data", "#bootquill-config\nruncmd:\n  - true\n"}));

    // An existing seed is kept as it is.
    desc.network_data_config["version"] = "2";
    // Cleared to show that the path is filled in again even when the seed already exists and isn't
    // rewritten.
    desc.bootquill_iso.clear();
    factory.prepare_seed_iso(desc);
    kv::BootquillIso again;
    again.load(seed);
    EXPECT_EQ(again.files(), iso.files());
    EXPECT_EQ(desc.bootquill_iso, seed.string());

    // With the file gone, the next call builds the seed from the current description, which now
    // includes the network document.
    fs::remove(seed);
    factory.prepare_seed_iso(desc);
    kv::BootquillIso with_network;
    with_network.load(seed);
    ASSERT_EQ(with_network.files().size(), 4u);
    EXPECT_EQ(with_network.files()[3], (std::pair<std::string, std::string>{
                                           "network-config", "#bootquill-config\nversion: 2\n"}));
}

// Prepares a source instance, the specs for its clone and the mocked seed editor. The destination
// directory is not created, so each test decides what is there beforehand.
struct BaseVMFactoryClone : BaseVMFactory
{
    BaseVMFactoryClone()
    {
        // Mixes files a clone should take with ones it should leave: snapshot records, a host key,
        // a name without an extension and upper-case extensions. Each file holds its own name, so
        // a copy can be traced to its source.
        for (const auto* name : {"disk.img", "disk.qcow2", "bootquill-config.iso", "base.raw",
                                 "x.asif", "0001.snapshot.json", "snapshot-head", "snapshot-count",
                                 "DISK.IMG", "seed.ISO", "ssh_host_key.pub", "noextension"})
            write_file(source / name, name);
        // A directory with a disk image's extension, to show that the extension alone doesn't get
        // an entry copied.
        fs::create_directories(source / "sub.img");

        src_specs.default_mac_address = "52:54:00:00:00:01";
        dest_specs.num_cores = 2;
        dest_specs.mem_size = kv::MemorySize{"2G"};
        dest_specs.disk_space = kv::MemorySize{"10G"};
        dest_specs.default_mac_address = "52:54:00:00:00:09";
        dest_specs.extra_interfaces = {{"br0", "52:54:00:00:00:0a", true}};
        dest_specs.ssh_username = "orlena";
        dest_specs.zone = "zone2";
        dest_image.path = destination / "disk.img";
    }

    const fs::path source = instances / "vm1";
    const fs::path destination = instances / "vm1-clone1";
    kv::VMSpecs src_specs, dest_specs;
    kv::VMImage dest_image;
    kv::test::ReplacedSingleton<kv::BootquillFileOps, kv::test::MockBootquillFileOps> seeds;
};

TEST_F(BaseVMFactoryClone, copiesDiskAndSeedFilesIntoAFreshDirectoryAndAdaptsTheSeed)
{
    // The path is the copy in the destination, so the source instance's own seed is not the one
    // being edited.
    EXPECT_CALL(*seeds, adapt_for_clone(dest_specs.default_mac_address, dest_specs.extra_interfaces,
                                        "vm1-clone1", destination / "bootquill-config.iso"));
    kv::VirtualMachineDescription seen;
    // The description is saved by copy to be examined after the call. Ref compares addresses, so
    // the caller's own specs, monitor and keys must be handed through. ByMove is needed because
    // the returned pointer can't be copied, which also limits the action to one use.
    EXPECT_CALL(factory, clone_vm_impl("vm1", Ref(src_specs), _, Ref(monitor), Ref(keys)))
        .WillOnce(
            DoAll(SaveArg<2>(&seen),
                  Return(ByMove(std::make_unique<NiceMock<kv::test::MockVirtualMachine>>()))));

    const auto clone = factory.clone_instance(src_specs, dest_specs, "vm1", "vm1-clone1",
                                              dest_image, keys, monitor);

    EXPECT_NE(clone, nullptr);
    EXPECT_EQ(names_in(destination),
              (std::set<std::string>{"disk.img", "disk.qcow2", "bootquill-config.iso", "base.raw",
                                     "x.asif"}));
    EXPECT_EQ(kv::test::read_text(destination / "disk.qcow2"), "disk.qcow2");
    EXPECT_EQ(seen.vm_name, "vm1-clone1");
    EXPECT_EQ(seen.num_cores, 2);
    EXPECT_EQ(seen.mem_size, dest_specs.mem_size);
    EXPECT_EQ(seen.disk_space, dest_specs.disk_space);
    EXPECT_EQ(seen.zone, "zone2");
    EXPECT_EQ(seen.default_mac_address, dest_specs.default_mac_address);
    EXPECT_EQ(seen.extra_interfaces, dest_specs.extra_interfaces);
    EXPECT_EQ(seen.ssh_username, "orlena");
    EXPECT_EQ(seen.image, dest_image);
    EXPECT_EQ(seen.bootquill_iso, (destination / "bootquill-config.iso").string());
    // The clone's seed comes from the copied and adapted file, so the description carries no
    // meta-data document to build one from.
    EXPECT_TRUE(seen.meta_data_config.IsNull());
}

TEST_F(BaseVMFactoryClone, aDestinationThatHoldsFilesIsRefusedAndKept)
{
    // One unrelated file is enough for a refusal, and it must survive: the cleanup after a failed
    // clone may not touch a directory the clone didn't fill.
    write_file(destination / "stale.img", "stale");
    const auto before = tree(dir.path());
    EXPECT_CALL(*seeds, adapt_for_clone).Times(0);
    EXPECT_CALL(factory, clone_vm_impl).Times(0);

    EXPECT_THROW(factory.clone_instance(src_specs, dest_specs, "vm1", "vm1-clone1", dest_image,
                                        keys, monitor),
                 std::runtime_error);
    EXPECT_EQ(tree(dir.path()), before);
}

TEST_F(BaseVMFactoryClone, aLinkInPlaceOfTheDestinationIsRefusedAndNeverWrittenThrough)
{
    fs::create_directories(dir / "outside");
    // The link's target exists and is empty, so a check for an empty destination alone would
    // accept it and the copies would land outside.
    fs::create_directory_symlink(dir / "outside", destination);
    EXPECT_CALL(*seeds, adapt_for_clone).Times(0);
    EXPECT_CALL(factory, clone_vm_impl).Times(0);

    EXPECT_THAT(
        [&] {
            factory.clone_instance(src_specs, dest_specs, "vm1", "vm1-clone1", dest_image, keys,
                                   monitor);
        },
        ThrowsMessage<std::runtime_error>(HasSubstr("it is a symbolic link")));
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_TRUE(fs::is_symlink(destination));
}

TEST_F(BaseVMFactoryClone, aFailedCloneLeavesNoDestinationBehind)
{
    // The base has no clone of its own; a backend's failure or a seed failure ends the same way.
    EXPECT_THAT(
        [&] {
            // The clone hook has no expectation here, so it falls back to the base, which throws.
            factory.clone_instance(src_specs, dest_specs, "vm1", "vm1-clone1", dest_image, keys,
                                   monitor);
        },
        ThrowsMessage<kv::NotImplementedOnThisBackendException>(
            "The clone feature is not implemented on this backend."));
    EXPECT_FALSE(fs::exists(destination));

    // The first call fails the second clone at the seed step. Later calls succeed, so the third
    // clone below gets past the seed and fails in the clone hook, as its exception type shows.
    EXPECT_CALL(*seeds, adapt_for_clone)
        .WillOnce(Throw(std::runtime_error{"bad seed"}))
        .WillRepeatedly(Return());
    EXPECT_THROW(factory.clone_instance(src_specs, dest_specs, "vm1", "vm1-clone1", dest_image,
                                        keys, monitor),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(destination));

    // An empty destination directory that was there before stays, empty.
    fs::create_directories(destination);
    EXPECT_THROW(factory.clone_instance(src_specs, dest_specs, "vm1", "vm1-clone1", dest_image,
                                        keys, monitor),
                 kv::NotImplementedOnThisBackendException);
    // The copied files are cleared away, but the directory existed before the call and so isn't
    // removed.
    EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(BaseVMFactoryClone, invalidNamesAndAMissingSourceAreRefused)
{
    const auto before = tree(dir.path());
    // The source and destination names are both checked: the first pair has a bad destination, the
    // second an empty source and the third a source that leads out of the instances directory.
    for (const auto& [src, dest] :
         {std::pair{"vm1", "../vm1-clone1"}, std::pair{"", "vm1-clone1"}, std::pair{"../vm1", "x"}})
        EXPECT_THROW(
            factory.clone_instance(src_specs, dest_specs, src, dest, dest_image, keys, monitor),
            std::invalid_argument)
            << src << " " << dest;

    // A valid name without a directory passes the name check and fails on the file system instead,
    // hence the different exception. The comparison below shows that no destination is left over
    // from it.
    EXPECT_THROW(factory.clone_instance(src_specs, dest_specs, "vm7", "vm1-clone1", dest_image,
                                        keys, monitor),
                 fs::filesystem_error);
    EXPECT_EQ(tree(dir.path()), before);
}
