// Start-up with damaged or missing records and with operations that a crash cut short: every
// instance that has a folder comes back (from its folder's own copy of its record when the
// database is lost, unavailable when nothing tells its resources), an operation that never got
// as far as recording its instance is rolled back, a launch that did is finished, and a restore
// leaves the record of the disk it left.
#include "daemon_test_fixture.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
namespace fs = std::filesystem;
using namespace testing;
using State = kv::VirtualMachine::State;
using Level = kv::logging::Level;

namespace
{
const std::string mac1 = "52:54:00:00:00:01";
const std::string mac2 = "52:54:00:00:00:02";

struct DaemonReconciliationTest : kt::DaemonTest
{
    fs::path folder(const std::string& name) const
    {
        return data_dir / "hcs/vault/instances" / name;
    }

    // An instance folder with a disk the way the backend keeps one.
    fs::path make_folder(const std::string& name)
    {
        fs::create_directories(folder(name));
        const auto disk = folder(name) / "disk.vhdx";
        std::ofstream{disk, std::ios::binary} << "vhdxfile and the rest";
        image_paths[name] = disk;
        return disk;
    }

    void write_copy(const std::string& name, const std::string& record_json) const
    {
        std::ofstream{folder(name) / "kestroviad-instance.json"}
            << R"({"record": )" << record_json << R"(, "image": {"path": ")"
            << (folder(name) / "disk.vhdx").string() << R"(", "id": "abc", "aliases": []}})";
    }

    fs::path note(const std::string& name) const
    {
        return data_dir / "hcs/pending-instances" / name;
    }

    void write_note(const std::string& name, const std::string& operation) const
    {
        fs::create_directories(note(name).parent_path());
        std::ofstream{note(name)} << operation;
    }
};
} // namespace

TEST_F(DaemonReconciliationTest, eachWriteOfTheDatabaseKeepsACopyInTheInstanceFolder)
{
    write_database(R"({"a": )" + record(mac1, 1) + R"(, "gone": )" + record(mac2, 1) + "}");
    make_folder("a");
    auto& d = start_daemon();
    d.instance_specs.at("a").num_cores = 3;
    d.persist_instances();

    const auto copy = boost::json::parse(read_file(folder("a") / "kestroviad-instance.json"));
    EXPECT_EQ(copy.at("record").at("num_cores"), 3);
    EXPECT_EQ(copy.at("image").at("path").as_string(), (folder("a") / "disk.vhdx").string());
    // An instance without a folder gets none made for its copy.
    EXPECT_FALSE(fs::exists(folder("gone")));
}

// The database and the vault's record of one instance lost, one at a time or together: every
// instance with a folder comes back, from its folder's copy where there is one.
TEST_F(DaemonReconciliationTest, aLostDatabaseOrImageRecordIsRebuiltFromTheFolders)
{
    write_database("{\"a\": {\"num_cores\": 2, \"mem_s"); // cut short
    make_folder("a");
    write_copy("a", record(mac1, 1));
    make_folder("b");
    write_copy("b", record(mac2, 1, true));
    make_folder("nocopy");
    fs::create_directories(folder("empty"));
    ON_CALL(vault(), has_record_for("b")).WillByDefault(Return(false));
    ON_CALL(vault(), has_record_for("nocopy")).WillByDefault(Return(false));
    ON_CALL(vault(), has_record_for("empty")).WillByDefault(Return(false));
    EXPECT_CALL(vault(), restore_record("b", Field(&kv::VMImage::id, "abc")));
    EXPECT_CALL(vault(), restore_record("nocopy",
                                        Field(&kv::VMImage::path, folder("nocopy") / "disk.vhdx")));
    EXPECT_CALL(vault(), remove).Times(0);
    EXPECT_CALL(factory(), remove_resources_for).Times(0);

    auto& d = start_daemon();

    EXPECT_TRUE(fs::exists(database_file().string() + ".corrupt"));
    EXPECT_TRUE(made("a"));
    EXPECT_TRUE(made("b"));
    EXPECT_TRUE(d.operative_instances.contains("a"));
    EXPECT_TRUE(d.deleted_instances.contains("b"));
    EXPECT_EQ(d.instance_specs.at("a").default_mac_address, mac1);
    EXPECT_TRUE(log->contains(Level::warning, "daemon", "Rebuilt the record of instance a from "));
    // Nothing tells the resources of the one without a copy: it is listed, unavailable.
    ASSERT_TRUE(d.operative_instances.contains("nocopy"));
    EXPECT_EQ(d.operative_instances.at("nocopy")->current_state(), State::unavailable);
    EXPECT_THAT(d.unavailable_reasons, ElementsAre(Key("nocopy")));
    EXPECT_FALSE(d.instance_specs.contains("empty"));
    EXPECT_TRUE(fs::exists(folder("empty")));

    // The rebuilt database is written at once.
    EXPECT_EQ(persisted("a").at("mac_addr").as_string(), mac1);
    EXPECT_TRUE(persisted("b").at("deleted").as_bool());
    EXPECT_TRUE(persisted("nocopy").contains("num_cores"));
}

// An operation noted before it touched anything: without a record of its instance, what it made
// goes; with one, a launch is finished and waits for the first boot as a launch does.
TEST_F(DaemonReconciliationTest, operationsCutShortAreRolledBackOrFinished)
{
    write_database(R"({"done": )" + record(mac1, 4) + "}");
    make_folder("done");
    write_note("done", "launch");
    make_folder("half");
    write_note("half", "launch");
    write_note("nofolder", "clone");
    make_folder("cloned");
    write_note("cloned", "clone");

    EXPECT_CALL(vault(), remove("half"));
    EXPECT_CALL(factory(), remove_resources_for("half"));
    EXPECT_CALL(vault(), remove("nofolder"));
    EXPECT_CALL(factory(), remove_resources_for("nofolder")).Times(0);
    EXPECT_CALL(vault(), remove("cloned"));
    EXPECT_CALL(factory(), remove_resources_for("cloned"));
    EXPECT_CALL(vault(), remove("done")).Times(0);
    std::atomic_bool initialised{false};
    on_instance_made = [&](kt::MockVirtualMachine& vm)
    {
        // The emulator outlived the daemon: the instance runs, but its first boot is not over.
        vm.change_state(State::running);
        EXPECT_CALL(vm, start).Times(0);
        EXPECT_CALL(vm, wait_for_initialization).WillOnce([&](auto) { initialised = true; });
        ON_CALL(vm, update_state)
            .WillByDefault(
                [this, &vm]
                {
                    if (daemon)
                        daemon->store_instance_state(vm.vm_name(), vm.state());
                });
    };

    auto& d = start_daemon();

    EXPECT_FALSE(d.instance_specs.contains("half"));
    EXPECT_TRUE(
        log->contains(Level::warning, "daemon", "Rolling back the interrupted launch of half"));
    EXPECT_TRUE(log->contains(Level::info, "daemon", "Finishing the interrupted launch of done"));
    // Until its first boot is over, the instance counts as starting.
    EXPECT_EQ(instance("done").state(), State::starting);
    ASSERT_TRUE(kt::spin_until([&] { return initialised && !fs::exists(note("done")); }));
    ASSERT_TRUE(kt::spin_until([&] { return persisted("done").at("state") == 4; }));
    for (const auto* name : {"half", "nofolder", "cloned"})
        EXPECT_FALSE(fs::exists(note(name))) << name;
}

// A restore that the daemon did not live to record: the record it noted is taken when the disk
// it noted was replaced since, and not when the disk is still that one; and a restore's note never
// has an instance removed, not even one whose record is lost.
TEST_F(DaemonReconciliationTest, anInterruptedRestoreLeavesTheRecordOfTheDiskThere)
{
    write_database(R"({"swapped": )" + record(mac1, 1) + R"(, "unswapped": )" + record(mac2, 1) +
                   "}");
    const auto note_restore = [&](const std::string& name, const std::string& mac)
    {
        const auto disk = make_folder(name);
        struct stat status
        {
        };
        EXPECT_EQ(::stat(disk.c_str(), &status), 0);
        auto restored = record(mac, 1);
        restored.replace(restored.find("\"num_cores\": 1"), 14, "\"num_cores\": 3");
        write_note(name, "restore\n{\"record\": " + restored + ", \"disk\": \"" + disk.string() +
                             "\", \"identity\": \"" + std::to_string(status.st_dev) + ":" +
                             std::to_string(status.st_ino) + "\"}");
        return disk;
    };
    const auto swapped = note_restore("swapped", mac1);
    note_restore("unswapped", mac2);
    note_restore("lost", "52:54:00:00:00:03");
    // The restore's new disk took the old one's name.
    const auto fresh = fs::path{swapped.string() + ".fresh"};
    fs::copy_file(swapped, fresh);
    fs::rename(fresh, swapped);
    EXPECT_CALL(vault(), remove("lost")).Times(0);
    EXPECT_CALL(factory(), remove_resources_for("lost")).Times(0);

    auto& d = start_daemon();

    EXPECT_EQ(d.instance_specs.at("swapped").num_cores, 3);
    EXPECT_EQ(persisted("swapped").at("num_cores"), 3);
    EXPECT_EQ(d.instance_specs.at("unswapped").num_cores, 1);
    EXPECT_TRUE(d.instance_specs.contains("lost"));
    for (const auto* name : {"swapped", "unswapped", "lost"})
        EXPECT_FALSE(fs::exists(note(name))) << name;
}

// A restore's note and a disk step of the backend both cut short on one instance: the note is
// judged against the disk that the backend's repair leaves, whether that repair replaced the disk
// or put an older daemon's moved live disk back; and while the backend cannot repair the files,
// the instance is made over nothing and its note waits for the next start.
TEST_F(DaemonReconciliationTest, anInterruptedRestoreIsJudgedAfterTheBackendRepairedTheDisks)
{
    struct Case
    {
        std::string name;
        std::function<void(const fs::path&disk)> before_start, repair;
        int cores;
        bool available;
    };
    const auto replace = [](const fs::path& disk)
    {
        const auto fresh = fs::path{disk.string() + ".fresh"};
        fs::copy_file(disk, fresh);
        fs::rename(fresh, disk);
    };
    const auto moved = [](const fs::path& disk) { return fs::path{disk.string() + ".old"}; };
    const std::vector<Case> cases{
        {"replaced", {}, replace, 3, true},
        {"putback", [&](const fs::path& disk) { fs::rename(disk, moved(disk)); },
         [&](const fs::path& disk) { fs::rename(moved(disk), disk); }, 1, true},
        {"unrepairable",
         {},
         [](const fs::path&) { throw std::runtime_error{"its disks could not be put back"}; },
         1,
         false},
    };
    std::string database;
    std::map<std::string, fs::path> disks;
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        const auto mac = fmt::format("52:54:00:00:03:{:02x}", i);
        database += fmt::format(R"({}"{}": {})", i ? ", " : "", c.name, record(mac, 1));
        const auto disk = make_folder(c.name);
        disks[c.name] = disk;
        auto restored = record(mac, 1);
        restored.replace(restored.find("\"num_cores\": 1"), 14, "\"num_cores\": 3");
        struct stat status
        {
        };
        ASSERT_EQ(::stat(disk.c_str(), &status), 0);
        write_note(c.name, fmt::format("restore\n{{\"record\": {}, \"disk\": \"{}\", "
                                       "\"identity\": \"{}:{}\"}}",
                                       restored, disk.string(), status.st_dev, status.st_ino));
        if (c.before_start)
            c.before_start(disk);
        EXPECT_CALL(factory(), finish_interrupted_steps(c.name, disk, _))
            .WillOnce([repair = c.repair](const std::string&, const fs::path& path,
                                          const std::vector<kv::NetworkInterface>&)
                      { repair(path); });
    }
    write_database("{" + database + "}");

    auto& d = start_daemon();

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d.instance_specs.at(c.name).num_cores, c.cores);
        EXPECT_EQ(persisted(c.name).at("num_cores"), c.cores);
        EXPECT_EQ(d.unavailable_reasons.contains(c.name), !c.available);
        EXPECT_EQ(made(c.name), c.available);
        EXPECT_EQ(fs::exists(note(c.name)), !c.available);
        EXPECT_TRUE(fs::exists(disks.at(c.name)));
    }
    EXPECT_THAT(d.unavailable_reasons["unrepairable"], HasSubstr("could not be put back"));
}

// An unavailable instance says why in info, refuses a start with that reason, and is purged
// without giving away addresses that are another instance's.
TEST_F(DaemonReconciliationTest, anUnavailableInstanceTellsWhyAndCanBePurged)
{
    write_database(R"({"a": )" + record(mac1, 1) + R"(, "b": )" + record(mac1, 1) + "}");
    make_folder("a");
    make_folder("b");
    auto& d = start_daemon();
    ASSERT_EQ(d.unavailable_reasons.size(), 1u);
    const auto name = d.unavailable_reasons.begin()->first;
    auto& vm = *d.operative_instances.at(name);

    EXPECT_THAT([&] { vm.start(); },
                ThrowsMessage<std::runtime_error>(
                    HasSubstr("Instance " + name + " is unavailable: its MAC addresses")));
    EXPECT_NO_THROW(vm.shutdown(kv::ShutdownPolicy::Poweroff));
    EXPECT_EQ(vm.get_num_snapshots(), 0);
    EXPECT_THAT(d.allocated_macs, ElementsAre(mac1));
}
