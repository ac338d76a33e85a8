// A disk server killed outright is noticed once, and another takes its socket and pid file, which
// a client reaches; a watch let go of never calls back.
#include "../../../../src/platform/linux/computecore/qemu_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace kestrovia::hyperv::hcs
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DiskServer : public testing::Test
{
protected:
    void SetUp() override
    {
        if (std::system("command -v qemu-nbd >/dev/null && command -v qemu-img >/dev/null") != 0)
            GTEST_SKIP() << "qemu-nbd and qemu-img are needed";
        const auto create = "qemu-img create -q -f qcow2 '" + image().string() + "' 16M";
        ASSERT_EQ(std::system(create.c_str()), 0);
    }

    fs::path image() const { return dir / "disk.qcow2"; }
    fs::path socket() const { return dir / "nbd0.sock"; }
    fs::path pid_file() const { return dir / "nbd0.pid"; }

    HostProcess serve() { return NbdExport::start(image(), "qcow2", false, socket(), pid_file()); }

    // A client of the export: the image's size as the server reports it.
    bool answers() const
    {
        const auto info =
            "qemu-img info 'nbd+unix:///?socket=" + socket().string() + "' >/dev/null 2>&1";
        return std::system(info.c_str()) == 0;
    }

    test::TempDir dir;
};

TEST_F(DiskServer, aKilledServerIsNoticedOnceAndAnotherServesTheSameSocket)
{
    ProcessWatch first{serve()};
    std::mutex mutex;
    std::condition_variable changed;
    int ends = 0;
    first.watch(
        [&]
        {
            const std::lock_guard lock{mutex};
            ++ends;
            changed.notify_all();
        });
    const auto killed = first.process().pid();
    ASSERT_TRUE(first.process().signal(SIGKILL));
    {
        std::unique_lock lock{mutex};
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return ends > 0; }));
    }

    // The dead server's socket and pid file stand in the way of no successor.
    ASSERT_TRUE(fs::exists(socket()));
    ProcessWatch second{serve()};
    EXPECT_NE(second.process().pid(), killed);
    pid_t recorded = 0;
    std::ifstream{pid_file()} >> recorded;
    EXPECT_EQ(recorded, second.process().pid());
    // qemu-nbd serves one connection, then ends: the probe is the only client.
    EXPECT_TRUE(answers());
    EXPECT_TRUE(second.process().wait_for_exit(10s));
    std::this_thread::sleep_for(100ms);
    const std::lock_guard lock{mutex};
    EXPECT_EQ(ends, 1);
}

TEST_F(DiskServer, aWatchLetGoOfNeverCallsBack)
{
    std::atomic<int> ends{0};
    ProcessWatch watched{serve()};
    watched.watch([&] { ++ends; });
    watched.let_go();
    watched.process().stop(5s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ends, 0);
}
} // namespace
} // namespace kestrovia::hyperv::hcs
