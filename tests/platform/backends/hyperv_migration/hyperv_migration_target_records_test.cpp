#include "legacy_instance.h"
#include "mocks/mock_file_ops.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"

#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_errors.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_target_records.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_target_transaction.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrovia::test
{
namespace
{
using namespace testing;
using hyperv::HyperVMigrationTargetRecords;
using Level = logging::Level;
namespace json = boost::json;

template <typename Step>
std::string error_of(Step&& step)
{
    try
    {
        step();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}

VaultRecord image_record(const fs::path& path)
{
    VMImage image;
    image.path = path;
    image.id = "f00d";
    Query query;
    query.name = "instance";
    query.release = "24.04";
    return {image, query, from_record_clock(1234567)};
}

json::object object_of(const fs::path& file)
{
    return json::parse(read_file(file)).as_object();
}

struct TargetRecordsTest : Test
{
    QString data() const { return QString::fromStdString(dir.path().string()); }
    fs::path instances() const { return dir / "hcs/vault/instances"; }

    void manifest(const std::string& directory, const std::string& phase, const std::string& name)
    {
        write_file(
            instances() / directory / "migration-transaction.json",
            pretty_print(json::object{{"version", 1},
                                      {"transaction_id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
                                      {"phase", phase},
                                      {"vm_name", name}}));
    }
    void records(const fs::path& file, const std::vector<std::string>& names)
    {
        json::object object;
        for (const auto& name : names)
            object[name] = json::value_from(image_record(instances() / name / "live.avhdx"));
        write_file(file, pretty_print(object));
    }
    fs::path database() const { return dir / "hcs/kestroviad-vm-instances.json"; }
    fs::path images() const { return dir / "hcs/vault/kestroviad-instance-image-records.json"; }

    TempDir dir;
};

TEST_F(TargetRecordsTest, anEmptyStoreIsMadeReadyAndHoldsNothing)
{
    HyperVMigrationTargetRecords store{data()};
    EXPECT_EQ(store.instances_directory(), instances());
    EXPECT_EQ(store.instance_database_file(), database());
    EXPECT_EQ(store.image_records_file(), images());
    EXPECT_EQ(store.target_instance_directory("keeper"), instances() / "keeper");

    store.verify_target_store();
    store.prepare_target_store();
    EXPECT_TRUE(fs::is_directory(instances()));
    EXPECT_FALSE(store.is_name_taken("keeper"));
    EXPECT_FALSE(fs::exists(database())) << "nothing to write";

    write_file(database(), "");
    EXPECT_NO_THROW(HyperVMigrationTargetRecords{data()}) << "an empty file is an empty object";
    write_file(database(), "[]");
    EXPECT_EQ(error_of([&] { HyperVMigrationTargetRecords{data()}; }),
              fmt::format("Migration record file '{}' does not contain a JSON object",
                          database().string()));
    write_file(database(), "{\"a\": 1,}");
    EXPECT_NE(error_of([&] { HyperVMigrationTargetRecords{data()}; }), "no error");
}

TEST_F(TargetRecordsTest, aStoreThatCannotBeWrittenIsRefusedBeforeAnything)
{
    write_file(dir / "hcs", "a file where the store should be");
    const HyperVMigrationTargetRecords store{data()};
    EXPECT_EQ(
        error_of([&] { store.verify_target_store(); }),
        fmt::format("Migration target location '{}' is not writable", (dir / "hcs").string()));

    const HyperVMigrationTargetRecords deeper{QString::fromStdString((dir / "x/y/z").string())};
    EXPECT_EQ(error_of([&] { deeper.verify_target_store(); }), "no error")
        << "the first existing ancestor is the temporary folder";
}

// Every state an interrupted migration can leave is resolved; what is not the migration's stays.
TEST_F(TargetRecordsTest, recoveryFinishesOrRemovesWhatEarlierMigrationsLeft)
{
    ScopedCapturingLogger log;
    manifest("staged", "staged", "staged");
    write_file(instances() / "staged/live.avhdx", "half a disk");
    manifest("done", "prepared", "done");
    manifest("half", "prepared", "half");
    manifest("foreign", "staged", "someone-else");
    write_file(instances() / "plain/live.avhdx", "an instance of the HCS backend");
    write_file(instances() / "broken/migration-transaction.json", "{ not json");
    write_file(instances() / "stray-file", "");
    records(database(), {"done", "half"});
    records(images(), {"staged", "done", "ghost", "plain"});

    HyperVMigrationTargetRecords store{data()};
    store.prepare_target_store();

    EXPECT_FALSE(fs::exists(instances() / "staged"));
    EXPECT_TRUE(
        log->contains(Level::info, "base factory", "Removed pre-commit migration orphan 'staged'"));
    EXPECT_FALSE(fs::exists(instances() / "done/migration-transaction.json"));
    EXPECT_TRUE(
        log->contains(Level::info, "base factory", "Finalized committed migration target 'done'"));
    EXPECT_TRUE(fs::exists(instances() / "half/migration-transaction.json"));
    EXPECT_TRUE(log->contains(Level::warning, "base factory",
                              "Committed target 'half' has incomplete image or ownership state; "
                              "leaving its migration manifest in place for inspection"));
    EXPECT_TRUE(fs::exists(instances() / "foreign/migration-transaction.json"));
    EXPECT_TRUE(fs::exists(instances() / "plain/live.avhdx"));
    EXPECT_TRUE(fs::exists(instances() / "broken/migration-transaction.json"));
    EXPECT_TRUE(log->contains(Level::warning, "Hyper-V migration records",
                              fmt::format("Ignoring malformed migration manifest under '{}'",
                                          (instances() / "broken").string())));
    EXPECT_TRUE(log->contains(Level::info, "base factory",
                              "Removed orphan migration image record 'ghost'"));

    std::vector<std::string> kept;
    for (const auto& member : object_of(images()))
        kept.emplace_back(member.key());
    EXPECT_EQ(kept, (std::vector<std::string>{"done", "plain"}));
    EXPECT_EQ(object_of(database()).size(), 2u) << "the instance database is not the recovery's";

    EXPECT_TRUE(store.is_name_taken("plain")) << "a leftover directory takes the name";
    EXPECT_TRUE(store.is_name_taken("half"));
    EXPECT_FALSE(store.is_name_taken("staged"));
    EXPECT_FALSE(store.is_name_taken("ghost"));
}

TEST_F(TargetRecordsTest, aNameIsTakenByAnyTraceInTheStore)
{
    records(images(), {"imaged"});
    records(database(), {"recorded"});
    write_file(instances() / "folder/x", "");
    const HyperVMigrationTargetRecords store{data()};
    for (const auto& name : {"imaged", "recorded", "folder"})
        EXPECT_TRUE(store.is_name_taken(name)) << name;
    EXPECT_FALSE(store.is_name_taken("free"));
}

TEST_F(TargetRecordsTest, sourceImageRecordsAreReadFromTheLegacyVault)
{
    auto legacy = json::object{{"good", json::value_from(image_record("/src/good.vhdx"))},
                               {"bad", json::object{{"image", 1}}}};
    write_file(dir / "vault/kestroviad-instance-image-records.json", pretty_print(legacy));
    const HyperVMigrationTargetRecords store{data()};

    EXPECT_EQ(store.source_image_record("good").image.path, "/src/good.vhdx");
    EXPECT_EQ(error_of([&] { store.source_image_record("none"); }),
              "source image record for 'none' is missing");
    EXPECT_THAT(error_of([&] { store.source_image_record("bad"); }),
                StartsWith("source image record for 'bad' is invalid: "));
    // Either costs only that instance's migration: neither may stop the whole run.
    for (const auto* name : {"none", "bad"})
        EXPECT_THROW(store.source_image_record(name), hyperv::InstanceMigrationError) << name;
}

TEST_F(TargetRecordsTest, aCommitRecordsImageThenInstanceThenDropsTheManifest)
{
    VMSpecs specs;
    specs.num_cores = 2;
    specs.mem_size = MemorySize{"1G"};
    specs.disk_space = MemorySize{"5G"};
    specs.default_mac_address = "52:54:00:12:34:56";
    specs.ssh_username = "orlena";
    specs.state = VirtualMachine::State::stopped;
    specs.zone = "zone1";

    HyperVMigrationTargetRecords store{data()};
    store.prepare_target_store();
    manifest("keeper", "prepared", "keeper");
    store.commit_target_records("keeper", specs, image_record(instances() / "keeper/live.avhdx"));

    EXPECT_EQ(object_of(database()).at("keeper"), json::value_from(specs));
    EXPECT_EQ(object_of(images()).at("keeper"),
              json::value_from(image_record(instances() / "keeper/live.avhdx")));
    EXPECT_FALSE(fs::exists(instances() / "keeper/migration-transaction.json"));
    EXPECT_EQ(read_file(database()), pretty_print(object_of(database())));

    const auto abort_of = [&](const std::string& name)
    {
        try
        {
            store.commit_target_records(name, specs, image_record("/x"));
        }
        catch (const hyperv::MigrationAbortError& e)
        {
            return std::string{e.what()};
        }
        return std::string{"no abort"};
    };
    EXPECT_EQ(abort_of("keeper"), "target records for 'keeper' appeared during migration");
    EXPECT_EQ(abort_of("none"), "prepared target 'none' has incomplete transaction metadata");
    manifest("staged", "staged", "staged");
    EXPECT_EQ(abort_of("staged"), "prepared target 'staged' has incomplete transaction metadata");
    manifest("renamed", "prepared", "other");
    EXPECT_EQ(abort_of("renamed"), "prepared target 'renamed' has incomplete transaction metadata");
    manifest("versioned", "prepared", "versioned");
    write_file(instances() / "versioned/migration-transaction.json",
               R"({"version": 7, "transaction_id": "t", "phase": "prepared", "vm_name": "v"})");
    EXPECT_EQ(abort_of("versioned"),
              "prepared target 'versioned' has invalid transaction metadata: Unsupported "
              "migration transaction manifest version 7");

    // A write that fails stops the run: the store can no longer be trusted.
    manifest("unlucky", "prepared", "unlucky");
    ReplacedSingleton<FileOps, MockFileOps> file_ops;
    EXPECT_CALL(*file_ops, write_transactionally(A<const fs::path&>(), _)).Times(AnyNumber());
    EXPECT_CALL(*file_ops, write_transactionally(database(), _))
        .WillOnce(Throw(std::runtime_error{"disk full"}));
    EXPECT_EQ(abort_of("unlucky"), "could not persist target VM record for 'unlucky': disk full");
    EXPECT_TRUE(object_of(images()).contains("unlucky")) << "the image record went first";
    EXPECT_FALSE(object_of(database()).contains("unlucky"));
    EXPECT_TRUE(fs::exists(instances() / "unlucky/migration-transaction.json"));

    // The next recovery removes such a target whole.
    HyperVMigrationTargetRecords again{data()};
    again.recover();
    EXPECT_FALSE(fs::exists(instances() / "unlucky"));
    EXPECT_FALSE(object_of(images()).contains("unlucky"));
}
} // namespace
} // namespace kestrovia::test
