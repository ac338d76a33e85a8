// The real daemon over the Linux compute service with its storage on a small file system of the
// test's own, which the test fills: every operation that needs room fails naming the file system
// that has none, the client's error is that and nothing else, nothing that was there is lost, and
// once there is room again everything works as before.
#include "support/daemon_fixture.h"
#include "support/guest_daemon.h"
#include "support/https_server.h"
#include "support/image_index.h"
#include "support/small_file_system.h"
#include "support/test_guest.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto readiness = "600"; // a guest booting under TCG on a busy machine

class DaemonFullDisk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        if (::geteuid() != 0)
            GTEST_SKIP() << "a file system of the test's own needs root";
        index.emplace(server);
        daemon.emplace(guest_daemon_options(*index));
        // Room for one instance (a launch wants as much free as the image's virtual size), and
        // its image cache on a file system of its own with room for one image.
        small.emplace(daemon->storage(), "768m");
        small_cache.emplace(daemon->storage() / "cache", "256m");
        write_guest_daemon_settings(*daemon, *index);
        daemon->start();
    }

    void TearDown() override
    {
        if (HasFailure() && daemon)
            std::cerr << daemon->log_tail();
        // The daemon and its emulators let go of the file system before it goes.
        daemon.reset();
        small_cache.reset();
        small.reset();
    }

    ProgramResult client(const std::vector<std::string>& arguments)
    {
        return daemon->run_client(arguments, {}, 900s);
    }

    std::map<std::string, std::string> listed()
    {
        const auto list = client({"list", "--format", "json"});
        EXPECT_EQ(list.exit_code, 0) << list.error;
        std::map<std::string, std::string> result;
        if (list.exit_code != 0)
            return result;
        const auto document = json::parse(list.output);
        for (const auto& entry : document.at("list").as_array())
            result[json::value_to<std::string>(entry.at("name"))] =
                json::value_to<std::string>(entry.at("state"));
        return result;
    }

    // A failure that says the storage is full, and says only that: no log line of the daemon's
    // stands in the client's output, and no stand-in for the cause.
    void expect_full_disk_failure(const ProgramResult& result, const std::string& what,
                                  const fs::path& file_system)
    {
        SCOPED_TRACE(what);
        EXPECT_NE(result.exit_code, 0) << result.output;
        // The file system itself, not a folder below it.
        EXPECT_THAT(result.error, ContainsRegex("no space left on " + file_system.string() +
                                                "([^/[:alnum:]]|$)"));
        EXPECT_THAT(result.output + result.error,
                    AllOf(Not(HasSubstr("Operation canceled")),
                          Not(HasSubstr("Could not acquire lock")), Not(HasSubstr("] [error] ")),
                          Not(HasSubstr("] [warning] "))));
    }

    HttpsServer server;
    std::optional<ImageIndex> index;
    std::optional<SmallFileSystem> small;
    std::optional<SmallFileSystem> small_cache;
    std::optional<DaemonFixture> daemon;
};

TEST_F(DaemonFullDisk, operationsNameTheFullFileSystemAndLoseNothing)
{
    // Room for the records of a new instance, not for its image.
    const auto cache = daemon->storage() / "cache";
    fill(cache / "filler", 24 << 20);
    expect_full_disk_failure(
        client({"launch", "default", "--name", "nospace", "--timeout", readiness}),
        "a launch that downloads its image", cache);
    EXPECT_THAT(listed(), IsEmpty());
    fs::remove(cache / "filler");

    const auto launched = client({"launch", "default", "--name", "kept", "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    ASSERT_EQ(client({"stop", "kept"}).exit_code, 0);

    // No room at all: every change of a record fails.
    const auto filler = daemon->storage() / "filler";
    fill(filler);
    expect_full_disk_failure(
        client({"launch", "default", "--name", "nospace", "--timeout", readiness}),
        "a launch into a full disk", daemon->storage());
    expect_full_disk_failure(client({"snapshot", "kept", "--name", "s1"}), "a snapshot",
                             daemon->storage());
    expect_full_disk_failure(client({"set", "local.kept.cpus=2"}), "a change of a setting",
                             daemon->storage());

    // Nothing is lost, and with room again all works as before.
    fs::remove(filler);
    daemon->stop();
    daemon->start();
    const auto instances = listed();
    EXPECT_EQ(instances.size(), 1u);
    ASSERT_TRUE(instances.contains("kept"));
    EXPECT_EQ(instances.at("kept"), "Stopped");
    const auto started = client({"start", "kept", "--timeout", readiness});
    EXPECT_EQ(started.exit_code, 0) << started.error;
    EXPECT_EQ(client({"stop", "kept"}).exit_code, 0);
    const auto snapshot = client({"snapshot", "kept", "--name", "s1"});
    EXPECT_EQ(snapshot.exit_code, 0) << snapshot.error;
    for (const auto& entry :
         fs::directory_iterator{daemon->storage() / "data/hcs/vault/instances/kept"})
        if (entry.path().extension() == ".vhdx" || entry.path().extension() == ".avhdx")
        {
            const auto check =
                run_process({"/usr/bin/qemu-img", "check", entry.path().string()}, {});
            EXPECT_EQ(check.exit_code, 0) << entry.path() << check.output << check.error;
        }
}
} // namespace
} // namespace kestrovia::test
