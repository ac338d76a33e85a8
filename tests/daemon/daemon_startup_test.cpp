#include "daemon_test_fixture.h"

#include <kestrovia/start_exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using State = kv::VirtualMachine::State;
using Level = kv::logging::Level;

namespace
{
std::vector<std::string> names_of(const kv::InstanceMap& table)
{
    std::vector<std::string> result;
    for (const auto& [name, vm] : table)
        result.push_back(name);
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<std::string> names_of(const kv::InstanceTable& table)
{
    std::vector<std::string> result;
    for (const auto& [name, specs] : table)
        result.push_back(name);
    std::sort(result.begin(), result.end());
    return result;
}

struct RepairCase
{
    const char* what;
    std::map<std::string, std::string> records;
    std::vector<std::string> unknown_to_vault;
    // name -> whether the image file exists
    std::map<std::string, bool> image_files;
    std::vector<std::string> operative, deleted, unavailable;
    std::vector<std::string> warnings;
};

void PrintTo(const RepairCase& c, std::ostream* os)
{
    *os << c.what;
}

const std::string mac1 = "52:54:00:00:00:01";
const std::string mac2 = "52:54:00:00:00:02";

const std::vector<RepairCase> repair_cases{
    {"no instances at all", {}, {}, {}, {}, {}, {}, {}},
    {"one good instance", {{"a", kt::DaemonTest::record(mac1, 1)}}, {}, {}, {"a"}, {}, {}, {}},
    {"an instance the vault does not know, and without a folder, stays unavailable",
     {{"a", kt::DaemonTest::record(mac1, 1)},
      {"b", kt::DaemonTest::record(mac2, 1)},
      {"c", kt::DaemonTest::record("52:54:00:00:00:03", 1)}},
     {"b", "c"},
     {},
     {"a", "b", "c"},
     {},
     {"b", "c"},
     {}},
    {"a missing image file leaves the instance unavailable",
     {{"a", kt::DaemonTest::record(mac1, 1)}},
     {},
     {{"a", false}},
     {"a"},
     {},
     {"a"},
     {"Could not find image for 'a'. Expected location: "}},
    {"an image file that is there",
     {{"a", kt::DaemonTest::record(mac1, 1)}},
     {},
     {{"a", true}},
     {"a"},
     {},
     {},
     {}},
    {"two instances without MAC addresses both come back",
     {{"a", kt::DaemonTest::record("", 1)}, {"b", kt::DaemonTest::record("", 1)}},
     {},
     {},
     {"a", "b"},
     {},
     {},
     {}},
    {"a deleted instance in a state it cannot have",
     {{"d", kt::DaemonTest::record(mac1, 4, true)}},
     {},
     {},
     {},
     {"d"},
     {},
     {"d is deleted but has incompatible state 4, resetting state to 1 (stopped)"}},
};

struct DaemonRepairTest : kt::DaemonTest, WithParamInterface<RepairCase>
{
};

// Nothing is ever removed at start-up: what cannot be matched stays listed, unavailable, with
// its record as it was.
TEST_P(DaemonRepairTest, bringsBackEveryInstance)
{
    const auto& c = GetParam();
    std::string text = "{";
    for (const auto& [name, json] : c.records)
        text += (text.size() > 1 ? ", \"" : "\"") + name + "\": " + json;
    write_database(text + "}");
    for (const auto& name : c.unknown_to_vault)
        ON_CALL(vault(), has_record_for(name)).WillByDefault(Return(false));
    for (const auto& [name, exists] : c.image_files)
    {
        image_paths[name] = storage / ("images/" + name + ".img");
        if (exists)
        {
            std::filesystem::create_directories(storage / "images");
            std::ofstream{image_paths[name]} << "disk";
        }
    }
    EXPECT_CALL(vault(), remove).Times(0);
    EXPECT_CALL(vault(), prune_expired_images());

    auto& d = start_daemon();

    EXPECT_EQ(names_of(d.operative_instances), c.operative);
    EXPECT_EQ(names_of(d.deleted_instances), c.deleted);
    std::vector<std::string> recorded;
    for (const auto& [name, json] : c.records)
        recorded.push_back(name);
    EXPECT_EQ(names_of(d.instance_specs), recorded);
    std::vector<std::string> unavailable;
    for (const auto& [name, reason] : d.unavailable_reasons)
    {
        unavailable.push_back(name);
        EXPECT_EQ(d.operative_instances.at(name)->current_state(), State::unavailable);
        EXPECT_TRUE(log->contains(Level::error, "daemon",
                                  "Instance " + name + " is unavailable: " + reason));
    }
    std::sort(unavailable.begin(), unavailable.end());
    EXPECT_EQ(unavailable, c.unavailable);
    for (const auto& line : c.warnings)
        EXPECT_TRUE(log->contains(Level::warning, "daemon", line)) << line;
    if (c.warnings.empty())
    {
        EXPECT_THAT(log->messages(Level::warning), IsEmpty());
    }
    EXPECT_EQ(read_file(database_file()), text + "}");
}

INSTANTIATE_TEST_SUITE_P(Databases, DaemonRepairTest, ValuesIn(repair_cases));

using DaemonStartupTest = kt::DaemonTest;

// Two records that share an address are never both brought up; but nothing of the other is
// thrown away either: it stays listed, unavailable, with its record in the database and its image
// in the vault, for the user to sort out.
TEST_F(DaemonStartupTest, recordsWhoseAddressesClashAreHeldBackButKept)
{
    write_database(R"({"a": )" + record(mac1, 1) + R"(, "b": )" + record(mac1, 1) +
                   R"(, "self": )" + record(mac2, 1, false, mac2) + "}");
    EXPECT_CALL(vault(), remove).Times(0);

    auto& d = start_daemon();

    EXPECT_EQ(d.operative_instances.size(), 3u);
    EXPECT_EQ(d.unavailable_reasons.size(), 2u);
    EXPECT_THAT(names_of(d.instance_specs), ElementsAre("a", "b", "self"));
    EXPECT_FALSE(made("self"));
    EXPECT_TRUE(log->contains(Level::error, "daemon", "self has repeated MAC addresses"));
    const auto held_back = made("a") ? "b" : "a";
    EXPECT_TRUE(log->contains(Level::error, "daemon",
                              std::string{held_back} + " has repeated MAC addresses"));
    EXPECT_EQ(d.operative_instances.at(held_back)->current_state(), State::unavailable);
    EXPECT_THAT(d.allocated_macs, UnorderedElementsAre(mac1));

    d.persist_instances();
    for (const auto* name : {"a", "b", "self"})
        EXPECT_EQ(persisted(name).at("mac_addr").as_string(),
                  name == std::string{"self"} ? mac2 : mac1);
}

// An address is the same whatever the letter case of its digits in each record.
TEST_F(DaemonStartupTest, recordsWhoseAddressesDifferOnlyInLetterCaseClash)
{
    write_database(R"({"a": )" + record("52:54:00:00:00:0a", 1) + R"(, "b": )" +
                   record("52:54:00:00:00:0A", 1) + R"(, "self": )" +
                   record("52:54:00:00:00:0b", 1, false, "52:54:00:00:00:0B") + "}");

    auto& d = start_daemon();

    EXPECT_EQ(d.unavailable_reasons.size(), 2u);
    EXPECT_FALSE(made("self"));
    EXPECT_NE(made("a"), made("b"));
    EXPECT_TRUE(log->contains(Level::error, "daemon", "self has repeated MAC addresses"));
}

// A deleted instance that was running is brought back stopped; the file learns it at the next
// write.
TEST_F(DaemonStartupTest, aDeletedInstanceThatWasRunningIsStoppedInMemoryFirst)
{
    write_database(R"({"d": )" + record(mac1, 4, true) + "}");
    auto& d = start_daemon();

    EXPECT_EQ(d.instance_specs.at("d").state, State::stopped);
    EXPECT_EQ(persisted("d").at("state"), 4);
    EXPECT_CALL(instance("d"), start).Times(0);
    d.persist_instances();
    EXPECT_EQ(persisted("d").at("state"), 1);
}

// Instances that were running when the daemon stopped run again: started when the backend has
// them stopped, only synchronised when it has them running or starting, and in both cases
// waited for and recorded running.
TEST_F(DaemonStartupTest, instancesThatWereRunningRunAgain)
{
    struct Case
    {
        int persisted;
        State backend;
        bool started, synced;
    };
    const std::vector<Case> cases{
        {4, State::stopped, true, false},    {4, State::off, true, false},
        {4, State::running, false, true},    {4, State::starting, false, true},
        {7, State::suspended, false, false}, {1, State::stopped, false, false}};
    std::string text = "{";
    for (std::size_t i = 0; i < cases.size(); ++i)
        text += (i ? ", " : "") +
                fmt::format(R"("vm{}": {})", i,
                            record(fmt::format("52:54:00:00:01:{:02x}", i), cases[i].persisted));
    write_database(text + "}");
    std::atomic_int ssh_waits{0};
    on_instance_made = [&](kt::MockVirtualMachine& vm)
    {
        const auto index = std::stoul(vm.vm_name().substr(2));
        vm.change_state(cases[index].backend);
        if (cases[index].started)
            EXPECT_CALL(vm, start).WillOnce([&vm] { vm.change_state(State::starting); });
        else
            EXPECT_CALL(vm, start).Times(0);
        ON_CALL(vm, wait_until_ssh_up).WillByDefault([&ssh_waits](auto) { ++ssh_waits; });
    };

    auto& d = start_daemon();

    const auto expected_waits = std::count_if(cases.begin(), cases.end(),
                                              [](const Case& c) { return c.started || c.synced; });
    ASSERT_TRUE(kt::spin_until(
        [&]
        {
            return ssh_waits == expected_waits && d.operative_instances.size() == cases.size() &&
                   std::all_of(cases.begin(), cases.end(),
                               [&, i = 0](const Case& c) mutable
                               {
                                   const auto name = fmt::format("vm{}", i++);
                                   return !(c.started || c.synced) ||
                                          persisted(name).at("state") == 4;
                               });
        }));
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const auto name = fmt::format("vm{}", i);
        EXPECT_EQ(log->contains(Level::info, "daemon", name + " needs starting. Starting now..."),
                  cases[i].started)
            << name;
        EXPECT_EQ(log->contains(Level::info, "daemon", name + " needs syncing. Syncing now..."),
                  cases[i].synced)
            << name;
    }
}

// A start, resume or restart that the daemon did not live to finish, over a guest that the backend
// has running: the instance shows starting until its SSH answers, as a start does, and only then
// runs. An instance that was running when the daemon went is running all along.
TEST_F(DaemonStartupTest, aStartCutShortOverARunningGuestStartsUntilTheGuestAnswers)
{
    const std::map<std::string, State> recorded{
        {"starting", State::starting}, {"restarting", State::restarting}, {"ran", State::running}};
    std::string text;
    int index = 0;
    for (const auto& [name, state] : recorded)
    {
        const auto mac = fmt::format("52:54:00:00:02:{:02x}", index++);
        text += fmt::format(R"({}"{}": {})", text.empty() ? "" : ", ", name,
                            record(mac, static_cast<int>(state)));
    }
    write_database("{" + text + "}");
    std::atomic_bool answer{false};
    std::atomic_int waiting{0};
    on_instance_made = [&](kt::MockVirtualMachine& vm)
    {
        vm.change_state(State::running);
        EXPECT_CALL(vm, start).Times(0);
        ON_CALL(vm, wait_until_ssh_up)
            .WillByDefault(
                [&](auto)
                {
                    ++waiting;
                    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds{30};
                    while (!answer && std::chrono::steady_clock::now() < limit)
                        std::this_thread::sleep_for(std::chrono::milliseconds{10});
                });
    };

    auto& d = start_daemon();
    for (const auto& [name, state] : recorded)
    {
        auto& vm = instance(name);
        ON_CALL(vm, update_state)
            .WillByDefault([&d, &vm] { d.store_instance_state(vm.vm_name(), vm.state()); });
    }
    ASSERT_TRUE(kt::spin_until([&] { return waiting == 3; }));
    for (const auto& [name, state] : recorded)
        EXPECT_EQ(instance(name).current_state(),
                  state == State::running ? State::running : State::starting)
            << name;

    answer = true;
    for (const auto& [name, state] : recorded)
    {
        EXPECT_TRUE(kt::spin_until([&, name = name]
                                   { return instance(name).current_state() == State::running; }))
            << name;
        EXPECT_TRUE(kt::spin_until([&, name = name] { return persisted(name).at("state") == 4; }))
            << name;
    }
}

// A running instance whose wait fails (SSH never answers) is not recorded running: it keeps the
// state its backend reports.
TEST_F(DaemonStartupTest, aRestartedInstanceThatNeverAnswersIsNotRecordedRunning)
{
    write_database(R"({"a": )" + record(mac1, 4) + "}");
    on_instance_made = [](kt::MockVirtualMachine& vm)
    {
        vm.change_state(State::running);
        ON_CALL(vm, wait_until_ssh_up)
            .WillByDefault(
                [&vm](auto)
                {
                    vm.change_state(State::unknown);
                    throw std::runtime_error{"a: timed out waiting for response"};
                });
        ON_CALL(vm, update_state)
            .WillByDefault(
                [&vm]
                {
                    // What a backend does: report the state it holds.
                });
    };
    auto& d = start_daemon();
    auto& vm = instance("a");
    EXPECT_CALL(vm, update_state).WillOnce([&d, &vm] { d.store_instance_state("a", vm.state()); });

    ASSERT_TRUE(kt::spin_until([&] { return persisted("a").at("state") == 8; }));
    EXPECT_EQ(vm.state(), State::unknown);
}

// The daemon's stop (as a restart for changed settings) does not wait out the time limit of a
// resumed instance that never answers: the wait ends, and the instance, which boots on, is
// recorded running for the next daemon to wait for it again.
TEST_F(DaemonStartupTest, aStopCutsShortTheWaitForAnInstanceThatNeverAnswers)
{
    write_database(R"({"a": )" + record(mac1, 4) + "}");
    std::atomic_bool waiting{false};
    on_instance_made = [&waiting](kt::MockVirtualMachine& vm)
    {
        vm.change_state(State::starting);
        ON_CALL(vm, wait_until_ssh_up)
            .WillByDefault(
                [&vm, &waiting](auto)
                {
                    // The guest never answers: only the daemon's stop ends the wait early.
                    waiting = true;
                    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds{30};
                    while (!vm.start_waits_abandoned && std::chrono::steady_clock::now() < limit)
                        std::this_thread::sleep_for(std::chrono::milliseconds{10});
                    throw kv::StartException{vm.vm_name(), "The daemon is stopping"};
                });
    };
    auto& d = start_daemon();
    auto& vm = instance("a");
    ON_CALL(vm, update_state).WillByDefault([&d, &vm] { d.store_instance_state("a", vm.state()); });
    ASSERT_TRUE(kt::spin_until([&] { return waiting.load(); }));

    const auto begin = std::chrono::steady_clock::now();
    d.stop_rpc_server();
    daemon.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds{10});
    EXPECT_EQ(persisted("a").at("state"), 4);
}

// A running instance is saved as its object goes at the daemon's stop, and reports the states
// its save passes through, on the daemon's thread. Its record keeps the state it had as the daemon
// stopped, running, so that the next daemon resumes it; the records are written with each
// instance's own copy of its record in its folder. Every table that this write reads is still
// there at that moment, so an unavailable instance's copy, which is what a later repair rebuilds
// it from, is left as it was rather than replaced by its placeholder record.
struct SavedAtRelease : NiceMock<kt::MockVirtualMachine>
{
    SavedAtRelease(const std::string& name, kv::VMStatusMonitor& monitor)
        : NiceMock<kt::MockVirtualMachine>{name, State::running}, monitor{monitor}
    {
    }
    ~SavedAtRelease() override { monitor.store_instance_state(vm_name(), State::suspended); }
    kv::VMStatusMonitor& monitor;
};

TEST_F(DaemonStartupTest, anInstanceSavedAtTheStopHasItsStateKeptAndSparesTheOthersCopies)
{
    write_database(R"({"a": )" + record(mac1, 1) + R"(, "lost": )" + record(mac2, 1) + "}");
    const auto folder = [this](const std::string& name)
    { return data_dir / "hcs/vault/instances" / name; };
    std::filesystem::create_directories(folder("a"));
    std::filesystem::create_directories(folder("lost"));
    auto& d = start_daemon();
    d.unavailable_reasons["lost"] = "its disk is missing";
    const auto lost_copy = folder("lost") / "kestroviad-instance.json";
    std::ofstream{lost_copy} << "the record as it was";
    d.operative_instances["a"] = std::make_shared<SavedAtRelease>("a", d);

    daemon.reset();

    EXPECT_EQ(persisted("a").at("state"), static_cast<int>(State::running));
    const auto copy = boost::json::parse(read_file(folder("a") / "kestroviad-instance.json"));
    EXPECT_EQ(copy.at("record").at("state"), static_cast<int>(State::running));
    EXPECT_EQ(read_file(lost_copy), "the record as it was");
    EXPECT_EQ(persisted("lost").at("state"), 1) << "not the state of its placeholder";
}

// The messages of a delayed stop hold their instance object too: at the daemon's stop the
// instance is saved as it goes with the others, and its record (running, as it was) written while
// the tables stand, rather than when its messages go after them.
TEST_F(DaemonStartupTest, anInstanceHeldByItsStopMessagesIsSavedAtTheStopToo)
{
    write_database(R"({"a": )" + record(mac1, 1) + "}");
    const auto folder = data_dir / "hcs/vault/instances/a";
    std::filesystem::create_directories(folder);
    auto& d = start_daemon();
    {
        const auto vm = std::make_shared<SavedAtRelease>("a", d);
        d.operative_instances["a"] = vm;
        d.shutdown_messages["a"] = std::make_shared<kv::ShutdownMessages>(vm);
    }

    daemon.reset();

    EXPECT_EQ(persisted("a").at("state"), static_cast<int>(State::running));
    const auto copy = boost::json::parse(read_file(folder / "kestroviad-instance.json"));
    EXPECT_EQ(copy.at("record").at("state"), static_cast<int>(State::running));
}

TEST_F(DaemonStartupTest, aFailedStartIsLoggedUnderTheInstanceAndTheOthersAreRepaired)
{
    write_database(R"({"bad": )" + record(mac1, 4) + R"(, "good": )" + record(mac2, 1) + "}");
    on_instance_made = [](kt::MockVirtualMachine& vm)
    {
        vm.change_state(State::stopped);
        if (vm.vm_name() == "bad")
            ON_CALL(vm, start).WillByDefault(Throw(std::runtime_error{"no such disk"}));
    };

    auto& d = start_daemon();

    EXPECT_THAT(names_of(d.operative_instances), ElementsAre("bad", "good"));
    EXPECT_TRUE(log->contains(Level::error, "bad", "Caught an unhandled exception: no such disk"));
}

// A database that cannot be read is kept aside untouched, and the daemon starts without
// instances; the next write makes a new database beside the kept one.
TEST_F(DaemonStartupTest, aCorruptDatabaseIsKeptAsideAndTheDaemonStarts)
{
    const std::string corrupt = R"({"a": {"num_cores": 1, "mem_size": )";
    write_database(corrupt);

    auto& d = start_daemon();

    EXPECT_THAT(d.instance_specs, IsEmpty());
    EXPECT_THAT(d.operative_instances, IsEmpty());
    const auto kept = data_dir / "hcs/kestroviad-vm-instances.json.corrupt";
    EXPECT_EQ(read_file(kept), corrupt);
    d.persist_instances();
    EXPECT_EQ(read_file(database_file()), "{\n}\n");
    EXPECT_EQ(read_file(kept), corrupt);
}

TEST_F(DaemonStartupTest, aFailedHealthCheckIsOnlyAWarning)
{
    ON_CALL(factory(), hypervisor_health_check)
        .WillByDefault(Throw(std::runtime_error{"no /dev/kvm"}));
    write_database(R"({"a": )" + record(mac1, 1) + "}");

    auto& d = start_daemon();

    EXPECT_TRUE(
        log->contains(Level::warning, "daemon", "Hypervisor health check failed: no /dev/kvm"));
    EXPECT_THAT(names_of(d.operative_instances), ElementsAre("a"));
}

// The description an instance object is made from carries its record and the seed beside its
// image.
TEST_F(DaemonStartupTest, instanceObjectsAreMadeFromTheirRecords)
{
    write_database(R"({"a": )" + record(mac1, 1, false, mac2) + "}");
    image_paths["a"] = storage / "images/a/disk.img";
    std::filesystem::create_directories(storage / "images/a");
    std::ofstream{image_paths["a"]} << "disk";
    std::optional<kv::VirtualMachineDescription> made_from;
    EXPECT_CALL(factory(), create_virtual_machine)
        .WillOnce(
            [&](const kv::VirtualMachineDescription& description, auto&, auto&)
            {
                made_from = description;
                return std::make_unique<NiceMock<kt::MockVirtualMachine>>("a");
            });

    start_daemon();

    ASSERT_TRUE(made_from);
    EXPECT_EQ(made_from->vm_name, "a");
    EXPECT_EQ(made_from->num_cores, 1);
    EXPECT_EQ(made_from->mem_size.in_bytes(), 1073741824);
    EXPECT_EQ(made_from->default_mac_address, mac1);
    ASSERT_EQ(made_from->extra_interfaces.size(), 1u);
    EXPECT_EQ(made_from->extra_interfaces[0].mac_address, mac2);
    EXPECT_EQ(made_from->zone, "zone1");
    EXPECT_EQ(made_from->bootquill_iso, (storage / "images/a/bootquill-config.iso").string());
}
// A disk that grew without its record (the daemon died between a resize and its write) is taken
// at its size once the daemon is back: the record never says less than the disk holds. A record
// that says more, a suspended instance's disk and a disk that cannot be read keep their record.
TEST_F(DaemonStartupTest, aStoppedInstancesRecordTakesTheSizeItsDiskGrewTo)
{
    const std::map<std::string, std::pair<int, std::optional<std::int64_t>>> instances{
        {"grown", {1, 10737418240}},     // stopped, its disk 10 GiB
        {"off-grown", {0, 6442450944}},  // off, 6 GiB
        {"smaller", {1, 3221225472}},    // its disk less than recorded
        {"suspended", {7, 10737418240}}, // its disk is the saved state's
        {"unreadable", {1, std::nullopt}},
    };
    std::string database = "{";
    int index = 0;
    for (const auto& [name, instance] : instances)
    {
        ++index;
        database +=
            fmt::format("{}\"{}\": {}", index > 1 ? ", " : "", name,
                        record(fmt::format("52:54:00:00:00:{:02x}", index), instance.first));
        image_paths[name] = storage / "images" / name / "disk.vhdx";
        std::filesystem::create_directories(image_paths[name].parent_path());
        std::ofstream{image_paths[name]} << "disk";
    }
    write_database(database + "}");
    ON_CALL(factory(), image_virtual_size)
        .WillByDefault(
            [&](const std::filesystem::path& path) -> kv::MemorySize
            {
                const auto size = instances.at(path.parent_path().filename().string()).second;
                if (!size)
                    throw std::runtime_error{"qemu-img: Could not open the disk"};
                return kv::MemorySize::from_bytes(*size);
            });
    std::map<std::string, std::int64_t> made_with;
    ON_CALL(factory(), create_virtual_machine)
        .WillByDefault(
            [&](const kv::VirtualMachineDescription& description, auto&, auto&)
            {
                made_with[description.vm_name] = description.disk_space.in_bytes();
                return std::make_unique<NiceMock<kt::MockVirtualMachine>>(description.vm_name);
            });

    start_daemon();

    const std::map<std::string, std::int64_t> expected{{"grown", 10737418240},
                                                       {"off-grown", 6442450944},
                                                       {"smaller", 5368709120},
                                                       {"suspended", 5368709120},
                                                       {"unreadable", 5368709120}};
    EXPECT_EQ(made_with, expected);
    for (const auto& [name, bytes] : expected)
    {
        EXPECT_EQ(daemon->instance_specs.at(name).disk_space.in_bytes(), bytes) << name;
        EXPECT_EQ(persisted(name).at("disk_space").as_string(), std::to_string(bytes)) << name;
    }
}
} // namespace
