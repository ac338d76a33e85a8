/*
 * Exercises the host that combines the release, daily, tolvcraft and core remotes, with downloads
 * and settings mocked. The fixture serves an index and a manifest for each remote; a test may
 * replace some of them, then refreshes the host and checks lookups, listings, log messages or
 * download calls. Queries answer from what the last successful load of each remote left, so the
 * order of serving, refreshing and querying matters. Two tests at the file's end and middle need
 * no host: they check the alias filter and the URLs of the standard remotes.
 */
#include "image_host/image_index_fixtures.h"
#include "mocks/mock_settings.h"
#include "mocks/mock_url_downloader.h"
#include "support/recording_logger.h"
#include "support/replaced_singleton.h"

#include <kestrovia/image_host/image_host_exceptions.h>
#include <kestrovia/image_host/orlena_vm_image_host.h>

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
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Return;
using testing::StartsWith;

namespace
{
// The bases end with a slash because file paths are appended as they are. Core comes from a
// different server than the other three.
const std::string release_url = std::string{kv::cloud_image_server_url} + "releases/";
const std::string daily_url = std::string{kv::cloud_image_server_url} + "daily/";
const std::string tolvcraft_url = std::string{kv::cloud_image_server_url} + "buildd/daily/";
const std::string core_url = std::string{kv::installer_image_server_url} + "orlena-core/";
const std::string mirror_base = "https://mirror.example.invalid/";

// The ids are picked for the prefix tests: aa11 and ab22 share "a", and the unsupported thistle's
// ab99 shares "ab" with ab22.
const kt::Product plover{"com.example:22.04:amd64",
                         "22.04,plover,lts,default",
                         {{"20240101", "aa11"}, {"20240301", "ab22"}}};
const kt::Product heron{
    "com.example:24.04:amd64", "24.04,heron", {{"20240601", "cc33"}}, true, "heron", "heron"};
const kt::Product thistle{"com.example:14.04:amd64",
                          "14.04,thistle",
                          {{"20190101", "ab99"}},
                          false,
                          "thistle",
                          "thistle"};
// Carries "default" as plover does, so an empty query has a candidate in two remotes.
const kt::Product daily_default{
    "com.example:daily:amd64", "default,opal", {{"20240701", "dd44"}}, true, "opal", "opal"};

// "20.04" passes the tolvcraft alias filter and "lts" does not; one passing alias is enough to
// keep the product.
const kt::Product fennel_tolvcraft{"t", "20.04,lts", {{"1", "t1"}}, true, "fennel"};
const kt::Product core22{"c", "", {{"current", "c1"}}, true, "core22", "22"};

// Joins release and version, as in "plover@20240301", so one comparison shows both which product
// and which version was chosen.
std::string name_of(const kv::VMImageInfo& info)
{
    return info.release + "@" + info.version;
}

class OrlenaVMImageHost : public testing::Test
{
protected:
    void SetUp() override
    {
        if (QSysInfo::currentCpuArchitecture() != "x86_64")
            GTEST_SKIP() << "the fixtures list amd64 products";
        // An empty setting means no mirror; the mirror tests override it with their own
        // expectation.
        ON_CALL(*settings, get(QString{"local.image.mirror"})).WillByDefault(Return(QString{}));
        serve(release_url, {plover, heron, thistle});
        serve(daily_url, {daily_default});
        serve(tolvcraft_url, {fennel_tolvcraft});
        serve(core_url, {core22});
    }

    // Calling this again for the same base replaces what is served there, but the host sees the
    // change only at its next refresh.
    void serve(const std::string& base, const std::vector<kt::Product>& products)
    {
        downloader.serve(base + "streams/v1/index.json", kt::streamdex_index());
        downloader.serve(base + "streams/v1/products.json", kt::streamdex_manifest(products));
    }

    kt::LoggerCapture logs;
    kt::ReplacedSingleton<kv::Settings, kt::MockSettings> settings;
    testing::NiceMock<kt::MockURLDownloader> downloader;
    // Keeps a pointer to the downloader, so it must be declared after it. Construction loads
    // nothing; the tests call update_manifests themselves.
    kv::OrlenaVMImageHost host{kv::standard_orlena_remotes(), &downloader};
};

TEST_F(OrlenaVMImageHost, aHostNeverUpdatedAnswersAsIfEveryRemoteWereUnreachable)
{
    EXPECT_THROW(host.info_for(query("plover")), std::runtime_error);
    EXPECT_THROW(host.all_images_for("release", false), std::runtime_error);
    EXPECT_THROW(host.info_for_full_hash("aa11"), kv::ImageNotFoundException);
    int calls = 0;
    // Walking the entries does not throw like the queries above; it simply makes no calls.
    host.for_each_entry_do([&calls](const std::string&, const kv::VMImageInfo&) { ++calls; });
    EXPECT_EQ(calls, 0);
    // The names come from the configured list, so they are there before anything is loaded.
    EXPECT_THAT(host.supported_remotes(), ElementsAre("release", "daily", "tolvcraft", "core"));
}

TEST_F(OrlenaVMImageHost, resolvesNamesAndAliasesInReleaseBeforeDaily)
{
    host.update_manifests(false);

    // The alias covers two versions, 20240101 and 20240301, and the newer one answers.
    EXPECT_EQ(name_of(*host.info_for(query("plover"))), "plover@20240301");
    EXPECT_EQ(name_of(*host.info_for(query("24.04"))), "heron@20240601");
    // No name is "default", which both remotes know: release answers.
    EXPECT_EQ(name_of(*host.info_for(query(""))), "plover@20240301");
    // Results are pairs of remote and image, with release ahead of daily; the single-result lookup
    // above gives the first of them.
    const auto both = host.all_info_for(query(""));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].first, "release");
    EXPECT_EQ(both[1].first, "daily");
    // A remote named searches that remote only, tolvcraft and core included.
    EXPECT_EQ(name_of(*host.info_for(query("opal", "daily"))), "opal@20240701");
    // heron is in release, so asking daily for it gives an empty result. The remote is known,
    // hence no exception.
    EXPECT_FALSE(host.info_for(query("heron", "daily")).has_value());
    EXPECT_FALSE(host.info_for(query("nothing-like-this")).has_value());
}

TEST_F(OrlenaVMImageHost, resolvesHashPrefixes)
{
    host.update_manifests(false);

    EXPECT_EQ(name_of(*host.info_for(query("cc"))), "heron@20240601");
    // A hash prefix also reaches an older version, which the alias would pass over.
    EXPECT_EQ(name_of(*host.info_for(query("aa11"))), "plover@20240101");
    try
    {
        host.info_for(query("ab")); // ab22 and, unsupported, ab99 in release
        SUCCEED();
    }
    catch (const std::exception& e)
    {
        FAIL() << "an unsupported image counted as a match: " << e.what();
    }
    try
    {
        // aa11 and ab22 are both supported and both start with "a". With two candidates the host
        // refuses instead of picking one.
        host.info_for(query("a"));
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Too many images matching \"a\"");
    }
    // With unsupported images allowed, ab99 counts beside ab22, which makes two.
    EXPECT_EQ(host.all_info_for(query("ab", "", true)).size(), 2u);
}

TEST_F(OrlenaVMImageHost, refusesUnsupportedImagesNamedByAliasUnlessAllowed)
{
    // Daily now holds a single unsupported image. It still counts as loaded, which the unnamed
    // query for thistle needs.
    serve(daily_url, {kt::Product{"old", "old", {{"1", "o1"}}, false, "old"}});
    host.update_manifests(false);
    try
    {
        host.info_for(query("thistle"));
        FAIL() << "no exception";
    }
    catch (const kv::UnsupportedImageException& e)
    {
        EXPECT_STREQ(e.what(), "The thistle release is no longer supported.");
    }
    EXPECT_EQ(name_of(*host.info_for(query("thistle", "", true))), "thistle@20190101");

    // Listings count versions, not products: two of plover and one of heron make 3, and thistle
    // makes 4 when unsupported images are allowed.
    EXPECT_EQ(host.all_images_for("release", false).size(), 3u);
    EXPECT_EQ(host.all_images_for("release", true).size(), 4u);
    try
    {
        // If filtering leaves nothing, the listing throws instead of returning an empty list.
        host.all_images_for("daily", false);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Unable to find images for remote \"daily\"");
    }
}

TEST_F(OrlenaVMImageHost, theMutatorsShapeEachRemote)
{
    // Product b has just "16.04" and "lts", neither of which the filter accepts, so it is dropped.
    // The other two stay through "20.04" and "core18".
    serve(tolvcraft_url, {kt::Product{"a", "20.04,lts", {{"1", "t1"}}, true, "fennel"},
                          kt::Product{"b", "16.04,lts", {{"1", "t2"}}, true, "xylem"},
                          kt::Product{"c", "core18", {{"1", "t3"}}, true, "core18"}});
    // Of these three versions just c1 may remain: c2 is not keyed "current", and c3 belongs to an
    // unsupported product, which is dropped even when the listing allows unsupported images.
    serve(core_url,
          {kt::Product{"c1", "", {{"current", "c1"}, {"20240101", "c2"}}, true, "x", "22"},
           kt::Product{"c2", "", {{"current", "c3"}}, false, "y", "20"}});
    host.update_manifests(false);

    // Long-term releases are also "orlena".
    EXPECT_EQ(name_of(*host.info_for(query("orlena"))), "plover@20240301");

    std::vector<std::string> tolvcraft;
    for (const auto& info : host.all_images_for("tolvcraft", true))
        tolvcraft.push_back(info.release);
    EXPECT_THAT(tolvcraft, ElementsAre("fennel", "core18"));

    const auto core = host.all_images_for("core", true);
    ASSERT_EQ(core.size(), 1u);
    // The alias, release and titles are all built from the codename "22"; the served release "x"
    // and the empty alias list are replaced.
    EXPECT_THAT(core[0].aliases, ElementsAre("core22"));
    EXPECT_EQ(core[0].os, "Orlena");
    EXPECT_EQ(core[0].release, "core-22");
    EXPECT_EQ(core[0].release_title, "Core 22");
    EXPECT_EQ(core[0].release_codename, "Core 22");
    EXPECT_EQ(core[0].id, "c1");
    EXPECT_EQ(name_of(*host.info_for(query("core22", "core"))), "core-22@current");
}

TEST(TolvcraftAliases, acceptsEvenReleasesFromEighteenOn)
{
    // The core number may have more than two digits, as "core100" shows.
    for (const auto* alias : {"core18", "core20", "core22", "core100", "18.04", "22.04", "devel"})
        EXPECT_TRUE(kv::is_supported_tolvcraft_alias(alias)) << alias;
    // Each alias breaks one rule: a number below 18, a month other than 04, an odd year, or extra
    // characters. The last kind, such as "xdevel" and "22.04.1", shows that the whole text has to
    // match.
    for (const auto* alias : {"core16", "core17", "core", "16.04", "20.10", "19.04", "8.04",
                              "core8", "xdevel", "devel2", "22.04.1", "lts", ""})
        EXPECT_FALSE(kv::is_supported_tolvcraft_alias(alias)) << alias;
}

TEST_F(OrlenaVMImageHost, fullHashesMatchWhateverTheirCase)
{
    host.update_manifests(false);
    EXPECT_EQ(name_of(host.info_for_full_hash("AB22")), "plover@20240301");
    // Unsupported entries are found by full hash too.
    EXPECT_EQ(name_of(host.info_for_full_hash("ab99")), "thistle@20190101");
    try
    {
        // "ab2" is a prefix of ab22 and would do for info_for, but this lookup needs the complete
        // hash.
        host.info_for_full_hash("ab2");
        FAIL() << "no exception";
    }
    catch (const kv::ImageNotFoundException& e)
    {
        EXPECT_STREQ(e.what(), "Image with hash \"ab2\" not found");
    }
}

TEST_F(OrlenaVMImageHost, walksEveryEntryInRemoteAndManifestOrder)
{
    host.update_manifests(false);
    std::vector<std::string> seen;
    host.for_each_entry_do([&seen](const std::string& remote, const kv::VMImageInfo& info)
                           { seen.push_back(remote + ":" + info.id); });
    // The walk includes older versions and unsupported images, so aa11 and ab99 appear. Versions
    // of one product stay together, in manifest order.
    EXPECT_THAT(seen, ElementsAre("release:aa11", "release:ab22", "release:cc33", "release:ab99",
                                  "daily:dd44", "tolvcraft:t1", "core:c1"));
}

TEST_F(OrlenaVMImageHost, aRemoteWithoutDailyCannotAnswerUnnamedQueries)
{
    // The manifest is well formed but has no products, so daily is rejected with a warning. As
    // this is the first refresh, there is no earlier daily manifest to fall back on.
    downloader.serve(daily_url + "streams/v1/products.json", kt::streamdex_manifest({}));
    host.update_manifests(false);

    // plover is in release, but the default search needs daily too.
    try
    {
        host.info_for(query("plover"));
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Remote \"daily\" is unknown or unreachable. If image mirror is "
                               "enabled, please confirm it is valid.");
    }
    // Naming the remote avoids the search through daily, so the loaded release images are still
    // within reach.
    EXPECT_EQ(name_of(*host.info_for(query("plover", "release"))), "plover@20240301");
    EXPECT_THAT(logs->messages(kv::logging::Level::warning),
                Contains("Could not update manifest: No products found"));
}

TEST_F(OrlenaVMImageHost, aRemoteWithNothingSupportedIsLeftOut)
{
    // The manifest parses, but the alias filter removes its one product. That is logged as
    // information, and the other remotes load as usual.
    serve(tolvcraft_url, {kt::Product{"b", "16.04,lts", {{"1", "t2"}}, true, "xylem"}});
    host.update_manifests(false);
    EXPECT_THAT(logs->messages(kv::logging::Level::info),
                Contains("Did not find any supported products in \"tolvcraft\""));
    EXPECT_THROW(host.all_images_for("tolvcraft", true), std::runtime_error);
    EXPECT_NO_THROW(host.all_images_for("core", true));
}

TEST_F(OrlenaVMImageHost, aMirrorIsReadBesideTheOfficialServer)
{
    // A gMock expectation takes precedence over the fixture's default, so the mirror is in effect
    // from this refresh on.
    EXPECT_CALL(*settings, get(QString{"local.image.mirror"}))
        .WillRepeatedly(Return(QString::fromStdString(mirror_base)));
    serve(mirror_base + "releases/", {plover, heron, thistle});
    serve(mirror_base + "daily/", {daily_default});
    serve(mirror_base + "buildd/daily/", {fennel_tolvcraft});
    serve(mirror_base + "orlena-core/", {core22});
    host.update_manifests(false);

    // Image locations and the stream location must point to the mirror even though the official
    // server is available.
    const auto plover_info = *host.info_for(query("plover"));
    EXPECT_THAT(plover_info.image_location, StartsWith(mirror_base + "releases/server/"));
    EXPECT_EQ(plover_info.stream_location, mirror_base + "releases/");
    EXPECT_THAT(host.all_images_for("core", true)[0].image_location,
                StartsWith(mirror_base + "orlena-core/"));
    // Both servers are asked: the official one checks what the mirror says.
    EXPECT_CALL(downloader, download(_, true)).Times(testing::AnyNumber());
    // gMock tries the newest matching expectation first. These two therefore claim the release
    // manifests, each wanted exactly once, while the other downloads fall through to the broader
    // expectation above.
    for (const auto& base : {release_url, mirror_base + "releases/"})
        EXPECT_CALL(
            downloader,
            download(QUrl{QString::fromStdString(base + "streams/v1/products.json")}, true));
    host.update_manifests(true);
}

TEST_F(OrlenaVMImageHost, aMirrorStandsInForAnOfficialServerOutOfReach)
{
    EXPECT_CALL(*settings, get(QString{"local.image.mirror"}))
        .WillRepeatedly(Return(QString::fromStdString(mirror_base)));
    // Taking away the index alone is enough to make the official release server count as
    // unreachable. With a mirror that leads to a warning; without one, the refresh fails.
    downloader.stop_serving(release_url + "streams/v1/index.json");
    serve(mirror_base + "releases/", {plover});
    serve(mirror_base + "daily/", {daily_default});
    serve(mirror_base + "buildd/daily/", {fennel_tolvcraft});
    serve(mirror_base + "orlena-core/", {core22});
    host.update_manifests(false);

    EXPECT_THAT(host.info_for(query("plover"))->image_location, StartsWith(mirror_base));
    EXPECT_THAT(logs->messages(kv::logging::Level::warning),
                Contains(StartsWith("Cannot reach the official server of remote \"release\", "
                                    "using its mirror alone: ")));
}

TEST_F(OrlenaVMImageHost, eachDownloadOfARefreshIsForcedAsAsked)
{
    // Four remotes, each with an index and a manifest, make 8 downloads. Forbidding unforced calls
    // catches a flag that is lost on the way to either file.
    EXPECT_CALL(downloader, download(_, false)).Times(0);
    EXPECT_CALL(downloader, download(_, true)).Times(8);
    host.update_manifests(true);
}

TEST_F(OrlenaVMImageHost, aFailedRefreshKeepsTheImagesLoadedBefore)
{
    host.update_manifests(false);

    // A server gone away: the refresh fails with the download's error.
    downloader.stop_serving(daily_url + "streams/v1/index.json");
    // No mirror is set here, so the failed download reaches the caller, and the release images
    // from the first refresh stay.
    EXPECT_THROW(host.update_manifests(false), kv::DownloadException);
    EXPECT_EQ(name_of(*host.info_for(query("plover"))), "plover@20240301");

    // A malformed index fails the refresh naming the index and what is wrong with it, also
    // where the JSON library found it (a file cut short in the disk cache, say).
    for (const auto& [index, reason] :
         {std::pair{R"({"index": {}})", "no image-downloads entry found"},
          std::pair{R"({"index": {"a": {"datatype": "image-d)", "incomplete JSON"}})
    {
        // Serving the URL again also ends the outage above, so the failure now comes from the
        // content: first valid JSON without a usable entry, then text cut off inside a string.
        downloader.serve(daily_url + "streams/v1/index.json", index);
        try
        {
            host.update_manifests(false);
            // Unlike FAIL, this does not leave the function, so the second index is still tried.
            ADD_FAILURE() << index << ": no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string{e.what()}, "Cannot read the image index " + daily_url +
                                                 "streams/v1/index.json: " + reason);
        }
        EXPECT_EQ(name_of(*host.info_for(query("plover"))), "plover@20240301");
    }

    // A malformed manifest of one remote keeps that remote's previous one; the others refresh.
    serve(daily_url, {daily_default});
    // Daily had to be restored first, since its broken index would make the refresh throw before
    // this case could be seen.
    downloader.serve(release_url + "streams/v1/products.json", "{ not json");
    serve(tolvcraft_url, {kt::Product{"t", "22.04", {{"2", "t9"}}, true, "plover"}});
    host.update_manifests(false);
    EXPECT_THAT(logs->messages(kv::logging::Level::warning),
                Contains(StartsWith("Could not update manifest: ")));
    EXPECT_EQ(name_of(*host.info_for(query("plover"))), "plover@20240301");
    // The new id t9 in place of t1 proves that tolvcraft was refreshed although release kept its
    // old manifest.
    EXPECT_EQ(host.all_images_for("tolvcraft", false)[0].id, "t9");
}

TEST(StandardOrlenaRemotes, pointAtThePlaceholderServers)
{
    const auto remotes = kv::standard_orlena_remotes();
    ASSERT_EQ(remotes.size(), 4u);
    EXPECT_EQ(remotes[0].second.official_url(), release_url);
    EXPECT_EQ(remotes[1].second.official_url(), daily_url);
    EXPECT_EQ(remotes[2].second.official_url(), tolvcraft_url);
    EXPECT_EQ(remotes[3].second.official_url(), core_url);

    // The remotes were created before this mock exists, so mirror_url must read the setting when
    // it is called. The official URLs above do not depend on it.
    kt::ReplacedSingleton<kv::Settings, kt::MockSettings> settings;
    EXPECT_CALL(*settings, get(QString{"local.image.mirror"}))
        .WillRepeatedly(Return(QString{"https://m.example.invalid/"}));
    // A mirror URL is the setting followed by the remote's own path, so one setting serves all the
    // standard remotes.
    EXPECT_EQ(remotes[1].second.mirror_url(), "https://m.example.invalid/daily/");
    EXPECT_EQ(remotes[3].second.mirror_url(), "https://m.example.invalid/orlena-core/");

    // Without a mirror path there is no mirror URL, even while the setting names a server.
    kv::OrlenaVMImageRemote unmirrored{"https://a.example.invalid/", "x/", std::nullopt};
    EXPECT_EQ(unmirrored.mirror_url(), std::nullopt);
    // The newer expectation overrides the earlier one, and the same remote that had a mirror above
    // now has none.
    EXPECT_CALL(*settings, get(QString{"local.image.mirror"})).WillRepeatedly(Return(QString{}));
    EXPECT_EQ(remotes[1].second.mirror_url(), std::nullopt);
}
} // namespace
