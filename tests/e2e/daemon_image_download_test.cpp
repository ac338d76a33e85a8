// The real daemon fetching its images from the test HTTPS server on 127.0.0.1 when the moment is
// a bad one: the daemon killed while an image downloads or decodes, the server answering the
// image or its index with an error. Nothing half-written is ever taken for an image, a failure
// says why, and once the server behaves the next creation downloads the image anew. Instances
// are created without booting them.
#include "support/eventually.h"
#include "support/guest_daemon_test.h"
#include "support/small_file_system.h"
#include "support/test_guest.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The one file below `folder` (of the server's) whose name ends in `suffix`.
std::string served_path(const fs::path& root, const std::string& folder, const std::string& suffix)
{
    for (const auto& entry : fs::recursive_directory_iterator{root / folder})
        if (entry.is_regular_file() && entry.path().string().ends_with(suffix))
            return "/" + fs::relative(entry.path(), root).string();
    return {};
}

class DaemonImageDownload : public GuestDaemonTest
{
protected:
    void SetUp() override
    {
        start_guest_daemon(nullptr);
        if (IsSkipped() || HasFatalFailure())
            return;
        release_image = served_path(server.root(), "releases", ".img");
        core_image = served_path(server.root(), "orlena-core", ".img.xz");
        ASSERT_FALSE(release_image.empty());
        ASSERT_FALSE(core_image.empty());
    }

    void TearDown() override
    {
        if (HasFailure() && daemon)
            std::cerr << daemon->log_tail(20000);
    }

    // Creates an instance of the image without booting it: the status of the request.
    grpc::Status create(const std::string& name, const std::string& image = {},
                        const std::string& remote = {})
    {
        const auto stub = daemon->stub(daemon->client_identity());
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 10min);
        auto stream = stub->create(&context);
        LaunchRequest request;
        request.set_instance_name(name);
        request.set_image(image);
        request.set_remote_name(remote);
        if (!stream->Write(request))
            return stream->Finish();
        stream->WritesDone();
        for (LaunchReply reply; stream->Read(&reply);)
        {
        }
        return stream->Finish();
    }

    fs::path images() const { return daemon->storage() / "cache/hcs/vault/images"; }

    // Every file in the image cache, with its size.
    std::vector<std::pair<fs::path, std::uintmax_t>> cached_files() const
    {
        std::vector<std::pair<fs::path, std::uintmax_t>> files;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator{images(), error};
             !error && it != fs::recursive_directory_iterator{}; it.increment(error))
            if (it->is_regular_file())
                files.emplace_back(it->path(), it->file_size());
        return files;
    }

    // The image files the vault's records name.
    std::vector<fs::path> recorded_images() const
    {
        std::vector<fs::path> paths;
        const auto file = daemon->storage() / "cache/hcs/vault/kestroviad-image-records.json";
        if (!fs::exists(file))
            return paths;
        std::ifstream in{file};
        const auto records = json::parse(std::string{std::istreambuf_iterator<char>{in}, {}});
        for (const auto& [id, record] : records.as_object())
            paths.emplace_back(std::string{record.at("image").at("path").as_string()});
        return paths;
    }

    fs::path instance_folder(const std::string& name) const
    {
        return daemon->storage() / "data/hcs/vault/instances" / name;
    }

    std::string release_image;
    std::string core_image;
};

// The daemon is killed once the download (of a plain image) or the decoding (of an .xz image)
// has written part of its file. The daemon that comes back takes none of it for the image: the
// next creation gets the whole image, and the cache holds only recorded images.
TEST_F(DaemonImageDownload, aDaemonKilledMidDownloadOrDecodingTakesNoHalfFile)
{
    struct Case
    {
        const char* moment;
        std::string alias; // how a request names the image
        std::string remote;
        std::string partial; // the end of the name of the file being written when killed
        std::string overrides;
    };
    const Case cases[] = {
        {"download", "default", "", ".img",
         // A part of the body, then a pause long enough to kill the daemon in.
         fmt::format(R"({{"{}": {{"stall_after": 4194304, "stall_seconds": 120}}}})",
                     release_image)},
        {"decoding", "core24", "core", "amd64.img", "{}"},
    };
    // Both images hold the guest's disk.
    const auto guest_disk = (server.root() / release_image.substr(1)).string();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.moment);
        server.set_overrides(c.overrides);
        auto creation =
            std::async(std::launch::async, [&] { return create("cut", c.alias, c.remote); });

        const auto part_written = [&]
        {
            for (const auto& [path, size] : cached_files())
                if (path.string().ends_with(c.partial) && size > 0)
                    return true;
            return false;
        };
        ASSERT_TRUE(eventually(part_written, 120s, 5ms));
        daemon->stop(SIGKILL);
        EXPECT_FALSE(creation.get().ok());

        server.set_overrides("{}");
        daemon->start();
        const auto created = create("whole", c.alias, c.remote);
        ASSERT_TRUE(created.ok()) << created.error_message();

        // Only what the records name stays in the cache, and the instance's disk is the guest's.
        const auto recorded = recorded_images();
        for (const auto& [path, size] : cached_files())
            EXPECT_THAT(recorded, ::testing::Contains(path)) << path << " is left over";
        std::size_t disks = 0;
        for (const auto& entry : fs::directory_iterator{instance_folder("whole")})
            if (entry.path().extension() == ".vhdx")
            {
                ++disks;
                const auto compare = run_process(
                    {"/usr/bin/qemu-img", "compare", "-q", guest_disk, entry.path().string()}, {});
                EXPECT_EQ(compare.exit_code, 0) << entry.path() << compare.output << compare.error;
            }
        EXPECT_EQ(disks, 1u);
        EXPECT_FALSE(fs::exists(instance_folder("cut")));

        const auto purged = daemon->run_client({"delete", "--purge", "whole"});
        ASSERT_EQ(purged.exit_code, 0) << purged.error;
    }
}

// A download the server breaks or stalls: the launch fails naming the server's answer (or the
// time-out), leaves no file in the image cache and no instance, and the next creation, once the
// server behaves, gets the image.
TEST_F(DaemonImageDownload, aBrokenDownloadFailsTheLaunchWithTheServersAnswer)
{
    const auto url = server.base_url() + release_image.substr(1);
    struct Case
    {
        const char* rule;
        const char* cause;
    };
    for (const auto& c : {Case{R"({"status": 404})", "Not Found"},
                          Case{R"({"status": 500})", "Internal Server Error"},
                          Case{R"({"close_after": 100000})", "closed"},
                          Case{R"({"stall_after": 100000})", "timed out"}})
    {
        SCOPED_TRACE(c.rule);
        server.set_overrides(fmt::format(R"({{"{}": {}}})", release_image, c.rule));
        const auto launched = daemon->run_client({"launch", "default", "--name", "broken"});
        EXPECT_EQ(launched.exit_code, 2) << launched.output;
        const auto failure = "launch failed: failed to download from '" + url + "': ";
        const auto at = launched.error.find(failure);
        ASSERT_NE(at, std::string::npos) << launched.error;
        EXPECT_THAT(launched.error.substr(at, launched.error.find('\n', at) - at),
                    HasSubstr(c.cause));
        EXPECT_THAT(cached_files(), ::testing::IsEmpty());
        EXPECT_FALSE(fs::exists(instance_folder("broken")));
    }

    server.set_overrides("{}");
    const auto created = create("broken");
    EXPECT_TRUE(created.ok()) << created.error_message();
}

// The image cache's file system fills up while an .xz image decodes: the launch fails naming that
// file system, the download and the decoded part go and give their room back, the image fetched
// before is kept, and with room again the next creation gets the image.
TEST_F(DaemonImageDownload, aCacheThatFillsUpWhileDecodingGivesItsRoomBack)
{
    ASSERT_TRUE(create("before").ok());
    const auto kept = recorded_images();
    ASSERT_EQ(kept.size(), 1u);
    const auto kept_size = fs::file_size(kept.front());

    // The cache moves onto a file system of its own, with room for the download, not for the
    // decoded image.
    daemon->stop();
    const auto cache = daemon->storage() / "cache";
    fs::rename(cache, daemon->storage() / "cache.kept");
    fs::create_directories(cache);
    std::optional<SmallFileSystem> small;
    try
    {
        small.emplace(cache, "640m");
    }
    catch (const std::exception& e)
    {
        fs::remove(cache);
        fs::rename(daemon->storage() / "cache.kept", cache);
        GTEST_SKIP() << e.what();
    }
    fs::copy(daemon->storage() / "cache.kept", cache, fs::copy_options::recursive);
    daemon->start();
    fill(cache / "filler", 60u << 20);
    const auto room = fs::space(cache).available;

    const auto launched = daemon->run_client({"launch", "core:core24", "--name", "full"});
    EXPECT_EQ(launched.exit_code, 2) << launched.output;
    EXPECT_THAT(launched.error,
                HasSubstr("launch failed: failed to write to " +
                          (images() / "core-24-current").string() +
                          "/kestrovia-core-24-amd64.img: no space left on " + cache.string()));
    EXPECT_FALSE(fs::exists(instance_folder("full")));
    for (const auto& [path, size] : cached_files())
        EXPECT_EQ(path, kept.front()) << "left in the cache";
    EXPECT_EQ(fs::file_size(kept.front()), kept_size);
    // What the failed fetch wrote is given back, but for what the network cache keeps.
    std::uintmax_t network_cache = 0;
    for (const auto& entry : fs::recursive_directory_iterator{cache / "network-cache"})
        if (entry.is_regular_file())
            network_cache += entry.file_size();
    EXPECT_GE(fs::space(cache).available + network_cache + (1u << 20), room);

    fs::remove(cache / "filler");
    const auto created = create("after", "core24", "core");
    EXPECT_TRUE(created.ok()) << created.error_message();

    daemon->stop();
    small.reset();
}

// The disk cache is all there is of the image indexes while their server fails, and it is
// damaged: each cached answer cut to half, one replaced by a folder. `find` says why it cannot
// list the images, in words and naming what it could not read, the daemon keeps serving, and once
// the server answers again (and the daemon's refresh has run again) `find` lists the images and a
// creation gets its image.
TEST_F(DaemonImageDownload, aDamagedCacheOfTheIndexesIsReportedAndOutlived)
{
    daemon->stop();
    std::vector<fs::path> cached;
    for (const auto& entry :
         fs::recursive_directory_iterator{daemon->storage() / "cache/network-cache"})
        if (entry.is_regular_file())
            cached.push_back(entry.path());
    ASSERT_GE(cached.size(), 2u);
    fs::remove(cached.front());
    fs::create_directory(cached.front());
    for (std::size_t i = 1; i < cached.size(); ++i)
        fs::resize_file(cached[i], fs::file_size(cached[i]) / 2);

    json::object failing;
    for (const auto* index : {"/releases/streams/v1/index.json", "/daily/streams/v1/index.json",
                              "/buildd/daily/streams/v1/index.json",
                              "/orlena-core/streams/v1/index.json", "/custom/distributions.json"})
        failing[index] = json::object{{"status", 500}};
    server.set_overrides(json::serialize(failing));
    daemon->start();

    const auto found = daemon->run_client({"find"});
    EXPECT_EQ(found.exit_code, 2) << found.output;
    EXPECT_THAT(found.error,
                ::testing::ContainsRegex("find failed: (Cannot read the image index https://"
                                         "127.0.0.1:[0-9]+/[a-z0-9/-]+/index.json: |failed to "
                                         "download from 'https://127.0.0.1:[0-9]+/)"));
    EXPECT_THAT(found.error, ::testing::Not(HasSubstr("boost")));

    // The failed refresh is tried again a few seconds later; from then on the indexes are back.
    server.set_overrides("{}");
    ProgramResult again;
    EXPECT_TRUE(eventually(
        [&]
        {
            again = daemon->run_client({"find"});
            return again.exit_code == 0;
        },
        120s, 1s))
        << again.error;
    EXPECT_THAT(again.output, HasSubstr("kestrel"));
    const auto created = create("after");
    EXPECT_TRUE(created.ok()) << created.error_message();
}

// A local .xz image that is cut short, damaged, or a pipe or a folder: the launch fails saying
// so, at once, and leaves no instance; the whole file then makes one.
TEST_F(DaemonImageDownload, aBadLocalCompressedImageFailsTheLaunchAndLeavesNothing)
{
    std::ifstream in{server.root() / core_image.substr(1), std::ios::binary};
    std::string bytes{std::istreambuf_iterator<char>{in}, {}};
    const auto dir = daemon->folder() / "local";
    fs::create_directories(dir);
    std::ofstream{dir / "whole.img.xz", std::ios::binary} << bytes;
    std::ofstream{dir / "cut.img.xz", std::ios::binary} << bytes.substr(0, bytes.size() / 2);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    std::ofstream{dir / "flipped.img.xz", std::ios::binary} << bytes;
    fs::create_directory(dir / "folder.img.xz");
    ASSERT_EQ(::mkfifo((dir / "pipe.img.xz").c_str(), 0600), 0);

    for (const auto& [name, message] :
         {std::pair{"cut.img.xz", std::string{"xz file is corrupt"}},
          std::pair{"flipped.img.xz", std::string{"xz file is corrupt"}},
          std::pair{"folder.img.xz", "failed to open " + (dir / "folder.img.xz").string() +
                                         " for reading: it is not a regular file"},
          std::pair{"pipe.img.xz", "failed to open " + (dir / "pipe.img.xz").string() +
                                       " for reading: it is not a regular file"}})
    {
        SCOPED_TRACE(name);
        const auto launched = daemon->run_client(
            {"launch", "file://" + (dir / name).string(), "--name", "local"}, {}, 120s);
        EXPECT_EQ(launched.exit_code, 2) << launched.output;
        EXPECT_THAT(launched.error, HasSubstr("launch failed: " + message));
        EXPECT_FALSE(fs::exists(instance_folder("local")));
    }

    const auto created = create("local", "file://" + (dir / "whole.img.xz").string());
    EXPECT_TRUE(created.ok()) << created.error_message();
}
} // namespace
} // namespace kestrovia::test
