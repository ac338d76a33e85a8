/*
 * Checks how a VMMount is built and how it travels to and from JSON, alone or as a map keyed by
 * target path. The constructor normalises the source path, drops repeated id mappings and throws
 * when an id has two partners; reading from JSON goes through the same rules. In a map the target
 * path is not part of the mount, so it is passed in and out as an extra member named by the
 * MapAsJsonArray context. Messages, log lines and the printed layout are compared exactly.
 */
#include "support/capturing_logger.h"
#include "support/temp_dir.h"

#include <kestrovia/utils/json_utils.h>
#include <kestrovia/vm_mount.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kv = kestrovia;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace testing;

using MountMap = std::unordered_map<std::string, kv::VMMount>;

namespace
{
// A folder that cannot exist, so that normalising it changes nothing.
const std::string absent_folder = "/kestrovia-test-absent/share";

// Group mappings come before user mappings, as in the VMMount constructor. Both have the same
// type, so the compiler will not notice if they are swapped.
kv::VMMount mount_of(kv::id_mappings gids, kv::id_mappings uids)
{
    return kv::VMMount{absent_folder, std::move(gids), std::move(uids),
                       kv::VMMount::MountType::Classic};
}

// Returns an empty string when the mount is built, which no expected error text equals.
std::string message_of_construction(kv::id_mappings gids, kv::id_mappings uids)
{
    try
    {
        mount_of(std::move(gids), std::move(uids));
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return {};
}

// Names the member that holds the map's key when a map is stored as an array. Writing and reading
// must use the same name.
const kv::MapAsJsonArray by_target{"target_path"};
} // namespace

TEST(VMMount, normalisesTheSourcePathFollowingLinks)
{
    const kv::test::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The temporary directory may itself lie behind a link, so the expected path has to be
    // canonical too.
    const auto real = fs::canonical(dir / "real");

    // The link is followed to real. Nothing named sub exists there, so "sub/.." simply cancels out
    // and "." disappears, which leaves real/missing/leaf although that path does not exist.
    const kv::VMMount through_link{
        (dir / "link/sub/../missing/./leaf").string(), {}, {}, kv::VMMount::MountType::Native};
    EXPECT_EQ(through_link.get_source_path(), (real / "missing/leaf").string());
    EXPECT_EQ(through_link.get_mount_type(), kv::VMMount::MountType::Native);

    // A relative path is taken from the current directory of the process at the time of
    // construction.
    const kv::VMMount relative{"relative/folder", {}, {}, kv::VMMount::MountType::Classic};
    EXPECT_EQ(relative.get_source_path(),
              fs::weakly_canonical(fs::current_path() / "relative/folder").string());
}

TEST(VMMount, dropsRepeatedMappingsAndRefusesIdentifiersWithTwoPartners)
{
    struct Case
    {
        std::string what;
        // The order here is users first, the reverse of the constructor's, so the calls below name
        // the members and do not rely on position.
        kv::id_mappings uids, gids;
        kv::id_mappings kept_uids, kept_gids;
        std::vector<std::string> dropped; // debug lines under "id_mappings"
        std::string error;                // empty when the mount is built
    };
    // Host ids and instance ids are compared separately: in 1:2 and 2:3 the id 2 stands once on
    // each side and is no conflict. With 1:1, 1:2 and 2:1, host 1 has two partners and so has
    // instance 1, so the error lists two groups, the host's first. A pair is logged as dropped
    // even when the constructor then throws, so the error cases expect log lines too.
    const Case cases[] = {
        {"empty lists", {}, {}, {}, {}, {}, ""},
        {"a pair given twice",
         {{1000, 1000}, {1000, 1000}},
         {},
         {{1000, 1000}},
         {},
         {"Dropping repeated mapping 1000:1000"},
         ""},
        {"later pairs move up",
         {{1, 1}, {2, 2}, {1, 1}, {3, 3}},
         {{5, 5}, {5, 5}},
         {{1, 1}, {2, 2}, {3, 3}},
         {{5, 5}},
         {"Dropping repeated mapping 1:1", "Dropping repeated mapping 5:5"},
         ""},
        {"an identifier on both sides of different pairs",
         {{1, 2}, {2, 3}},
         {},
         {{1, 2}, {2, 3}},
         {},
         {},
         ""},
        {"a host identifier with two partners",
         {{1000, 1000}, {1000, 1001}},
         {},
         {},
         {},
         {"Dropping repeated mapping 1000:1001"},
         "Mount cannot apply mapping with duplicate ids:\nuids: 1000: [1000:1000, 1000:1001]"},
        {"an instance identifier with two partners",
         {{1000, 1000}, {1001, 1000}},
         {},
         {},
         {},
         {"Dropping repeated mapping 1001:1000"},
         "Mount cannot apply mapping with duplicate ids:\nuids: 1000: [1000:1000, 1001:1000]"},
        {"both directions in one list",
         {{1, 1}, {1, 2}, {2, 1}},
         {},
         {},
         {},
         {"Dropping repeated mapping 1:2", "Dropping repeated mapping 2:1"},
         "Mount cannot apply mapping with duplicate ids:\nuids: 1: [1:1, 1:2]; 1: [1:1, 2:1]"},
        {"duplicates in both lists, users first",
         {{1, 1}, {1, 2}},
         {{5, 5}, {6, 5}},
         {},
         {},
         {"Dropping repeated mapping 1:2", "Dropping repeated mapping 6:5"},
         "Mount cannot apply mapping with duplicate ids:\nuids: 1: [1:1, 1:2]\ngids: 5: [5:5, "
         "6:5]"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new logger for each case, so the snapshot below holds no lines from the case before.
        const kv::test::ScopedCapturingLogger logger;
        if (c.error.empty())
        {
            const auto mount = mount_of(c.gids, c.uids);
            EXPECT_EQ(mount.get_uid_mappings(), c.kept_uids);
            EXPECT_EQ(mount.get_gid_mappings(), c.kept_gids);
        }
        else
        {
            EXPECT_EQ(message_of_construction(c.gids, c.uids), c.error);
        }
        std::vector<std::string> dropped;
        for (const auto& line : logger->snapshot())
        {
            EXPECT_EQ(line.category, "id_mappings");
            EXPECT_EQ(line.level, kv::logging::Level::debug);
            dropped.push_back(line.message);
        }
        // Comparing whole lists checks the order as well: lines about user mappings come before
        // those about group mappings.
        EXPECT_EQ(dropped, c.dropped);
    }
}

TEST(VMMountJson, writesTheStoredLayoutAndReadsItBack)
{
    // The groups are the first list. The pair 0:0 is kept like any other, so zero does not count
    // as absent.
    const kv::VMMount mount{
        absent_folder, {{1000, 1001}, {0, 0}}, {{501, 1000}}, kv::VMMount::MountType::Native};
    const auto written = json::value_from(mount);
    // Compares the exact text, so the names and order of the members, the indentation and the
    // final newline are all fixed. The mount type is stored as a number, 1 for Native and 0 for
    // Classic, so renumbering the enum would change the meaning of stored files.
    EXPECT_EQ(kv::pretty_print(written), R"({
    "source_path": "/kestrovia-test-absent/share",
    "gid_mappings": [
        {
            "host_gid": 1000,
            "instance_gid": 1001
        },
        {
            "host_gid": 0,
            "instance_gid": 0
        }
    ],
    "uid_mappings": [
        {
            "host_uid": 501,
            "instance_uid": 1000
        }
    ],
    "mount_type": 1
}
)");
    EXPECT_EQ(json::value_to<kv::VMMount>(written), mount);
}

TEST(VMMountJson, readingRequiresEveryMemberAndRunsTheConstructorsRules)
{
    // One input for several rules: the path holds a "..", a user pair is given twice, and two
    // members are unknown to a mount and must be ignored.
    const auto stored = json::parse(R"({"source_path": "/kestrovia-test-absent/a/../b",
        "gid_mappings": [{"host_gid": 1, "instance_gid": 2}],
        "uid_mappings": [{"host_uid": 3, "instance_uid": 4}, {"host_uid": 3, "instance_uid": 4}],
        "mount_type": 0, "target_path": "ignored", "extra": true})");
    const auto mount = json::value_to<kv::VMMount>(stored);
    EXPECT_EQ(mount.get_source_path(), "/kestrovia-test-absent/b");
    EXPECT_EQ(mount.get_uid_mappings(), (kv::id_mappings{{3, 4}}));
    EXPECT_EQ(mount.get_gid_mappings(), (kv::id_mappings{{1, 2}}));
    EXPECT_EQ(mount.get_mount_type(), kv::VMMount::MountType::Classic);

    // Takes one member at a time out of a fresh copy, so each is shown to be required by itself.
    for (const auto* member : {"source_path", "gid_mappings", "uid_mappings", "mount_type"})
    {
        auto incomplete = stored;
        incomplete.as_object().erase(member);
        EXPECT_THROW(json::value_to<kv::VMMount>(incomplete), std::exception) << member;
    }

    // Besides plain type errors, these cover a mapping with only its host half, a number too large
    // for a 32-bit integer, and user keys inside the group list, where host_gid is required.
    const std::pair<const char*, json::value> mistyped[] = {
        {"source_path", 7},
        {"gid_mappings", json::object{}},
        {"uid_mappings", json::array{1}},
        {"uid_mappings", json::array{json::object{{"host_uid", 1}}}},
        {"uid_mappings", json::array{json::object{{"host_uid", 1}, {"instance_uid", 1e10}}}},
        {"gid_mappings", json::array{json::object{{"host_uid", 1}, {"instance_uid", 1}}}},
        {"mount_type", "0"},
    };
    for (const auto& [member, value] : mistyped)
    {
        auto bad = stored;
        bad.as_object()[member] = value;
        EXPECT_THROW(json::value_to<kv::VMMount>(bad), std::exception)
            << member << " = " << json::serialize(value);
    }

    // Hosts 1 and 3 both map to instance id 2. Each pair is well formed, so it is the
    // constructor's check that refuses them, and its message must reach the caller unchanged.
    auto duplicate = stored;
    duplicate.as_object()["gid_mappings"] =
        json::parse(R"([{"host_gid": 1, "instance_gid": 2}, {"host_gid": 3, "instance_gid": 2}])");
    EXPECT_THAT([&] { json::value_to<kv::VMMount>(duplicate); },
                ThrowsMessage<std::runtime_error>(
                    "Mount cannot apply mapping with duplicate ids:\ngids: 2: [1:2, 3:2]"));

    // The known types are stored as 0 and 1, so 2 is the first number that has no meaning.
    auto unknown_type = stored;
    unknown_type.as_object()["mount_type"] = 2;
    EXPECT_THAT([&] { json::value_to<kv::VMMount>(unknown_type); },
                ThrowsMessage<std::runtime_error>("Invalid mount type 2"));
}

TEST(MountMapJson, storesEachMountWithItsTargetPathLast)
{
    const MountMap mounts{{"/home/orlena/share", mount_of({{1, 2}}, {})}};
    const auto written = kv::value_from_in_context(mounts, by_target);
    ASSERT_TRUE(written.is_array());
    ASSERT_EQ(written.as_array().size(), 1u);
    const auto& element = written.as_array()[0].as_object();
    // The four members of a mount plus the target path.
    ASSERT_EQ(element.size(), 5u);
    // Boost.JSON objects keep the order of insertion, so this shows that the target path was added
    // after the mount's own members.
    EXPECT_EQ((element.end() - 1)->key(), "target_path");
    EXPECT_EQ(element.at("target_path"), "/home/orlena/share");

    EXPECT_EQ(kv::value_to_in_context<MountMap>(written, by_target), mounts);
    // An empty map is stored as an empty array, not as null.
    EXPECT_EQ(kv::value_from_in_context(MountMap{}, by_target), json::array{});
}

TEST(MountMapJson, theFirstOfTwoEntriesWithOneTargetStands)
{
    // The mappings differ so that the surviving entry can be told apart: 1:1 for the first and 2:2
    // for the second.
    auto first = json::value_from(mount_of({}, {{1, 1}}));
    auto second = json::value_from(mount_of({}, {{2, 2}}));
    first.as_object()["target_path"] = "/mnt/x";
    second.as_object()["target_path"] = "/mnt/x";

    const kv::test::ScopedCapturingLogger logger;
    // An array can hold one target twice, but a map cannot. The later entry is left out with a
    // warning that names the path, and reading does not fail.
    const auto mounts = kv::value_to_in_context<MountMap>(json::array{first, second}, by_target);
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts.at("/mnt/x").get_uid_mappings(), (kv::id_mappings{{1, 1}}));
    EXPECT_TRUE(logger->contains(kv::logging::Level::warning, "json", "\"/mnt/x\""));
}

TEST(MountMapJson, refusesElementsWithoutATargetPath)
{
    const auto mount = json::value_from(mount_of({}, {}));
    auto with_number = mount;
    with_number.as_object()["target_path"] = 3;
    // In turn: a good mount with no target path, one whose target path is a number, and an element
    // that is not an object at all.
    for (const auto& array : {json::array{mount}, json::array{with_number}, json::array{1}})
        EXPECT_THROW(kv::value_to_in_context<MountMap>(array, by_target), std::exception)
            << json::serialize(array);
    // The outer value must be an array, so even an empty object is refused.
    EXPECT_THROW(kv::value_to_in_context<MountMap>(json::object{}, by_target), std::exception);
}
