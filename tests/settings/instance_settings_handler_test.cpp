/*
 * Checks how instance settings are read and changed, with gmock objects as the instances and plain
 * maps as their tables. The fixture owns the records, both instance tables and the names being
 * prepared; the handler works on those same objects, so a test seeds them with add() and sees each
 * change in them. Three callbacks replace saving, asking whether an instance is bridged, and
 * bridging it. A change passes the key, instance and value checks before it reaches the instance,
 * the record and the save. Tests of failing or ordered saves build another handler over the same
 * tables.
 */
#include "mocks/mock_platform.h"
#include "mocks/mock_virtual_machine.h"
#include "support/capturing_logger.h"
#include "support/exception_message.h"
#include "support/replaced_singleton.h"

#include <kestrovia/settings/instance_settings_handler.h>
#include <kestrovia/utils/memory_size.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>

namespace kv = kestrovia;
using kestrovia::test::message_of;
namespace kt = kestrovia::test;
using State = kv::VirtualMachine::State;
using testing::_;
using testing::ElementsAre;
using testing::NiceMock;
using testing::Return;

namespace
{
kv::MemorySize size(const char* text)
{
    return kv::MemorySize{text};
}

// The daemon's instance tables, with instances that are gmock objects, on a host of 8 CPUs and
// 16 GiB.
struct InstanceSettings : testing::Test
{
    InstanceSettings()
    {
        ON_CALL(*platform, host_cpu_count()).WillByDefault(Return(8));
        // The ull suffix matters: 16 << 30 is 17179869184, which does not fit a 32-bit int.
        ON_CALL(*platform, host_memory_bytes()).WillByDefault(Return(16ull << 30));
    }

    // Puts the instance in one of the two tables and gives it a record in specs either way, since
    // deleted instances have readable settings too. The mock is returned so that a test can place
    // expectations on it. NiceMock keeps calls without an expectation quiet, so a test that must
    // rule out a call has to say Times(0).
    std::shared_ptr<NiceMock<kt::MockVirtualMachine>>
    add(const std::string& name, State state = State::stopped, bool deleted = false)
    {
        auto vm = std::make_shared<NiceMock<kt::MockVirtualMachine>>();
        ON_CALL(*vm, current_state()).WillByDefault(Return(state));
        // Later figures are measured against this record: 4G is a smaller disk, 5G the same size,
        // and a change that is undone has to come back to 2 cores or 1G.
        specs[name] = kv::VMSpecs{.num_cores = 2, .mem_size = size("1G"), .disk_space = size("5G")};
        (deleted ? deleted_instances : operative)[name] = vm;
        return vm;
    }

    // Turns the outcome into text, so that refusals and successes are compared the same way: a
    // refusal gives the exception's message, a change that goes through gives "nothing thrown".
    // Tests that expect some other kind of exception call the handler directly.
    std::string set(const std::string& key, const std::string& value)
    {
        return message_of<kv::SettingsException>(
            [&] { handler.set(QString::fromStdString(key), QString::fromStdString(value)); });
    }
    // A refused read gives the message in place of the value. Only SettingsException is turned
    // into text here.
    std::string get(const std::string& key)
    {
        try
        {
            return handler.get(QString::fromStdString(key)).toStdString();
        }
        catch (const kv::SettingsException& e)
        {
            return e.what();
        }
    }

    kt::ReplacedSingleton<kv::platform::Platform, kt::MockPlatform> platform;
    // These members have to stay above the handler: it is built from them, and members are
    // constructed in order of declaration and destroyed in reverse, so the handler goes before the
    // tables it works on.
    std::unordered_map<std::string, kv::VMSpecs> specs;
    kv::InstanceSettingsHandler::InstanceTable operative, deleted_instances;
    std::unordered_set<std::string> preparing;
    // Counts calls of the save callback, so 0 after a refusal proves that nothing was written.
    int persisted = 0;
    // Only the tests fill this set. The bridging callback records the name in bridged_additions
    // and leaves this set alone, so a bridging request does not make the instance count as bridged
    // afterwards.
    std::set<std::string> bridged;
    std::vector<std::string> bridged_additions;
    kv::InstanceSettingsHandler handler{
        specs,
        operative,
        deleted_instances,
        preparing,
        [this] { ++persisted; },
        [this](const std::string& name) { return bridged.count(name) > 0; },
        [this](const std::string& name) { bridged_additions.push_back(name); }};
};
} // namespace

TEST_F(InstanceSettings, everyInstanceHasFourKeys)
{
    add("beta");
    add("alpha", State::running, true);
    // The order is part of the check: alpha comes first although it was added last and sits in the
    // deleted table, so the keys of both tables are merged and sorted.
    EXPECT_THAT(handler.keys(),
                ElementsAre("local.alpha.bridged", "local.alpha.cpus", "local.alpha.disk",
                            "local.alpha.memory", "local.beta.bridged", "local.beta.cpus",
                            "local.beta.disk", "local.beta.memory"));
}

TEST_F(InstanceSettings, valuesComeFromTheRecord)
{
    add("vm");
    add("old", State::off, true);
    // An instance name may hold dots itself. In local.my.dotted.vm.cpus the name is all that lies
    // between the leading "local." and the last dot; the 7 cores set below tell this record from
    // the others, which have 2.
    add("my.dotted.vm");
    specs["my.dotted.vm"].num_cores = 7;
    bridged.insert("vm");

    EXPECT_EQ(get("local.vm.cpus"), "2");
    EXPECT_EQ(get("local.vm.memory"), "1.0GiB");
    EXPECT_EQ(get("local.vm.disk"), "5.0GiB");
    EXPECT_EQ(get("local.vm.bridged"), "true");
    EXPECT_EQ(get("local.old.bridged"), "false");
    EXPECT_EQ(get("local.old.cpus"), "2"); // deleted instances are readable
    EXPECT_EQ(get("local.my.dotted.vm.cpus"), "7");
    EXPECT_EQ(get("local.ghost.cpus"),
              "Cannot obtain instance settings; instance: ghost; reason: No such instance");
}

TEST_F(InstanceSettings, keysOutsideTheFamilyAreNotServed)
{
    add("vm");
    // Each key breaks the form in its own way: an unknown property, no prefix, no instance name, a
    // wrong prefix, a part too many, an empty name. They are refused as unrecognized, which
    // differs from a well-formed key whose instance does not exist: that one gets "No such
    // instance".
    for (const auto* key : {"local.vm.colour", "vm.cpus", "local.cpus", "remote.vm.cpus",
                            "local.vm.cpus.extra", "local..cpus"})
    {
        EXPECT_THROW(handler.get(key), kv::UnrecognizedSettingException) << key;
        EXPECT_THROW(handler.set(key, "1"), kv::UnrecognizedSettingException) << key;
    }
}

TEST_F(InstanceSettings, onlyAStoppedOperativeInstanceChanges)
{
    add("deleted", State::stopped, true);
    add("busy");
    // The instance is in the operative table and stopped, so its name in this set is the only
    // ground for the refusal.
    preparing.insert("busy");
    add("running", State::running);
    add("suspended", State::suspended);

    EXPECT_EQ(set("local.ghost.cpus", "2"),
              "Cannot update instance settings; instance: ghost; reason: No such instance");
    EXPECT_EQ(set("local.deleted.cpus", "2"),
              "Cannot update instance settings; instance: deleted; reason: Instance is deleted");
    EXPECT_EQ(
        set("local.busy.cpus", "2"),
        "Cannot update instance settings; instance: busy; reason: instance is being prepared");
    // The state comes before the value: even an invalid value gets the state's message.
    for (const auto* property : {"cpus", "memory", "disk", "bridged"})
        for (const auto* instance : {"running", "suspended"})
        {
            // Four properties times two states makes eight keys. "nonsense" is valid for none of
            // the properties, so a value check that ran first would show up as a different
            // exception.
            const auto key = std::string{"local."} + instance + "." + property;
            EXPECT_EQ(message_of<kv::InstanceStateSettingsException>(
                          [&] { handler.set(QString::fromStdString(key), "nonsense"); }),
                      std::string{"Cannot update instance settings; instance: "} + instance +
                          "; reason: Instance must be stopped for modification")
                << key;
        }
    EXPECT_EQ(persisted, 0);
}

TEST_F(InstanceSettings, cpusMustBeAPositiveDecimalNumber)
{
    // The state off counts as stopped for a change, just as State::stopped does in the other
    // tests.
    auto vm = add("vm", State::off);
    // The value must consist of decimal digits alone, so blanks and a plus sign, which many number
    // parsers let through, are refused. 4294967298 is 2^32 + 2: cut to 32 bits it would become 2
    // and pass as a valid count.
    for (const auto* value : {"0", "-1", "abc", "1.5", "", " 2", "2 ", "+2", "0x4", "4294967298"})
        EXPECT_EQ(set("local.vm.cpus", value),
                  std::string{"Invalid setting 'local.vm.cpus="} + value +
                      "': Need a positive integer (in decimal format) of minimum 1")
            << value;
    EXPECT_EQ(persisted, 0);

    EXPECT_CALL(*vm, update_cpus(4));
    EXPECT_EQ(set("local.vm.cpus", "4"), "nothing thrown");
    EXPECT_EQ(specs["vm"].num_cores, 4);
    // Setting the count the record already holds leaves the instance alone but still saves, which
    // is why two changes give persisted == 2.
    EXPECT_CALL(*vm, update_cpus(_)).Times(0);
    EXPECT_EQ(set("local.vm.cpus", "4"), "nothing thrown");
    EXPECT_EQ(persisted, 2);
}

TEST_F(InstanceSettings, memoryHasAFloorOf512M)
{
    auto vm = add("vm");
    EXPECT_EQ(set("local.vm.memory", "256M"),
              "Invalid setting 'local.vm.memory=256M': Memory less than 512M minimum not allowed");
    // Zero is below the floor as well, but the test for a positive size comes first and gives its
    // own message.
    EXPECT_EQ(set("local.vm.memory", "0"),
              "Invalid setting 'local.vm.memory=0': Need a positive size.");
    // The parser's own message is fetched here and expected inside the handler's, so the test
    // holds whatever the parser's wording is.
    std::string parse_error;
    try
    {
        kv::MemorySize{"lots"};
    }
    catch (const std::exception& e)
    {
        parse_error = e.what();
    }
    EXPECT_EQ(set("local.vm.memory", "lots"),
              "Invalid setting 'local.vm.memory=lots': " + parse_error);

    // The floor itself is allowed: 512M passes where 256M did not.
    EXPECT_CALL(*vm, resize_memory(size("512M")));
    EXPECT_EQ(set("local.vm.memory", "512M"), "nothing thrown");
    EXPECT_EQ(specs["vm"].mem_size, size("512M"));
    EXPECT_EQ(persisted, 1);
}

TEST_F(InstanceSettings, cpusAndMemoryBeyondTheHostsAreRefusedNamingItsFigure)
{
    auto vm = add("vm");
    EXPECT_CALL(*vm, update_cpus(_)).Times(0);
    EXPECT_CALL(*vm, resize_memory(_)).Times(0);
    // 9 is the first count above the host's 8. The message names the host's figure, not the one
    // asked for.
    EXPECT_EQ(set("local.vm.cpus", "9"),
              "Invalid setting 'local.vm.cpus=9': CPUs more than the host's 8 not allowed");
    EXPECT_EQ(set("local.vm.cpus", "99999"),
              "Invalid setting 'local.vm.cpus=99999': CPUs more than the host's 8 not allowed");
    // 16G is 16384M, so this is a single mebibyte too much.
    EXPECT_EQ(set("local.vm.memory", "16385M"),
              "Invalid setting 'local.vm.memory=16385M': Memory more than the host's 16.0GiB not "
              "allowed");
    EXPECT_EQ(specs["vm"].num_cores, 2);
    EXPECT_EQ(specs["vm"].mem_size, size("1G"));
    EXPECT_EQ(persisted, 0);

    // All of the host is allowed.
    testing::Mock::VerifyAndClearExpectations(vm.get());
    // Clearing the expectations removes the Times(0) ones from above but keeps the ON_CALL
    // defaults, so the instance still reports that it is stopped.
    EXPECT_CALL(*vm, update_cpus(8));
    EXPECT_CALL(*vm, resize_memory(size("16G")));
    EXPECT_EQ(set("local.vm.cpus", "8"), "nothing thrown");
    EXPECT_EQ(set("local.vm.memory", "16G"), "nothing thrown");
    EXPECT_EQ(persisted, 2);
}

TEST_F(InstanceSettings, disksOnlyGrow)
{
    auto vm = add("vm");
    // The record says 5G, so 4G would shrink the disk.
    EXPECT_EQ(set("local.vm.disk", "4G"),
              "Invalid setting 'local.vm.disk=4G': Disk can only be expanded");
    EXPECT_EQ(set("local.vm.disk", "0"),
              "Invalid setting 'local.vm.disk=0': Need a positive size.");

    EXPECT_CALL(*vm, resize_disk_and_report(_, _)).Times(0);
    EXPECT_EQ(set("local.vm.disk", "5G"),
              "nothing thrown"); // the same size: nothing to do, still saved
    EXPECT_EQ(persisted, 1);

    kt::ScopedCapturingLogger logger;
    testing::Mock::VerifyAndClearExpectations(vm.get());
    // The instance hands its notices back through the vector, and the handler is expected to log
    // them; the logger captures that line for the check below.
    EXPECT_CALL(*vm, resize_disk_and_report(size("8G"), _))
        .WillOnce([](const kv::MemorySize&, std::vector<std::string>& notices)
                  { notices.push_back("Disk resized."); });
    EXPECT_EQ(set("local.vm.disk", "8G"), "nothing thrown");
    EXPECT_EQ(specs["vm"].disk_space, size("8G"));
    EXPECT_EQ(persisted, 2);
    EXPECT_TRUE(logger->contains("Disk resized."));

    // A disk holds whole sectors: a size between two grows the disk to the next, once.
    const auto next_sector = kv::MemorySize::from_bytes(8804683264); // 8.2G is 8804682956 bytes
    // With sectors of 512 bytes, 8804682956 bytes are 17196646.4 sectors, so the disk grows to
    // 17196647 of them, 308 bytes more than asked. The record takes the rounded size. The second
    // request is rounded before it is compared and so finds nothing to do; unrounded it would lie
    // 308 bytes below the record and be refused as a shrink.
    EXPECT_CALL(*vm, resize_disk_and_report(next_sector, _));
    EXPECT_EQ(set("local.vm.disk", "8.2G"), "nothing thrown");
    EXPECT_EQ(specs["vm"].disk_space, next_sector);
    EXPECT_EQ(set("local.vm.disk", "8.2G"), "nothing thrown");
}

TEST_F(InstanceSettings, aFailedChangeLeavesTheRecordAndTheDatabase)
{
    auto vm = add("vm");
    EXPECT_CALL(*vm, resize_memory(_))
        .WillOnce([](const kv::MemorySize&)
                  { throw std::runtime_error{"the hypervisor said no"}; });
    EXPECT_THROW(handler.set("local.vm.memory", "2G"), std::runtime_error);
    // The instance refused the new size, so the record still holds the old one and no save was
    // tried.
    EXPECT_EQ(specs["vm"].mem_size, size("1G"));
    EXPECT_EQ(persisted, 0);
}

// A record that cannot be written (a full disk, say) leaves the CPU count and memory as they were,
// in the instance and in what is shown, as they will be after a restart. A disk that grew stays
// grown, and is shown so: it cannot shrink back.
TEST_F(InstanceSettings, aRecordThatCannotBeWrittenUndoesWhatCanBeUndone)
{
    // Shares the fixture's tables, so the fixture's get() shows what this handler leaves in the
    // records.
    kv::InstanceSettingsHandler failing{specs,
                                        operative,
                                        deleted_instances,
                                        preparing,
                                        [] { throw std::runtime_error{"no space left"}; },
                                        [](const std::string&) { return false; },
                                        [](const std::string&) {}};
    auto vm = add("vm");
    {
        // The sequence fixes the undoing: each new value is followed by the old one, 4 then 2 and
        // 2G then 1G. The disk has one call and no second, as it is not taken back.
        testing::InSequence order;
        EXPECT_CALL(*vm, update_cpus(4));
        EXPECT_CALL(*vm, update_cpus(2));
        EXPECT_CALL(*vm, resize_memory(size("2G")));
        EXPECT_CALL(*vm, resize_memory(size("1G")));
        EXPECT_CALL(*vm, resize_disk_and_report(size("8G"), _));
    }
    EXPECT_THROW(failing.set("local.vm.cpus", "4"), std::runtime_error);
    EXPECT_EQ(get("local.vm.cpus"), "2");
    EXPECT_THROW(failing.set("local.vm.memory", "2G"), std::runtime_error);
    EXPECT_EQ(get("local.vm.memory"), "1.0GiB");
    EXPECT_THROW(failing.set("local.vm.disk", "8G"), std::runtime_error);
    EXPECT_EQ(get("local.vm.disk"), "8.0GiB");
}

// The same for a bridged interface: the instance and its shown record lose it again. An instance
// that was bridged already had nothing added, and nothing is taken from it.
TEST_F(InstanceSettings, aBridgedInterfaceWhoseRecordCannotBeWrittenIsTakenBack)
{
    const kv::NetworkInterface added{"eth1", "52:54:00:aa:bb:cc", true};
    // Here an instance counts as bridged once its record has an extra interface, so taking the
    // interface out of the record also turns the setting back to false.
    const auto on_network = [this](const std::string& name)
    { return !specs.at(name).extra_interfaces.empty(); };
    kv::InstanceSettingsHandler failing{specs,
                                        operative,
                                        deleted_instances,
                                        preparing,
                                        [] { throw std::runtime_error{"no space left"}; },
                                        on_network,
                                        [&](const std::string& name)
                                        {
                                            // Adds at most one interface. For "other", which has
                                            // one from the start, the record is the same before
                                            // and after, and that tells the handler there is
                                            // nothing to undo.
                                            if (!on_network(name))
                                                specs.at(name).extra_interfaces.push_back(added);
                                        }};
    auto vm = add("vm");
    auto other = add("other");
    specs.at("other").extra_interfaces = {added};
    EXPECT_CALL(*vm, take_back_network_interface(added));
    EXPECT_CALL(*other, take_back_network_interface).Times(0);
    // Keeping belongs after a successful save, and in this test no save succeeds.
    EXPECT_CALL(*vm, keep_network_interface).Times(0);

    EXPECT_THROW(failing.set("local.vm.bridged", "true"), std::runtime_error);
    EXPECT_EQ(failing.get("local.vm.bridged").toStdString(), "false");
    EXPECT_TRUE(specs.at("vm").extra_interfaces.empty());
    EXPECT_THROW(failing.set("local.other.bridged", "true"), std::runtime_error);
    EXPECT_THAT(specs.at("other").extra_interfaces, ElementsAre(added));
}

// The instance lets go of what would take the interface back only once the record names it: a
// daemon that dies before leaves the next one what it needs to put the instance back as its
// record says.
TEST_F(InstanceSettings, aBridgedInterfaceIsKeptOnlyOnceItsRecordIsWritten)
{
    const kv::NetworkInterface added{"eth1", "52:54:00:aa:bb:cc", true};
    int written = 0;
    kv::InstanceSettingsHandler recording{specs,
                                          operative,
                                          deleted_instances,
                                          preparing,
                                          [&] { ++written; },
                                          [this](const std::string& name)
                                          { return !specs.at(name).extra_interfaces.empty(); },
                                          [&](const std::string& name)
                                          {
                                              if (specs.at(name).extra_interfaces.empty())
                                                  specs.at(name).extra_interfaces.push_back(added);
                                          }};
    auto vm = add("vm");
    // The check runs inside the call itself: written is already 1 at that moment only if the save
    // came before keep_network_interface.
    EXPECT_CALL(*vm, keep_network_interface(added))
        .WillOnce([&](const kv::NetworkInterface&) { EXPECT_EQ(written, 1); });
    EXPECT_CALL(*vm, take_back_network_interface).Times(0);

    recording.set("local.vm.bridged", "true");
    // Already bridged: nothing added, nothing to keep.
    recording.set("local.vm.bridged", "true");
    // The second request saves again but adds no interface, so there are two saves and a single
    // keep.
    EXPECT_EQ(written, 2);
}

TEST_F(InstanceSettings, bridgingCanBeAddedButNotRemoved)
{
    add("vm");
    add("plain");
    bridged.insert("vm");

    EXPECT_EQ(set("local.vm.bridged", "false"),
              "Invalid setting 'local.vm.bridged=false': Removing the bridged network is currently "
              "not supported");
    // "off" is read as false, and for an instance that is not bridged this asks for no change, so
    // it is accepted without calling the adder.
    EXPECT_EQ(set("local.plain.bridged", "off"), "nothing thrown");
    EXPECT_TRUE(bridged_additions.empty());
    EXPECT_EQ(set("local.plain.bridged", "yes"), "nothing thrown");
    EXPECT_EQ(set("local.vm.bridged", "true"), "nothing thrown"); // the adder decides what to do
    EXPECT_THAT(bridged_additions, ElementsAre("plain", "vm"));
    EXPECT_EQ(
        set("local.plain.bridged", "maybe"),
        R"(Invalid setting 'local.plain.bridged=maybe': Invalid value, try "true" or "false")");
    // The three saves are "off" and "yes" for plain and "true" for vm. The refused "false" and
    // "maybe" add none.
    EXPECT_EQ(persisted, 3);
}
