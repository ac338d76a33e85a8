/*
 * Fixes the JSON form of vault records and the way their file is loaded. Tests of the file go
 * through write_records and load_records in a temporary directory, while tests of a single record
 * convert parsed JSON directly. The two levels fail differently: converting a bad record throws,
 * whereas loading a bad file returns the records that could be read and keeps the original under a
 * name ending in ".corrupt".
 */
#include "image_vault/image_files.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

#include <kestrovia/image_vault/vault_record.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace json = boost::json;
namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace std::chrono_literals;
using kt::read_file;
using kt::write_file;
using testing::HasSubstr;

namespace
{

kv::VaultRecord sample_record()
{
    kv::VaultRecord record;
    record.image = {"/cache/vault/images/kestrel-20240101/disk.img",
                    "abc123",
                    "24.04 LTS",
                    "",
                    "20240101",
                    "Orlena",
                    {"kestrel", "lts"}};
    // The name and allow_unsupported are given values here although the file holds neither, so the
    // round trip can show that they come back as defaults.
    record.query.name = "vm1";
    record.query.release = "kestrel";
    record.query.persistent = true;
    record.query.remote_name = "release";
    record.query.query_type = kv::Query::by_alias;
    record.query.allow_unsupported = true;
    // The count is in units of 100 ns, so this is 1,735,000,000 whole seconds after 1970 and
    // survives the round trip without rounding.
    record.last_accessed = kv::from_record_clock(17350000000000000);
    return record;
}

// The JSON of a record whose members are given (as JSON text).
std::string record_json(const std::string& image_members, const std::string& query_members,
                        const std::string& last_accessed = R"("last_accessed": 1)")
{
    // The pieces are pasted in as they are, so callers supply valid, comma-separated members.
    // last_accessed is a whole member, name included, which lets a test swap it for another and so
    // leave it out.
    return R"({"image": {)" + image_members + R"(}, "query": {)" + query_members + "}, " +
           last_accessed + "}";
}

// Just the required members; the refusal cases take them away one at a time. An empty alias list
// counts as present.
constexpr auto minimal_image = R"("path": "/p", "id": "i", "aliases": [])";
constexpr auto minimal_query = R"("release": "r", "persistent": false)";
} // namespace

TEST(VaultRecord, writesTheStoredLayoutAndReadsItBack)
{
    kt::TempDir dir;
    const auto file = dir / "records.json";
    kv::write_records({{"abc123", sample_record()}}, file);

    // Compared as literal text, so member order, four-space indentation and the final newline are
    // all fixed. Each alias is an object of its own, and query_type is stored as a number,
    // by_alias being 0.
    EXPECT_EQ(read_file(file), R"({
    "abc123": {
        "image": {
            "path": "/cache/vault/images/kestrel-20240101/disk.img",
            "id": "abc123",
            "original_release": "24.04 LTS",
            "current_release": "",
            "release_date": "20240101",
            "os": "Orlena",
            "aliases": [
                {
                    "alias": "kestrel"
                },
                {
                    "alias": "lts"
                }
            ]
        },
        "query": {
            "release": "kestrel",
            "persistent": true,
            "remote_name": "release",
            "query_type": 0
        },
        "last_accessed": 17350000000000000
    }
}
)");

    const auto records = kv::load_records(file);
    ASSERT_EQ(records.size(), 1u);
    const auto& read = records.at("abc123");
    // The expected value is the sample less what the file leaves out; comparing with the untouched
    // sample would fail.
    auto expected = sample_record();
    expected.query.name.clear(); // neither is stored
    expected.query.allow_unsupported = false;
    EXPECT_EQ(read.image, expected.image);
    EXPECT_EQ(read.query, expected.query);
    EXPECT_EQ(read.last_accessed, expected.last_accessed);
}

TEST(VaultRecord, storesTheClockInHundredsOfNanosecondsSince1970)
{
    const auto time = std::chrono::system_clock::time_point{} + 86400s + 1500ns;
    // One day is 864,000,000,000 units of 100 ns, and 1500 ns adds 15 more.
    EXPECT_EQ(kv::to_record_clock(time), 864000000015);
    EXPECT_EQ(kv::from_record_clock(864000000015),
              std::chrono::system_clock::time_point{} + 86400s + 1500ns);
    // Far beyond what the system clock holds: the clock's last moment, not a time in the past.
    EXPECT_EQ(kv::from_record_clock(INT64_MAX), std::chrono::system_clock::time_point::max());
}

TEST(VaultRecord, fillsOptionalMembersWithTheirDefaults)
{
    // The extra member "unknown" shows that names the reader does not know are skipped rather than
    // refused.
    const auto record = json::value_to<kv::VaultRecord>(json::parse(
        record_json(minimal_image, minimal_query, R"("last_accessed": 0, "unknown": 3)")));
    EXPECT_EQ(record.image.path, "/p");
    EXPECT_EQ(record.image.os, "");
    EXPECT_EQ(record.image.release_date, "");
    EXPECT_EQ(record.query.remote_name, "");
    EXPECT_EQ(record.query.query_type, kv::Query::by_alias);
    // A count of 0 means "just now", so such a record does not expire at the next prune.
    EXPECT_LT(std::chrono::system_clock::now() - record.last_accessed, 1min);
}

TEST(VaultRecord, refusesRecordsThatLackWhatIsRequired)
{
    struct Case
    {
        const char* what;
        std::string json;
    };
    // Each row breaks one rule. The first puts "x" where last_accessed would be, since the helper
    // always writes a third member. Types are strict as well: 1 is no boolean and "0" is no
    // number.
    const std::vector<Case> cases{
        {"no last_accessed", record_json(minimal_image, minimal_query, R"("x": 1)")},
        {"no image", R"({"query": {"release": "r", "persistent": false}, "last_accessed": 1})"},
        {"no query", R"({"image": {"path": "/p", "id": "i", "aliases": []}, "last_accessed": 1})"},
        {"no path", record_json(R"("id": "i", "aliases": [])", minimal_query)},
        {"no id", record_json(R"("path": "/p", "aliases": [])", minimal_query)},
        {"no aliases", record_json(R"("path": "/p", "id": "i")", minimal_query)},
        {"aliases as plain texts",
         record_json(R"("path": "/p", "id": "i", "aliases": ["a"])", minimal_query)},
        {"an alias object without alias",
         record_json(R"("path": "/p", "id": "i", "aliases": [{"name": "a"}])", minimal_query)},
        {"no release", record_json(minimal_image, R"("persistent": false)")},
        {"no persistent", record_json(minimal_image, R"("release": "r")")},
        {"persistent as a number",
         record_json(minimal_image, R"("release": "r", "persistent": 1)")},
        {"query_type as text",
         record_json(minimal_image, R"("release": "r", "persistent": false, "query_type": "0")")},
        {"last_accessed as text",
         record_json(minimal_image, minimal_query, R"("last_accessed": "1")")},
        {"a record that is not an object", "[1]"},
    };
    // Any exception type will do. Parsing happens inside the check too, so new rows must be valid
    // JSON, or a syntax error would pass for a refusal.
    for (const auto& c : cases)
        EXPECT_ANY_THROW(json::value_to<kv::VaultRecord>(json::parse(c.json))) << c.what;
}

TEST(VaultRecord, aMissingOrEmptyFileHoldsNoRecordsAndAnEmptyOneIsKeptAside)
{
    kt::TempDir dir;
    // A missing file is a normal start, so nothing is set aside, unlike the empty file below,
    // which is moved away.
    EXPECT_TRUE(kv::load_records(dir / "missing.json").empty());
    EXPECT_FALSE(fs::exists(dir / "missing.json.corrupt"));
    // Every write leaves at least "{}": an empty file is one cut short.
    write_file(dir / "empty.json", "");
    EXPECT_TRUE(kv::load_records(dir / "empty.json").empty());
    EXPECT_TRUE(fs::exists(dir / "empty.json.corrupt"));
    EXPECT_FALSE(fs::exists(dir / "empty.json"));
}

TEST(VaultRecord, aLinkInPlaceOfTheFileIsNeitherReadNorFollowed)
{
    kt::TempDir dir;
    // The target is valid JSON on purpose: nothing in its syntax would cause it to be set aside,
    // so that has to happen because of the link.
    write_file(dir / "outside.json", R"({"planted": {}})");
    fs::create_symlink(dir / "outside.json", dir / "records.json");

    EXPECT_TRUE(kv::load_records(dir / "records.json").empty());
    // The link itself was moved, not a copy of what it points to. The name is then free, and the
    // write below creates a regular file without touching outside.json.
    EXPECT_TRUE(fs::is_symlink(dir / "records.json.corrupt"));
    kv::write_records({}, dir / "records.json");
    EXPECT_FALSE(fs::is_symlink(dir / "records.json"));
    EXPECT_EQ(kt::read_file(dir / "outside.json"), R"({"planted": {}})");
}

TEST(VaultRecord, setsAsideAFileThatIsNotAJsonObject)
{
    kt::TempDir dir;
    kt::LoggerCapture logs;
    // In turn a trailing comma, a comment, an array at the top level, and a string with a byte
    // that is not valid UTF-8.
    for (const std::string text : {"{\"a\": 1,}", "// comment\n{}", "[]", "{\"a\": \"\xff\"}"})
    {
        const auto file = dir / "records.json";
        write_file(file, text);
        EXPECT_TRUE(kv::load_records(file).empty()) << text;
        EXPECT_FALSE(fs::exists(file)) << text;
        EXPECT_EQ(read_file(dir / "records.json.corrupt"), text);
        // Clears the kept copy so that the next round cannot pass on the text of this one.
        fs::remove(dir / "records.json.corrupt");
    }
    EXPECT_TRUE(logs->contains(kv::logging::Level::error, "image vault", "kept as"));
}

TEST(VaultRecord, keepsTheReadableRecordsOfAFileWithABadOne)
{
    kt::TempDir dir;
    kt::LoggerCapture logs;
    const auto file = dir / "records.json";
    // The bad record lacks id and aliases, but the text as a whole is valid JSON, so the failure
    // concerns one record and not the file.
    const auto text = "{\"good\": " + record_json(minimal_image, minimal_query) +
                      ", \"bad\": " + record_json(R"("path": "/p")", minimal_query) + "}";
    write_file(file, text);

    const auto records = kv::load_records(file);
    EXPECT_EQ(records.size(), 1u);
    EXPECT_TRUE(records.contains("good"));
    // The next save drops the bad record; its text survives beside the file.
    EXPECT_EQ(read_file(file), text);
    // Here the file is copied, not moved: it stays in place, and both names hold the same text.
    EXPECT_EQ(read_file(dir / "records.json.corrupt"), text);
    EXPECT_TRUE(logs->contains(kv::logging::Level::error, "image vault", "\"bad\""));
}

TEST(VaultRecord, refusesNestingDeeperThan32Levels)
{
    kt::TempDir dir;
    const auto file = dir / "records.json";
    // Forty arrays inside the outer object make 41 levels. The brackets balance, so the syntax
    // alone would be accepted.
    write_file(file, "{\"a\": " + std::string(40, '[') + std::string(40, ']') + "}");
    EXPECT_TRUE(kv::load_records(file).empty());
    EXPECT_TRUE(fs::exists(dir / "records.json.corrupt"));
}
