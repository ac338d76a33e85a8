/*
 * Checks how instance specs turn into JSON and back, and how a whole database of such records is
 * loaded. The tests take a full or minimal record, swap single members in a copy, and read the
 * result with a mock zone manager as the conversion's context. Since the unchanged minimal record
 * reads without error, a failure after one change belongs to that change. The last test loads
 * several records at once, where a bad one is set aside with its error and its neighbours still
 * load.
 */
#include "mocks/mock_availability_zone_manager.h"
#include "support/capturing_logger.h"

#include <kestrovia/utils/json_utils.h>
#include <kestrovia/vm_specs.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kv = kestrovia;
namespace json = boost::json;
using namespace testing;
using State = kv::VirtualMachine::State;

namespace
{
// The sizes, clone count and zone differ from what reading an empty or absent member gives (2G
// against 1G, 10G against 5G, 3 against 0, "zone2" against "zone1"), so one lost in a round trip
// shows up as a difference.
kv::VMSpecs full_record()
{
    return {.num_cores = 2,
            .mem_size = kv::MemorySize{"2G"},
            .disk_space = kv::MemorySize{"10G"},
            .default_mac_address = "52:54:00:12:34:56",
            .extra_interfaces = {{"br0", "52:54:00:ab:cd:ef", true},
                                 {"br1", "52:54:00:ab:cd:f0", false}},
            .ssh_username = "orlena",
            .state = State::stopped,
            .mounts = {{"/home/orlena/share", kv::VMMount{"/kestrovia-test-absent/share",
                                                          {{1000, 1000}},
                                                          {{1000, 1000}},
                                                          kv::VMMount::MountType::Classic}}},
            .deleted = false,
            .metadata = {{"arguments", json::array{"-m"}}},
            .clone_count = 3,
            .zone = "zone2"};
}

// The members a record cannot do without, with values that make no ghost.
json::value minimal_record()
{
    // The single core matters: with 0 cores, an empty "mem_size" makes reading throw instead of
    // taking its default, as the ghost test shows.
    return json::parse(R"({"num_cores": 1, "mem_size": "", "disk_space": "", "mac_addr": "",
                           "ssh_username": "", "deleted": false, "metadata": {}, "state": 0,
                           "mounts": []})");
}

// Takes the record by value, so a base shared by several cases stays unchanged. The record must
// hold an object.
json::value with(json::value record, const json::object& changes)
{
    // A member is added if absent and otherwise replaced whole; nested values are not merged, so a
    // new "mounts" drops the old list.
    for (const auto& member : changes)
        record.as_object()[member.key()] = member.value();
    return record;
}

class VMSpecsJson : public Test
{
protected:
    // Records without a "zone" make the conversion ask for one. This default answers them in tests
    // that set no expectation of their own, and NiceMock keeps those calls from being reported.
    VMSpecsJson() { ON_CALL(zones, get_automatic_zone_name).WillByDefault(Return("zone1")); }

    kv::VMSpecs read(const json::value& record) const
    {
        return kv::value_to_in_context<kv::VMSpecs>(record, zones);
    }

    // Gives the exception's text, or an empty string when reading succeeds, so comparing with an
    // expected message also fails if nothing was thrown.
    std::string error_reading(const json::value& record) const
    {
        try
        {
            read(record);
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return {};
    }

    NiceMock<kv::test::MockAvailabilityZoneManager> zones;
};
} // namespace

// The text is compared whole because it fixes the member order as well as the values. Sizes are
// written as strings of bytes, so "2G" becomes "2147483648" (2 * 1024^3), and the stopped state
// becomes 1.
TEST_F(VMSpecsJson, writesTwelveMembersInOrderAndReadsThemBack)
{
    const auto specs = full_record();
    const auto written = json::value_from(specs);
    EXPECT_EQ(kv::pretty_print(written), R"({
    "num_cores": 2,
    "mem_size": "2147483648",
    "disk_space": "10737418240",
    "ssh_username": "orlena",
    "state": 1,
    "deleted": false,
    "metadata": {
        "arguments": [
            "-m"
        ]
    },
    "mac_addr": "52:54:00:12:34:56",
    "extra_interfaces": [
        {
            "id": "br0",
            "mac_address": "52:54:00:ab:cd:ef",
            "auto_mode": true
        },
        {
            "id": "br1",
            "mac_address": "52:54:00:ab:cd:f0",
            "auto_mode": false
        }
    ],
    "mounts": [
        {
            "source_path": "/kestrovia-test-absent/share",
            "gid_mappings": [
                {
                    "host_gid": 1000,
                    "instance_gid": 1000
                }
            ],
            "uid_mappings": [
                {
                    "host_uid": 1000,
                    "instance_uid": 1000
                }
            ],
            "mount_type": 0,
            "target_path": "/home/orlena/share"
        }
    ],
    "clone_count": 3,
    "zone": "zone2"
}
)");

    // The record names its zone, so the manager must not be asked. This also covers the reversed
    // read below.
    EXPECT_CALL(zones, get_automatic_zone_name).Times(0);
    EXPECT_EQ(read(written), specs);

    // Whatever order a record was stored in, it is written back in the order above.
    json::object reversed;
    const auto& members = written.as_object();
    // Walks backwards from the past-the-end iterator, hence the decrement before each use; the
    // loop stops once the first member has been copied.
    for (auto it = members.end(); it != members.begin();)
    {
        --it;
        reversed[it->key()] = it->value();
    }
    // Serialized texts are compared because equality of JSON objects ignores member order.
    EXPECT_EQ(json::serialize(json::value_from(read(reversed))), json::serialize(written));
}

TEST_F(VMSpecsJson, appliesTheDefaultsOfEmptyAndMissingMembers)
{
    // Exactly one call is allowed, so one read may ask for the automatic zone only once.
    EXPECT_CALL(zones, get_automatic_zone_name).WillOnce(Return("zone1"));
    const auto specs = read(minimal_record());
    EXPECT_EQ(specs.mem_size.in_bytes(), 1073741824);
    EXPECT_EQ(specs.disk_space.in_bytes(), 5368709120);
    EXPECT_EQ(specs.ssh_username, "orlena");
    EXPECT_EQ(specs.default_mac_address, "");
    EXPECT_THAT(specs.extra_interfaces, IsEmpty());
    EXPECT_EQ(specs.clone_count, 0);
    EXPECT_EQ(specs.zone, "zone1");

    // Defaults are written out as real values: the empty "mem_size" comes back as "1073741824",
    // and members that were absent now appear.
    const auto written = json::value_from(specs).as_object();
    EXPECT_EQ(written.at("mem_size"), "1073741824");
    EXPECT_EQ(written.at("disk_space"), "5368709120");
    EXPECT_EQ(written.at("ssh_username"), "orlena");
    EXPECT_EQ(written.at("mac_addr"), "");
    EXPECT_EQ(written.at("extra_interfaces"), json::array{});
    EXPECT_EQ(written.at("clone_count"), 0);
    EXPECT_EQ(written.at("zone"), "zone1");
    // The reads below have no "zone" either and would exceed the single expected call. Clearing it
    // here brings back the fixture's default answer.
    Mock::VerifyAndClearExpectations(&zones);

    // A size that is given is taken as it stands, "0" included.
    const std::pair<std::string, std::int64_t> sizes[] = {
        {"1G", 1073741824}, {"2G", 2147483648}, {"0", 0}, {"512M", 536870912}};
    for (const auto& [text, bytes] : sizes)
    {
        const auto sized = read(with(minimal_record(), {{"mem_size", text}, {"disk_space", text}}));
        EXPECT_EQ(sized.mem_size.in_bytes(), bytes) << text;
        // The unit is not kept: "512M" is written back as "536870912".
        EXPECT_EQ(json::value_from(sized).at("disk_space"), json::value(std::to_string(bytes)))
            << text;
    }
}

TEST_F(VMSpecsJson, refusesMissingAndMistypedMembers)
{
    // "extra_interfaces", "clone_count" and "zone" are left out of this list because a record may
    // lack them.
    for (const auto* member : {"num_cores", "mem_size", "disk_space", "mac_addr", "ssh_username",
                               "deleted", "metadata", "state", "mounts"})
    {
        auto incomplete = minimal_record();
        incomplete.as_object().erase(member);
        EXPECT_THROW(read(incomplete), std::exception) << member;
    }
    // Nothing is coerced: "2" is no core count and 1024 is no size. An optional member may be
    // absent but not null, as "extra_interfaces" shows.
    const json::object mistyped[] = {{{"num_cores", "2"}},
                                     {{"mem_size", 1024}},
                                     {{"deleted", "false"}},
                                     {{"metadata", json::array{}}},
                                     {{"state", "running"}},
                                     {{"mounts", json::object{}}},
                                     {{"extra_interfaces", nullptr}},
                                     {{"clone_count", "1"}},
                                     {{"zone", 1}}};
    for (const auto& change : mistyped)
        EXPECT_THROW(read(with(minimal_record(), change)), std::exception)
            << json::serialize(change);
    EXPECT_THROW(read(json::array{}), std::exception);
    EXPECT_THAT(error_reading(with(minimal_record(), {{"mem_size", "lots"}})),
                HasSubstr("lots is not a valid memory size"));
}

// The ghost check comes before "state" and "mounts" are looked up; otherwise this record would
// fail with std::out_of_range for the missing members.
TEST_F(VMSpecsJson, detectsGhostsBeforeApplyingDefaults)
{
    // Nothing but defaults, and neither "state" nor "mounts".
    const auto ghost = json::parse(R"({"num_cores": 0, "mem_size": "0", "disk_space": "0",
        "mac_addr": "", "ssh_username": "", "deleted": false, "metadata": {}})");
    EXPECT_THROW(read(ghost), kv::GhostInstanceException);
    EXPECT_EQ(error_reading(ghost), "Ghost instance");
    // A MAC address or a zone does not stop a record from being a ghost.
    EXPECT_THROW(read(with(ghost, {{"mac_addr", "52:54:00:12:34:56"}, {"zone", "zone3"}})),
                 kv::GhostInstanceException);
    // The sizes are parsed as they stand: an empty one is no size at all.
    EXPECT_THROW(read(with(ghost, {{"mem_size", ""}})), kv::InvalidMemorySizeException);

    // Each change alone is enough to make the record a real instance; a size of one byte will do.
    const json::object not_ghosts[] = {
        {{"deleted", true}},         {{"num_cores", 1}},
        {{"ssh_username", "guest"}}, {{"metadata", json::object{{"k", 1}}}},
        {{"mem_size", "1"}},         {{"disk_space", "1K"}}};
    for (const auto& change : not_ghosts)
    {
        const auto record = with(ghost, change);
        // Without "state" and "mounts" it fails, but not as a ghost.
        EXPECT_THROW(read(record), std::out_of_range) << json::serialize(change);
        // Adding the two missing members makes the same record readable, so their absence was the
        // only reason for the failure above.
        EXPECT_NO_THROW(read(with(record, {{"state", 0}, {"mounts", json::array{}}})))
            << json::serialize(change);
    }

    // Being deleted exempts the record from the ghost check. Its "0" sizes and 0 cores stay as
    // they are, while the empty user name still gets its default.
    const auto deleted =
        read(with(ghost, {{"deleted", true}, {"state", 1}, {"mounts", json::array{}}}));
    EXPECT_EQ(deleted.num_cores, 0);
    EXPECT_EQ(deleted.mem_size.in_bytes(), 0);
    EXPECT_EQ(deleted.disk_space.in_bytes(), 0);
    EXPECT_EQ(deleted.ssh_username, "orlena");
    EXPECT_TRUE(deleted.deleted);
}

TEST_F(VMSpecsJson, refusesInvalidMacAddressesStatesAndCoreCounts)
{
    // States 10 and -1 lie just outside the accepted range. The address with a trailing newline
    // must be refused too, so the whole text has to match, not just its first line.
    const std::pair<json::object, std::string> cases[] = {
        {{{"mac_addr", "52-54-00-12-34-56"}}, "Invalid MAC address 52-54-00-12-34-56"},
        {{{"mac_addr", "52:54:00:12:34:56\n"}}, "Invalid MAC address 52:54:00:12:34:56\n"},
        {{{"state", 10}}, "Invalid instance state 10 (known states are 0 to 9)"},
        {{{"state", -1}}, "Invalid instance state -1 (known states are 0 to 9)"},
        {{{"num_cores", -2}}, "Invalid number of cores -2"},
    };
    for (const auto& [change, message] : cases)
        EXPECT_EQ(error_reading(with(minimal_record(), change)), message)
            << json::serialize(change);

    // The highest accepted state; a new enumerator after it would change this value and the range
    // quoted in the messages above.
    const auto last_state = read(with(minimal_record(), {{"state", 9}}));
    EXPECT_EQ(last_state.state, State::unavailable);
    // Upper-case digits are accepted and kept as given, not folded to lower case.
    const auto upper_case = read(with(minimal_record(), {{"mac_addr", "52:54:00:AB:CD:EF"}}));
    EXPECT_EQ(upper_case.default_mac_address, "52:54:00:AB:CD:EF");
}

TEST_F(VMSpecsJson, oneBadRecordOfADatabaseCostsOnlyItself)
{
    const auto good = json::value_from(full_record());
    const json::object database{
        {"first", good},
        {"ghost", json::parse(R"({"num_cores": 0, "mem_size": "0", "disk_space": "0",
            "mac_addr": "", "ssh_username": "", "deleted": false, "metadata": {}})")},
        {"bad-state", with(good, {{"state", 42}})},
        {"bad-mac", with(good, {{"mac_addr", "zz:54:00:12:34:56"}})},
        {"bad-mount", with(good, {{"mounts", json::array{json::object{{"target_path", "/mnt"}}}}})},
        {"not-an-object", 5},
        {"empty", json::object{}},
        {"last", with(good, {{"zone", "zone3"}})},
    };

    // Has to exist before the records are read, since the messages checked below are logged during
    // that call.
    const kv::test::ScopedCapturingLogger logger;
    const auto records = kv::read_instance_records(database, zones);

    // The ghost appears neither here nor among the rejected records: it is dropped with a warning,
    // while the others are logged as errors.
    EXPECT_THAT(records.specs, UnorderedElementsAre(Key("first"), Key("last")));
    EXPECT_EQ(records.specs.at("first"), full_record());
    EXPECT_EQ(records.specs.at("last").zone, "zone3");

    std::vector<std::string> rejected;
    for (const auto& record : records.rejected)
    {
        rejected.push_back(record.name);
        // A rejected record keeps its JSON unchanged, so its content is not lost with the failure.
        EXPECT_EQ(record.record, database.at(record.name)) << record.name;
        EXPECT_FALSE(record.error.empty()) << record.name;
        EXPECT_TRUE(logger->contains(kv::logging::Level::error, "daemon", record.name));
    }
    // Rejected records keep the database's order, which is why the first one can be taken by index
    // below.
    EXPECT_THAT(rejected,
                ElementsAre("bad-state", "bad-mac", "bad-mount", "not-an-object", "empty"));
    EXPECT_EQ(records.rejected[0].error, "Invalid instance state 42 (known states are 0 to 9)");
    EXPECT_TRUE(logger->contains(kv::logging::Level::warning, "daemon",
                                 "Ignoring ghost instance in database: ghost"));

    // Tolerance covers single records only: a database that is not an object fails as a whole,
    // even with a good record inside.
    EXPECT_THROW(kv::read_instance_records(json::array{good}, zones), std::exception);
}
