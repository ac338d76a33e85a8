// The image hosts against a real HTTPS server on 127.0.0.1, reached the way an installation
// reaches a local index: through the "local.image.mirror" setting and KESTROVIA_DISTRIBUTIONS_URL.
#include "image_host/image_index_fixtures.h"
#include "mocks/mock_settings.h"
#include "support/https_server.h"
#include "support/qt_application.h"
#include "support/recording_logger.h"
#include "support/replaced_singleton.h"

#include <kestrovia/image_host/custom_vm_image_host.h>
#include <kestrovia/image_host/image_host_exceptions.h>
#include <kestrovia/image_host/orlena_vm_image_host.h>
#include <kestrovia/network/url_downloader.h>

#include <QString>
#include <QSysInfo>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using kt::query;
using namespace std::chrono_literals;
using testing::Contains;
using testing::Return;
using testing::StartsWith;

namespace
{
// Two versions, so that an alias has to choose: the tests expect 9f8e7d6c, the one with the later
// key.
const kt::Product plover{"com.example:22.04:amd64",
                         "22.04,plover,lts,default",
                         {{"20240101", "0a1b2c3d"}, {"20240301", "9f8e7d6c"}}};
const kt::Product heron{
    "com.example:24.04:amd64", "24.04,heron", {{"20240601", "5566aabb"}}, true, "heron", "heron"};

// Runs the real downloader against a local server that plays the mirror for the four standard
// remotes, each under its own directory. Members depend on their declaration order, and a test
// must refresh a host before querying it.
class ImageSources : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running; on another architecture the amd64
        // products would not match.
        if (QSysInfo::currentCpuArchitecture() != "x86_64")
            GTEST_SKIP() << "the fixtures list amd64 products";
        // The mirror base is read from the server once, here, and has to be in place before the
        // first refresh.
        ON_CALL(*settings, get(QString{"local.image.mirror"}))
            .WillByDefault(Return(QString::fromStdString(server.base_url())));

        serve("releases/", {plover, heron});
        serve("daily/",
              {kt::Product{"d", "default,opal", {{"20240701", "d0d0"}}, true, "opal", "opal"}});
        serve("buildd/daily/", {kt::Product{"t", "22.04", {{"1", "7e7e"}}, true, "plover"}});
        // The alias list is empty and the codename is "22"; the host has to derive the name
        // "core22" from it.
        serve("orlena-core/", {kt::Product{"c", "", {{"current", "c0c0"}}, true, "core", "22"}});
    }

    // The stream must end with a slash because the paths are appended directly. Index and manifest
    // are written as a pair, since the index points to the manifest.
    void serve(const std::string& stream, const std::vector<kt::Product>& products)
    {
        server.write_file(stream + "streams/v1/index.json", kt::streamdex_index());
        server.write_file(stream + "streams/v1/products.json", kt::streamdex_manifest(products));
    }

    // OpenSSL takes its certificate authorities from SSL_CERT_FILE. Returning a bool lets the call
    // run as a member initializer.
    static bool trust_test_authority()
    {
        return qputenv("SSL_CERT_FILE",
                       QByteArray::fromStdString(kt::HttpsServer::ca_file().string()));
    }

    kt::HttpsServer server; // makes the test authority first
    // Has to stay between the server, which creates the authority file, and the downloader, so
    // that the variable is set before any TLS connection is made.
    const bool trusted = trust_test_authority();
    kt::LoggerCapture logs;
    kt::ReplacedSingleton<kv::Settings, kt::MockSettings> settings;
    kv::URLDownloader downloader{30s};
    // Declared last, so it is destroyed before the downloader it points to.
    kv::OrlenaVMImageHost orlena{kv::standard_orlena_remotes(), &downloader};
};

TEST_F(ImageSources, theMirrorServesTheStandardRemotes)
{
    orlena.update_manifests(false);

    const auto by_alias = orlena.info_for(query("lts"));
    ASSERT_TRUE(by_alias);
    EXPECT_EQ(by_alias->id, "9f8e7d6c");
    EXPECT_EQ(by_alias->image_location,
              server.base_url() + "releases/server/plover/20240301/disk1.img");
    // No served alias list contains "orlena"; the host adds it to the product that carries "lts".
    // The empty query below resolves through "default", and "5566" is a prefix of heron's id
    // 5566aabb.
    EXPECT_EQ(orlena.info_for(query("orlena"))->id, "9f8e7d6c");
    EXPECT_EQ(orlena.info_for(query(""))->id, "9f8e7d6c");
    EXPECT_EQ(orlena.info_for(query("5566"))->release, "heron");
    EXPECT_EQ(orlena.info_for(query("opal", "daily"))->id, "d0d0");
    EXPECT_EQ(orlena.info_for(query("core22", "core"))->id, "c0c0");

    // An alias that nothing has: no entry, and what the vault then reports.
    EXPECT_FALSE(orlena.info_for(query("nonesuch")).has_value());
    EXPECT_STREQ(kv::ImageNotFoundException("nonesuch", "release").what(),
                 "Unable to find an image matching \"nonesuch\" in remote \"release\".");

    // Four remotes with an index and a manifest each make 8 requests. A set is compared, so their
    // order does not matter.
    std::set<std::string> asked;
    for (const auto& request : server.requests(8))
        asked.insert(request.path);
    EXPECT_EQ(asked,
              (std::set<std::string>{
                  "/releases/streams/v1/index.json", "/releases/streams/v1/products.json",
                  "/daily/streams/v1/index.json", "/daily/streams/v1/products.json",
                  "/buildd/daily/streams/v1/index.json", "/buildd/daily/streams/v1/products.json",
                  "/orlena-core/streams/v1/index.json", "/orlena-core/streams/v1/products.json"}));
}

TEST_F(ImageSources, aRefreshThatFailsLeavesTheEarlierImagesResolvable)
{
    orlena.update_manifests(false);

    // Well-formed JSON, but its one entry has another datatype, so the index offers no image list.
    // That makes the whole refresh throw.
    server.write_file("daily/streams/v1/index.json", R"({"index": {"x": {"datatype": "other"}}})");
    try
    {
        orlena.update_manifests(true);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string{e.what()}, "Cannot read the image index " + server.base_url() +
                                             "daily/streams/v1/index.json: no image-downloads "
                                             "entry found");
    }
    EXPECT_EQ(orlena.info_for(query("plover"))->id, "9f8e7d6c");

    // With the daily index restored, the release manifest is broken instead. A bad manifest is
    // logged and the refresh returns normally, unlike a bad index.
    server.write_file("daily/streams/v1/index.json", kt::streamdex_index());
    server.write_file("releases/streams/v1/products.json", R"({"products": "none"})");
    orlena.update_manifests(true);
    EXPECT_THAT(logs->messages(kv::logging::Level::warning),
                Contains(StartsWith("Could not update manifest: ")));
    EXPECT_EQ(orlena.info_for(query("plover"))->id, "9f8e7d6c");

    // With the server gone the download error reaches the caller, and the images from the first
    // refresh still answer after three failures in a row.
    server.stop();
    EXPECT_THROW(orlena.update_manifests(true), kv::DownloadException);
    EXPECT_EQ(orlena.info_for(query("plover"))->id, "9f8e7d6c");
    EXPECT_EQ(orlena.info_for(query("5566"))->release, "heron");
}

TEST_F(ImageSources, theDistributionsIndexComesFromItsEnvironmentVariable)
{
    const auto arch = QSysInfo::currentCpuArchitecture().toStdString();
    // The item has no "size", so this also shows that the size may be left out. The machine's own
    // architecture is spliced in as the key so that the entry is not skipped.
    server.write_file("distributions.json",
                      QByteArray::fromStdString(R"({"sorrel": {"aliases": "sorrel, birch",
        "os": "Sorrel", "release": "birch", "release_title": "12", "release_codename": "birch",
        "items": {")" + arch + R"(": {"image_location": "https://127.0.0.1/sorrel.qcow2",
                                      "id": "srl12", "version": "20240101"}}}})"));
    qputenv("KESTROVIA_DISTRIBUTIONS_URL",
            QByteArray::fromStdString(server.base_url() + "distributions.json"));

    kv::CustomVMImageHost custom{&downloader};
    custom.update_manifests(false);
    // The index is already loaded, so the variable can go before the checks and does not leak into
    // other tests.
    qunsetenv("KESTROVIA_DISTRIBUTIONS_URL");

    EXPECT_EQ(custom.info_for(query("birch"))->id, "srl12");
    // The fixture's other host is not refreshed in this test, so the request seen here comes from
    // the custom host.
    EXPECT_EQ(server.requests(1).back().path, "/distributions.json");
}
} // namespace
