/*
 * Checks how availability zones are loaded from, repaired in and saved to JSON files in a data
 * directory. Constructing a BaseAvailabilityZoneManager does most of the work: it reads the zone
 * files and az-manager.json, gives a free subnet to zones that lack a usable one, and writes the
 * result back. Tests therefore put files in place first, construct the manager, and then compare
 * its answers, the files and the captured log. Later changes go through set_available() and
 * get_automatic_zone_name(), which also save to disk. The last test covers the stub manager, which
 * is given no directory.
 */
#include "mocks/mock_file_ops.h"
#include "mocks/mock_platform.h"
#include "support/capturing_logger.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/shared/base_availability_zone_manager.h>
#include <kestrovia/platform/backends/shared/stub_availability_zone_manager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kv = kestrovia;
namespace fs = std::filesystem;
using namespace testing;
using Level = kv::logging::Level;

namespace
{
// The exact text that a saved zone file must have, down to the indent and the last newline. It
// also serves as valid input, so a file written with it should come back byte for byte.
std::string zone_json(const std::string& subnet, bool available)
{
    return fmt::format("{{\n    \"subnet\": \"{}\",\n    \"available\": {}\n}}\n", subnet,
                       available);
}

std::string manager_json(const std::string& zone)
{
    return fmt::format("{{\n    \"automatic_zone\": \"{}\"\n}}\n", zone);
}

// Managers are built inside the tests and not here, because their constructor already reads the
// files and asks the platform about subnets. A test can thus prepare both beforehand.
struct AvailabilityZones : Test
{
    AvailabilityZones()
    {
        // No host network counts as in use unless a test says so: the host's own adapters must
        // not decide which blocks the zones get.
        ON_CALL(*platform, subnet_used_locally).WillByDefault(Return(false));
    }

    // Creates the folder as well, since before the first manager runs there is no "zones"
    // directory.
    void write(const std::string& relative, const std::string& content) const
    {
        fs::create_directories((dir / relative).parent_path());
        kv::test::write_text(dir / relative, content);
    }

    std::string read(const std::string& relative) const
    {
        return kv::test::read_text(dir / relative);
    }

    // Follows the order of get_zones(), so position 0 is zone1 in the expected lists.
    std::vector<std::string> subnets(const kv::AvailabilityZoneManager& manager) const
    {
        std::vector<std::string> result;
        for (const auto& zone : manager.get_zones())
            result.push_back(zone.get().get_subnet().as_string());
        return result;
    }

    kv::test::TempDir dir;
    kv::test::ReplacedSingleton<kv::platform::Platform, kv::test::MockPlatform> platform;
    kv::test::ScopedCapturingLogger logger;
};
} // namespace

// With no files at all, the constructor alone must leave a complete set on disk.
TEST_F(AvailabilityZones, aFreshDirectoryGetsThreeAvailableZonesOnTheFirstBlocks)
{
    kv::BaseAvailabilityZoneManager manager{dir.path()};

    EXPECT_EQ(read("zones/zone1.json"), zone_json("10.97.0.0/24", true));
    EXPECT_EQ(read("zones/zone2.json"), zone_json("10.97.1.0/24", true));
    EXPECT_EQ(read("zones/zone3.json"), zone_json("10.97.2.0/24", true));
    EXPECT_EQ(read("az-manager.json"), manager_json("zone1"));

    const auto zones = manager.get_zones();
    ASSERT_EQ(zones.size(), 3u);
    EXPECT_EQ(zones[0].get().get_name(), "zone1");
    EXPECT_EQ(zones[2].get().get_name(), "zone3");
    EXPECT_TRUE(zones[1].get().is_available());
    EXPECT_EQ(manager.get_default_zone_name(), "zone1");
    // The zones log to the same logger under their own names, so the manager's lines are picked
    // out by category before their order is compared.
    std::vector<std::string> manager_lines;
    for (const auto& line : logger->snapshot())
        if (line.category == "az-manager")
            manager_lines.push_back(line.message);
    const auto file = (dir / "az-manager.json").string();
    // The missing file is not an error: it leaves the stored name empty, which is then reported as
    // not known and replaced by the default.
    EXPECT_EQ(manager_lines, (std::vector<std::string>{
                                 "reading AZ manager from file '" + file + "'",
                                 "automatic zone '' not known, using default",
                                 "writing AZ manager to file '" + file + "'",
                             }));
}

TEST_F(AvailabilityZones, blocksThatTheHostUsesAreSkipped)
{
    // gMock tries the newest matching ON_CALL first, so this answer wins for the one block while
    // the fixture's general "not used" still holds for the others. The zones all move up by one
    // block.
    ON_CALL(*platform, subnet_used_locally(kv::Subnet{"10.97.0.0/24"})).WillByDefault(Return(true));
    kv::BaseAvailabilityZoneManager manager{dir.path()};
    EXPECT_EQ(subnets(manager),
              (std::vector<std::string>{"10.97.1.0/24", "10.97.2.0/24", "10.97.3.0/24"}));
}

TEST_F(AvailabilityZones, storedZonesAreReadAndWrittenBackUnchanged)
{
    write("zones/zone1.json", zone_json("10.97.7.0/24", true));
    write("zones/zone2.json", zone_json("10.97.3.0/24", false));
    // Same values, but another member order and an extra member. The file is expected back in the
    // standard form without "extra", so it is the settings that survive and not the bytes.
    write("zones/zone3.json", R"({"available": true, "subnet": "10.97.9.0/24", "extra": 1})");
    write("az-manager.json", manager_json("zone2"));

    kv::BaseAvailabilityZoneManager manager{dir.path()};

    EXPECT_EQ(subnets(manager),
              (std::vector<std::string>{"10.97.7.0/24", "10.97.3.0/24", "10.97.9.0/24"}));
    EXPECT_FALSE(manager.get_zone("zone2").is_available());
    EXPECT_EQ(read("zones/zone1.json"), zone_json("10.97.7.0/24", true));
    EXPECT_EQ(read("zones/zone2.json"), zone_json("10.97.3.0/24", false));
    EXPECT_EQ(read("zones/zone3.json"), zone_json("10.97.9.0/24", true));
    EXPECT_EQ(read("az-manager.json"), manager_json("zone2"));
    // zone2 is a known name, so no fallback to the default may be logged.
    EXPECT_FALSE(logger->contains("not known"));
}

TEST_F(AvailabilityZones, aBrokenZoneFileIsKeptAsideAndTheZoneTakesASubnetNoOtherZoneHolds)
{
    // The last entry keeps 20 characters of a valid file, which ends it inside the subnet string
    // after "10." as an interrupted write might. Several others contain a valid subnet or flag,
    // which must not be used on its own.
    const std::pair<std::string, std::string> broken_files[] = {
        {"bad syntax", "{\"subnet\": "},
        {"not an object", "[1, 2]"},
        {"available is a string", R"({"subnet": "10.97.0.0/24", "available": "yes"})"},
        {"subnet is a number", R"({"subnet": 10, "available": true})"},
        {"a member missing", R"({"subnet": "10.97.0.0/24"})"},
        {"a subnet that is not one", R"({"subnet": "10.97.0.0", "available": true})"},
        {"cut short", zone_json("10.97.7.0/24", true).substr(0, 20)},
    };
    for (const auto& [description, content] : broken_files)
    {
        SCOPED_TRACE(description);
        // A capture for each round, so that a message from an earlier round cannot satisfy the
        // checks of a later one.
        kv::test::ScopedCapturingLogger lines;
        // The other zones hold the first two blocks, which the broken zone must not take too.
        write("zones/zone1.json", content);
        write("zones/zone2.json", zone_json("10.97.0.0/24", true));
        write("zones/zone3.json", zone_json("10.97.1.0/24", false));

        // zone1 comes first but may not choose first: the blocks stored for zone2 and zone3 have
        // to be known before a new one is handed out.
        kv::BaseAvailabilityZoneManager manager{dir.path()};

        const auto path = (dir / "zones/zone1.json").string();
        EXPECT_TRUE(lines->contains(Level::error, "zone1", "Error parsing file '" + path + "': "));
        EXPECT_TRUE(lines->contains(Level::error, "zone1", "kept it as '" + path + ".corrupt'"));
        EXPECT_EQ(read("zones/zone1.json.corrupt"), content);
        // Removed so that the next round has to produce its own copy.
        fs::remove(dir / "zones/zone1.json.corrupt");
        EXPECT_EQ(read("zones/zone1.json"), zone_json("10.97.2.0/24", true));
        EXPECT_EQ(subnets(manager),
                  (std::vector<std::string>{"10.97.2.0/24", "10.97.0.0/24", "10.97.1.0/24"}));
    }
}

// zone2 repeats zone1's subnet exactly, and zone3's /16 contains it. Comparing for equality would
// catch just the first of these.
TEST_F(AvailabilityZones, twoZonesStoredOnOverlappingSubnetsAreSeparated)
{
    write("zones/zone1.json", zone_json("10.97.5.0/24", true));
    write("zones/zone2.json", zone_json("10.97.5.0/24", false));
    write("zones/zone3.json", zone_json("10.97.0.0/16", true));

    kv::BaseAvailabilityZoneManager manager{dir.path()};

    // The first zone keeps what it holds; the later ones move to free blocks, keeping their
    // availability flag only where the file was theirs alone.
    const auto result = subnets(manager);
    EXPECT_EQ(result[0], "10.97.5.0/24");
    // Compares each pair once. Two CIDR blocks overlap exactly when one contains the other, so
    // asking in both directions is a full overlap test.
    for (std::size_t i = 0; i < result.size(); ++i)
        for (std::size_t j = i + 1; j < result.size(); ++j)
        {
            const kv::Subnet a{result[i]}, b{result[j]};
            EXPECT_FALSE(a.contains(b) || b.contains(a)) << result[i] << " and " << result[j];
        }
    EXPECT_TRUE(logger->contains(Level::warning, "zone2", "belongs to another zone"));
    // zone2 was stored as unavailable. Having lost its subnet it starts afresh, so its file now
    // says true.
    EXPECT_EQ(read("zones/zone2.json"), zone_json(result[1], true));
}

TEST_F(AvailabilityZones, anUnusableManagerFileFallsBackToTheFirstZone)
{
    // The second value is either "error", for a file that cannot be parsed, or the unknown zone
    // name that a readable file holds.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"automatic_zone\": ", "error"},
        {R"({"automatic_zone": 3})", "error"},
        {manager_json("zone9"), "zone9"},
    };
    for (const auto& [content, expected] : cases)
    {
        SCOPED_TRACE(content);
        kv::test::ScopedCapturingLogger lines;
        write("az-manager.json", content);
        kv::BaseAvailabilityZoneManager manager{dir.path()};

        // An unparsable file is kept aside and leaves no name, hence the empty quotes in the log
        // line. A readable file with an unknown zone is no parse error, and its name is quoted
        // instead.
        if (expected == "error")
        {
            EXPECT_TRUE(lines->contains(Level::error, "az-manager", "Error parsing file '"));
            EXPECT_EQ(read("az-manager.json.corrupt"), content);
            fs::remove(dir / "az-manager.json.corrupt");
            EXPECT_TRUE(lines->contains(Level::debug, "az-manager",
                                        "automatic zone '' not known, using default"));
        }
        else
        {
            EXPECT_TRUE(lines->contains(Level::debug, "az-manager",
                                        "automatic zone 'zone9' not known, using default"));
        }
        // Both ways end in the same repaired file, which the next round overwrites.
        EXPECT_EQ(read("az-manager.json"), manager_json("zone1"));
    }
}

TEST_F(AvailabilityZones, theAutomaticZoneIsTheFirstAvailableOne)
{
    write("az-manager.json", manager_json("zone3"));
    kv::BaseAvailabilityZoneManager manager{dir.path()};
    // Construction accepts the stored zone because the name is known. It does not yet look for an
    // earlier one that is available.
    EXPECT_EQ(read("az-manager.json"), manager_json("zone3"));

    // The choice goes by zone order and not by the stored name, so zone1 replaces zone3, and the
    // new choice is saved at once.
    EXPECT_EQ(manager.get_automatic_zone_name(), "zone1");
    EXPECT_EQ(read("az-manager.json"), manager_json("zone1"));

    manager.get_zone("zone1").set_available(false);
    EXPECT_EQ(manager.get_automatic_zone_name(), "zone2");
    EXPECT_EQ(read("az-manager.json"), manager_json("zone2"));
    // The default zone is fixed by position and stays zone1 even while that zone is unavailable.
    EXPECT_EQ(manager.get_default_zone_name(), "zone1");
}

TEST_F(AvailabilityZones, noAvailableZoneThrowsAndWritesNothing)
{
    kv::BaseAvailabilityZoneManager manager{dir.path()};
    // Done before the mock goes in, because each of these changes writes a zone file.
    for (auto& zone : manager.get_zones())
        zone.get().set_available(false);

    kv::test::ReplacedSingleton<kv::FileOps, kv::test::MockFileOps> file_ops;
    // write_transactionally() is overloaded on the path type. An<> selects the overload, and both
    // are forbidden so that a write cannot slip through the other one.
    EXPECT_CALL(*file_ops, write_transactionally(An<const fs::path&>(), _)).Times(0);
    EXPECT_CALL(*file_ops, write_transactionally(An<const QString&>(), _)).Times(0);
    EXPECT_THAT([&] { manager.get_automatic_zone_name(); },
                ThrowsMessage<kv::NoAvailabilityZoneAvailable>("no AZ is available"));
}

TEST_F(AvailabilityZones, settingAvailabilityWritesOnlyChanges)
{
    kv::BaseAvailabilityZoneManager manager{dir.path()};
    auto& zone = manager.get_zone("zone2");

    {
        // Confined to this block, so that the real file operations are back for the change below.
        kv::test::ReplacedSingleton<kv::FileOps, kv::test::MockFileOps> file_ops;
        EXPECT_CALL(*file_ops, write_transactionally(An<const fs::path&>(), _)).Times(0);
        kv::test::ScopedCapturingLogger lines;
        // The zone is available already. The request is still logged, but with no change there is
        // nothing to save.
        zone.set_available(true);
        EXPECT_TRUE(lines->contains(Level::debug, "zone2", "making AZ available"));
    }

    kv::test::ScopedCapturingLogger lines;
    zone.set_available(false);
    EXPECT_TRUE(lines->contains(Level::debug, "zone2", "making AZ unavailable"));
    EXPECT_FALSE(zone.is_available());
    EXPECT_EQ(read("zones/zone2.json"), zone_json("10.97.1.0/24", false));
}

TEST_F(AvailabilityZones, aFailedWriteOfAChangeIsLoggedAndTheChangeStands)
{
    kv::BaseAvailabilityZoneManager manager{dir.path()};
    auto& zone = manager.get_zone("zone3");

    // Installed after construction, since the manager writes its files at that point and the
    // single expected call is meant for the change.
    kv::test::ReplacedSingleton<kv::FileOps, kv::test::MockFileOps> file_ops;
    EXPECT_CALL(*file_ops, write_transactionally(An<const fs::path&>(), _))
        .WillOnce(Throw(std::runtime_error{"disk full"}));
    // The exception from the write must not reach the caller.
    zone.set_available(false);

    EXPECT_FALSE(zone.is_available());
    EXPECT_TRUE(logger->contains(Level::error, "zone3",
                                 "Failed to serialize availability zone: disk full"));
    // Memory and disk now disagree: the zone is unavailable, but its file still holds the value
    // from construction.
    EXPECT_EQ(read("zones/zone3.json"), zone_json("10.97.2.0/24", true));
}

TEST_F(AvailabilityZones, unknownZoneNamesAreRefusedByNameInQuotes)
{
    const kv::BaseAvailabilityZoneManager manager{dir.path()};
    // Names are matched with their letter case, so "Zone1" does not find zone1.
    EXPECT_THAT([&] { manager.get_zone("Zone1"); },
                ThrowsMessage<kv::AvailabilityZoneNotFound>("no AZ with name \"Zone1\" found"));
    // Comparing addresses shows that both ways lead to the same zone object and not to a copy, so
    // a change made through one is seen through the other.
    EXPECT_EQ(&manager.get_zone("zone2"), &manager.get_zones()[1].get());
}

TEST_F(AvailabilityZones, concurrentPlacementAndAvailabilityChangesDoNotBlock)
{
    kv::BaseAvailabilityZoneManager manager{dir.path()};
    std::vector<std::thread> threads;
    // Threads 1 and 3 switch zone1 while 0 and 2 switch zone2, so each zone has two threads
    // competing for it while all four also ask the manager to choose and save. zone3 is never
    // switched.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&manager, t]
            {
                for (int i = 0; i < 50; ++i)
                {
                    manager.get_zone(t % 2 ? "zone1" : "zone2").set_available(i % 2 == 0);
                    // An exception that leaves a thread's function ends the whole process, so this
                    // one is caught here.
                    try
                    {
                        manager.get_automatic_zone_name();
                    }
                    catch (const kv::NoAvailabilityZoneAvailable&)
                    {
                    }
                }
            });
    // A deadlock would show up as a test that never gets past this join.
    for (auto& thread : threads)
        thread.join();

    // Each thread's last round has i = 49, which sets its zone to unavailable. zone1 has to be
    // switched on again before it can be the expected choice.
    manager.get_zone("zone1").set_available(true);
    EXPECT_EQ(manager.get_automatic_zone_name(), "zone1");
    EXPECT_EQ(read("az-manager.json"), manager_json("zone1"));
}

TEST(StubAvailabilityZones, answerEveryQuestionWithOneAlwaysAvailableZone)
{
    kv::StubAvailabilityZoneManager manager;
    // The stub does not look the name up: any name yields its one zone.
    auto& zone = manager.get_zone("anything");
    // The request has no effect, as the check of is_available() below shows.
    zone.set_available(false);

    EXPECT_EQ(zone.get_name(), "zone1");
    // A prefix length of 0 covers the whole IPv4 range, so this zone sets no limit on addresses.
    EXPECT_EQ(zone.get_subnet().as_string(), "0.0.0.0/0");
    EXPECT_TRUE(zone.is_available());
    EXPECT_EQ(manager.get_zones().size(), 1u);
    EXPECT_EQ(&manager.get_zones()[0].get(), &zone);
    EXPECT_EQ(manager.get_automatic_zone_name(), "zone1");
    EXPECT_EQ(manager.get_default_zone_name(), "zone1");
}
