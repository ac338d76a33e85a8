/*
 * Drives the host that reads one distributions index, with a mocked downloader standing in for the
 * network. Tests built on the fixture mostly put JSON text at index_url, call update_manifests,
 * and then query the host or read the captured log. The served text reaches the host because SetUp
 * puts the same URL into KESTROVIA_DISTRIBUTIONS_URL. Together they pin down which entries are
 * kept, what a query gives before a refresh, and what a failed refresh leaves behind.
 */
#include "image_host/image_index_fixtures.h"
#include "mocks/mock_url_downloader.h"
#include "support/recording_logger.h"

#include <kestrovia/image_host/custom_vm_image_host.h>
#include <kestrovia/image_host/image_host_exceptions.h>

#include <QString>
#include <QSysInfo>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using kt::query;
using testing::_;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

namespace
{
constexpr auto index_url = "https://distributions.example.invalid/index.json";

std::string entry(const std::string& aliases, const std::string& id, const std::string& arch,
                  const std::string& os = R"("os": "Sorrel",)")
{
    return R"({"aliases": ")" + aliases + R"(", )" + os +
           R"( "release": "birch", "release_title": "12", "release_codename": "birch",
               "items": {")" +
           arch + R"(": {"image_location": "https://example.invalid/)" + id + R"(.img", "id": ")" +
           id + R"(", "version": "20240101", "size": 42}}})";
}

// The distributions index of these (key, entry) members, in order.
std::string index_of(const std::vector<std::pair<std::string, std::string>>& members)
{
    std::string text = "{";
    // The text holds just "{" before the first member, so its size of 1 suppresses the comma;
    // later members get one. An empty list gives "{}".
    for (const auto& [key, value] : members)
        text += (text.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
    return text + "}";
}

class CustomVMImageHost : public testing::Test
{
protected:
    // The host member is already constructed when SetUp runs, so these tests depend on the URL
    // being looked up after construction.
    void SetUp() override { qputenv("KESTROVIA_DISTRIBUTIONS_URL", index_url); }
    // The environment belongs to the whole process; left set, the variable would reach later
    // tests.
    void TearDown() override { qunsetenv("KESTROVIA_DISTRIBUTIONS_URL"); }

    void serve(const std::string& index)
    {
        downloader.serve(index_url, QByteArray::fromStdString(index));
    }

    // Entries keyed by the running machine's own architecture let the tests work on any CPU.
    const std::string arch = QSysInfo::currentCpuArchitecture().toStdString();
    kt::LoggerCapture logs;
    testing::NiceMock<kt::MockURLDownloader> downloader;
    // Holds a pointer to the downloader, so it is declared after it and destroyed before it.
    kv::CustomVMImageHost host{&downloader};
};

TEST_F(CustomVMImageHost, servesTheEntriesForThisArchitecture)
{
    // "armonly" has an item for an invented architecture alone, so it has to disappear while the
    // entries around it keep their order.
    serve(index_of({{"sorrel", entry("sorrel, birch", "d1", arch)},
                    {"armonly", entry("armonly", "a1", "made-up-arch")},
                    {"fern", entry("fern", "f1", arch)}}));
    host.update_manifests(false);

    std::vector<std::string> ids;
    host.for_each_entry_do(
        [&ids](const std::string& remote, const kv::VMImageInfo& info)
        {
            EXPECT_EQ(remote, "");
            ids.push_back(info.id);
        });
    EXPECT_THAT(ids, ElementsAre("d1", "f1"));
    EXPECT_THAT(logs->messages(kv::logging::Level::debug),
                Contains("Skipping unsupported distro 'armonly' for arch '" + arch + "'"));
    // The count covers the members of the index, the skipped one included: 3 here, though two
    // images are kept.
    EXPECT_THAT(logs->messages(kv::logging::Level::debug), Contains("Found 3 items"));
    EXPECT_THAT(logs->messages(kv::logging::Level::debug),
                Contains(std::string{"Fetching images from "} + index_url));

    const auto sorrel = host.info_for(query("birch"));
    ASSERT_TRUE(sorrel);
    EXPECT_EQ(sorrel->image_location, "https://example.invalid/d1.img");
    EXPECT_EQ(sorrel->size, 42);
    // An id resolves like an alias, and the full-hash lookup ignores case, so "F1" finds "f1".
    EXPECT_EQ(host.info_for(query("f1"))->id, "f1");
    EXPECT_EQ(host.info_for_full_hash("F1").id, "f1");
    EXPECT_THAT(host.all_info_for(query("fern")), ElementsAre(testing::Pair("", testing::_)));
    EXPECT_THAT(host.all_info_for(query("nothing")), IsEmpty());
    // An empty release has no default image in this host: the result is empty and nothing is
    // thrown.
    EXPECT_FALSE(host.info_for(query("")).has_value());
    EXPECT_EQ(host.all_images_for("", false).size(), 2u);
    EXPECT_THAT(host.supported_remotes(), ElementsAre(""));
}

TEST_F(CustomVMImageHost, anAliasOfTwoEntriesNamesTheLaterOne)
{
    // "stable" is second in its list and follows a space, so finding i2 also shows that aliases
    // are trimmed after the split at commas.
    serve(index_of(
        {{"a", entry("stable, one", "i1", arch)}, {"b", entry("two, stable", "i2", arch)}}));
    host.update_manifests(false);
    EXPECT_EQ(host.info_for(query("stable"))->id, "i2");
    EXPECT_EQ(host.info_for(query("one"))->id, "i1");
}

TEST_F(CustomVMImageHost, namesNoRemoteButTheUnnamedOne)
{
    // An empty object is still a good index, so the unnamed remote becomes known and the errors
    // below come from the remote names alone.
    serve("{}");
    host.update_manifests(false);
    try
    {
        host.info_for(query("birch", "release"));
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Remote \"release\" is unknown or unreachable.");
    }
    EXPECT_THROW(host.all_images_for("daily", false), std::runtime_error);
}

TEST_F(CustomVMImageHost, beforeAnyRefreshItKnowsNothing)
{
    // Without a refresh even the unnamed remote counts as unknown, hence an exception instead of
    // an empty result.
    EXPECT_THROW(host.info_for(query("birch")), std::runtime_error);
    EXPECT_THROW(host.all_images_for("", false), std::runtime_error);
    try
    {
        host.info_for_full_hash("abc");
        FAIL() << "no exception";
    }
    catch (const kv::ImageNotFoundException& e)
    {
        EXPECT_STREQ(e.what(), "Image with hash \"abc\" not found");
    }
}

TEST_F(CustomVMImageHost, oneMalformedEntrySpoilsTheWholeIndex)
{
    // In turn: an entry without "os", an array, broken text, and a member that is not an object.
    // The valid "good" entry must not survive beside the bad one.
    for (const auto& index :
         {index_of({{"good", entry("good", "g1", arch)}, {"bad", entry("bad", "b1", arch, "")}}),
          std::string{"[1, 2]"}, std::string{"{ not json"}, std::string{R"({"a": 5})"}})
    {
        serve(index);
        host.update_manifests(false);
        EXPECT_THAT(host.all_images_for("", false), IsEmpty()) << index;
    }
    EXPECT_THAT(logs->messages(kv::logging::Level::warning),
                Contains("Failed to parse manifest: file does not contain a valid JSON object"));
}

TEST_F(CustomVMImageHost, aFailedRefreshKeepsTheImagesKnownBefore)
{
    serve(index_of({{"sorrel", entry("sorrel", "d1", arch)}}));
    host.update_manifests(false);

    // First kind of failure: the download itself. It is logged, not thrown, and d1 stays.
    downloader.stop_serving(index_url);
    host.update_manifests(true);
    EXPECT_THAT(logs->messages(kv::logging::Level::warning),
                Contains(testing::StartsWith("Failed to download manifest: failed to download "
                                             "from '")));
    EXPECT_EQ(host.info_for(query("sorrel"))->id, "d1");

    // Second kind: the download works but the text does not parse.
    serve("{ not json");
    host.update_manifests(false);
    EXPECT_EQ(host.info_for(query("sorrel"))->id, "d1");

    // A good index replaces what was there, even with nothing in it.
    serve("{}");
    host.update_manifests(false);
    EXPECT_FALSE(host.info_for(query("sorrel")).has_value());
}

TEST_F(CustomVMImageHost, aFirstRefreshThatFailsLeavesAnEmptyHost)
{
    // Nothing is served, so the download fails; yet the host now answers with empty results, where
    // one that was never refreshed throws.
    host.update_manifests(false);
    EXPECT_THAT(host.all_images_for("", false), IsEmpty());
    EXPECT_FALSE(host.info_for(query("sorrel")).has_value());
}

TEST_F(CustomVMImageHost, anAbortedDownloadEndsTheRefresh)
{
    // Other download failures are swallowed and logged, but an abort must reach the caller. The
    // host then still counts as never refreshed, so the query below throws.
    EXPECT_CALL(downloader, download(_, _))
        .WillOnce([](const QUrl&, bool) -> QByteArray
                  { throw kv::AbortedDownloadException{"Operation canceled"}; });
    EXPECT_THROW(host.update_manifests(false), kv::AbortedDownloadException);
    EXPECT_THROW(host.all_images_for("", false), std::runtime_error);
}

TEST(DistributionsUrl, comesFromTheEnvironmentUnlessEmpty)
{
    qputenv("KESTROVIA_DISTRIBUTIONS_URL", "https://127.0.0.1:1/d.json");
    EXPECT_EQ(kv::CustomVMImageHost::distributions_url(), "https://127.0.0.1:1/d.json");
    // A variable that is set but empty has to behave like one that is not set.
    qputenv("KESTROVIA_DISTRIBUTIONS_URL", "");
    EXPECT_EQ(kv::CustomVMImageHost::distributions_url(), kv::default_distributions_url);
    qunsetenv("KESTROVIA_DISTRIBUTIONS_URL");
    EXPECT_EQ(kv::CustomVMImageHost::distributions_url(), kv::default_distributions_url);
}
} // namespace
