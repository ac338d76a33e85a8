// The real daemon over the Linux compute service with the test guest, whose emulator is killed
// outright: while the daemon runs, while it is down, and during the instance's first boot, when
// the guest has not yet written through the SSH host keys that the daemon pinned. The state the
// daemon shows is true afterwards, and the guest is reached again. The server of the guest's disk,
// killed under the running guest, is started anew, and the guest writes on as if nothing happened.
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/guest_daemon_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto instance = "orphan";
constexpr auto readiness = "600"; // seconds: TCG on a busy machine

class DaemonChildFaults : public GuestDaemonTest
{
protected:
    DaemonChildFaults() { client_deadline = 900s; }

    void SetUp() override { start_guest_daemon("the daemon's compute service needs root"); }

    fs::path folder() const { return instance_folder(instance); }

    // The emulator of the instance's compute system, from its pid file.
    std::optional<pid_t> emulator() const
    {
        std::error_code error;
        for (const auto& system :
             fs::directory_iterator{daemon->folder() / "compute/systems", error})
        {
            std::error_code missing;
            if (!fs::exists(system.path() / "qemu.pid", missing))
                continue;
            try
            {
                return static_cast<pid_t>(std::stoi(read_text(system.path() / "qemu.pid")));
            }
            catch (const std::exception&)
            {
            }
        }
        return std::nullopt;
    }

    void kill_emulator()
    {
        const auto pid = emulator();
        ASSERT_TRUE(pid) << "no emulator runs";
        ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    }

    // Neither gone nor a zombie that the test, which adopts the daemon's orphans, has not reaped.
    static bool alive(pid_t pid)
    {
        std::ifstream stat{"/proc/" + std::to_string(pid) + "/stat"};
        std::string line;
        if (!std::getline(stat, line))
            return false;
        const auto end = line.rfind(") ");
        return end != std::string::npos && end + 2 < line.size() && line[end + 2] != 'Z' &&
               line[end + 2] != 'X';
    }

    // The server of the instance's first disk, from its pid file.
    std::optional<pid_t> disk_server() const
    {
        std::error_code error;
        for (const auto& system :
             fs::directory_iterator{daemon->folder() / "compute/systems", error})
        {
            try
            {
                return static_cast<pid_t>(std::stoi(read_text(system.path() / "disk0.pid")));
            }
            catch (const std::exception&)
            {
            }
        }
        return std::nullopt;
    }

    // Bounded, so that a guest that is never reached fails the test rather than hanging it.
    void expect_starts_and_answers()
    {
        const auto started = client({"start", instance, "--timeout", "240"});
        ASSERT_EQ(started.exit_code, 0) << started.error;
        const auto answered = client({"exec", instance, "--", "true"});
        EXPECT_EQ(answered.exit_code, 0) << answered.error;
    }
};

// Killed while the daemon runs, the emulator's end shows as a stopped instance, which the next
// start reaches; killed while the daemon is down, the next daemon starts the instance again.
TEST_F(DaemonChildFaults, aKilledEmulatorShowsAStoppedInstanceThatStartsAgain)
{
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;

    kill_emulator();
    EXPECT_TRUE(eventually([&] { return listed()[instance] == "Stopped"; }, 60s, 1s))
        << listed()[instance];
    expect_starts_and_answers();

    // The next daemon starts again what it had recorded running.
    daemon->stop(SIGKILL);
    kill_emulator();
    daemon->start();
    EXPECT_TRUE(eventually([&] { return listed()[instance] == "Running"; }, 600s, 1s))
        << listed()[instance];
    const auto answered = client({"exec", instance, "--", "true"});
    EXPECT_EQ(answered.exit_code, 0) << answered.error;
}

// Killed under the running guest, the disk's server is started anew on its socket, which the
// emulator reconnects to with the guest's requests held meanwhile: a write and sync succeed, the
// instance stops and starts again, and its disk is sound.
TEST_F(DaemonChildFaults, aKilledDiskServerIsServedAnewUnderTheRunningGuest)
{
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;

    const auto killed = disk_server();
    ASSERT_TRUE(killed) << "no disk server runs";
    ASSERT_EQ(::kill(*killed, SIGKILL), 0);
    // Bounded: a guest whose disk is gone never finishes its write.
    const auto wrote =
        client({"exec", instance, "--", "sh", "-c",
                "dd if=/dev/urandom of=$HOME/after-kill bs=1M count=8 conv=fsync && echo written"},
               300s);
    ASSERT_EQ(wrote.exit_code, 0) << wrote.error;
    EXPECT_THAT(wrote.output, ::testing::HasSubstr("written"));
    const auto successor = disk_server();
    ASSERT_TRUE(successor);
    EXPECT_NE(*successor, *killed);
    EXPECT_EQ(listed()[instance], "Running");

    const auto stopped = client({"stop", instance}, 300s);
    ASSERT_EQ(stopped.exit_code, 0) << stopped.error;
    EXPECT_EQ(listed()[instance], "Stopped");
    EXPECT_THAT(disk_faults(instance), ::testing::IsEmpty());

    expect_starts_and_answers();
    const auto kept =
        client({"exec", instance, "--", "sh", "-c", "test -s $HOME/after-kill"}, 300s);
    EXPECT_EQ(kept.exit_code, 0) << kept.error;

    // Killed while no daemon watches, the server is served anew by the daemon that adopts the
    // running system.
    daemon->stop(SIGKILL);
    const auto unwatched = disk_server();
    ASSERT_TRUE(unwatched);
    ASSERT_EQ(::kill(*unwatched, SIGKILL), 0);
    daemon->start();
    const auto again = client(
        {"exec", instance, "--", "sh", "-c",
         "dd if=/dev/urandom of=$HOME/after-adoption bs=1M count=8 conv=fsync && echo written"},
        300s);
    ASSERT_EQ(again.exit_code, 0) << again.error;
    EXPECT_THAT(again.output, ::testing::HasSubstr("written"));
    EXPECT_EQ(listed()[instance], "Running");
}

// A disk that cannot be served again (its image is gone) ends the system as a failed one, shown
// Stopped, rather than leaving a Running instance without a disk; with the image back it starts.
TEST_F(DaemonChildFaults, aDiskThatCannotBeServedAgainEndsTheInstance)
{
    const auto launched = client({"launch", "default", "--name", instance, "--timeout", readiness});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;

    std::optional<fs::path> disk;
    for (const auto& entry : fs::directory_iterator{folder()})
        if (entry.path().extension() == ".vhdx")
            disk = entry.path();
    ASSERT_TRUE(disk);
    const auto aside = fs::path{disk->string() + ".aside"};
    fs::rename(*disk, aside);
    const auto killed = disk_server();
    ASSERT_TRUE(killed) << "no disk server runs";
    ASSERT_EQ(::kill(*killed, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return listed()[instance] == "Stopped"; }, 60s, 1s))
        << listed()[instance];
    const auto ended = emulator();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(alive(*ended)) << "the emulator still runs";

    fs::rename(aside, *disk);
    // A disk server killed in the middle of a write may leave the disk's log to replay, which a
    // read-only check refuses; the next read-write open replays it, as the start's would.
    const auto opened = run_process({"/usr/bin/qemu-io", "-c", "quit", disk->string()}, {});
    ASSERT_EQ(opened.exit_code, 0) << opened.output << opened.error;
    EXPECT_THAT(disk_faults(instance), ::testing::IsEmpty());
    expect_starts_and_answers();
}

// The emulator killed as soon as the daemon pinned the guest's first host key: that boot's keys
// were never written through, and the guest's next boot makes others, which the next start
// pins rather than refusing the guest for good.
TEST_F(DaemonChildFaults, anEmulatorKilledDuringTheFirstBootLeavesAnInstanceThatStarts)
{
    auto launch =
        std::async(std::launch::async,
                   [this] {
                       return client({"launch", "default", "--name", instance, "--timeout", "240"});
                   });
    const auto pin = folder() / "ssh_host_key.pub";
    ASSERT_TRUE(eventually([&] { return fs::exists(pin); }, 600s, 10ms));
    kill_emulator();
    const auto launched = launch.get();
    std::cerr << "The launch said: " << launched.error << "\n";

    ASSERT_TRUE(listed().contains(instance));
    expect_starts_and_answers();
}
} // namespace
} // namespace kestrovia::test
