#include "../platform/backends/hyperv_migration/legacy_instance.h"
#include "driver_transition.h"
#include "handler_test_fixture.h"
#include "mocks/mock_file_ops.h"
#include "mocks/mock_hcn_wrapper.h"
#include "mocks/mock_hcs_wrapper.h"

#include <kestrovia/image_vault/vault_record.h>
#include <kestrovia/settings/settings_handler.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using State = kv::VirtualMachine::State;
using SetCall = kt::HandlerCall<kv::SetRequest, kv::SetReply>;
namespace fs = std::filesystem;

namespace
{
// The daemon's driver setting as its settings file would keep it.
class DriverSetting : public kv::SettingsHandler
{
public:
    explicit DriverSetting(QString& value) : value{value} {}
    std::set<QString> keys() const override { return {"local.driver"}; }
    QString get(const QString& key) const override
    {
        if (key != "local.driver")
            throw kv::UnrecognizedSettingException{key.toStdString()};
        return value;
    }
    void set(const QString& key, const QString& new_value) override
    {
        if (key != "local.driver")
            throw kv::UnrecognizedSettingException{key.toStdString()};
        value = new_value;
    }

private:
    QString& value;
};

// A daemon on the Hyper-V driver (files directly in its data folder) whose instances have real
// disks that a fake Hyper-V reports; or on the HCS driver, over mocked compute services.
struct DriverTransitionTest : kt::HandlerTest
{
    DriverTransitionTest()
    {
        registered = settings->register_handler(std::make_unique<DriverSetting>(driver));
        ON_CALL(*settings, get(_))
            .WillByDefault([this](const QString& key) { return settings->Settings::get(key); });
        ON_CALL(factory(), get_backend_directory_name).WillByDefault(Return(QString{}));
        extra_setup = [this](kt::MockVirtualMachine& vm)
        {
            ON_CALL(vm, instance_directory)
                .WillByDefault(Return(QDir{QString::fromStdString(legacy_dir(vm.name).string())}));
            ON_CALL(vm, current_state).WillByDefault([&vm] { return vm.state(); });
        };
    }
    ~DriverTransitionTest() override
    {
        daemon.reset();
        settings->unregister_handler(registered);
    }

    fs::path legacy_dir(const std::string& name) const
    {
        return data_dir / "vault/instances" / name;
    }

    // Stopped Hyper-V instances, each with a base disk and a live disk over it.
    void start_on_hyperv(const std::vector<std::string>& names)
    {
        driver = "hyperv";
        std::string database = "{";
        boost::json::object images;
        int index = 0;
        for (const auto& name : names)
        {
            ++index;
            const auto dir = legacy_dir(name);
            kt::make_disk(dir / "base.vhdx");
            kt::make_disk(dir / "live.avhdx", dir / "base.vhdx");
            kt::write_file(dir / "bootquill-config.iso", "seed");
            hyperv->layouts[name] = kt::layout_document(dir / "live.avhdx", {});

            kv::VaultRecord image;
            image.image.path = dir / "live.avhdx";
            image.image.id = "f00d";
            image.query.name = name;
            images[name] = boost::json::value_from(image);
            database += (database.size() > 1 ? ", \"" : "\"") + name +
                        "\": " + record(fmt::format("52:54:00:00:00:{:02x}", index), 1);
        }
        kt::write_file(data_dir / "vault/kestroviad-instance-image-records.json",
                       kv::pretty_print(images));
        kt::write_file(data_dir / "kestroviad-vm-instances.json", database + "}");
        start_daemon();
    }

    // The HCS backend keeps its files in its own folder.
    void on_hcs()
    {
        ON_CALL(factory(), get_backend_directory_name).WillByDefault(Return(QString{"hcs"}));
    }

    grpc::Status set_driver(SetCall& call, const std::string& value)
    {
        call.request.set_key("local.driver");
        call.request.set_val(value);
        daemon->set(&call.request, &call.stream, &call.context);
        return call.status();
    }

    bool migrated(const std::string& name) const
    {
        const auto file = data_dir / "hcs/kestroviad-vm-instances.json";
        return fs::exists(file) &&
               boost::json::parse(kt::read_file(file)).as_object().contains(name);
    }

    QString driver{"hcs"};
    kv::SettingsHandler* registered{nullptr};
    kt::LinuxDiskTable disk_table;
    kt::ReplacedSingleton<kv::hyperv::HyperVMigrationHost, kt::FakeHyperVHost> hyperv;
};

TEST_F(DriverTransitionTest, toHcsMigratesTheInstancesWithProgressAndKeepsTheFlagUntilRestart)
{
    start_on_hyperv({"b", "a"});
    SetCall call;
    const auto status = set_driver(call, "hcs");
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(driver, "hcs");
    EXPECT_TRUE(migrated("a"));
    EXPECT_TRUE(migrated("b"));

    const auto replies = call.replies();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.front().hcs_migration_report().phase(), "Preparing networking: a");
    EXPECT_EQ(replies.front().log_line(), "");
    EXPECT_THAT(replies.back().hcs_migration_report().summary(),
                StartsWith("The following instances were successfully migrated:\n  a\n  b\n\n"));
    for (const auto& reply : replies)
        EXPECT_FALSE(reply.has_hcs_migration_report() && !reply.log_line().empty())
            << "one field per reply";

    // The daemon still runs the Hyper-V factory: nothing changes until it restarts.
    EXPECT_TRUE(daemon->migration_in_progress.load());
    SetCall again;
    const auto refused = set_driver(again, "hyperv");
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(refused.error_message(), "Cannot change settings while a Hyper-V instance migration "
                                       "is in progress. Please wait for the migration to finish "
                                       "and try again.");
    EXPECT_EQ(driver, "hcs");
}

TEST_F(DriverTransitionTest, theOutcomeOfTheMigrationIsTheAnswer)
{
    start_on_hyperv({"a", "b"});
    hyperv->layouts.erase("a");
    SetCall failed;
    const auto status = set_driver(failed, "hcs");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(),
              "Driver change succeeded, but one or more instances failed to migrate");
    EXPECT_EQ(driver, "hcs") << "the setting is stored whatever the instances did";
    EXPECT_FALSE(migrated("a"));
    EXPECT_TRUE(migrated("b"));
}

TEST_F(DriverTransitionTest, aClientThatGoesStopsTheRunBeforeTheNextInstance)
{
    start_on_hyperv({"a", "b"});
    SetCall call;
    call.stream.fail_writes();
    const auto status = set_driver(call, "hcs");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(status.error_message(), "Driver change succeeded, but the migration was cancelled");
    EXPECT_TRUE(migrated("a")) << "the instance under way is finished";
    EXPECT_FALSE(migrated("b"));
    EXPECT_EQ(driver, "hcs");
    EXPECT_TRUE(daemon->migration_in_progress.load());
}

// An unsafe failure of the HCS store stops the run; the driver is stored all the same, and the
// Hyper-V instances that were not copied stay as they were.
TEST_F(DriverTransitionTest, anAbortedMigrationStopsTheRunAndStoresTheDriver)
{
    start_on_hyperv({"a", "b"});
    kt::ReplacedSingleton<kv::FileOps, kt::MockFileOps> file_ops;
    EXPECT_CALL(*file_ops, write_transactionally(A<const fs::path&>(), _)).Times(AnyNumber());
    EXPECT_CALL(*file_ops, write_transactionally(data_dir / "hcs/kestroviad-vm-instances.json", _))
        .WillOnce(Throw(std::runtime_error{"disk full"}));

    SetCall call;
    const auto status = set_driver(call, "hcs");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "Driver change succeeded, but the migration was aborted");
    EXPECT_EQ(driver, "hcs");
    EXPECT_TRUE(daemon->migration_in_progress.load());
    EXPECT_EQ(call.replies().at(call.replies().size() - 2).log_line(),
              "Failed to migrate a: could not persist target VM record for 'a': disk full\n");
    EXPECT_FALSE(migrated("a"));
    EXPECT_FALSE(migrated("b")) << "the run stops at the unsafe failure";
    for (const auto& name : {"a", "b"})
        EXPECT_TRUE(fs::exists(legacy_dir(name) / "live.avhdx")) << name;
}

TEST_F(DriverTransitionTest, leavingHcsNeedsStoppedInstancesAndReleasesTheirResources)
{
    on_hcs();
    start_with({{"b", State::running}, {"a", State::running}, {"c"}});
    SetCall refused;
    const auto status = set_driver(refused, "hyperv");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "a, b must be stopped first");
    EXPECT_EQ(driver, "hcs");
    EXPECT_FALSE(daemon->migration_in_progress.load());

    for (const auto& name : {"a", "b"})
        daemon->operative_instances.at(name)->change_state(State::stopped);
    kt::ReplacedSingleton<kv::hyperv::hcs::HCSWrapper, kt::MockHCSWrapper> hcs;
    kt::ReplacedSingleton<kv::hyperv::hcn::HCNWrapper, kt::MockHCNWrapper> hcn;
    std::vector<std::string> released;
    ON_CALL(*hcs, open_compute_system)
        .WillByDefault(
            [&](const std::string& name, kt::MockHCSWrapper::Handle&)
            {
                released.push_back(name);
                return kv::hyperv::OperationResult{kv::hyperv::HCS_E_SYSTEM_NOT_FOUND, u"gone"};
            });
    ON_CALL(*hcn, find_endpoints_by_name).WillByDefault(Return(kv::hyperv::OperationResult{}));

    SetCall call;
    EXPECT_TRUE(set_driver(call, "virtualbox").ok());
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(driver, "virtualbox");
}

TEST_F(DriverTransitionTest, aResourceThatCannotBeReleasedFailsTheChange)
{
    on_hcs();
    start_with({{"a"}});
    kt::ReplacedSingleton<kv::hyperv::hcs::HCSWrapper, kt::MockHCSWrapper> hcs;
    ON_CALL(*hcs, open_compute_system)
        .WillByDefault(Return(kv::hyperv::OperationResult{kv::hyperv::E_ACCESSDENIED, u"denied"}));
    SetCall call;
    const auto status = set_driver(call, "hyperv");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "Could not release HCS resources for 'a'");
    EXPECT_EQ(driver, "hcs");
    EXPECT_FALSE(daemon->migration_in_progress.load());
}
} // namespace
