// A change of the daemon's settings restarts it in place (the same process, the same arguments)
// while clients keep asking it and an instance runs with what a user would have going: a classic
// mount, a command running in it, a delayed stop counting down and a peer that holds a call open
// without sending its request. The instance is saved as the daemon goes, and each time the daemon
// comes back, resumes it (its mount too, where mounts are allowed) and answers again.
#include "support/background_client.h"
#include "support/eventually.h"
#include "support/guest_daemon_test.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
using namespace std::chrono_literals;

constexpr auto instance_name = "restarted";
constexpr auto readiness_seconds = "600"; // TCG on a busy machine
constexpr auto mount_point = "/mnt/shared";

// How many restarts: a few by default, more when KESTROVIA_RESTART_LOOPS says so.
int restart_loops()
{
    const char* configured = std::getenv("KESTROVIA_RESTART_LOOPS");
    return configured && *configured ? std::max(1, std::atoi(configured)) : 3;
}

// What every thread of the process is doing, for a daemon that stopped answering.
std::string thread_stacks(pid_t pid)
{
    const auto traced = run_process(
        {"gdb", "-q", "-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt 30"}, {}, {},
        120s);
    return traced.output + traced.error;
}

// Where the daemon's n-th restart begins in its log (the end of the log when there is none).
std::size_t restart_at(const std::string& log, std::size_t restart)
{
    const std::string marker = "] [info] [daemon] Restarting in place\n";
    std::size_t end = 0;
    for (std::size_t found = 0; found < restart; ++found)
    {
        const auto at = log.find(marker, end);
        if (at == std::string::npos)
            return log.size();
        end = at + marker.size();
    }
    return end;
}

// The lines of a part of the log, less the compute service's call trace: the last `lines` of it,
// or the first ones.
std::string readable(const std::string& part, std::size_t lines, bool last)
{
    std::vector<std::string> kept;
    std::istringstream in{part};
    for (std::string line; std::getline(in, line);)
        if (line.find("[HyperV-HCS-Wrapper]") == std::string::npos)
            kept.push_back(line);
    const auto count = std::min(lines, kept.size());
    const auto first = last ? kept.size() - count : 0;
    std::string text;
    for (auto i = first; i < first + count; ++i)
        text += kept[i] + "\n";
    return text;
}

// What led to the daemon's n-th restart (the save of its instances), and what followed it.
std::string log_before_restart(const std::string& log, std::size_t restart)
{
    return readable(log.substr(0, restart_at(log, restart)), 300, true);
}

std::string log_after_restart(const std::string& log, std::size_t restart)
{
    return readable(log.substr(restart_at(log, restart)), 300, false);
}

// The state that the instances' records give the instance now.
std::string recorded_state(const DaemonFixture& daemon)
{
    const auto path = daemon.storage() / "data" / "hcs" / "kestroviad-vm-instances.json";
    std::ifstream in{path};
    const std::string text{std::istreambuf_iterator<char>{in}, {}};
    boost::system::error_code error;
    const auto document = boost::json::parse(text, error);
    const auto* records = error ? nullptr : document.if_object();
    const auto* record = records ? records->if_contains(instance_name) : nullptr;
    const auto* state =
        record && record->is_object() ? record->as_object().if_contains("state") : nullptr;
    return state ? boost::json::serialize(*state) : "no state in:\n" + text;
}

class DaemonRestart : public GuestDaemonTest
{
protected:
    void SetUp() override
    {
        make_guest_daemon("the daemon's compute service needs root",
                          {"local.privileged-mounts=true"});
        if (IsSkipped())
            return;
        daemon->start();
    }
};

TEST_F(DaemonRestart, aSettingsChangeUnderLoadBringsTheDaemonAndItsInstanceBackEveryTime)
{
    const auto launched = daemon->run_client(
        {"launch", "default", "--name", instance_name, "--timeout", readiness_seconds});
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    const auto shared = daemon->folder() / "shared";
    std::filesystem::create_directories(shared);
    std::ofstream{shared / "marker"} << "still here\n";
    const auto mounted = daemon->run_client(
        {"mount", shared.string(), std::string{instance_name} + ":" + mount_point}, {}, 600s);
    ASSERT_EQ(mounted.exit_code, 0) << mounted.error;
    const auto read_marker = [this]
    {
        return daemon->run_client(
            {"exec", instance_name, "--", "cat", std::string{mount_point} + "/marker"}, {}, 600s);
    };
    ASSERT_EQ(read_marker().output, "still here\n");

    // Clients that keep asking, whatever the daemon is doing.
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"list"}, {"info", instance_name}, {"list", "--format", "json"}, {"version"}})
        load.emplace_back(
            [this, &stop, arguments]
            {
                while (!stop)
                    daemon->run_client(arguments, {}, 60s);
            });
    // A command that runs in the instance over its own SSH session, across the restarts.
    load.emplace_back(
        [this, &stop]
        {
            while (!stop)
                daemon->run_client({"exec", instance_name, "--", "sleep", "10"}, {}, 120s);
        });
    const auto stub = daemon->stub(daemon->client_identity());

    const auto pid = daemon->process_id();
    for (int loop = 0; loop < restart_loops() && !HasFailure(); ++loop)
    {
        SCOPED_TRACE("restart " + std::to_string(loop + 1));
        const bool mounts_allowed = loop % 2 == 1;
        const auto delayed = daemon->run_client({"stop", instance_name, "--time", "60"}, {}, 120s);
        EXPECT_EQ(delayed.exit_code, 0) << delayed.error;
        // A peer that never sends its request: the restart cancels its call.
        grpc::ClientContext silent;
        silent.set_deadline(std::chrono::system_clock::now() + 600s);
        const auto held = stub->version(&silent);
        // The client returns once the restarted daemon answers.
        const auto set = daemon->run_client(
            {"set", std::string{"local.privileged-mounts="} + (mounts_allowed ? "true" : "false")},
            {}, 300s);
        if (set.exit_code != 0)
        {
            ADD_FAILURE() << "the daemon did not come back: " << set.error << "\n"
                          << thread_stacks(pid);
            break;
        }
        EXPECT_EQ(::kill(pid, 0), 0) << "the same process serves";
        // The daemon that went recorded its instance running, whatever passing state it showed
        // (the countdown, cancelled as the daemon went).
        const auto log = daemon->log();
        EXPECT_EQ(count_of(log, "] [daemon] Saving restarted as running"),
                  static_cast<std::size_t>(loop + 1))
            << "the instance was recorded running as the daemon went; its record says "
            << recorded_state(*daemon) << " now; the daemon's log up to that restart:\n"
            << log_before_restart(log, loop + 1);
        // The restarted daemon resumes it itself, as an instance recorded running (a command
        // would start one left suspended, and hide it). It answers while it still resumes its
        // instances, so it may say so only after the client returned.
        const auto resumptions = [this]
        {
            const auto now = daemon->log();
            return count_of(now, "] [info] [daemon] restarted needs starting. Starting now...\n") +
                   count_of(now, "] [info] [daemon] restarted needs syncing. Syncing now...\n");
        };
        eventually([&] { return resumptions() > static_cast<std::size_t>(loop); }, 300s, 200ms);
        EXPECT_EQ(resumptions(), static_cast<std::size_t>(loop + 1))
            << "the restarted daemon resumed its instance; the daemon's log from that restart:\n"
            << log_after_restart(daemon->log(), loop + 1);
        const auto info = daemon->run_client({"exec", instance_name, "--", "true"}, {},
                                             std::chrono::seconds{600});
        EXPECT_EQ(info.exit_code, 0) << "the instance came back: " << info.error;
        // The daemon answers before its resumed instance's mounts serve again.
        if (mounts_allowed)
        {
            EXPECT_TRUE(
                eventually([&] { return read_marker().output == "still here\n"; }, 300s, 2s))
                << "its mount came back";
        }
        EXPECT_EQ(count_of(daemon->log(), "] [info] [daemon] Restarting in place\n"),
                  static_cast<std::size_t>(loop + 1));
    }
    stop = true;
    for (auto& thread : load)
        thread.join();

    const auto purged = daemon->run_client({"delete", "--purge", instance_name});
    EXPECT_EQ(purged.exit_code, 0) << purged.error;
    EXPECT_EQ(daemon->stop(), 0);
}
// A launch whose guest is still in its first boot as a settings change restarts the daemon: its
// client cannot follow it through the restart, and learns that the instance goes on starting
// rather than that its launch failed; the restarted daemon sees the first boot to its end.
TEST_F(DaemonRestart, aLaunchCutShortByARestartSaysThatTheInstanceGoesOnStarting)
{
    const auto slow_first_boot = daemon->folder() / "slow-first-boot.yaml";
    std::ofstream{slow_first_boot} << "#cloud-config\nruncmd:\n  - [sleep, \"60\"]\n";
    BackgroundClient launch{*daemon,
                            {"launch", "default", "--name", instance_name, "--timeout",
                             readiness_seconds, "--bootquill", slow_first_boot.string()}};
    ASSERT_TRUE(eventually(
        [&]
        {
            return (launch.output() + launch.error()).find("Waiting for initialization") !=
                   std::string::npos;
        },
        600s, 200ms))
        << launch.output() << launch.error();

    const auto set = daemon->run_client({"set", "local.privileged-mounts=false"}, {}, 300s);
    ASSERT_EQ(set.exit_code, 0) << set.error;
    const auto launched = launch.wait(120s);
    ASSERT_TRUE(launched.has_value());
    EXPECT_NE(*launched, 0);
    EXPECT_THAT(launch.output() + launch.error(),
                testing::HasSubstr("The daemon is stopping: the instance goes on "
                                   "starting, and the daemon waits for it again "
                                   "when it runs again"));

    EXPECT_TRUE(eventually(
        [&]
        {
            return daemon
                       ->run_client({"exec", instance_name, "--", "test", "-e",
                                     "/var/lib/bootquill/instance/boot-finished"},
                                    {}, 120s)
                       .exit_code == 0;
        },
        600s, 2s))
        << "the first boot came to its end";
    const auto purged = daemon->run_client({"delete", "--purge", instance_name});
    EXPECT_EQ(purged.exit_code, 0) << purged.error;
}
} // namespace
} // namespace kestrovia::test
