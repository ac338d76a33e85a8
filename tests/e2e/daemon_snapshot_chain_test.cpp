// The real daemon over the Linux compute service with the test guest, one instance with a long
// chain of snapshots, each taken after the guest wrote a marker of its own: a restore of the oldest
// brings back only its marker, a deleted snapshot in the middle leaves every disk sound and every
// later snapshot holding what it held, its name can be taken again, a taken name is refused, and
// comments of any text survive a restart of the daemon as they were written.
#include "support/guest_daemon_test.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr auto instance = "chain";
constexpr auto readiness = "600"; // seconds: TCG on a busy machine
constexpr int snapshot_count = 20;

class DaemonSnapshotChain : public GuestDaemonTest
{
protected:
    DaemonSnapshotChain() { client_deadline = 900s; }

    void SetUp() override
    {
        make_guest_daemon(nullptr);
        if (IsSkipped())
            return;
        daemon->start();
    }

    // The markers the guest has, in order: "mark-1 mark-2 ...".
    std::string markers()
    {
        const auto started = client({"start", instance, "--timeout", readiness});
        EXPECT_EQ(started.exit_code, 0) << started.error;
        const auto listed = client({"exec", instance, "--", "sh", "-c",
                                    "cd /home/orlena && ls -v mark-* 2>/dev/null | xargs echo"});
        EXPECT_EQ(listed.exit_code, 0) << listed.error;
        EXPECT_EQ(client({"stop", instance}).exit_code, 0);
        return listed.output;
    }

    static std::string markers_up_to(int last)
    {
        std::string text;
        for (int i = 1; i <= last; ++i)
            text += fmt::format("{}mark-{}", i == 1 ? "" : " ", i);
        return text + "\n";
    }

    void restore(const std::string& snapshot)
    {
        const auto restored = client({"restore", "--destructive", instance + ("." + snapshot)});
        ASSERT_EQ(restored.exit_code, 0) << restored.error;
    }

    // Every disk of the instance checks clean, and its chain of parents is whole.
    void expect_disks_sound() { EXPECT_THAT(disk_faults(instance), IsEmpty()); }

    json::object snapshots() { return listed_snapshots(instance); }
};

TEST_F(DaemonSnapshotChain, eachOfManySnapshotsRestoresWhatItHeldAroundADeletedOne)
{
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;

    // Quotes, new lines, a tab, bytes that are no UTF-8, and a comment of the longest length.
    const std::vector<std::string> comments{
        "with \"double\" and 'single' quotes\nand a second line\tand a tab",
        std::string{"not UTF-8: \xff\xfe\xc3("}, std::string(1024, 'x')};
    for (int i = 1; i <= snapshot_count; ++i)
    {
        const auto wrote = client({"exec", instance, "--", "sh", "-c",
                                   fmt::format("echo {0} > /home/orlena/mark-{0}", i)});
        ASSERT_EQ(wrote.exit_code, 0) << wrote.error;
        ASSERT_EQ(client({"stop", instance}).exit_code, 0);
        std::vector<std::string> command{"snapshot", instance, "--name", fmt::format("s{}", i)};
        if (i <= static_cast<int>(comments.size()))
        {
            command.push_back("--comment");
            command.push_back(comments[i - 1]);
        }
        const auto taken = client(command);
        ASSERT_EQ(taken.exit_code, 0) << i << ": " << taken.error;
        if (i < snapshot_count)
        {
            const auto started = client({"start", instance, "--timeout", readiness});
            ASSERT_EQ(started.exit_code, 0) << started.error;
        }
    }
    ASSERT_EQ(snapshots().size(), static_cast<std::size_t>(snapshot_count));

    // A name that is taken is refused, and nothing changes.
    const auto taken_again = client({"snapshot", instance, "--name", "s3"});
    EXPECT_NE(taken_again.exit_code, 0);
    EXPECT_THAT(taken_again.error, HasSubstr("s3"));
    EXPECT_EQ(snapshots().size(), static_cast<std::size_t>(snapshot_count));

    // The oldest holds only its own marker.
    restore("s1");
    EXPECT_EQ(markers(), markers_up_to(1));
    expect_disks_sound();

    // A snapshot in the middle goes; those after it still hold what they held, the one above it
    // too, and its name is free again.
    const auto deleted = client({"delete", "--purge", std::string{instance} + ".s10"});
    ASSERT_EQ(deleted.exit_code, 0) << deleted.error;
    expect_disks_sound();
    restore("s11");
    EXPECT_EQ(markers(), markers_up_to(11));
    restore("s9");
    EXPECT_EQ(markers(), markers_up_to(9));
    const auto reused = client({"snapshot", instance, "--name", "s10"});
    EXPECT_EQ(reused.exit_code, 0) << reused.error;
    restore("s20");
    EXPECT_EQ(markers(), markers_up_to(20));
    restore("s10");
    EXPECT_EQ(markers(), markers_up_to(9));
    expect_disks_sound();

    // The tree and every comment are as they were after a restart.
    const auto before = snapshots();
    EXPECT_EQ(before.size(), static_cast<std::size_t>(snapshot_count));
    EXPECT_EQ(json::value_to<std::string>(before.at("s1").at("comment")), comments[0]);
    EXPECT_EQ(json::value_to<std::string>(before.at("s3").at("comment")), comments[2]);
    EXPECT_EQ(before.at("s11").at("parent"), "s9");
    daemon->stop();
    daemon->start();
    EXPECT_EQ(snapshots(), before);
    EXPECT_THAT(client({"list"}).error, IsEmpty());
}
} // namespace
} // namespace kestrovia::test
