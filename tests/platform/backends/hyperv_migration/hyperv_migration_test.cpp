#include "legacy_instance.h"
#include "mocks/mock_availability_zone_manager.h"
#include "mocks/mock_file_ops.h"
#include "mocks/mock_vm_factory.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"

#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_errors.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_target_records.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrovia::test
{
namespace
{
using namespace testing;
using hyperv::HyperVMigration;
using hyperv::MigrationMessage;
using hyperv::MigrationOutcome;
using Level = logging::Level;
namespace json = boost::json;

constexpr auto no_instances = "No instances were migrated.\n";

std::string summary_naming(const std::vector<std::string>& names)
{
    std::string listed;
    for (const auto& name : names)
        listed += "\n  " + name;
    return "The following instances were successfully migrated:" + listed +
           "\n\nThe original hyperv instances were retained. Do not run an original and its hcs "
           "copy at the same time because they share guest identity and MAC addresses.\n\nAfter "
           "validating the migrated instances, remove the originals with:\n  kestrovia set "
           "local.driver=hyperv\n  kestrovia delete --purge <instance-name>\n  kestrovia set "
           "local.driver=hcs\n";
}

NetworkInterfaceInfo network(std::string id, std::string type, std::vector<std::string> links)
{
    return {std::move(id), std::move(type), "", std::move(links), false};
}

struct MigrationTest : Test
{
    MigrationTest()
    {
        fs::create_directories(dir / "vault/instances");
        // The checkpoint of every instance has an interface on this switch.
        ON_CALL(legacy_factory, networks)
            .WillByDefault(Return(std::vector{network("Lab uplink", "switch", {"eth3"})}));
    }

    // A stopped legacy instance with two checkpoints, its record and its image record.
    CheckpointedInstance& add_instance(const std::string& name)
    {
        auto& added = *legacy.emplace_back(
            std::make_unique<CheckpointedInstance>(dir / "vault/instances" / name, *hyperv, name));
        VMSpecs specs;
        specs.num_cores = 2;
        specs.mem_size = MemorySize{"1G"};
        specs.disk_space = MemorySize{"5G"};
        specs.default_mac_address = "52:54:00:00:00:aa";
        specs.ssh_username = "orlena";
        specs.state = VirtualMachine::State::off;
        specs.zone = "zone1";
        records[name] = specs;
        operative[name] = added.instance.vm;

        VaultRecord image;
        image.image.path = added.live();
        image.image.id = "f00d";
        image.query.name = name;
        image.last_accessed = from_record_clock(1234567);
        source_images[name] = json::value_from(image);
        write_file(dir / "vault/kestroviad-instance-image-records.json",
                   pretty_print(source_images));
        return added;
    }

    MigrationOutcome run(std::function<bool()> is_cancelled = [] { return false; })
    {
        target_records = std::make_unique<hyperv::HyperVMigrationTargetRecords>(data());
        target_records->prepare_target_store();
        HyperVMigration migration{records, operative, deleted,         legacy_factory,
                                  zones,   data(),    *target_records, make_hcs_factory()};
        return migration.run([this](MigrationMessage kind, const std::string& text)
                             { reports.emplace_back(kind, text); },
                             is_cancelled);
    }

    HyperVMigration::HcsFactoryMaker make_hcs_factory()
    {
        return [this](const QString& data_directory, AvailabilityZoneManager&)
        {
            EXPECT_EQ(data_directory, data());
            ++hcs_factories_made;
            auto factory = std::make_unique<NiceMock<MockVMFactory>>();
            ON_CALL(*factory, networks).WillByDefault(Return(hcs_networks));
            ON_CALL(*factory, prepare_networking)
                .WillByDefault(
                    [](std::vector<NetworkInterface>& interfaces)
                    {
                        for (auto& each : interfaces)
                            if (each.id.starts_with("eth"))
                                each.id = "ExtSwitch (" + each.id + ")";
                    });
            return factory;
        };
    }

    std::vector<std::string> texts(MigrationMessage kind) const
    {
        std::vector<std::string> result;
        for (const auto& [each, text] : reports)
            if (each == kind)
                result.push_back(text);
        return result;
    }

    json::object stored(const std::string& file) const
    {
        return json::parse(read_file(dir / "hcs" / file)).as_object();
    }

    QString data() const { return QString::fromStdString(dir.path().string()); }

    LinuxDiskTable disk_table;
    ReplacedSingleton<hyperv::HyperVMigrationHost, FakeHyperVHost> hyperv;
    ScopedCapturingLogger log;
    TempDir dir;
    std::vector<std::unique_ptr<CheckpointedInstance>> legacy;
    HyperVMigration::InstanceRecords records;
    HyperVMigration::Instances operative;
    HyperVMigration::Instances deleted;
    json::object source_images;
    NiceMock<MockVMFactory> legacy_factory;
    NiceMock<MockAvailabilityZoneManager> zones;
    std::vector<NetworkInterfaceInfo> hcs_networks{network("ExtSwitch (eth0)", "switch", {"eth0"})};
    int hcs_factories_made = 0;
    std::unique_ptr<hyperv::HyperVMigrationTargetRecords> target_records;
    std::vector<std::pair<MigrationMessage, std::string>> reports;
};

TEST_F(MigrationTest, copiesEveryStoppedInstanceIntoTheHcsStoreInNameOrder)
{
    add_instance("b");
    add_instance("a");
    records["a"].extra_interfaces = {{"Lab", "52:54:00:00:00:01", true}};
    ON_CALL(legacy_factory, networks)
        .WillByDefault(Return(std::vector{network("Lab", "switch", {"eth1"}),
                                          network("Lab uplink", "switch", {"eth3"})}));

    EXPECT_EQ(run(), MigrationOutcome::succeeded);

    std::vector<std::string> phases;
    for (const auto& name : {"a", "b"})
        for (const auto& step :
             {"Preparing networking", "inspecting source disk layout",
              "copying disks to the target instance", "verifying the copied disks",
              "committing the migrated instance", "Committing target records"})
            phases.push_back(fmt::format("{}: {}", step, name));
    EXPECT_EQ(texts(MigrationMessage::phase), phases);
    EXPECT_EQ(texts(MigrationMessage::log_line), std::vector<std::string>{});
    EXPECT_EQ(texts(MigrationMessage::summary), std::vector{summary_naming({"a", "b"})});

    const auto database = stored("kestroviad-vm-instances.json");
    auto expected = records["a"];
    expected.state = VirtualMachine::State::stopped;
    expected.extra_interfaces = {{"ExtSwitch (eth1)", "52:54:00:00:00:01", true}};
    EXPECT_EQ(database.at("a"), json::value_from(expected));
    const auto images = stored("vault/kestroviad-instance-image-records.json");
    for (const auto& name : {"a", "b"})
    {
        const auto target = dir / "hcs/vault/instances" / name;
        EXPECT_EQ(images.at(name).at("image").at("path").as_string(),
                  (target / "live.avhdx").string());
        EXPECT_FALSE(fs::exists(target / "migration-transaction.json")) << name;
        EXPECT_EQ(recorded_parent(target / "live.avhdx"), (target / "2.avhdx").string());
    }
    // The snapshot's interface was mapped as the instance's was.
    EXPECT_THAT(read_file(dir / "hcs/vault/instances/a/0001.snapshot.json"),
                HasSubstr("\"id\": \"ExtSwitch (eth3)\""));
    EXPECT_EQ(hcs_factories_made, 1);
    EXPECT_TRUE(fs::exists(legacy[0]->live())) << "the source stays";
}

TEST_F(MigrationTest, leavesAloneWhatCannotMoveAndReportsWhy)
{
    for (const auto& name : {"deleted", "gone", "lower", "missing", "running", "saved", "taken",
                             "unlisted", "unqueried", "wordless"})
        add_instance(name);
    records["deleted"].deleted = true;
    deleted["gone"] = operative["gone"];
    operative.erase("unlisted");
    hyperv->states = {
        {"running", "Running"}, {"saved", "Saved"}, {"lower", "off"}, {"wordless", "  \n"}};
    EXPECT_CALL(*hyperv, query_state(_, _, _)).Times(AnyNumber());
    EXPECT_CALL(*hyperv, query_state("unqueried", _, _))
        .WillOnce(
            [](const std::string&, QString&, QString& error)
            {
                error = "Get-VM : Hyper-V was unable to find a virtual machine";
                return false;
            });
    fs::create_directories(dir / "hcs/vault/instances/taken");
    write_file(dir / "hcs/vault/instances/taken/live.avhdx", "an HCS instance of that name");
    source_images.erase("missing");
    write_file(dir / "vault/kestroviad-instance-image-records.json", pretty_print(source_images));

    EXPECT_EQ(run(), MigrationOutcome::instances_failed);
    EXPECT_EQ(
        texts(MigrationMessage::log_line),
        (std::vector<std::string>{
            "Cannot migrate deleted: instance is deleted\n",
            "Cannot migrate gone: instance is deleted\n",
            "Cannot migrate lower: Hyper-V reports state 'off' and the instance needs to be "
            "stopped\n",
            "Failed to migrate missing: source image record for 'missing' is missing\n",
            "Cannot migrate running: Hyper-V reports state 'Running' and the instance needs to be "
            "stopped\n",
            "Cannot migrate saved: Hyper-V reports state 'Saved' and the instance needs to be "
            "stopped\n",
            "Cannot migrate taken: name already taken by a hcs instance\n",
            "Cannot migrate unlisted: instance is unavailable\n",
            "Failed to migrate unqueried: Could not query Hyper-V state for 'unqueried': Get-VM : "
            "Hyper-V was unable to find a virtual machine\n",
            "Failed to migrate wordless: Hyper-V returned no state for 'wordless'\n"}));
    EXPECT_EQ(texts(MigrationMessage::summary), std::vector<std::string>{no_instances});
    EXPECT_TRUE(log->contains(Level::warning, "Hyper-V migration",
                              "Migration of 'wordless' failed: Hyper-V returned no state for "
                              "'wordless'"));
    EXPECT_EQ(read_file(dir / "hcs/vault/instances/taken/live.avhdx"),
              "an HCS instance of that name");
    EXPECT_FALSE(fs::exists(dir / "hcs/vault/instances/missing"));
}

TEST_F(MigrationTest, aFailureCostsOnlyItsInstance)
{
    add_instance("a");
    add_instance("b");
    fs::remove(legacy[0]->instance.directory / "snapshot-count");

    EXPECT_EQ(run(), MigrationOutcome::instances_failed);
    EXPECT_EQ(
        texts(MigrationMessage::log_line),
        std::vector<std::string>{
            "Failed to migrate a: Missing 'snapshot-count' for an instance with snapshots\n"});
    EXPECT_EQ(texts(MigrationMessage::summary), std::vector{summary_naming({"b"})});
    EXPECT_FALSE(fs::exists(dir / "hcs/vault/instances/a")) << "the failed copy was rolled back";
    EXPECT_FALSE(stored("kestroviad-vm-instances.json").contains("a"));
}

TEST_F(MigrationTest, anUnsafeStoreStopsTheRunAndKeepsWhatWasDone)
{
    for (const auto& name : {"a", "b", "c"})
        add_instance(name);
    ReplacedSingleton<FileOps, MockFileOps> file_ops;
    EXPECT_CALL(*file_ops, write_transactionally(A<const fs::path&>(), _)).Times(AnyNumber());
    EXPECT_CALL(*file_ops, write_transactionally(dir / "hcs/kestroviad-vm-instances.json", _))
        .WillOnce(DoDefault())
        .WillOnce(Throw(std::runtime_error{"disk full"}));

    EXPECT_EQ(run(), MigrationOutcome::aborted);
    EXPECT_EQ(texts(MigrationMessage::log_line),
              std::vector<std::string>{
                  "Failed to migrate b: could not persist target VM record for 'b': disk full\n"});
    EXPECT_EQ(texts(MigrationMessage::summary), std::vector{summary_naming({"a"})});
    EXPECT_TRUE(log->contains(Level::error, "Hyper-V migration",
                              "Aborting migration after an unsafe target-store failure on 'b'"));
    EXPECT_FALSE(fs::exists(dir / "hcs/vault/instances/c")) << "c was not tried";
    EXPECT_TRUE(stored("kestroviad-vm-instances.json").contains("a"));
}

TEST_F(MigrationTest, aCancellationStopsBeforeTheNextInstance)
{
    for (const auto& name : {"a", "b", "c"})
        add_instance(name);
    int asked = 0;
    // The client goes while b is migrated: b is finished, c is not started.
    EXPECT_EQ(run([&] { return ++asked > 2; }), MigrationOutcome::cancelled);
    EXPECT_EQ(texts(MigrationMessage::summary), std::vector{summary_naming({"a", "b"})});
    EXPECT_TRUE(log->contains(Level::info, "Hyper-V migration",
                              "Migration cancelled before processing 'c'"));

    // No instances at all: the summary is the only message.
    records.clear();
    reports.clear();
    EXPECT_EQ(run(), MigrationOutcome::succeeded);
    EXPECT_EQ(reports, (std::vector<std::pair<MigrationMessage, std::string>>{
                           {MigrationMessage::summary, no_instances}}));
}

TEST_F(MigrationTest, interfacesMoveToTheAdapterTheirHyperVSwitchBridges)
{
    ON_CALL(legacy_factory, networks)
        .WillByDefault(Return(std::vector{
            network("One", "switch", {"eth1"}), network("None", "switch", {}),
            network("Two", "switch", {"eth1", "eth2"}), network("Blank", "switch", {""}),
            network("ExtSwitch (eth0)", "switch", {"eth9"})}));
    target_records = std::make_unique<hyperv::HyperVMigrationTargetRecords>(data());
    HyperVMigration migration{records, operative, deleted,         legacy_factory,
                              zones,   data(),    *target_records, make_hcs_factory()};

    EXPECT_EQ(migration.map_interfaces({}), std::vector<NetworkInterface>{});
    EXPECT_EQ(hcs_factories_made, 0) << "nothing to map, nothing asked";

    const std::vector<NetworkInterface> interfaces{
        {"One", "52:54:00:00:00:01", true}, {"ExtSwitch (eth0)", "52:54:00:00:00:02", false}};
    EXPECT_EQ(migration.map_interfaces(interfaces),
              (std::vector<NetworkInterface>{{"ExtSwitch (eth1)", "52:54:00:00:00:01", true},
                                             {"ExtSwitch (eth0)", "52:54:00:00:00:02", false}}));

    struct Case
    {
        std::string network;
        std::string message;
    };
    const std::vector<Case> cases{
        {"Unknown", "Cannot migrate networking: source interface 'Unknown' does not map to any "
                    "known Hyper-V network"},
        {"None", "Cannot migrate networking: Hyper-V network 'None' does not bridge exactly one "
                 "physical adapter (it bridges 0)"},
        {"Two", "Cannot migrate networking: Hyper-V network 'Two' does not bridge exactly one "
                "physical adapter (it bridges 2)"},
        {"Blank", "Cannot migrate networking: Hyper-V network 'Blank' has an empty physical "
                  "adapter link"},
    };
    for (const auto& each : cases)
    {
        try
        {
            migration.map_interfaces({{each.network, "52:54:00:00:00:03", false}});
            ADD_FAILURE() << each.network << " mapped";
        }
        catch (const hyperv::InstanceMigrationError& e)
        {
            EXPECT_EQ(e.what(), each.message);
        }
    }
    // However many interfaces, both lists were asked for once and one HCS factory was made.
    EXPECT_EQ(hcs_factories_made, 1);
    Mock::VerifyAndClearExpectations(&legacy_factory);
}

TEST_F(MigrationTest, hostNetworksAreListedOncePerRun)
{
    // Without an interface in a record or a snapshot, no network is listed at all.
    add_instance("plain");
    ON_CALL(*legacy[0]->instance.by_index.at(1), get_extra_interfaces)
        .WillByDefault(Return(std::vector<NetworkInterface>{}));
    EXPECT_CALL(legacy_factory, networks).Times(0);
    EXPECT_EQ(run(), MigrationOutcome::succeeded);
    EXPECT_EQ(hcs_factories_made, 0);
    Mock::VerifyAndClearExpectations(&legacy_factory);
    records.erase("plain");

    for (const auto& name : {"c", "d"})
    {
        add_instance(name);
        records[name].extra_interfaces = {
            {"ExtSwitch (eth0)", std::string{"52:54:00:00:00:0"} + name, false}};
    }
    EXPECT_CALL(legacy_factory, networks).Times(1);
    EXPECT_EQ(run(), MigrationOutcome::succeeded);
    EXPECT_EQ(hcs_factories_made, 1);
}
} // namespace
} // namespace kestrovia::test
