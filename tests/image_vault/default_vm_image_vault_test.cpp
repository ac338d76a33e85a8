// The vault over a scripted downloader and image host: which requests reach the network, what the
// records files hold, and how pruning, updating, cloning and removing change them.
#include "image_vault/image_files.h"
#include "mocks/mock_url_downloader.h"
#include "mocks/mock_vm_image_host.h"
#include "support/recording_logger.h"
#include "support/temp_dir.h"

#include <kestrovia/image_host/image_host_exceptions.h>
#include <kestrovia/image_vault/default_vm_image_vault.h>

#include <QDate>
#include <QDateTime>
#include <QTimeZone>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
namespace json = boost::json;
namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace std::chrono_literals;
using kv::logging::Level;
using testing::_;
using testing::HasSubstr;
using testing::Return;

namespace
{
// The kinds of progress report that a monitor receives as its first argument. Kind 1, which
// reports decoding, has no name here; the compressed download test asserts it as a bare number.
constexpr int image_progress = 0, verify_progress = 2, waiting_progress = 3;

// Hashes through the vault's own utility, so an expected id is computed in the same way as the
// digest the vault takes of a download.
std::string sha256(const std::string& text)
{
    std::istringstream stream{text};
    return kv::ImageVaultUtils::instance().hash_stream(stream, kv::HashAlgorithm::sha256);
}

// The name is that of the instance, while the release is what hosts look up. An empty remote
// leaves the choice of host to the vault, which asks them in their order. The query type stays at
// its default.
kv::Query alias_query(const std::string& name, const std::string& release,
                      const std::string& remote = "")
{
    kv::Query query;
    query.name = name;
    query.release = release;
    query.remote_name = remote;
    return query;
}

kv::Query typed_query(const std::string& name, const std::string& release, kv::Query::Type type)
{
    auto query = alias_query(name, release);
    query.query_type = type;
    return query;
}

// The members of a records file, read back.
json::object records_in(const fs::path& file)
{
    // A missing file reads as an empty object, so size and contains checks need no guard. A test
    // that must show that nothing was written therefore asks fs::exists instead.
    if (!fs::exists(file))
        return {};
    return json::parse(kt::read_file(file)).as_object();
}

std::string text_of(const json::value& value)
{
    return std::string{value.as_string()};
}

// Gives bare names in sorted order, because directory iteration promises none and the tests
// compare whole lists. A missing folder gives an empty list, so an emptiness check passes whether
// the folder was cleared or was not made at all.
std::vector<fs::path> entries_of(const fs::path& dir)
{
    std::vector<fs::path> entries;
    if (fs::exists(dir))
        for (const auto& entry : fs::directory_iterator{dir})
            entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The vault under test gets a scripted host and downloader, which answer from the maps below. A
// test fills the maps with offer() or serve(), builds a vault with make_vault() and calls fetch();
// it then looks at the disk and at the recorded downloads and reports. The defaults are set with
// ON_CALL, and gmock uses the latest one, so a test changes the script by setting its own.
class ImageVault : public testing::Test
{
protected:
    ImageVault()
    {
        ON_CALL(host, supported_remotes())
            .WillByDefault(Return(std::vector<std::string>{"release"}));
        ON_CALL(host, info_for(_))
            .WillByDefault(
                [this](const kv::Query& query) -> std::optional<kv::VMImageInfo>
                {
                    // Lookups can come from several threads at once when a test runs fetches side
                    // by side.
                    std::lock_guard lock{mutex};
                    // The key is the release asked for, not the instance name. An alias without an
                    // entry gives nullopt, which is how a host says that it does not know the
                    // image.
                    if (const auto it = entries.find(query.release); it != entries.end())
                        return it->second;
                    return std::nullopt;
                });
        ON_CALL(downloader, download_to(_, _, _, _, _))
            .WillByDefault(
                [this](const QUrl& url, const kv::NamedFd& file, std::int64_t, int type,
                       const kv::ProgressMonitor& monitor)
                {
                    std::string content;
                    {
                        std::lock_guard lock{mutex};
                        // The path is noted before the content is looked up, so the count covers
                        // each attempt that reaches this script. An address that was not served
                        // makes at() throw and so fails the fetch.
                        downloaded.push_back(file.path.string());
                        content = served.at(url.toString());
                    }
                    // Writes through the open descriptor and not through the path, so the bytes
                    // land in the file the vault made, whatever the name refers to by then.
                    kt::write_fd(file.fd, content);
                    // Must run with the mutex released: the fixture's monitor takes the same
                    // non-recursive mutex and would deadlock. A monitor that returns false turns
                    // into the abort exception, as it does in a download that is cancelled.
                    if (!monitor(type, 100))
                        throw kv::AbortedDownloadException{"Operation canceled"};
                });
    }

    // An index entry of the alias whose file holds `content`; its id is the content's digest.
    kv::VMImageInfo& offer(const std::string& alias, const std::string& file_name,
                           const std::string& content, const std::string& version = "20240101")
    {
        // The returned reference points into a std::map, so it stays valid while other entries are
        // added, and a test can bend the entry after offering it. Such a change is made without
        // the lock and belongs where no fetch is running.
        std::lock_guard lock{mutex};
        auto& info = entries[alias];
        // Offering an alias a second time starts from a blank entry, so nothing of the earlier
        // build is carried over.
        info = {};
        info.aliases = {alias};
        info.os = "Orlena";
        info.release = "kestrel";
        info.release_title = "24.04";
        info.supported = true;
        // Alias, version and file name make up the address. A new version gets a new address
        // beside the old one, while the same version and file name replace the content served
        // before, which is how a rebuild is played.
        info.image_location =
            "https://images.example.invalid/" + alias + "/" + version + "/" + file_name;
        info.id = sha256(content);
        info.version = version;
        info.size = static_cast<std::int64_t>(content.size());
        info.verify = true;
        // Called with the mutex held, so serve() takes no lock of its own.
        serve(info.image_location, content);
        return info;
    }

    // What download_to writes for this address, as the vault will ask for it.
    void serve(const std::string& url, const std::string& content)
    {
        // The key goes through QUrl and back because the downloader looks it up by url.toString(),
        // which may spell percent escapes differently from the text given here.
        served[QUrl{QString::fromStdString(url)}.toString()] = content;
    }

    // Each vault made in a test uses the same cache and data folders, so a second one finds the
    // records the first one wrote. It gets plain pointers to the mocks; those are fixture members
    // and outlive a vault that is local to the test body.
    std::unique_ptr<kv::DefaultVMImageVault> make_vault(int expiry_days = 14)
    {
        return std::make_unique<kv::DefaultVMImageVault>(std::vector<kv::VMImageHost*>{&host},
                                                         &downloader, dir / "cache", dir / "data",
                                                         expiry_days);
    }

    // Uses the fixture's prepare and monitor, so a test that assigns a new prepare changes later
    // fetches too. The instance folder follows from the query's name.
    kv::VMImage fetch(kv::DefaultVMImageVault& vault, const kv::Query& query,
                      const std::optional<std::string>& digest = std::nullopt)
    {
        return vault.fetch_image(query, prepare, monitor, digest, instance_dir(query.name));
    }

    // The expected layout is spelled out here and not asked of the vault, so a change of the
    // folders or of the records file names shows up as a failure.
    fs::path instance_dir(const std::string& name) const { return dir / "data/instances" / name; }
    fs::path images_dir() const { return dir / "cache/vault/images"; }
    fs::path image_records_file() const
    {
        return dir / "cache/vault/kestroviad-image-records.json";
    }
    fs::path instance_records_file() const
    {
        return dir / "data/vault/kestroviad-instance-image-records.json";
    }
    std::size_t download_count()
    {
        std::lock_guard lock{mutex};
        return downloaded.size();
    }

    kt::TempDir dir;
    kt::LoggerCapture logs;
    testing::NiceMock<kt::MockURLDownloader> downloader;
    testing::NiceMock<kt::MockVMImageHost> host;

    // Guards the entries, the served content, the download list and the reports, which fetches
    // touch from other threads. Once the fetches of a test have returned, it reads the lists
    // without the lock.
    std::mutex mutex;
    std::map<std::string, kv::VMImageInfo> entries;
    std::map<QString, std::string> served;
    std::vector<std::string> downloaded;

    // Counts how often the backend step runs. The action hands the image back as it came, so the
    // prepared file is the downloaded one unless a test assigns another action.
    std::atomic_int prepared{0};
    kv::PrepareAction prepare = [this](const kv::VMImage& image)
    {
        ++prepared;
        return image;
    };
    std::vector<std::pair<int, int>> reports;
    kv::ProgressMonitor monitor = [this](int type, int percentage)
    {
        std::lock_guard lock{mutex};
        reports.emplace_back(type, percentage);
        return true;
    };
};
} // namespace

TEST_F(ImageVault, downloadsAnAliasImageOnceAndGivesEachInstanceACopy)
{
    const auto info = offer("kestrel", "disk.img", "image one");
    auto vault = make_vault();

    const auto first = fetch(*vault, alias_query("vm1", "kestrel"));
    EXPECT_EQ(first.path, instance_dir("vm1") / "disk.img");
    EXPECT_EQ(kt::read_file(first.path), "image one");
    EXPECT_EQ(first.id, info.id);
    EXPECT_EQ(first.original_release, "24.04");
    EXPECT_EQ(first.release_date, "20240101");
    // The instance's image carries no aliases, while the record of the source image, checked
    // further down, keeps them.
    EXPECT_TRUE(first.aliases.empty());
    // The folder is release and version joined by a dash, here "kestrel" and "20240101", and the
    // file keeps the last part of the address.
    EXPECT_EQ(downloaded,
              std::vector<std::string>{(images_dir() / "kestrel-20240101/disk.img").string()});
    EXPECT_EQ(prepared, 1);
    // The scripted download reports once, with 100, and that comes before the check of the digest.
    // The check itself reports -1 in place of a percentage.
    EXPECT_EQ(reports.front(), std::make_pair(image_progress, 100));
    EXPECT_THAT(reports, testing::Contains(std::make_pair(verify_progress, -1)));

    // Another instance copies the cached source image; nothing is downloaded or prepared again.
    const auto second = fetch(*vault, alias_query("vm2", "kestrel"));
    EXPECT_EQ(second.path, instance_dir("vm2") / "disk.img");
    EXPECT_EQ(download_count(), 1u);
    EXPECT_EQ(prepared, 1);

    // An instance with a record keeps its image, whatever its query names now.
    EXPECT_CALL(host, info_for(_)).Times(0);
    EXPECT_EQ(fetch(*vault, alias_query("vm1", "something-else")), first);
    // Lifts the ban on host lookups, since the fetch for vm3 at the end has to ask the host again.
    // The ON_CALL defaults stay in place.
    testing::Mock::VerifyAndClearExpectations(&host);
    EXPECT_TRUE(vault->has_record_for("vm1"));
    EXPECT_FALSE(vault->has_record_for("vm3"));

    const auto image_records = records_in(image_records_file());
    ASSERT_TRUE(image_records.contains(info.id));
    EXPECT_EQ(text_of(image_records.at(info.id).at("image").at("path")),
              (images_dir() / "kestrel-20240101/disk.img").string());
    EXPECT_EQ(image_records.at(info.id).at("image").at("aliases"),
              json::parse(R"([{"alias": "kestrel"}])"));
    EXPECT_EQ(text_of(image_records.at(info.id).at("query").at("release")), "kestrel");
    const auto instance_records = records_in(instance_records_file());
    EXPECT_EQ(instance_records.size(), 2u);
    EXPECT_EQ(text_of(instance_records.at("vm2").at("image").at("path")),
              (instance_dir("vm2") / "disk.img").string());

    // The records outlive the vault.
    vault.reset();
    auto reloaded = make_vault();
    EXPECT_TRUE(reloaded->has_record_for("vm2"));
    // vm3 has no record, so this goes through the cache: the image is found by the source image
    // record that the new vault read from disk.
    EXPECT_EQ(fetch(*reloaded, alias_query("vm3", "kestrel")).id, info.id);
    EXPECT_EQ(download_count(), 1u);
}

// Either request may come first. Whichever starts the download is held in the script until the
// other has reported that it waits, so the two are sure to overlap.
TEST_F(ImageVault, concurrentRequestsForOneImageShareOneDownload)
{
    offer("kestrel", "disk.img", "shared image");
    std::promise<void> joined;
    auto joined_future = joined.get_future().share();
    std::atomic_int waiting_reports{0};
    const kv::ProgressMonitor watch = [&](int type, int)
    {
        // The counter lets just the first waiting report set the promise; setting it twice would
        // throw.
        if (type == waiting_progress && waiting_reports++ == 0)
            joined.set_value();
        return true;
    };
    // The download finishes only once the other request has joined it.
    ON_CALL(downloader, download_to(_, _, _, _, _))
        .WillByDefault(
            [&](const QUrl&, const kv::NamedFd& file, std::int64_t, int, const kv::ProgressMonitor&)
            {
                // The wait has a limit, so a second request that does not join makes the test fail
                // instead of hang.
                EXPECT_EQ(joined_future.wait_for(60s), std::future_status::ready);
                {
                    std::lock_guard lock{mutex};
                    downloaded.push_back(file.path.string());
                }
                kt::write_fd(file.fd, "shared image");
            });
    auto vault = make_vault();

    auto fetch_for = [&](const std::string& name)
    {
        // launch::async forces a thread. A deferred call would start at get(), and the download
        // would then wait for a second request that had not begun. The name is captured by value
        // because fetch_for returns before the thread needs it.
        return std::async(std::launch::async,
                          [&, name]
                          {
                              return vault->fetch_image(alias_query(name, "kestrel"), prepare,
                                                        watch, std::nullopt, instance_dir(name));
                          });
    };
    auto one = fetch_for("vm1");
    auto two = fetch_for("vm2");
    const auto image_one = one.get();
    const auto image_two = two.get();

    EXPECT_EQ(download_count(), 1u);
    EXPECT_EQ(prepared, 1);
    // One request owns the download and reports no waiting; the other joins it and reports once.
    EXPECT_EQ(waiting_reports, 1);
    EXPECT_EQ(image_one.id, image_two.id);
    EXPECT_NE(image_one.path, image_two.path);
    EXPECT_EQ(kt::read_file(image_one.path), "shared image");
    EXPECT_EQ(kt::read_file(image_two.path), "shared image");
    EXPECT_EQ(records_in(instance_records_file()).size(), 2u);
    EXPECT_EQ(records_in(image_records_file()).size(), 1u);
}

// A request whose client went (its monitor asks to stop) stops a shared download only when it
// was the last one waiting: the others still get the image, and the progress from then on.
TEST_F(ImageVault, aSharedDownloadGoesOnForTheRequestsWhoseClientsStay)
{
    offer("kestrel", "disk.img", "shared image");
    // The two promises fix the order of events. The second request is made after `downloading` is
    // set, so vm1 is the one that starts the download, and the download reports nothing until
    // `joined` shows that vm2 waits on it.
    std::promise<void> downloading, joined;
    auto joined_future = joined.get_future().share();
    ON_CALL(downloader, download_to(_, _, _, _, _))
        .WillByDefault(
            [&](const QUrl&, const kv::NamedFd& file, std::int64_t, int type,
                const kv::ProgressMonitor& progress)
            {
                // The promise can be set once, so a second download in this test would throw here.
                downloading.set_value();
                EXPECT_EQ(joined_future.wait_for(60s), std::future_status::ready);
                kt::write_fd(file.fd, "shared image");
                // At 50 both monitors are asked: vm1's says stop, vm2's says go on, and the shared
                // answer is still true. At 100 vm2's alone is asked. Had the answer been false,
                // the script would abort and vm2 would get no image.
                for (const int percentage : {50, 100})
                    if (!progress(type, percentage))
                        throw kv::AbortedDownloadException{"Operation canceled"};
            });
    auto vault = make_vault();

    std::atomic_int left_reports{0};
    const kv::ProgressMonitor gone = [&](int, int)
    {
        ++left_reports;
        return false;
    };
    std::vector<std::pair<int, int>> staying_reports;
    const kv::ProgressMonitor staying = [&](int type, int percentage)
    {
        // The waiting report and the download's reports may come from different threads, hence the
        // lock around the list.
        std::lock_guard lock{mutex};
        staying_reports.emplace_back(type, percentage);
        if (type == waiting_progress)
            joined.set_value();
        return true;
    };
    auto left = std::async(std::launch::async,
                           [&]
                           {
                               return vault->fetch_image(alias_query("vm1", "kestrel"), prepare,
                                                         gone, std::nullopt, instance_dir("vm1"));
                           });
    ASSERT_EQ(downloading.get_future().wait_for(60s), std::future_status::ready);
    const auto image = vault->fetch_image(alias_query("vm2", "kestrel"), prepare, staying,
                                          std::nullopt, instance_dir("vm2"));

    EXPECT_EQ(kt::read_file(image.path), "shared image");
    EXPECT_THROW(left.get(), kv::AbortedDownloadException);
    EXPECT_EQ(left_reports, 1) << "a monitor that asked to stop is not asked again";
    // The exact list shows that the joined request gets each percentage reported after it joined,
    // and the digest check too, although another request began the download.
    EXPECT_THAT(staying_reports, testing::ElementsAre(std::make_pair(waiting_progress, -1),
                                                      std::make_pair(image_progress, 50),
                                                      std::make_pair(image_progress, 100),
                                                      std::make_pair(verify_progress, -1)));
    EXPECT_EQ(prepared, 1);
    // The request that left gets neither a record nor a copy, even though the download it began
    // was completed and cached.
    EXPECT_FALSE(vault->has_record_for("vm1"));
    EXPECT_FALSE(fs::exists(instance_dir("vm1") / "disk.img"));
    EXPECT_TRUE(vault->has_record_for("vm2"));
    EXPECT_EQ(records_in(image_records_file()).size(), 1u);

    // The cached image serves the next instance without a download.
    EXPECT_CALL(downloader, download_to(_, _, _, _, _)).Times(0);
    EXPECT_EQ(kt::read_file(fetch(*vault, alias_query("vm3", "kestrel")).path), "shared image");
}

// A request that comes just as the last one waiting gave up never joins the download that is
// stopping: it gets the image from a download of its own, made once the stopped one has cleared
// its files.
TEST_F(ImageVault, aRequestComingAsTheLastOneGaveUpStartsAFreshDownload)
{
    offer("kestrel", "disk.img", "shared image");
    // Set if the late request joins the stopping download, which is the outcome that the test
    // rules out.
    std::atomic_bool late_joined{false};
    std::promise<void> given_up;
    std::atomic_int calls{0};
    ON_CALL(downloader, download_to(_, _, _, _, _))
        .WillByDefault(
            [&](const QUrl&, const kv::NamedFd& file, std::int64_t, int type,
                const kv::ProgressMonitor& progress)
            {
                {
                    std::lock_guard lock{mutex};
                    downloaded.push_back(file.path.string());
                }
                // The bytes are written before the stop, so the aborted download has a file on
                // disk that must be cleared.
                kt::write_fd(file.fd, "shared image");
                // The first call sees 0 and goes on to the scripted stop. The download of the late
                // request sees 1 and ends here, with its content written.
                if (calls++ > 0)
                    return;
                // The single waiting monitor says stop, so nobody is left and the answer has to be
                // false.
                if (progress(type, 50))
                    ADD_FAILURE() << "the only request waiting had given up";
                // Set after the vault has been told to stop and has passed that on, so the late
                // request is sure to arrive in the gap between giving up and clearing away.
                given_up.set_value();
                // The late request either joins (reports WAITING) or waits for this end.
                const auto deadline = std::chrono::steady_clock::now() + 60s;
                // Holds the stopped download open until the late request has shown what it does:
                // it either joins or logs that the download is stopping. Without this hold the
                // files could be gone before the request arrives, and the overlap would not be
                // tested. The deadline keeps a request that does neither from hanging the test.
                while (!late_joined && !logs->contains("is stopping") &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(10ms);
                throw kv::AbortedDownloadException{"Operation canceled"};
            });
    auto vault = make_vault();

    const kv::ProgressMonitor gone = [](int, int) { return false; };
    auto left = std::async(std::launch::async,
                           [&]
                           {
                               return vault->fetch_image(alias_query("vm1", "kestrel"), prepare,
                                                         gone, std::nullopt, instance_dir("vm1"));
                           });
    ASSERT_EQ(given_up.get_future().wait_for(60s), std::future_status::ready);
    const kv::ProgressMonitor late = [&](int type, int)
    {
        if (type == waiting_progress)
            late_joined = true;
        return true;
    };
    const auto image = vault->fetch_image(alias_query("vm2", "kestrel"), prepare, late,
                                          std::nullopt, instance_dir("vm2"));

    EXPECT_THROW(left.get(), kv::AbortedDownloadException);
    EXPECT_EQ(kt::read_file(image.path), "shared image");
    EXPECT_FALSE(late_joined);
    // One download that stopped and one made for vm2. The single folder under its plain name,
    // holding one file, shows that the stopped one left nothing beside it.
    EXPECT_EQ(download_count(), 2u);
    EXPECT_EQ(entries_of(images_dir()), std::vector<fs::path>{"kestrel-20240101"});
    EXPECT_EQ(entries_of(images_dir() / "kestrel-20240101"), std::vector<fs::path>{"disk.img"});
    EXPECT_TRUE(vault->has_record_for("vm2"));
    EXPECT_FALSE(vault->has_record_for("vm1"));
}

TEST_F(ImageVault, aFailedCheckLeavesNoFileAndNoRecord)
{
    auto& info = offer("kestrel", "disk.img", "tampered");
    // The served bytes stay "tampered" while the entry promises another digest, so the download
    // succeeds and the check fails.
    info.id = sha256("what the index promised");
    auto vault = make_vault();

    try
    {
        fetch(*vault, alias_query("vm1", "kestrel"));
        FAIL() << "no exception";
    }
    catch (const kv::CreateImageException& e)
    {
        // The message gives the path, the promised digest and the digest found, in that order.
        EXPECT_EQ(std::string{e.what()}, "Hash of " +
                                             (images_dir() / "kestrel-20240101/disk.img").string() +
                                             " does not match (expected " + info.id + " but got " +
                                             sha256("tampered") + ")");
    }
    // The check comes before the backend step, so an image that fails it is not prepared.
    EXPECT_EQ(prepared, 0);
    EXPECT_TRUE(entries_of(images_dir()).empty());
    EXPECT_FALSE(fs::exists(image_records_file()));
    EXPECT_FALSE(fs::exists(instance_records_file()));
    EXPECT_FALSE(vault->has_record_for("vm1"));

    // The next request starts afresh.
    info.id = sha256("tampered");
    // The entry now promises what is served. That this fetch succeeds shows that the failed one
    // left nothing behind to hinder the next for the same image.
    EXPECT_EQ(fetch(*vault, alias_query("vm1", "kestrel")).id, info.id);
}

TEST_F(ImageVault, failuresOfTheTaskReachTheCallerAsTheyShould)
{
    offer("kestrel", "disk.img", "image");
    auto vault = make_vault();

    // An ordinary exception from the backend step reaches the caller as a CreateImageException
    // with its text kept. The abort exception below keeps its own type, so a caller can tell a
    // cancelled fetch from a failed one.
    const kv::PrepareAction failing = [](const kv::VMImage&) -> kv::VMImage
    { throw std::runtime_error{"cannot convert"}; };
    try
    {
        vault->fetch_image(alias_query("vm1", "kestrel"), failing, monitor, std::nullopt,
                           instance_dir("vm1"));
        FAIL() << "no exception";
    }
    catch (const kv::CreateImageException& e)
    {
        EXPECT_STREQ(e.what(), "cannot convert");
    }

    // A monitor that asks to stop ends the download; the abort passes through unchanged.
    const kv::ProgressMonitor stop = [](int, int) { return false; };
    EXPECT_THROW(vault->fetch_image(alias_query("vm1", "kestrel"), prepare, stop, std::nullopt,
                                    instance_dir("vm1")),
                 kv::AbortedDownloadException);
    // Covers both failures above: the image whose preparation threw and the download that was
    // stopped have each taken their folder with them.
    EXPECT_TRUE(entries_of(images_dir()).empty());
    EXPECT_FALSE(vault->has_record_for("vm1"));

    // Set just before the vault is destroyed, since it is the destructor that must stop the
    // downloads still running.
    EXPECT_CALL(downloader, abort_all_downloads());
    vault.reset();
}

TEST_F(ImageVault, decodesACompressedDownloadAndPreparesTheDecodedFile)
{
    kt::TempDir scratch;
    kt::write_file(scratch / "disk.img", std::string(100000, 'k'));
    const auto compressed = kt::read_file(kt::xz_of(scratch / "disk.img"));
    // offer() hashes what it is given, so the id is the digest of the compressed bytes. The check
    // is therefore made on the .xz file and not on the decoded one.
    offer("kestrel", "disk.img.xz", compressed);
    fs::path prepared_from;
    // Plays a backend that converts: it writes a second file beside the decoded one and returns
    // the new path, leaving the old file for the vault to clear away.
    prepare = [&](const kv::VMImage& image)
    {
        prepared_from = image.path;
        auto converted = image;
        converted.path.replace_extension(".raw");
        fs::copy_file(image.path, converted.path);
        return converted;
    };
    auto vault = make_vault();

    const auto image = fetch(*vault, alias_query("vm1", "kestrel"));
    const auto source_dir = images_dir() / "kestrel-20240101";
    EXPECT_EQ(prepared_from, source_dir / "disk.img");
    // The .xz file and the file the backend replaced are gone; the prepared one is cached.
    EXPECT_EQ(entries_of(source_dir), std::vector<fs::path>{"disk.raw"});
    // The instance's file is named after the prepared file, not after the one in the address.
    EXPECT_EQ(image.path, instance_dir("vm1") / "disk.raw");
    EXPECT_EQ(kt::read_file(image.path), std::string(100000, 'k'));
    EXPECT_THAT(reports, testing::Contains(std::make_pair(1, 100)));
}

TEST_F(ImageVault, aTruncatedCompressedDownloadFailsCleanly)
{
    kt::TempDir scratch;
    kt::write_file(scratch / "disk.img", std::string(100000, 'k'));
    const auto compressed = kt::read_file(kt::xz_of(scratch / "disk.img"));
    // The id is computed from the cut content, so the digest check passes and the failure comes
    // from the decoder.
    offer("kestrel", "disk.img.xz", compressed.substr(0, compressed.size() / 2));
    auto vault = make_vault();

    EXPECT_THROW(
        {
            try
            {
                fetch(*vault, alias_query("vm1", "kestrel"));
            }
            catch (const kv::CreateImageException& e)
            {
                // The inner handler checks the text and throws again, so that EXPECT_THROW can
                // check the type as well.
                EXPECT_STREQ(e.what(), "xz file is corrupt");
                throw;
            }
        },
        kv::CreateImageException);
    EXPECT_TRUE(entries_of(images_dir()).empty());
    EXPECT_FALSE(fs::exists(image_records_file()));
}

TEST_F(ImageVault, usesLocalFilesWithoutTheCache)
{
    kt::TempDir host_files;
    kt::write_file(host_files / "plain.img", "plain");
    kt::write_file(host_files / "img", std::string(5000, 'x'));
    kt::xz_of(host_files / "img");
    // Two compressed names show what is cut off: img.xz becomes img and img.qcow2.xz becomes
    // img.qcow2, so just the last extension goes.
    fs::copy_file(host_files / "img.xz", host_files / "img.qcow2.xz");
    auto vault = make_vault();

    struct Case
    {
        const char* name;
        const char* file;
        const char* in_instance;
    };
    for (const auto& c : {Case{"vm1", "plain.img", "plain.img"}, Case{"vm2", "img.xz", "img"},
                          Case{"vm3", "img.qcow2.xz", "img.qcow2"}})
    {
        const auto source = host_files / c.file;
        const auto image =
            fetch(*vault, typed_query(c.name, "file://" + source.string(), kv::Query::local_file));
        EXPECT_EQ(image.path, instance_dir(c.name) / c.in_instance);
        // The id of a local image is the digest of the instance's file, which for a compressed
        // source is the decoded content and not the .xz bytes.
        EXPECT_EQ(image.id, sha256(kt::read_file(image.path)));
        EXPECT_TRUE(fs::exists(source)) << "the host's file stays";
    }
    // Each instance has its own preparation, as there is no cached image that could be reused. No
    // source record is written and the images folder is not even made.
    EXPECT_EQ(prepared, 3);
    EXPECT_EQ(download_count(), 0u);
    EXPECT_EQ(records_in(instance_records_file()).size(), 3u);
    EXPECT_FALSE(fs::exists(image_records_file()));
    EXPECT_FALSE(fs::exists(images_dir()));
}

TEST_F(ImageVault, refusesBadLocalFileNames)
{
    auto vault = make_vault();
    const auto message_of = [&](const std::string& url)
    {
        try
        {
            fetch(*vault, typed_query("vm1", url, kv::Query::local_file));
        }
        catch (const std::runtime_error& e)
        {
            return std::string{e.what()};
        }
        // Returned when nothing is thrown, so a missing refusal appears as a difference in text.
        return std::string{"no exception"};
    };
    // With two slashes, "home" is read as the host of the address and the path would be
    // /user/disk.img, so the address is refused before a file is looked for. The three slashes in
    // the next case parse as meant, and there it is the file that is missing.
    EXPECT_EQ(message_of("file://home/user/disk.img"),
              "Invalid file URL `file://home/user/disk.img`; did you forget a slash?");
    EXPECT_EQ(message_of("file:///no/such/disk.img"),
              "Custom image `/no/such/disk.img` does not exist.");
    EXPECT_FALSE(vault->has_record_for("vm1"));
}

TEST_F(ImageVault, downloadsAnHttpImageAgainOnlyWhenItChanged)
{
    const std::string url = "https://downloads.example.invalid/files/disk.img.xz";
    kt::TempDir scratch;
    kt::write_file(scratch / "disk.img", "v1");
    serve(url, kt::read_file(kt::xz_of(scratch / "disk.img")));
    const QDateTime monday{QDate{2024, 1, 1}, QTime{10, 0}, QTimeZone::utc()};
    QDateTime last_modified = monday;
    // Captures the date by reference, so that assigning last_modified changes what the server says
    // for later fetches.
    ON_CALL(downloader, last_modified(_)).WillByDefault([&](const QUrl&) { return last_modified; });
    auto vault = make_vault();
    const auto today = QDate::currentDate().toString("yyyyMMdd").toStdString();

    const auto first = fetch(*vault, typed_query("vm1", url, kv::Query::http_download));
    // Without a given digest the id is the hash of the address and not of the content. It stays
    // the same when the file changes, so the later download replaces this record instead of adding
    // one.
    EXPECT_EQ(first.id, sha256(url));
    EXPECT_EQ(first.release_date, monday.toString(Qt::TextDate).toStdString());
    // The folder is the file name up to its first dot and the day of the download: disk.img.xz
    // becomes "disk-" and the date.
    EXPECT_EQ(entries_of(images_dir()), std::vector<fs::path>{"disk-" + today});
    EXPECT_EQ(download_count(), 1u);

    fetch(*vault, typed_query("vm2", url, kv::Query::http_download));
    EXPECT_EQ(download_count(), 1u) << "same Last-Modified: the cached image serves";

    last_modified = monday.addDays(1);
    const auto changed = fetch(*vault, typed_query("vm3", url, kv::Query::http_download));
    EXPECT_EQ(download_count(), 2u);
    EXPECT_EQ(changed.release_date, monday.addDays(1).toString(Qt::TextDate).toStdString());
    EXPECT_EQ(records_in(image_records_file()).size(), 1u) << "the record of the id is replaced";

    // A null date says that the server gave none. The cached image cannot then be shown to be
    // current, so vm4 and vm5 each download, taking the count from 2 to 4.
    last_modified = QDateTime{};
    fetch(*vault, typed_query("vm4", url, kv::Query::http_download));
    fetch(*vault, typed_query("vm5", url, kv::Query::http_download));
    EXPECT_EQ(download_count(), 4u) << "without a date, every fetch downloads";
}

TEST_F(ImageVault, checksAnHttpImageAgainstTheGivenDigest)
{
    const std::string url = "https://downloads.example.invalid/noextension";
    serve(url, "content");
    auto vault = make_vault();
    const auto today = QDate::currentDate().toString("yyyyMMdd").toStdString();

    const auto image =
        fetch(*vault, typed_query("vm1", url, kv::Query::http_download), sha256("content"));
    // A given digest is checked and becomes the id, in place of the hash of the address.
    EXPECT_EQ(image.id, sha256("content"));
    EXPECT_THAT(reports, testing::Contains(std::make_pair(verify_progress, -1)));
    // The name has no dot, so the part in front of the date is empty and the folder name begins
    // with the dash.
    EXPECT_EQ(entries_of(images_dir()), std::vector<fs::path>{"-" + today});

    // The image cached for vm1 has the same address but another digest, so it is not handed out.
    // The content served is still "content", which does not match the digest asked for here.
    EXPECT_THROW(
        fetch(*vault, typed_query("vm2", url, kv::Query::http_download), sha256("something else")),
        kv::CreateImageException);
}

TEST_F(ImageVault, fetchesAgainWhenTheCachedFileHasGone)
{
    offer("kestrel", "disk.img", "image");
    const std::string url = "https://downloads.example.invalid/disk.img";
    serve(url, "http image");
    // A fixed date makes the cached image current, so the missing file is the one reason for the
    // second download of this address.
    ON_CALL(downloader, last_modified(_))
        .WillByDefault(Return(QDateTime{QDate{2024, 1, 1}, QTime{}, QTimeZone::utc()}));
    auto vault = make_vault();
    fetch(*vault, alias_query("vm1", "kestrel"));
    fetch(*vault, typed_query("vm2", url, kv::Query::http_download));
    // Takes the files away but leaves the records, in memory and on disk, pointing at them.
    fs::remove_all(images_dir());

    EXPECT_EQ(kt::read_file(fetch(*vault, alias_query("vm3", "kestrel")).path), "image");
    EXPECT_EQ(kt::read_file(fetch(*vault, typed_query("vm4", url, kv::Query::http_download)).path),
              "http image");
    // Two first downloads and two repeated ones. The warnings are two as well, one for the alias
    // image and one for the http image.
    EXPECT_EQ(download_count(), 4u);
    EXPECT_EQ(logs->messages(Level::warning).size(), 2u);
    EXPECT_TRUE(
        logs->contains(Level::warning, "image vault", "Cannot create instance image: File"));
}

TEST_F(ImageVault, anUnnamedQueryOnlyFetchesTheSourceImage)
{
    const auto info = offer("kestrel", "disk.img", "image");
    auto vault = make_vault();
    // An empty name means that there is no instance to make, so the result is a default image and
    // the source record is all that is written.
    EXPECT_EQ(fetch(*vault, alias_query("", "kestrel")), kv::VMImage{});
    EXPECT_EQ(records_in(image_records_file()).size(), 1u);
    EXPECT_TRUE(records_in(instance_records_file()).empty());

    // It never reuses the cache: it is how the cache is refreshed.
    fetch(*vault, alias_query("", "kestrel"));
    EXPECT_EQ(download_count(), 2u);
}

TEST_F(ImageVault, looksImagesUpInTheHostsInTheirOrder)
{
    testing::NiceMock<kt::MockVMImageHost> second;
    ON_CALL(second, supported_remotes()).WillByDefault(Return(std::vector<std::string>{"daily"}));
    kv::VMImageInfo only_second;
    only_second.id = "second-id";
    // Answers each lookup with the same image, so the second host knows whatever it is asked for.
    ON_CALL(second, info_for(_)).WillByDefault(Return(only_second));
    ON_CALL(second, all_info_for(_))
        .WillByDefault(
            Return(std::vector<std::pair<std::string, kv::VMImageInfo>>{{"daily", only_second}}));
    kv::DefaultVMImageVault vault{{&host, &second}, &downloader, dir / "cache", dir / "data", 14};

    // The first host has no entry for "nimbus" yet, so the second one answers. Once the first has
    // one, its answer wins although the second would still give its own.
    EXPECT_EQ(vault.info_for(alias_query("", "nimbus"))->id, "second-id");
    offer("nimbus", "disk.img", "first");
    EXPECT_EQ(vault.info_for(alias_query("", "nimbus"))->id, sha256("first"));
    EXPECT_EQ(vault.image_host_for("daily"), &second);
    // The first host's unscripted all_info_for returns an empty list, and the vault goes on to the
    // next host. When the first has a result, that result alone is returned.
    EXPECT_EQ(vault.all_info_for(alias_query("", "x")).front().first, "daily");
    ON_CALL(host, all_info_for(_))
        .WillByDefault(
            Return(std::vector<std::pair<std::string, kv::VMImageInfo>>{{"release", {}}}));
    EXPECT_EQ(vault.all_info_for(alias_query("", "x")).size(), 1u) << "never a merge";
    EXPECT_EQ(vault.all_info_for(alias_query("", "x")).front().first, "release");

    // An unknown remote is an error even when another host knows the image.
    const auto unknown_remote =
        "Remote 'nowhere' is not found. Please use `kestrovia find` for supported remotes and "
        "images.";
    const auto query = alias_query("vm1", "nimbus", "nowhere");
    // Each of the three ways to name a remote has to refuse it with the same text.
    for (const auto& call :
         std::vector<std::function<void()>>{
             [&] { vault.info_for(query); }, [&] { vault.all_info_for(query); },
             [&]
             { vault.fetch_image(query, prepare, monitor, std::nullopt, instance_dir("vm1")); }})
    {
        try
        {
            call();
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), unknown_remote);
        }
    }
}

TEST_F(ImageVault, namesAnImageThatNoHostKnows)
{
    auto vault = make_vault();
    try
    {
        // "release" is a remote the host supports, so the query passes the check of the remote and
        // fails on the image itself.
        fetch(*vault, alias_query("vm1", "nothing", "release"));
        FAIL() << "no exception";
    }
    catch (const kv::ImageNotFoundException& e)
    {
        EXPECT_STREQ(e.what(),
                     "Unable to find an image matching \"nothing\" in remote \"release\".");
    }
}

TEST_F(ImageVault, keepsNamesFromTheIndexInsideTheCache)
{
    auto& info = offer("evil", "x", "content");
    info.release = "../../../outside";
    info.version = "1/../2";
    // The last part of the path decodes to "..", and the slash in the query part would mislead a
    // cut at the last slash of the whole text.
    info.image_location = "https://images.example.invalid/files/%2E%2E?x=/y";
    // The address was changed after the offer, so the content is served again under the new one.
    // It is the same text, so the id still matches.
    serve(info.image_location, "content");
    auto vault = make_vault();

    const auto image = fetch(*vault, alias_query("vm1", "evil"));
    ASSERT_EQ(downloaded.size(), 1u);
    const fs::path target{downloaded.front()};
    // The file lies exactly one folder below the images folder, whatever slashes and dots the
    // entry held.
    EXPECT_EQ(target.parent_path().parent_path(), images_dir());
    // Each slash becomes an underscore: "../../../outside" gives ".._.._.._outside" and "1/../2"
    // gives "1_.._2", joined by the usual dash. The file name ".." cannot name a file, so "image"
    // takes its place.
    EXPECT_EQ(target.parent_path().filename(), ".._.._.._outside-1_.._2");
    EXPECT_EQ(target.filename(), "image");
    EXPECT_EQ(image.path.parent_path(), instance_dir("vm1"));
    EXPECT_EQ(entries_of(dir.path()), (std::vector<fs::path>{"cache", "data"}));
}

TEST_F(ImageVault, aLinkPutInPlaceOfADownloadIsNeverWrittenThroughNorTaken)
{
    offer("kestrel", "disk.img", "image");
    kt::write_file(dir / "victim", "keep me");
    // The name is taken over between the vault's making the file and the download's writing.
    ON_CALL(downloader, download_to(_, _, _, _, _))
        .WillByDefault(
            [&](const QUrl&, const kv::NamedFd& file, std::int64_t, int, const kv::ProgressMonitor&)
            {
                // The descriptor still refers to the file the vault made, which now has no name.
                // The write goes there and leaves the link's target as it was.
                fs::remove(file.path);
                fs::create_symlink(dir / "victim", file.path);
                kt::write_fd(file.fd, "image");
            });
    auto vault = make_vault();

    // The name now leads to a file other than the one written, so the vault must refuse the image
    // instead of taking what the link points to.
    EXPECT_THROW(fetch(*vault, alias_query("vm1", "kestrel")), kv::CreateImageException);
    EXPECT_EQ(kt::read_file(dir / "victim"), "keep me");
    EXPECT_FALSE(vault->has_record_for("vm1"));
}

TEST_F(ImageVault, givesTwoImagesWithTheSameFolderNameFoldersOfTheirOwn)
{
    offer("kestrel", "disk.img", "first build");
    auto vault = make_vault();
    const auto first = fetch(*vault, alias_query("vm1", "kestrel"));
    // A rebuild published under the same version: another id, the same folder name.
    const auto rebuilt = offer("kestrel", "disk.img", "second build");
    const auto second = fetch(*vault, alias_query("vm2", "kestrel"));

    // The second folder gets a dash and the first 12 characters of its id, because the plain name
    // is in use by the first build.
    EXPECT_EQ(entries_of(images_dir()),
              (std::vector<fs::path>{"kestrel-20240101",
                                     "kestrel-20240101-" + rebuilt.id.substr(0, 12)}));
    EXPECT_EQ(kt::read_file(first.path), "first build");
    EXPECT_EQ(kt::read_file(second.path), "second build");
    const auto records = records_in(image_records_file());
    // The older record must still lead to its own bytes: had the rebuild reused the folder, the
    // record would name one build and the file hold another.
    EXPECT_EQ(kt::read_file(std::string{records.at(first.id).at("image").at("path").as_string()}),
              "first build");
}

TEST_F(ImageVault, startsWithNoRecordsWhenTheFilesCannotBeRead)
{
    kt::write_file(image_records_file(), "{not json");
    // Valid JSON this time, but the record lacks what an image needs. It is treated like the file
    // that does not parse: no records are taken from it and the file is set aside.
    kt::write_file(instance_records_file(), R"({"vm1": {"image": {}}})");
    auto vault = make_vault();
    EXPECT_FALSE(vault->has_record_for("vm1"));
    EXPECT_EQ(kt::read_file(image_records_file().string() + ".corrupt"), "{not json");
    EXPECT_TRUE(fs::exists(instance_records_file().string() + ".corrupt"));
    EXPECT_TRUE(logs->contains(Level::error, "image vault", "kept as"));
}

TEST_F(ImageVault, givesRecordsOfOlderDaemonsTheGuestSystemName)
{
    // Builds a record without an "os" member, as older daemons wrote it, with the query type given
    // as a number.
    const auto record = [this](const std::string& name, const std::string& type)
    {
        return R"({"image": {"path": ")" + (instance_dir(name) / "img").string() +
               R"(", "id": "i", "aliases": []},
                   "query": {"release": "r", "persistent": false, "query_type": )" +
               type + R"(}, "last_accessed": 1})";
    };
    // Type 2 matters here: the last access lies far in the past, and an alias image would expire
    // in the prune below before its record could be written again.
    kt::write_file(image_records_file(), "{\"i\": " + record("any", "2") + "}");
    kt::write_file(instance_records_file(), "{\"alias\": " + record("alias", "0") +
                                                ", \"local\": " + record("local", "1") + "}");
    auto vault = make_vault();
    // Both maps are written again by these.
    vault->prune_expired_images();
    vault->clone("alias", "copy");

    EXPECT_EQ(text_of(records_in(image_records_file()).at("i").at("image").at("os")), "Orlena");
    const auto instances = records_in(instance_records_file());
    EXPECT_EQ(text_of(instances.at("alias").at("image").at("os")), "Orlena");
    EXPECT_EQ(text_of(instances.at("copy").at("image").at("os")), "Orlena");
    EXPECT_EQ(text_of(instances.at("local").at("image").at("os")), "")
        << "only alias images are the guest's";
}

namespace
{
// A records file of source images, each (id, release, query type, persistent, accessed at).
struct SourceRecord
{
    std::string id;
    std::string release;
    int query_type{0};
    bool persistent{false};
    std::chrono::system_clock::time_point accessed;
};

// Makes the image files along with the records, each in a folder named after its id with "-dir"
// added, so that a prune finds the folders in use. Each file holds its id as content.
void write_source_records(const fs::path& file, const fs::path& images,
                          const std::vector<SourceRecord>& records)
{
    json::object object;
    for (const auto& record : records)
    {
        const auto image = images / (record.id + "-dir") / "disk.img";
        kt::write_file(image, record.id);
        // The access time is converted to the clock the records use, so the ages a test chooses
        // are the ages the vault reads back.
        object[record.id] = {{"image",
                              {{"path", image.string()},
                               {"id", record.id},
                               {"os", "Orlena"},
                               {"aliases", json::array{}}}},
                             {"query",
                              {{"release", record.release},
                               {"persistent", record.persistent},
                               {"query_type", record.query_type}}},
                             {"last_accessed", kv::to_record_clock(record.accessed)}};
    }
    kt::write_file(file, json::serialize(object));
}
} // namespace

TEST_F(ImageVault, prunesExpiredAliasImagesAndStrayEntries)
{
    const auto now = std::chrono::system_clock::now();
    const auto fourteen_days = 14 * 24h;
    // The limit is 14 days. "expired" is exactly that old at `now` and older by the time the vault
    // looks, while "fresh" has ten minutes to spare, so a slow run does not tip it over. The
    // persistent image and the one of type 2 stay although they are 400 days old.
    write_source_records(image_records_file(), images_dir(),
                         {{"expired", "kestrel", 0, false, now - fourteen_days},
                          {"fresh", "kestrel", 0, false, now - fourteen_days + 10min},
                          {"persistent", "kestrel", 0, true, now - 400 * 24h},
                          {"http", "https://x/disk.img", 2, false, now - 400 * 24h}});
    // A folder and a loose file that no record names are both strays and must go.
    kt::write_file(images_dir() / "stray-dir/disk.img", "left by a failed download");
    kt::write_file(images_dir() / "stray-file", "");
    // A prefix of a folder in use, as text, is still a stray.
    fs::create_directories(images_dir() / "fresh-d");
    auto vault = make_vault();

    vault->prune_expired_images();

    EXPECT_EQ(entries_of(images_dir()),
              (std::vector<fs::path>{"fresh-dir", "http-dir", "persistent-dir"}));
    const auto records = records_in(image_records_file());
    EXPECT_FALSE(records.contains("expired"));
    EXPECT_EQ(records.size(), 3u);
    // An expired image is named in the log by the release it was asked for, a stray by its path.
    EXPECT_TRUE(logs->contains(Level::info, "image vault",
                               "Source image kestrel is expired. Removing it from the cache."));
    EXPECT_TRUE(logs->contains(Level::info, "image vault",
                               "Source image " + (images_dir() / "stray-dir").string() +
                                   " is no longer valid. Removing it from the cache."));
}

TEST_F(ImageVault, pruningKeepsTheFolderOfADownloadUnderWay)
{
    offer("kestrel", "disk.img", "image");
    std::promise<void> started, release;
    auto release_future = release.get_future().share();
    ON_CALL(downloader, download_to(_, _, _, _, _))
        .WillByDefault(
            [&](const QUrl&, const kv::NamedFd& file, std::int64_t, int, const kv::ProgressMonitor&)
            {
                // The file is written and the download then held open, so the prune meets a folder
                // with content but no record.
                kt::write_fd(file.fd, "image");
                started.set_value();
                EXPECT_EQ(release_future.wait_for(60s), std::future_status::ready);
            });
    auto vault = make_vault(0);
    auto fetching = std::async(std::launch::async,
                               [&] { return fetch(*vault, alias_query("vm1", "kestrel")); });
    ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);

    // The folder has no record yet and would look like a stray, so the vault has to know that a
    // download is using it.
    vault->prune_expired_images();
    EXPECT_EQ(entries_of(images_dir()), std::vector<fs::path>{"kestrel-20240101"});
    release.set_value();
    EXPECT_EQ(kt::read_file(fetching.get().path), "image");

    // With no days to live, the next prune takes it.
    vault->prune_expired_images();
    EXPECT_TRUE(entries_of(images_dir()).empty());
    EXPECT_TRUE(records_in(image_records_file()).empty());
    EXPECT_TRUE(vault->has_record_for("vm1")) << "the instance's own copy is not the cache's";
}

TEST_F(ImageVault, updatesAliasImagesWhoseIndexEntryChanged)
{
    offer("kestrel", "disk.img", "old build");
    offer("pinned", "disk.img", "pinned build", "20230101");
    auto vault = make_vault();
    fetch(*vault, alias_query("vm1", "kestrel"));
    const auto pinned_id = sha256("pinned build");
    {
        // The host finds entries by the release asked for, so the pinned image is also entered
        // under the first 8 characters of its id.
        std::lock_guard lock{mutex};
        entries[pinned_id.substr(0, 8)] = entries.at("pinned");
    }
    fetch(*vault, alias_query("vm2", pinned_id.substr(0, 8)));
    // Persistence keeps an image from expiring, not from being updated.
    auto persistent = alias_query("vm3", "kestrel");
    persistent.persistent = true;
    fetch(*vault, persistent);

    const auto newer = offer("kestrel", "disk.img", "new build", "20240301");
    // Puts a newer build under the prefix too. An update that merely asked the host would take it,
    // so what keeps the old image is that its release is a prefix of its id.
    offer(pinned_id.substr(0, 8), "disk.img", "a newer pinned build", "20240301");
    vault->update_images(prepare, monitor);

    // Both images have the release "kestrel", so the folders differ by version: 20230101 is the
    // pinned image, 20240301 the update. The folder 20240101 of the replaced build is gone.
    EXPECT_EQ(entries_of(images_dir()),
              (std::vector<fs::path>{"kestrel-20230101", "kestrel-20240301"}));
    const auto records = records_in(image_records_file());
    EXPECT_EQ(records.size(), 2u);
    EXPECT_TRUE(records.contains(newer.id));
    EXPECT_TRUE(records.contains(pinned_id)) << "an id prefix pins the image";
    EXPECT_EQ(kt::read_file(images_dir() / "kestrel-20240301/disk.img"), "new build");
    EXPECT_TRUE(
        logs->contains(Level::info, "image vault", "Updating kestrel source image to latest"));
    // The instances keep the images they were made from.
    EXPECT_EQ(kt::read_file(instance_dir("vm1") / "disk.img"), "old build");
}

TEST_F(ImageVault, anEmptyReleasePinsTheImageAsAPrefixOfItsIdDoes)
{
    // An empty text is a prefix of each id, so the image counts as pinned and the newer build
    // offered below is not fetched.
    offer("", "disk.img", "default build");
    auto vault = make_vault();
    fetch(*vault, alias_query("vm1", ""));
    offer("", "disk.img", "newer default build", "20240301");

    vault->update_images(prepare, monitor);
    const auto records = records_in(image_records_file());
    EXPECT_EQ(records.size(), 1u);
    EXPECT_TRUE(records.contains(sha256("default build")));
    EXPECT_EQ(download_count(), 1u);
}

TEST_F(ImageVault, anUpdateThatFailsKeepsTheOldImage)
{
    offer("kestrel", "disk.img", "old build");
    offer("gone", "disk.img", "gone build", "20230101");
    auto vault = make_vault();
    fetch(*vault, alias_query("vm1", "kestrel"));
    fetch(*vault, alias_query("vm2", "gone"));
    {
        // The update of "gone" fails at the lookup, that of "kestrel" at the digest check. Both
        // warnings must appear, so one failure does not keep the other image from being tried.
        std::lock_guard lock{mutex};
        entries.erase("gone");
    }
    auto& newer = offer("kestrel", "disk.img", "new build", "20240301");
    newer.id = sha256("not what is served");

    vault->update_images(prepare, monitor);

    EXPECT_TRUE(logs->contains(
        Level::warning, "image vault",
        "Skipping update: Unable to find an image matching \"gone\" in remote \"\"."));
    EXPECT_TRUE(logs->contains(Level::warning, "image vault",
                               "Cannot update source image kestrel: Hash of"));
    EXPECT_EQ(records_in(image_records_file()).size(), 2u);
    // The folder 20230101 belongs to the image asked for as "gone". There is none for 20240301, so
    // the failed download was cleared away.
    EXPECT_EQ(entries_of(images_dir()),
              (std::vector<fs::path>{"kestrel-20230101", "kestrel-20240101"}));
}

TEST_F(ImageVault, anUpdateWithNothingNewWritesNothing)
{
    offer("kestrel", "disk.img", "image");
    auto vault = make_vault();
    fetch(*vault, alias_query("vm1", "kestrel"));
    // The vault keeps its records in memory, so any write would bring the file back and show
    // itself.
    fs::remove(image_records_file());

    vault->update_images(prepare, monitor);
    EXPECT_FALSE(fs::exists(image_records_file()));
    EXPECT_EQ(download_count(), 1u);
    EXPECT_TRUE(logs->contains(Level::debug, "image vault", "Checking for images to update…"));
}

TEST_F(ImageVault, clonesAndRemovesInstanceRecords)
{
    offer("kestrel", "disk.img", "image");
    auto vault = make_vault();
    const auto original = fetch(*vault, alias_query("vm1", "kestrel"));

    vault->clone("vm1", "vm10");
    const auto records = records_in(instance_records_file());
    // The clone's path is the original's with the instance folder exchanged. "vm10" begins with
    // "vm1", so a replacement by plain text could go astray.
    EXPECT_EQ(text_of(records.at("vm10").at("image").at("path")),
              (instance_dir("vm10") / "disk.img").string());
    EXPECT_EQ(records.at("vm10").at("last_accessed"), records.at("vm1").at("last_accessed"));
    EXPECT_FALSE(fs::exists(instance_dir("vm10"))) << "a clone copies no file";
    // The cloned record answers for vm10 with the path it was given, as the record of a fetched
    // instance does.
    EXPECT_EQ(fetch(*vault, alias_query("vm10", "kestrel")).path,
              instance_dir("vm10") / "disk.img");

    const auto message_of = [&](const std::string& from, const std::string& to)
    {
        try
        {
            vault->clone(from, to);
        }
        catch (const std::runtime_error& e)
        {
            return std::string{e.what()};
        }
        return std::string{"no exception"};
    };
    // The source must have a record and the target must have none; either breach throws and names
    // the instance concerned.
    EXPECT_EQ(message_of("vm9", "vm11"), "vm9 does not exist in the image records");
    EXPECT_EQ(message_of("vm1", "vm10"), "vm10 already exists in the image records");

    vault->remove("vm10");
    EXPECT_FALSE(vault->has_record_for("vm10"));
    EXPECT_FALSE(records_in(instance_records_file()).contains("vm10"));
    EXPECT_TRUE(fs::exists(original.path));
    // Removing a name that has no record does nothing and does not throw.
    vault->remove("vm10");
}

TEST_F(ImageVault, clonesOnlyAPathThatLiesInTheSourceInstancesFolder)
{
    // The record leaves out the query type and the guest system name, and is still read.
    const auto record = [](const fs::path& path)
    {
        return R"({"image": {"path": ")" + path.string() +
               R"(", "id": "i", "aliases": []}, "query": {"release": "r", "persistent": false},
                  "last_accessed": 1})";
    };
    // "instances/vm1" twice: only the first is the instance's folder; "vm1x" is not "vm1".
    kt::write_file(instance_records_file(),
                   "{\"vm1\": " + record(dir / "data/instances/vm1/instances/vm1/disk.img") +
                       ", \"vm1x\": " + record(dir / "data/instances/vm1x/disk.img") +
                       ", \"lost\": " + record(dir / "elsewhere/disk.img") + "}");
    auto vault = make_vault();

    vault->clone("vm1", "vm2");
    vault->clone("vm1x", "vm3");
    const auto records = records_in(instance_records_file());
    // Just the leading folder is exchanged, so the inner "instances/vm1" stays. For vm1x the whole
    // folder name has to match.
    EXPECT_EQ(text_of(records.at("vm2").at("image").at("path")),
              (dir / "data/instances/vm2/instances/vm1/disk.img").string());
    EXPECT_EQ(text_of(records.at("vm3").at("image").at("path")),
              (dir / "data/instances/vm3/disk.img").string());

    try
    {
        // The path lies outside the instance's folder, so there is no part to exchange. The clone
        // is refused and must leave no half-made record under the new name.
        vault->clone("lost", "found");
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Path replace for the cloned image failed!");
    }
    EXPECT_FALSE(vault->has_record_for("found"));
}
