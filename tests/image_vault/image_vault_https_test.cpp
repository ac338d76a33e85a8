// The vault as the daemon runs it: the custom image host reads a distributions index from the
// test HTTPS server on 127.0.0.1, the real downloader fetches a small qcow2 image (compressed with
// xz) from it, and the backend's preparation converts it with the real qemu-img.
#include "image_vault/image_files.h"
#include "support/https_server.h"
#include "support/qt_application.h"
#include "support/recording_logger.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/image_host/custom_vm_image_host.h>
#include <kestrovia/image_vault/default_vm_image_vault.h>
#include <kestrovia/network/trusted_certificates.h>
#include <kestrovia/network/url_downloader.h>
#include <kestrovia/platform/backends/shared/qemu_img/qemu_img_utils.h>

#include <QSysInfo>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <set>

namespace fs = std::filesystem;
namespace json = boost::json;
namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace
{
// Compared with the first argument of the progress monitor. The concurrent test counts reports of
// this type to learn that one request is waiting on the other's download.
constexpr int waiting_progress = 3;

// The digest doubles as the image's id: publish() puts it in the index by default, and the tests
// look up image records by it.
std::string sha256_of(const fs::path& file)
{
    return kv::ImageVaultUtils::instance().hash_file(file, kv::HashAlgorithm::sha256);
}

// The release "guest" matches the first alias that publish() writes into the index. The name is
// the instance's, and becomes its key in the instance records.
kv::Query guest_query(const std::string& name)
{
    kv::Query query;
    query.name = name;
    query.release = "guest";
    return query;
}

// Returns a value only so that it can initialise a fixture member, which makes it run at a fixed
// point of the construction, before the downloader exists.
bool trust_test_authority()
{
    kv::add_trusted_certificates(QString::fromStdString(kt::HttpsServer::ca_file().string()));
    return true;
}

// Fixture that runs a vault against a live local server. A test usually calls publish(), then
// make_vault(), then fetch(), and checks three things: the requests the server saw, the files
// under `dir` and the JSON record files. Vaults are locals of the tests and hold pointers to
// `host` and `downloader`, so they must be gone before the fixture's members are.
class ImageVaultOverHttps : public testing::Test
{
protected:
    void SetUp() override
    {
        // The virtual size is 4M, so a correct raw conversion has exactly 4 * 1024 * 1024 bytes,
        // the number many tests compare with.
        kt::make_qcow2(scratch / "guest.qcow2");
        // The uncompressed image stays beside its .xz form, and the update test later resizes it
        // to make a second version.
        kt::xz_of(scratch / "guest.qcow2");
    }

    // Serves `file` as the guest image of this version, with this id (its digest by default).
    void publish(const fs::path& file, const std::string& version,
                 std::optional<std::string> id = std::nullopt)
    {
        // For example "images/20240101/guest.qcow2.xz". The name has no leading slash because
        // base_url() already ends in one; image_path adds the slash to match the paths in the
        // server's request list and overrides.
        const auto name = "images/" + version + "/" + file.filename().string();
        server.write_file(name, QByteArray::fromStdString(kt::read_file(file)));
        // The item is keyed by the CPU architecture of the machine running the test, so the entry
        // fits wherever the test runs. Passing an id that is not the file's digest is how a test
        // makes the index disagree with the body served.
        const json::object index{
            {"guest",
             {{"aliases", "guest, testix"},
              {"os", "Testix"},
              {"release", "one"},
              {"release_title", "1"},
              {"release_codename", "one"},
              {"items",
               {{QSysInfo::currentCpuArchitecture().toStdString(),
                 {{"image_location", server.base_url() + name},
                  {"id", id.value_or(sha256_of(file))},
                  {"version", version},
                  {"size", static_cast<std::int64_t>(fs::file_size(file))}}}}}}}};
        server.write_file("distributions.json", QByteArray::fromStdString(json::serialize(index)));
        // The manifests are read again on each publish, so a test that publishes a second version,
        // or the same one with another id, has the new index in effect before its next fetch.
        host.update_manifests(true);
        image_path = "/" + name;
    }

    // Two vaults made in one test share the cache and data folders, so the second starts from the
    // records the first one wrote. That is how a restart is imitated.
    std::unique_ptr<kv::DefaultVMImageVault> make_vault(int expiry_days = 14)
    {
        return std::make_unique<kv::DefaultVMImageVault>(std::vector<kv::VMImageHost*>{&host},
                                                         &downloader, dir / "cache", dir / "data",
                                                         expiry_days);
    }

    // Gives each instance a folder of its own under data/instances, named after it; the prepared
    // image is expected there as guest.raw.
    kv::VMImage fetch(kv::VMImageVault& vault, const std::string& name)
    {
        return vault.fetch_image(guest_query(name), prepare, monitor, std::nullopt,
                                 dir / "data/instances" / name);
    }

    // An 8 MiB qcow2 image whose first 512 KiB are random, so that it takes many reads to
    // download and its end holds data clusters.
    fs::path make_incompressible_qcow2(const fs::path& folder)
    {
        // Only the first 512 KiB hold data; the rest stays zero, which qemu-img convert leaves out
        // of the qcow2 file. The file is therefore a little over 512 KiB while its virtual size is
        // 8 MiB. The fixed seed gives the same bytes on every run.
        std::string data(8 * 1024 * 1024, '\0');
        std::mt19937 random{7};
        std::generate_n(data.begin(), 512 * 1024, [&] { return static_cast<char>(random()); });
        // guest.raw stays in the folder, so a test can compare a fetched image with it byte by
        // byte.
        kt::write_file(folder / "guest.raw", data);
        const auto image = folder / "guest.qcow2";
        kt::run_tool("qemu-img", {"convert", "-q", "-f", "raw", "-O", "qcow2",
                                  kt::text(folder / "guest.raw"), kt::text(image)});
        return image;
    }

    // Counts GET requests for exactly this path, including those answered with an override such as
    // a 404 or a cut body. Tests that provoke failures therefore compare the count before and
    // after a fetch.
    std::size_t downloads_of(const std::string& path) const
    {
        // Kept in a local so that both iterators below come from the same list.
        const auto requests = server.requests();
        return std::count_if(requests.begin(), requests.end(),
                             [&](const auto& request)
                             { return request.method == "GET" && request.path == path; });
    }

    // An image from the index gets a subfolder here named after its release and version, such as
    // one-20240101.
    fs::path images_dir() const { return dir / "cache/vault/images"; }
    // Any argument other than "image" selects the instance records. A record file that does not
    // exist yet reads as an empty object, so "no records" can be checked the same way whether or
    // not the vault has written one.
    json::object records(const std::string& file) const
    {
        const auto path = file == "image"
                              ? dir / "cache/vault/kestroviad-image-records.json"
                              : dir / "data/vault/kestroviad-instance-image-records.json";
        return fs::exists(path) ? json::parse(kt::read_file(path)).as_object() : json::object{};
    }

    // The order of these members matters, since they are built from top to bottom and destroyed in
    // reverse. The server must exist before its URL goes into the environment, and both the
    // variable and the trusted authority must be in place before the downloader and the host are
    // built. `dir` holds the vault's own folders, `scratch` the material a test prepares.
    kt::TempDir dir;
    kt::TempDir scratch;
    kt::HttpsServer server;
    const bool trusted = trust_test_authority();
    kt::ScopedEnv index_url{"KESTROVIA_DISTRIBUTIONS_URL",
                            QByteArray::fromStdString(server.base_url() + "distributions.json")};
    kt::LoggerCapture logs;
    kv::URLDownloader downloader{60s};
    kv::CustomVMImageHost host{&downloader};
    // Set by publish(), so it refers to the image published last.
    std::string image_path;

    // Atomic because the concurrent test fetches from two threads.
    std::atomic_int prepared{0};
    // What the backend would do: bring the image into the format it boots.
    kv::PrepareAction prepare = [this](const kv::VMImage& image)
    {
        ++prepared;
        // Works on a copy so that the id and the other fields are kept and only the path changes,
        // from guest.qcow2 to the guest.raw beside it.
        auto converted = image;
        converted.path = kv::backend::convert_image_format(image.path, "raw");
        return converted;
    };
    kv::ProgressMonitor monitor = [](int, int) { return true; };
};
} // namespace

TEST_F(ImageVaultOverHttps, twoConcurrentFetchesDownloadOnceAndShareThePreparedImage)
{
    publish(scratch / "guest.qcow2.xz", "20240101");
    const auto id = sha256_of(scratch / "guest.qcow2.xz");

    // The preparation ends only once the other request has joined the download.
    std::promise<void> joined;
    // A shared future lets whichever thread ends up running the preparation wait on it, through a
    // const reference and more than once if need be.
    auto joined_future = joined.get_future().share();
    std::atomic_int waiting{0};
    const kv::ProgressMonitor watch = [&](int type, int)
    {
        // Only the first waiting report fulfils the promise, as a second set_value() would throw.
        // The type is tested first, so other reports do not raise the counter.
        if (type == waiting_progress && waiting++ == 0)
            joined.set_value();
        return true;
    };
    const auto slow_prepare = [&](const kv::VMImage& image)
    {
        // The limit turns a second request that never joins into a failed expectation instead of a
        // hang.
        EXPECT_EQ(joined_future.wait_for(120s), std::future_status::ready);
        return prepare(image);
    };
    auto vault = make_vault();
    const auto launch = [&](const std::string& name)
    {
        // The async policy is needed: a deferred second fetch would not start until second.get(),
        // while the first one's preparation was still waiting for it. `name` is captured by value
        // because the parameter refers to a temporary that ends when launch() returns; everything
        // else captured outlives both futures.
        return std::async(std::launch::async,
                          [&, name]
                          {
                              return vault->fetch_image(guest_query(name), slow_prepare, watch,
                                                        std::nullopt,
                                                        dir / "data/instances" / name);
                          });
    };
    auto first = launch("vm1");
    auto second = launch("vm2");
    const auto one = first.get();
    const auto two = second.get();

    EXPECT_EQ(downloads_of(image_path), 1u);
    EXPECT_EQ(prepared, 1);
    // Exactly one of the two requests waited; the other did the download and the preparation.
    EXPECT_EQ(waiting, 1);
    EXPECT_EQ(one.id, id);
    EXPECT_EQ(two.id, id);
    EXPECT_EQ(one.path, dir / "data/instances/vm1/guest.raw");
    EXPECT_EQ(two.path, dir / "data/instances/vm2/guest.raw");
    EXPECT_EQ(kt::read_file(one.path), kt::read_file(two.path));
    EXPECT_EQ(fs::file_size(one.path), 4u * 1024 * 1024);

    const auto source_dir = images_dir() / "one-20240101";
    // Counts the directory entries: the .xz file and the decoded qcow2 must both be gone, leaving
    // guest.raw.
    EXPECT_EQ(std::distance(fs::directory_iterator{source_dir}, fs::directory_iterator{}), 1)
        << "only the prepared image stays in the cache";
    const auto image_records = records("image");
    ASSERT_TRUE(image_records.contains(id));
    // The image record points at the cached copy, not at the copy of either instance.
    EXPECT_EQ(image_records.at(id).at("image").at("path").as_string(),
              (source_dir / "guest.raw").string());
    EXPECT_EQ(image_records.at(id).at("image").at("os").as_string(), "Testix");
    const auto instance_records = records("instance");
    EXPECT_EQ(instance_records.size(), 2u);
    EXPECT_TRUE(instance_records.contains("vm1"));
    EXPECT_TRUE(instance_records.contains("vm2"));

    // A later launch copies the cached image without asking the server for it.
    fetch(*vault, "vm3");
    EXPECT_EQ(downloads_of(image_path), 1u);
}

TEST_F(ImageVaultOverHttps, aWrongDigestFailsTheFetchAndLeavesNothing)
{
    // As long as a SHA-256 digest in hex, so the id is well formed and fails only by comparison.
    const auto wrong = std::string(64, 'a');
    publish(scratch / "guest.qcow2.xz", "20240101", wrong);
    auto vault = make_vault();

    try
    {
        fetch(*vault, "vm1");
        // FAIL() returns from the test rather than throwing, so it does not end up in the catch
        // below.
        FAIL() << "no exception";
    }
    catch (const kv::CreateImageException& e)
    {
        // Both digests are of the compressed file, which shows that the check is made on the bytes
        // as downloaded, before decoding.
        EXPECT_EQ(std::string{e.what()},
                  "Hash of " + (images_dir() / "one-20240101/guest.qcow2.xz").string() +
                      " does not match (expected " + wrong + " but got " +
                      sha256_of(scratch / "guest.qcow2.xz") + ")");
    }
    EXPECT_EQ(prepared, 0);
    // is_empty() throws for a missing path, so this also requires the images folder itself to
    // exist. The version's subfolder must be gone, not merely emptied.
    EXPECT_TRUE(fs::is_empty(images_dir()));
    EXPECT_TRUE(records("image").empty());
    EXPECT_TRUE(records("instance").empty());
    EXPECT_FALSE(fs::exists(dir / "data/instances/vm1/guest.raw"));
}

TEST_F(ImageVaultOverHttps, aTruncatedCompressedImageFailsCleanly)
{
    const auto whole = kt::read_file(scratch / "guest.qcow2.xz");
    // The cut file goes to a folder of its own to keep its file name. publish() then takes the
    // digest of the cut file, so the digest check passes and the failure has to come from the xz
    // decoder.
    kt::write_file(scratch / "cut/guest.qcow2.xz", whole.substr(0, whole.size() * 2 / 3));
    publish(scratch / "cut/guest.qcow2.xz", "20240101");
    auto vault = make_vault();

    try
    {
        fetch(*vault, "vm1");
        FAIL() << "no exception";
    }
    catch (const kv::CreateImageException& e)
    {
        EXPECT_STREQ(e.what(), "xz file is corrupt");
    }
    EXPECT_EQ(prepared, 0);
    EXPECT_TRUE(fs::is_empty(images_dir()));
    EXPECT_TRUE(records("image").empty());
}

TEST_F(ImageVaultOverHttps, refusesAnImageWhoseHeaderNamesABackingFile)
{
    // make_qcow2() passes -u, so qemu-img writes the backing file's name into the header without
    // opening that file. The digest in the index is correct, which leaves the header as the only
    // reason to refuse.
    kt::make_qcow2(scratch / "backed/guest.qcow2", "/etc/hostname");
    publish(scratch / "backed/guest.qcow2", "20240101");
    auto vault = make_vault();

    try
    {
        fetch(*vault, "vm1");
        FAIL() << "no exception";
    }
    catch (const kv::CreateImageException& e)
    {
        EXPECT_THAT(e.what(), HasSubstr("names the backing file \"/etc/hostname\""));
    }
    // The refusal must come before the conversion, because qemu-img would read the backing file's
    // content into the raw image.
    EXPECT_EQ(prepared, 0);
    EXPECT_TRUE(fs::is_empty(images_dir()));
    EXPECT_TRUE(records("instance").empty());
}

TEST_F(ImageVaultOverHttps, prunesAnExpiredImage)
{
    publish(scratch / "guest.qcow2.xz", "20240101");
    auto vault = make_vault(0); // expires as soon as it is fetched
    const auto image = fetch(*vault, "vm1");

    vault->prune_expired_images();
    // Pruning removes the version's folder as well as the image in it.
    EXPECT_TRUE(fs::is_empty(images_dir()));
    EXPECT_TRUE(records("image").empty());
    EXPECT_TRUE(fs::exists(image.path)) << "the instance's image is its own";
    EXPECT_TRUE(logs->contains(kv::logging::Level::info, "image vault",
                               "Source image guest is expired. Removing it from the cache."));
}

TEST_F(ImageVaultOverHttps, anUpdateFetchesTheNewerVersionOfAChangedIndex)
{
    publish(scratch / "guest.qcow2.xz", "20240101");
    auto vault = make_vault();
    const auto old_image = fetch(*vault, "vm1");

    // Resizing changes the header and with it the digest. It also sets the second version apart by
    // size: 8 MiB when raw, against 4 MiB for the first.
    kt::run_tool("qemu-img", {"resize", "-q", kt::text(scratch / "guest.qcow2"), "8M"});
    kt::write_file(scratch / "v2/guest.qcow2.xz",
                   kt::read_file(kt::xz_of(scratch / "guest.qcow2")));
    // From here on image_path names the 20240301 image, so the count at the end of the test leaves
    // out the first version's download.
    publish(scratch / "v2/guest.qcow2.xz", "20240301");
    const auto new_id = sha256_of(scratch / "v2/guest.qcow2.xz");

    vault->update_images(prepare, monitor);

    EXPECT_FALSE(fs::exists(images_dir() / "one-20240101"));
    EXPECT_EQ(fs::file_size(images_dir() / "one-20240301/guest.raw"), 8u * 1024 * 1024);
    const auto image_records = records("image");
    // The new record replaces the old one rather than joining it.
    EXPECT_EQ(image_records.size(), 1u);
    EXPECT_TRUE(image_records.contains(new_id));
    EXPECT_EQ(fs::file_size(old_image.path), 4u * 1024 * 1024) << "instances keep their images";

    // The next launch gets the newer image from the cache.
    const auto new_image = fetch(*vault, "vm2");
    EXPECT_EQ(new_image.id, new_id);
    // The one request was made by update_images(); the launch of vm2 added none.
    EXPECT_EQ(downloads_of(image_path), 1u);
}

TEST_F(ImageVaultOverHttps, downloadsAUrlOnceWhileItsDateStaysTheSame)
{
    // Served without publish(), so no index entry and no digest exist for this file. The query
    // names it by URL instead.
    server.write_file("files/guest.qcow2.xz",
                      QByteArray::fromStdString(kt::read_file(scratch / "guest.qcow2.xz")));
    auto vault = make_vault();
    kv::Query query;
    query.query_type = kv::Query::http_download;
    query.release = server.base_url() + "files/guest.qcow2.xz";

    for (const auto* name : {"vm1", "vm2"})
    {
        query.name = name;
        const auto image = vault->fetch_image(query, prepare, monitor, std::nullopt,
                                              dir / "data/instances" / name);
        EXPECT_EQ(fs::file_size(image.path), 4u * 1024 * 1024);
    }
    EXPECT_EQ(downloads_of("/files/guest.qcow2.xz"), 1u);
    // The second pass reuses the prepared image, so the conversion is not repeated either.
    EXPECT_EQ(prepared, 1);
}

// Links planted in the image cache where a download and its decoding will write (a folder left
// by an earlier fetch, say) are replaced, never written through: what they point to stays as
// it was, and the fetch still gets the whole image.
TEST_F(ImageVaultOverHttps, aFetchNeverWritesThroughLinksPlantedInTheCache)
{
    publish(scratch / "guest.qcow2.xz", "20240101");
    const auto outside = scratch / "outside";
    fs::create_directories(outside);
    // Must be the very folder the vault will use for this release and version, or the links would
    // not be in its way.
    const auto folder = images_dir() / "one-20240101";
    fs::create_directories(folder);
    // The first name is where the download lands, the second where its decoded form goes.
    for (const auto* name : {"guest.qcow2.xz", "guest.qcow2"})
    {
        kt::write_file(outside / name, "not the daemon's\n");
        fs::create_symlink(outside / name, folder / name);
    }
    auto vault = make_vault();

    const auto image = fetch(*vault, "vm1");

    for (const auto* name : {"guest.qcow2.xz", "guest.qcow2"})
    {
        EXPECT_TRUE(kt::read_file(outside / name) == "not the daemon's\n") << name;
        // Also holds when the file no longer exists, as is expected once only the prepared image
        // is kept.
        EXPECT_FALSE(fs::is_symlink(folder / name)) << name;
    }
    EXPECT_EQ(fs::file_size(image.path), 4u * 1024 * 1024);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of image data.
    EXPECT_TRUE(kt::read_file(image.path) == kt::read_file(folder / "guest.raw"));
}

// An instance's folder that a link has replaced is refused before anything is copied into it.
TEST_F(ImageVaultOverHttps, aLinkInPlaceOfTheInstanceFolderIsRefused)
{
    publish(scratch / "guest.qcow2.xz", "20240101");
    const auto outside = scratch / "outside";
    fs::create_directories(outside);
    fs::create_directories(dir / "data/instances");
    // The link leads to a real, empty folder, so a copy through it would succeed and show up in
    // the check on `outside` below.
    fs::create_directory_symlink(outside, dir / "data/instances/vm1");
    auto vault = make_vault();

    // The matcher also accepts exceptions derived from std::runtime_error; the text is what pins
    // down the cause.
    EXPECT_THAT([&] { fetch(*vault, "vm1"); },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr("it is a symbolic link")));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(records("instance").empty());
}

// A download that breaks off, or a body that is not the image, fails the fetch with the cause
// and leaves nothing of itself: no file under the image's folder, no record. The image fetched
// before stays, and once the server behaves the next fetch downloads the image anew.
TEST_F(ImageVaultOverHttps, aBrokenDownloadLeavesNothingAndTheNextFetchDownloadsAnew)
{
    publish(scratch / "guest.qcow2.xz", "20240101");
    auto vault = make_vault();
    const auto earlier = fetch(*vault, "vm0");
    const auto earlier_id = sha256_of(scratch / "guest.qcow2.xz");

    // A newer image with data that does not compress, so that its download takes many reads.
    const auto file = kt::xz_of(make_incompressible_qcow2(scratch / "v2"));
    const auto size = fs::file_size(file);
    // Makes sure that the cut after 200000 bytes used below falls well inside the body.
    ASSERT_GT(size, 400u * 1024);
    auto corrupt = kt::read_file(file);
    // XOR with a non-zero value is certain to change the byte, and the file keeps its length.
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
    kt::write_file(scratch / "corrupt/guest.qcow2.xz", corrupt);
    const auto download_failure = "failed to download from '" + server.base_url();

    // One way for the server to misbehave. PATH and CORRUPT in the overrides are placeholders
    // filled in by the loop, since image_path is known only after publish(). A missing id stands
    // for the true digest of the file.
    struct Case
    {
        const char* what;
        std::string overrides; // for the image's path
        std::string message;   // what the failure says, in part
        std::optional<std::string> id;
    };
    // Which check catches a case depends on what the client can see. With a length of size + 4096
    // and a close after size bytes, 4096 announced bytes are missing and the download itself
    // fails. Without a length, the close looks like a normal end; with a length of size - 4096,
    // reading stops early. Both give a short file that only the digest exposes. The last case
    // publishes the corrupt file's own digest, so only the decoder can object.
    const Case cases[] = {
        {"cut off mid-body", R"({"close_after": 200000})", download_failure},
        {"a length larger than the body",
         fmt::format(R"({{"length": {}, "close_after": {}}})", size + 4096, size),
         download_failure},
        {"cut off without a length", R"({"close_after": 200000, "no_length": true})",
         "does not match"},
        {"a body longer than its length", fmt::format(R"({{"length": {}}})", size - 4096),
         "does not match"},
        {"not found", R"({"status": 404, "body": "gone"})", download_failure},
        {"a server error", R"({"status": 500, "body": "oops"})", download_failure},
        {"a redirect to itself", R"({"status": 302, "headers": {"Location": "PATH"}})",
         download_failure},
        {"a corrupt image with its digest", R"({"body_file": "CORRUPT"})", "xz file is corrupt",
         sha256_of(scratch / "corrupt/guest.qcow2.xz")},
    };
    for (const auto& c : cases)
    {
        // Published anew for each case because the id in the index may differ from one to the
        // next.
        publish(file, "20240201", c.id);
        auto overrides = c.overrides;
        for (const auto& [mark, value] :
             {std::pair{"PATH", image_path},
              std::pair{"CORRUPT", (scratch / "corrupt/guest.qcow2.xz").string()}})
            if (const auto at = overrides.find(mark); at != std::string::npos)
                overrides.replace(at, std::string{mark}.size(), value);
        // Overrides are keyed by request path, so the index and other files are still served
        // normally.
        server.set_overrides(json::serialize(json::object{{image_path, json::parse(overrides)}}));

        try
        {
            fetch(*vault, "vm1");
            // ADD_FAILURE() lets the remaining cases run, and removing vm1 keeps an unexpected
            // success from upsetting them.
            ADD_FAILURE() << c.what << ": no exception";
            vault->remove("vm1");
        }
        catch (const kv::CreateImageException& e)
        {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
        }
        const auto folder = images_dir() / "one-20240201";
        EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder)) << c.what;
        // The one record is that of the image fetched for vm0.
        EXPECT_EQ(records("image").size(), 1u) << c.what;
        EXPECT_FALSE(vault->has_record_for("vm1")) << c.what;
        EXPECT_EQ(fs::file_size(images_dir() / "one-20240101/guest.raw"), 4u * 1024 * 1024)
            << c.what;
        EXPECT_FALSE(fs::exists(dir / "data/instances/vm1/guest.raw")) << c.what;
    }

    server.set_overrides("{}");
    // The last case left the corrupt file's digest in the index, so clearing the overrides alone
    // would not be enough.
    publish(file, "20240201");
    // The failed attempts asked for this same path, so only the increase says something about the
    // next fetch.
    const auto before = downloads_of(image_path);
    const auto image = fetch(*vault, "vm1");
    EXPECT_EQ(downloads_of(image_path), before + 1);
    EXPECT_EQ(fs::file_size(image.path), 8u * 1024 * 1024);
    EXPECT_TRUE(records("image").contains(earlier_id));
    EXPECT_EQ(fs::file_size(earlier.path), 4u * 1024 * 1024);
}

// An image fetched by its URL has no digest to vouch for it: a body cut short, announced or not,
// or longer than the length announced (whose excess the downloader never reads) fails the fetch,
// leaves nothing in the cache, and the next fetch downloads the image anew.
TEST_F(ImageVaultOverHttps, aUrlImageThatArrivesIncompleteIsNeitherCachedNorUsed)
{
    const auto image = make_incompressible_qcow2(scratch / "v2");
    const auto size = fs::file_size(image);
    ASSERT_GT(size, 400u * 1024);
    const auto xz_size = fs::file_size(kt::xz_of(image));
    auto vault = make_vault();
    const auto download_failure = "failed to download from '" + server.base_url();
    // Lists everything below the images folder by relative path. The error_code overloads make a
    // folder that does not exist yet give an empty set instead of an exception.
    const auto cache_listing = [this]
    {
        std::set<std::string> names;
        std::error_code error;
        for (fs::recursive_directory_iterator entry{images_dir(), error}, end;
             !error && entry != end; entry.increment(error))
            names.insert(entry->path().lexically_relative(images_dir()).string());
        return names;
    };

    struct Case
    {
        const char* what;
        const char* file;
        std::string overrides;
        std::string message;
    };
    // With no digest, a short file must be noticed from its own content: a qcow2 by the check of
    // the image, an .xz by its decoder. Since size exceeds 400 KiB, cutting 300000 bytes leaves a
    // file with its start intact but data clusters missing at the end. Only the length larger than
    // the body is noticed by the downloader.
    const Case cases[] = {
        {"a body longer than its length", "guest.qcow2",
         fmt::format(R"({{"length": {}}})", size - 300000), "damaged or incomplete"},
        {"cut off without a length", "guest.qcow2",
         fmt::format(R"({{"close_after": {}, "no_length": true}})", size - 300000),
         "damaged or incomplete"},
        {"a length larger than the body", "guest.qcow2",
         fmt::format(R"({{"length": {}, "close_after": {}}})", size + 4096, size),
         download_failure},
        {"compressed, longer than its length", "guest.qcow2.xz",
         fmt::format(R"({{"length": {}}})", xz_size - 4096), "xz"},
        {"compressed, cut off without a length", "guest.qcow2.xz",
         fmt::format(R"({{"close_after": {}, "no_length": true}})", xz_size - 4096), "xz"},
    };
    // Counts the images fetched successfully so far, and so also the records expected in the
    // cache. It numbers the addresses and instances too: the first case uses /files/0/guest.qcow2
    // and vm0 and expects no records.
    std::size_t cached = 0;
    for (const auto& c : cases)
    {
        // Each case under an address of its own, so that the images fetched before stay apart.
        const auto path = fmt::format("/files/{}/{}", cached, c.file);
        // The leading slash is dropped for the server's file name and for the URL, but kept for
        // the override key and the request count.
        server.write_file(path.substr(1),
                          QByteArray::fromStdString(kt::read_file(scratch / "v2" / c.file)));
        kv::Query query;
        query.query_type = kv::Query::http_download;
        query.release = server.base_url() + path.substr(1);
        query.name = fmt::format("vm{}", cached);
        const auto instance_dir = dir / "data/instances" / query.name;
        // Images from earlier cases stay in the cache, so the failed fetch is judged by whether
        // the listing changed, not by whether it is empty.
        const auto cache_before = cache_listing();
        server.set_overrides(json::serialize(json::object{{path, json::parse(c.overrides)}}));

        try
        {
            vault->fetch_image(query, prepare, monitor, std::nullopt, instance_dir);
            ADD_FAILURE() << c.what << ": no exception";
            vault->remove(query.name);
        }
        catch (const kv::CreateImageException& e)
        {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
        }
        EXPECT_EQ(cache_listing(), cache_before) << c.what;
        EXPECT_EQ(records("image").size(), cached) << c.what;
        EXPECT_FALSE(vault->has_record_for(query.name)) << c.what;
        EXPECT_TRUE(!fs::exists(instance_dir) || fs::is_empty(instance_dir)) << c.what;

        server.set_overrides("{}");
        const auto before = downloads_of(path);
        const auto fetched =
            vault->fetch_image(query, prepare, monitor, std::nullopt, instance_dir);
        EXPECT_EQ(downloads_of(path), before + 1) << c.what;
        // Compares the whole content with the raw source, as a matching size would not reveal
        // missing data.
        EXPECT_TRUE(kt::read_file(fetched.path) == kt::read_file(scratch / "v2/guest.raw"))
            << c.what;
        ++cached;
    }
}

// A cached image cut short behind the vault's back (a full disk, a crash while the cache was
// restored) is downloaded again rather than copied to the next instance; the record keeps the
// size to tell.
TEST_F(ImageVaultOverHttps, aCachedImageCutShortIsDownloadedAgain)
{
    publish(scratch / "guest.qcow2.xz", "20240101");
    auto vault = make_vault();
    const auto first = fetch(*vault, "vm1");
    const auto cached = images_dir() / "one-20240101/guest.raw";
    ASSERT_TRUE(kt::read_file(first.path) == kt::read_file(cached));
    const auto whole = kt::read_file(cached);
    // Leaves 2 of the 4 MiB. The file still exists at its recorded path, so a check for existence
    // alone would accept it.
    fs::resize_file(cached, whole.size() / 2);

    // Also across a restart: the size is in the record file. (The first vault stays: its end
    // would stop every download of the shared downloader.)
    const auto restarted = make_vault();
    const auto second = fetch(*restarted, "vm2");

    // One download for vm1 and one for the repair.
    EXPECT_EQ(downloads_of(image_path), 2u);
    EXPECT_TRUE(kt::read_file(second.path) == whole);
    // The new download also restores the cached copy, which is why the fetch for vm3 needs no
    // further request.
    EXPECT_TRUE(kt::read_file(cached) == whole);
    EXPECT_TRUE(logs->contains(kv::logging::Level::warning, "image vault", cached.string()));

    // An intact cache is copied, not downloaded.
    fetch(*restarted, "vm3");
    EXPECT_EQ(downloads_of(image_path), 2u);
}
