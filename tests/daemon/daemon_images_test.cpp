#include "daemon_test_fixture.h"
#include "mocks/mock_vm_image_host.h"

#include <kestrovia/network/download_exception.h>

#include <QtConcurrent/QtConcurrentRun>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using namespace std::chrono_literals;
using Level = kv::logging::Level;

namespace
{
struct DaemonImagesTest : kt::DaemonTest
{
    kt::MockVMImageHost& add_host()
    {
        auto host = std::make_unique<NiceMock<kt::MockVMImageHost>>();
        auto* raw = host.get();
        image_hosts.push_back(std::move(host));
        return *raw;
    }

    // One tick of the image refresh timer; the refresh itself runs on the pool.
    void refresh() { daemon->query_requests->refresh_images(); }
    bool refresh_ended() const { return !daemon->query_requests->refreshing_images(); }
};

// Every host is refreshed even when one fails, and the failure that the run reports is the one of
// the first host in the configuration's order, not the one that came first in time.
TEST_F(DaemonImagesTest, theManifestRefreshTakesEveryHostAndReportsTheFirstFailureInHostOrder)
{
    auto& slow_failing = add_host();
    auto& fast_failing = add_host();
    auto& working = add_host();
    std::atomic_bool working_refreshed{false};
    EXPECT_CALL(slow_failing, update_manifests(false))
        .WillOnce(
            []
            {
                std::this_thread::sleep_for(200ms);
                throw kv::DownloadException{"https://one.invalid/index", "first host down"};
            });
    EXPECT_CALL(fast_failing, update_manifests(false))
        .WillOnce(
            [] {
                throw kv::DownloadException{"https://two.invalid/index", "second down"};
            });
    EXPECT_CALL(working, update_manifests(false)).WillOnce([&] { working_refreshed = true; });

    start_daemon();

    ASSERT_TRUE(kt::spin_until([&] { return log->contains("QFutureWatcher caught"); }));
    EXPECT_TRUE(working_refreshed);
    EXPECT_TRUE(log->contains(Level::debug, "async task",
                              "QFutureWatcher caught DownloadException failed to download from "
                              "'https://one.invalid/index': first host down"));
    EXPECT_FALSE(log->contains("second down"));
}

// Progress is logged in steps of ten, each step once; the memory of the last step outlives one
// image, so a second image that starts at 0 logs its 0 only after a different step.
TEST_F(DaemonImagesTest, theImageRefreshLogsItsProgressInStepsOfTenEachOnce)
{
    std::atomic_bool done{false};
    EXPECT_CALL(vault(), update_images)
        .WillOnce(
            [&](const kv::PrepareAction&, const kv::ProgressMonitor& monitor)
            {
                // A first image to its end, a second that stops early, a third that starts
                // where the second stopped.
                for (const int percent : {0, 0, 5, 10, 10, 20, 30, 33, 40, 50, 60, 70, 80, 90, 100})
                    EXPECT_TRUE(monitor(1, percent));
                for (const int percent : {0, 3})
                    EXPECT_TRUE(monitor(1, percent));
                for (const int percent : {0, 10})
                    EXPECT_TRUE(monitor(1, percent));
                done = true;
            });
    start_daemon();

    refresh();

    ASSERT_TRUE(kt::spin_until([&] { return done.load(); }));
    std::vector<std::string> progress;
    for (const auto& line : log->snapshot())
        if (line.level == Level::info && line.category == "daemon" &&
            line.message.find('%') != std::string::npos)
            progress.push_back(line.message);
    EXPECT_THAT(progress, ElementsAre("  0%", "  10%", "  20%", "  30%", "  40%", "  50%", "  60%",
                                      "  70%", "  80%", "  90%", "  100%", "  0%", "  10%"));
}

// A tick while the previous refresh still runs starts nothing; the next one after it ends does.
TEST_F(DaemonImagesTest, aTickWhileTheRefreshRunsIsSkipped)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic_int runs{0};
    EXPECT_CALL(vault(), update_images)
        .Times(2)
        .WillRepeatedly(
            [&](const kv::PrepareAction&, const kv::ProgressMonitor&)
            {
                if (++runs == 1)
                    released.wait();
            });
    start_daemon();

    refresh();
    ASSERT_TRUE(kt::spin_until([&] { return runs.load() == 1; }));
    refresh();
    EXPECT_TRUE(log->contains(Level::info, "daemon", "Image updater already running. Skipping…"));

    release.set_value();
    ASSERT_TRUE(kt::spin_until([&] { return refresh_ended(); }));
    refresh();
    ASSERT_TRUE(kt::spin_until([&] { return runs.load() == 2; }));
}

// Source images are prepared by the backend before they replace the old ones; failures of a run
// are logged and leave the daemon and the next run alone.
TEST_F(DaemonImagesTest, theImageRefreshPreparesThroughTheBackendAndLogsItsFailures)
{
    kv::VMImage prepared;
    prepared.path = "/prepared.qcow2";
    EXPECT_CALL(factory(), prepare_source_image).WillOnce(Return(prepared));
    std::atomic_int runs{0};
    EXPECT_CALL(vault(), update_images)
        .WillOnce(
            [&](const kv::PrepareAction& prepare, const kv::ProgressMonitor&)
            {
                kv::VMImage downloaded;
                downloaded.path = "/downloaded.img";
                EXPECT_EQ(prepare(downloaded).path, "/prepared.qcow2");
                ++runs;
                throw std::runtime_error{"disk full"};
            })
        .WillOnce([&](const kv::PrepareAction&, const kv::ProgressMonitor&) { ++runs; });
    start_daemon();

    refresh();
    ASSERT_TRUE(kt::spin_until([&] { return refresh_ended(); }));
    EXPECT_TRUE(log->contains(Level::error, "daemon", "Error updating images: disk full"));
    refresh();
    ASSERT_TRUE(kt::spin_until([&] { return refresh_ended() && runs.load() == 2; }));

    // A pruning that fails ends its run before any update, with a line saying so.
    EXPECT_CALL(vault(), prune_expired_images)
        .WillOnce([] { throw std::runtime_error{"records unreadable"}; });
    refresh();
    ASSERT_TRUE(kt::spin_until([&] { return refresh_ended(); }));
    EXPECT_TRUE(log->contains(Level::error, "daemon", "records unreadable"));
    EXPECT_EQ(runs.load(), 2);
}

// The daemon does not go while an asynchronous operation still runs: its completion, which uses
// the daemon's tables, happens before the tables are gone.
TEST_F(DaemonImagesTest, destroyingTheDaemonWaitsForItsAsynchronousOperations)
{
    start_daemon();
    std::atomic_bool completed{false};
    auto* watcher = daemon->watch_async_operation([&](const kv::Daemon::AsyncOperationStatus&)
                                                  { completed = true; });
    watcher->setFuture(QtConcurrent::run(
        []
        {
            std::this_thread::sleep_for(200ms);
            return kv::Daemon::AsyncOperationStatus{grpc::Status::OK, nullptr};
        }));

    daemon.reset();

    EXPECT_TRUE(completed);
}
} // namespace
