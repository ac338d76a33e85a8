/*
 * Checks which values a snapshot description accepts when it is constructed, and how it is written
 * to JSON and read back. `Members` holds one valid set of values; a test alters some of them and
 * `make` runs the constructor on the result. The JSON tests start from the document such a
 * description produces, then erase or overwrite members and convert it back through the fixture's
 * `read`. That conversion gets a context made of an instance and its description, from which an
 * older document is completed. The mocks are strict, so touching the instance or its seed without
 * an expectation fails the test.
 */
#include "mocks/mock_bootquill_file_ops.h"
#include "mocks/mock_virtual_machine.h"
#include "support/replaced_singleton.h"

#include <kestrovia/snapshot_description.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/virtual_machine_description.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kv = kestrovia;
namespace json = boost::json;
using namespace testing;
using State = kv::VirtualMachine::State;

namespace
{
// Has a non-zero millisecond part and is in UTC, so the written form must keep ".678" and end in
// "Z".
const QDateTime taken_at{QDate{2024, 1, 2}, QTime{3, 4, 5, 678}, Qt::UTC};

// The fourteen members of a valid description, to be changed one at a time.
struct Members
{
    std::string name = "snapshot1";
    std::string comment = "before the upgrade";
    int parent = 0;
    std::string bootquill_instance_id = "vm1_e";
    // The smallest index accepted; 0 and below are refused, and the largest is 9999.
    int index = 1;
    QDateTime creation_timestamp = taken_at;
    int num_cores = 2;
    kv::MemorySize mem_size{"1G"};
    kv::MemorySize disk_space{"5G"};
    std::vector<kv::NetworkInterface> extra_interfaces{{"br0", "52:54:00:ab:cd:ef", true}};
    State state = State::stopped;
    // One uid mapping and no gid mapping, so the expected document shows both a filled and an
    // empty list. The map key is the path inside the instance and is written as "target_path".
    std::unordered_map<std::string, kv::VMMount> mounts{
        {"/home/orlena/src",
         kv::VMMount{
             "/kestrovia-test-absent/src", {}, {{1000, 1000}}, kv::VMMount::MountType::Classic}}};
    json::object metadata{{"disk", "snapshot1.vhdx"}};
    // Not part of the JSON document, which therefore has thirteen members to the fourteen here. It
    // tells the reader of a document that something had to be filled in.
    bool upgraded = false;

    kv::SnapshotDescription make() const
    {
        // The values are passed by position, and neighbours such as name and comment, or mem_size
        // and disk_space, share a type. Swapping two of them would still compile.
        return {name,      comment,  parent,     bootquill_instance_id, index, creation_timestamp,
                num_cores, mem_size, disk_space, extra_interfaces,      state, mounts,
                metadata,  upgraded};
    }
};

// Empty text means that construction succeeded. Only std::runtime_error is caught, so an exception
// of another kind escapes and fails the test instead of passing for a refusal.
std::string construction_error(const Members& members)
{
    try
    {
        members.make();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return {};
}

class SnapshotDescriptionJson : public Test
{
protected:
    SnapshotDescriptionJson()
    {
        // Supplies the return value but does not permit the call: on a strict mock a test that
        // expects the directory to be read still needs its own EXPECT_CALL, which then uses this
        // value.
        ON_CALL(vm, instance_directory).WillByDefault(Return(QDir{"/kestrovia-test-absent/vm1"}));
    }

    kv::SnapshotDescription read(const json::value& json) const
    {
        return kv::value_to_in_context<kv::SnapshotDescription>(json, context);
    }

    StrictMock<kv::test::MockVirtualMachine> vm;
    // The interface br9 differs from the br0 in `Members`, so a test can tell whether the
    // interfaces came from the document or from the instance.
    kv::VirtualMachineDescription vm_desc{
        .extra_interfaces = {{"br9", "52:54:00:00:00:09", false}}};
    // Built from `vm` and `vm_desc`, so it has to be declared after both.
    kv::SnapshotContext context{vm, vm_desc};
    kv::test::ReplacedSingleton<kv::BootquillFileOps, kv::test::MockBootquillFileOps, StrictMock>
        bootquill;
};
} // namespace

TEST(SnapshotDescription, refusesTheFirstRuleBroken)
{
    struct Case
    {
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(Members&);
        std::string error;
    };
    // The states appear in the messages by their numeric value, 4 for running and 7 for suspended.
    // The index is tried on both sides of its range: 0 and -3 are too low, 10000 is one above the
    // limit.
    const Case cases[] = {
        {[](Members& m) { m.state = State::running; }, "Unsupported VM state in snapshot: 4"},
        {[](Members& m) { m.state = State::suspended; }, "Unsupported VM state in snapshot: 7"},
        {[](Members& m) { m.index = 0; }, "Snapshot index not positive: 0"},
        {[](Members& m) { m.index = -3; }, "Snapshot index not positive: -3"},
        {[](Members& m) { m.index = 10000; }, "Maximum number of snapshots exceeded: 10000"},
        {[](Members& m) { m.name.clear(); }, "Snapshot names cannot be empty"},
        {[](Members& m) { m.num_cores = 0; }, "Invalid number of cores for snapshot: 0"},
        {[](Members& m) { m.mem_size = kv::MemorySize{"0"}; },
         "Invalid memory size for snapshot: 0"},
        {[](Members& m) { m.disk_space = kv::MemorySize::from_bytes(-1); },
         "Invalid disk size for snapshot: -1"},
        // Several at once: the earliest rule is reported.
        {[](Members& m)
         {
             // The state is checked before the name, so the empty name goes unreported.
             m.state = State::running;
             m.name.clear();
         },
         "Unsupported VM state in snapshot: 4"},
        {[](Members& m)
         {
             // The name is checked before the number of cores. Together with the case above this
             // fixes the order state, name, cores.
             m.name.clear();
             m.num_cores = 0;
         },
         "Snapshot names cannot be empty"},
    };
    for (const auto& c : cases)
    {
        // A fresh set for each case, so that one broken rule does not carry over into the next.
        Members members;
        c.change(members);
        EXPECT_EQ(construction_error(members), c.error);
    }

    // The unary plus turns each lambda into a function pointer; without it the three would have
    // different types and could not form one list. The values are accepted limits: the highest
    // index, the state off, and one byte of memory.
    for (const auto& change :
         {+[](Members& m) { m.index = 9999; }, +[](Members& m) { m.state = State::off; },
          +[](Members& m) { m.mem_size = kv::MemorySize{"1"}; }})
    {
        Members members;
        change(members);
        EXPECT_NO_THROW(members.make());
    }
}

TEST_F(SnapshotDescriptionJson, writesThirteenMembersInOrderAndReadsThemBack)
{
    Members members;
    // Parent and index are moved off their defaults and made unequal, so swapping them in writing
    // or reading would show.
    members.parent = 3;
    members.index = 4;
    const auto description = members.make();
    const auto written = json::value_from(description);
    // The comparison is on text, so the order of the members counts as well as their values. Sizes
    // are written as strings of bytes: 1G is 1073741824 and 5G is 5 * 1073741824 = 5368709120. The
    // state and the mount type are written as numbers.
    EXPECT_EQ(kv::pretty_print(written), R"({
    "name": "snapshot1",
    "comment": "before the upgrade",
    "parent": 3,
    "bootquill_instance_id": "vm1_e",
    "index": 4,
    "creation_timestamp": "2024-01-02T03:04:05.678Z",
    "num_cores": 2,
    "mem_size": "1073741824",
    "disk_space": "5368709120",
    "extra_interfaces": [
        {
            "id": "br0",
            "mac_address": "52:54:00:ab:cd:ef",
            "auto_mode": true
        }
    ],
    "state": 1,
    "mounts": [
        {
            "source_path": "/kestrovia-test-absent/src",
            "gid_mappings": [
            ],
            "uid_mappings": [
                {
                    "host_uid": 1000,
                    "instance_uid": 1000
                }
            ],
            "mount_type": 0,
            "target_path": "/home/orlena/src"
        }
    ],
    "metadata": {
        "disk": "snapshot1.vhdx"
    }
}
)");
    // A complete description needs neither the instance nor its seed.
    const auto read_back = read(written);
    EXPECT_EQ(read_back, description);
    EXPECT_FALSE(read_back.upgraded);

    // Empty lists must be written as empty arrays and not left out, because a document without
    // "extra_interfaces" is taken for the older layout.
    Members empty;
    empty.extra_interfaces.clear();
    empty.mounts.clear();
    const auto empty_lists = json::value_from(empty.make());
    EXPECT_EQ(empty_lists.at("extra_interfaces"), json::array{});
    EXPECT_EQ(empty_lists.at("mounts"), json::array{});
}

TEST_F(SnapshotDescriptionJson, anOlderLayoutIsCompletedAndMarkedUpgraded)
{
    // The older layout is the present one without these two members.
    auto older = json::value_from(Members{}.make());
    older.as_object().erase("extra_interfaces");
    older.as_object().erase("bootquill_instance_id");

    // Without Times this means exactly once, so reading the directory again later in the test
    // would fail it.
    EXPECT_CALL(vm, instance_directory);
    // The seed is looked for under a fixed name inside the instance directory.
    EXPECT_CALL(*bootquill, read_instance_id(std::filesystem::path{
                                "/kestrovia-test-absent/vm1/bootquill-config.iso"}))
        .WillOnce(Return("null"));
    const auto upgraded = read(older);
    EXPECT_TRUE(upgraded.upgraded);
    EXPECT_EQ(upgraded.extra_interfaces, vm_desc.extra_interfaces);
    // "null" is an ordinary string here: an id that happens to read so is kept and written back as
    // text, not treated as absent.
    EXPECT_EQ(upgraded.bootquill_instance_id, "null");

    const auto rewritten = json::value_from(upgraded);
    EXPECT_TRUE(rewritten.as_object().contains("extra_interfaces"));
    EXPECT_EQ(rewritten.at("bootquill_instance_id"), "null");
    EXPECT_FALSE(rewritten.as_object().contains("upgraded"));
    // The rewritten document has both members, so reading it asks nothing of the instance or the
    // seed and the mark is gone: completion happens once per document.
    EXPECT_FALSE(read(rewritten).upgraded);

    // Either member missing alone is enough.
    auto without_interfaces = json::value_from(Members{}.make());
    // Missing interfaces are filled in from the instance's description alone. The expectations
    // above are used up, so a further look at the seed would fail here.
    without_interfaces.as_object().erase("extra_interfaces");
    EXPECT_TRUE(read(without_interfaces).upgraded);
}

TEST_F(SnapshotDescriptionJson, readsSizeTextsAndToleratesBadTimestamps)
{
    auto stored = json::value_from(Members{}.make());
    // A reference into `stored`, so the later change of the timestamp is seen by the second read.
    auto& members = stored.as_object();
    members["disk_space"] = "1G";
    members["mem_size"] = "512M";
    members["creation_timestamp"] = "yesterday";
    // Sizes with a unit are accepted but written back in bytes, so 512M becomes 512 * 1048576 =
    // 536870912.
    const auto description = read(stored);
    EXPECT_EQ(description.disk_space.in_bytes(), 1073741824);
    EXPECT_FALSE(description.creation_timestamp.isValid());
    const auto written = json::value_from(description);
    EXPECT_EQ(written.at("disk_space"), "1073741824");
    EXPECT_EQ(written.at("mem_size"), "536870912");
    // An unreadable timestamp does not cost the user the snapshot: it becomes an invalid date,
    // which is written as empty text.
    EXPECT_EQ(written.at("creation_timestamp"), "");

    // A timestamp of the wrong JSON type is tolerated like a malformed one. Leaving the member out
    // is not, as the list of required members in the next test shows.
    members["creation_timestamp"] = 12;
    EXPECT_FALSE(read(stored).creation_timestamp.isValid());
}

TEST_F(SnapshotDescriptionJson, refusesWhatTheConstructorOrTheJsonLibraryRefuses)
{
    const auto valid = json::value_from(Members{}.make());
    // These documents are well formed, and the constructor refuses their values. Its message must
    // come through the conversion unchanged.
    const std::pair<json::object, std::string> refused[] = {
        {{{"state", 4}}, "Unsupported VM state in snapshot: 4"},
        {{{"index", 10000}}, "Maximum number of snapshots exceeded: 10000"},
        {{{"mem_size", "0"}}, "Invalid memory size for snapshot: 0"},
        {{{"name", ""}}, "Snapshot names cannot be empty"},
    };
    for (const auto& [change, message] : refused)
    {
        // A copy, so that `valid` stays intact for the next change.
        auto bad = valid;
        for (const auto& member : change)
            bad.as_object()[member.key()] = member.value();
        EXPECT_THAT([&] { read(bad); }, ThrowsMessage<std::runtime_error>(message))
            << json::serialize(change);
    }

    // The eleven members that nothing can replace: the thirteen written less the two that an older
    // document may lack.
    for (const auto* member :
         {"name", "comment", "parent", "index", "creation_timestamp", "num_cores", "mem_size",
          "disk_space", "state", "mounts", "metadata"})
    {
        auto incomplete = valid;
        incomplete.as_object().erase(member);
        EXPECT_THROW(read(incomplete), std::exception) << member;
    }
    // 1.5 must not be rounded to an integer. 4294967297 is 2^32 + 1 and would become 1, an
    // acceptable number of cores, if it were cut to 32 bits. A member that is present with the
    // wrong type is refused, even for the two that could have been completed if absent.
    const json::object mistyped[] = {{{"parent", 1.5}},
                                     {{"index", "1"}},
                                     {{"num_cores", 4294967297}},
                                     {{"mem_size", 1024}},
                                     {{"metadata", json::array{}}},
                                     {{"bootquill_instance_id", 1}},
                                     {{"extra_interfaces", json::object{}}}};
    for (const auto& change : mistyped)
    {
        auto bad = valid;
        for (const auto& member : change)
            bad.as_object()[member.key()] = member.value();
        EXPECT_THROW(read(bad), std::exception) << json::serialize(change);
    }
    EXPECT_THROW(read(json::array{}), std::exception);

    // A seed whose instance id cannot be read fails the description.
    auto without_id = valid;
    without_id.as_object().erase("bootquill_instance_id");
    // With the interfaces present, the missing id alone sends the reader to the seed. The failure
    // there is passed on as it is; no placeholder id is made up.
    EXPECT_CALL(vm, instance_directory);
    EXPECT_CALL(*bootquill, read_instance_id).WillOnce(Throw(std::runtime_error{"no meta-data"}));
    EXPECT_THAT([&] { read(without_id); }, ThrowsMessage<std::runtime_error>("no meta-data"));
}
