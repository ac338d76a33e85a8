/*
 * Puts database files into a temporary directory, loads them through load_instance_db and checks
 * the records that come back, what stays on disk and what is logged. The fixture gives each test
 * its own data and cache paths, and write_file creates a directory only when a test puts a file
 * there. Some tests hand the loaded table on to write_instance_db and then look at the file or
 * load it again. The zone manager is a mock that answers with one fixed zone, so the written text
 * can be predicted.
 */
#include "mocks/mock_availability_zone_manager.h"
#include "support/capturing_logger.h"
#include "support/temp_dir.h"

#include <kestrovia/daemon/instance_database.h>

#include <QString>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kv = kestrovia;
using namespace testing;

namespace
{
// A file that cannot be opened reads as an empty string, just as an empty file does, so a test
// that cares whether the file exists has to check that separately.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream stream{path};
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// An ofstream does not create directories, so the parents are made first. The stream is a
// temporary that closes at the end of its statement, so the text is on disk before a test calls
// load().
void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream{path} << text;
}

QString qstring(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// Sizes come in both forms, "2G" with a suffix and plain bytes. The record has no
// extra_interfaces, clone_count or zone, so loading it also shows that these keys may be absent.
const std::string good_record = R"({
    "num_cores": 2, "mem_size": "2G", "disk_space": "5368709120", "ssh_username": "orlena",
    "state": 4, "deleted": false, "metadata": {}, "mac_addr": "52:54:00:aa:bb:cc",
    "mounts": []
})";

struct InstanceDatabaseTest : Test
{
    // Must stay ahead of the paths below: members are initialised in declaration order, and data,
    // cache and file are built from it.
    kv::test::TempDir storage;
    std::filesystem::path data = storage / "data/hcs";
    std::filesystem::path cache = storage / "cache/hcs";
    std::filesystem::path file = data / kv::instance_db_name;
    NiceMock<kv::test::MockAvailabilityZoneManager> zones;
    kv::test::ScopedCapturingLogger logger;

    InstanceDatabaseTest()
    {
        // A record without a zone takes this name, which is why the rewritten good_record ends
        // with "zone": "zone1".
        ON_CALL(zones, get_automatic_zone_name).WillByDefault(Return("zone1"));
    }

    kv::InstanceTable load() { return kv::load_instance_db(qstring(data), qstring(cache), zones); }

    // Matches ".corrupt" anywhere in the name, so numbered copies such as ".corrupt.1" count too.
    std::vector<std::filesystem::path> kept_aside() const
    {
        std::vector<std::filesystem::path> kept;
        // directory_iterator throws on a missing directory, and the case without a file never
        // creates one.
        if (!std::filesystem::exists(data))
            return kept;
        for (const auto& entry : std::filesystem::directory_iterator{data})
            if (entry.path().filename().string().find(".corrupt") != std::string::npos)
                kept.push_back(entry.path());
        return kept;
    }
};

// Files from which nothing can be read start the daemon with no instances. Those that hold
// something (text that is not a JSON object) are kept aside untouched, so that the next write
// cannot destroy what a person might still recover.
TEST_F(InstanceDatabaseTest, unreadableDatabasesGiveNoRecordsAndCorruptOnesAreKeptAside)
{
    struct Case
    {
        const char* what;
        // nullopt means that no file is written at all, which differs from a file of zero bytes:
        // the first leaves nothing to keep, the second is kept aside.
        std::optional<std::string> contents;
        bool kept;
    };
    // The last row is well-formed JSON, 40 brackets opened and 40 closed, yet it counts as
    // corrupt. "{}" is the one file here that is present and not kept, since it is a valid table
    // without entries.
    const std::vector<Case> cases{
        {"missing", std::nullopt, false},
        {"empty (a write cut short)", "", true},
        {"blank", " \n", true},
        {"empty object", "{}", false},
        {"syntax error", R"({"a": {"num_cores": 1,)", true},
        {"not an object", "[1, 2]", true},
        {"nested too deep", std::string(40, '[') + std::string(40, ']'), true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A file kept by the case before would otherwise be counted again, and the check for
        // exactly one would fail.
        std::filesystem::remove_all(data);
        if (c.contents)
            write_file(file, *c.contents);

        EXPECT_THAT(load(), IsEmpty());

        const auto kept = kept_aside();
        if (!c.kept)
        {
            EXPECT_THAT(kept, IsEmpty());
            continue;
        }
        ASSERT_THAT(kept, SizeIs(1));
        EXPECT_EQ(kept[0].filename(), std::string{kv::instance_db_name} + ".corrupt");
        EXPECT_EQ(read_file(kept[0]), *c.contents);
        // The corrupt file is moved, not copied, so its old name is free for the next write.
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_TRUE(logger->contains(kv::logging::Level::error, "daemon", kept[0].string()));
    }
}

// The first load moves "first {" to ".corrupt". The second finds that name taken and goes on to
// ".corrupt.1", so the older contents survive.
TEST_F(InstanceDatabaseTest, aSecondCorruptFileDoesNotReplaceTheFirstKept)
{
    write_file(file, "first {");
    load();
    write_file(file, "second {");
    load();

    EXPECT_EQ(read_file(data / "kestroviad-vm-instances.json.corrupt"), "first {");
    EXPECT_EQ(read_file(data / "kestroviad-vm-instances.json.corrupt.1"), "second {");
}

// One record that cannot be read (an empty object, a bad MAC address, a missing key) costs only
// itself; the file with it is copied aside before anything writes the database again.
TEST_F(InstanceDatabaseTest, aBadRecordCostsOnlyItselfAndTheFileIsCopiedAside)
{
    const auto text = "{\"good\": " + good_record + R"(, "empty": {},
        "bad-mac": {"num_cores": 1, "mem_size": "1G", "disk_space": "5G", "ssh_username": "u",
                    "state": 0, "deleted": false, "metadata": {}, "mac_addr": "52:54:00:zz:00:01",
                    "mounts": []},
        "no-state": {"num_cores": 1, "mem_size": "1G", "disk_space": "5G", "ssh_username": "u",
                     "deleted": false, "metadata": {}, "mac_addr": "", "mounts": []}})";
    write_file(file, text);

    const auto records = load();

    EXPECT_THAT(records, ElementsAre(Key("good")));
    // "2G" is read in binary units: 2 * 1024 * 1024 * 1024 = 2147483648.
    EXPECT_EQ(records.at("good").mem_size.in_bytes(), 2147483648);
    // Unlike a file that is corrupt as a whole, this one stays in place as well, because its good
    // record is still in use.
    EXPECT_EQ(read_file(file), text);
    EXPECT_EQ(read_file(data / "kestroviad-vm-instances.json.corrupt"), text);
    for (const auto* name : {"empty", "bad-mac", "no-state"})
        EXPECT_TRUE(logger->contains(kv::logging::Level::error, "daemon", name)) << name;
}

// A record with no cores, memory, disk, user name or MAC address is dropped with a warning, not an
// error, and does not count as damage to the file.
TEST_F(InstanceDatabaseTest, ghostsAreSkippedWithoutKeepingTheFileAside)
{
    write_file(file, R"({"ghost": {"num_cores": 0, "mem_size": "0", "disk_space": "0",
        "ssh_username": "", "state": 4, "deleted": false, "metadata": {}, "mac_addr": "",
        "mounts": []}})");

    EXPECT_THAT(load(), IsEmpty());
    EXPECT_THAT(kept_aside(), IsEmpty());
    EXPECT_TRUE(logger->contains(kv::logging::Level::warning, "daemon",
                                 "Ignoring ghost instance in database: ghost"));
}

TEST_F(InstanceDatabaseTest, theLegacyFileIsReadWhenTheDataDirectoryHasNoneAndNeverWritten)
{
    const auto legacy = cache / kv::instance_db_name;
    write_file(legacy, "{\"old\": " + good_record + "}");

    auto records = load();
    ASSERT_THAT(records, ElementsAre(Key("old")));
    kv::write_instance_db(qstring(data), records);

    EXPECT_EQ(read_file(legacy), "{\"old\": " + good_record + "}");
    EXPECT_TRUE(std::filesystem::exists(file));
}

// Only a corrupt file in the data directory is renamed; the one in the cache directory keeps both
// its name and its text.
TEST_F(InstanceDatabaseTest, aCorruptLegacyFileIsLeftWhereItIs)
{
    const auto legacy = cache / kv::instance_db_name;
    write_file(legacy, "{");

    EXPECT_THAT(load(), IsEmpty());
    EXPECT_EQ(read_file(legacy), "{");
    EXPECT_FALSE(std::filesystem::exists(cache / "kestroviad-vm-instances.json.corrupt"));
}

// Compares the exact text, so a change of key order, indentation or the final newline fails here.
// Sizes are written as strings of bytes ("2G" becomes "2147483648"), and keys that the input
// lacked appear with their defaults.
TEST_F(InstanceDatabaseTest, writesTheWholeTableInTheFileLayout)
{
    write_file(file, "{\"primary\": " + good_record + "}");
    kv::write_instance_db(qstring(data), load());

    EXPECT_EQ(read_file(file), R"({
    "primary": {
        "num_cores": 2,
        "mem_size": "2147483648",
        "disk_space": "5368709120",
        "ssh_username": "orlena",
        "state": 4,
        "deleted": false,
        "metadata": {
        },
        "mac_addr": "52:54:00:aa:bb:cc",
        "extra_interfaces": [
        ],
        "mounts": [
        ],
        "clone_count": 0,
        "zone": "zone1"
    }
}
)");
}

// Metadata with a number beyond a double's range (a hand edit, a damaged byte): once rewritten, the
// database must still read, or the next start would set every instance aside with it.
TEST_F(InstanceDatabaseTest, aRewriteKeepsMetadataNumbersBeyondDoubleRangeReadable)
{
    auto record = good_record;
    // 14 is the length of the text "metadata": {} with its quotes. 1e400 lies far above the
    // largest double, about 1.8e308.
    record.replace(record.find(R"("metadata": {})"), 14, R"("metadata": {"arguments": [1e400]})");
    write_file(file, "{\"primary\": " + record + "}");
    const auto records = load();
    // Without this check a record dropped by the first load would leave two empty tables, which
    // compare equal below.
    ASSERT_EQ(records.size(), 1u);

    kv::write_instance_db(qstring(data), records);
    EXPECT_EQ(load(), records);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt"));
}

TEST_F(InstanceDatabaseTest, anEmptyTableIsWrittenAsAnEmptyObject)
{
    // Nothing has created the data directory yet, so the write has to make it.
    kv::write_instance_db(qstring(data), {});
    EXPECT_EQ(read_file(file), "{\n}\n");
}
} // namespace
