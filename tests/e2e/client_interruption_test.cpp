// The kestrovia program interrupted in the middle of its call, as a user interrupts it (Ctrl-C's
// SIGINT, SIGTERM, a hang-up, kill -9), against the real daemon with the test guest. The work the
// call asked for ends in a sound state either way: a launch given up while its image downloads
// is undone without failing another launch of the same image, the operations on an instance
// finish without their client, a session's terminal and command end with it, and the next client
// finds the instance usable, with nothing left running behind it.
#include "e2e/client_process.h"
#include "support/background_client.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/guest_daemon_test.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr auto readiness = "600"; // TCG on a busy machine

// The file served for the "release" remote's image, as a path of the server.
std::string release_image_path(const fs::path& root)
{
    for (const auto& entry : fs::recursive_directory_iterator{root / "releases"})
        if (entry.is_regular_file() && entry.path().extension() == ".img")
            return "/" + fs::relative(entry.path(), root).string();
    return {};
}

// The processes of the programs that the daemon starts for its instances and mounts (emulators,
// disk servers, mount servers) whose command line names `folder`.
std::vector<std::string> processes_naming(const fs::path& folder)
{
    const std::vector<std::string> programs{"qemu-system-x86\n", "qemu-nbd\n", "sftp_mountd\n"};
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator{"/proc"})
    {
        const auto pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            std::find(programs.begin(), programs.end(), read_text(entry.path() / "comm")) ==
                programs.end())
            continue;
        auto command_line = read_text(entry.path() / "cmdline");
        std::replace(command_line.begin(), command_line.end(), '\0', ' ');
        if (command_line.find(folder.string()) != std::string::npos)
            found.push_back(pid + ": " + command_line);
    }
    return found;
}

// The kestrovia process that `pid` is or started (through a shell and env), or 0.
pid_t client_in(pid_t pid)
{
    for (int depth = 0; depth < 4 && pid > 0; ++depth)
    {
        const auto proc = "/proc/" + std::to_string(pid);
        if (read_text(proc + "/comm") == "kestrovia\n")
            return pid;
        std::istringstream children{read_text(proc + "/task/" + std::to_string(pid) + "/children")};
        pid = 0;
        children >> pid;
    }
    return 0;
}

class ClientInterruption : public GuestDaemonTest
{
protected:
    void SetUp() override
    {
        // At trace level the daemon logs each call it begins to serve.
        DaemonFixture::Options options;
        options.verbosity = "trace";
        start_guest_daemon("the daemon's mounts need root", {"local.privileged-mounts=true"}, {},
                           options);
    }

    // Starts the client with the arguments, waits until the daemon's log shows `marker` once more
    // than before (the call is under way), then sends the signal and waits for the client's end.
    void interrupt(const std::vector<std::string>& arguments, int signal, const std::string& marker)
    {
        const auto before = count_of(daemon->log(), marker);
        BackgroundClient run{*daemon, arguments};
        const bool reached =
            eventually([&] { return count_of(daemon->log(), marker) > before; }, 300s, 20ms);
        EXPECT_TRUE(reached) << "the daemon never showed \"" << marker << "\"; the client said "
                             << run.error();
        run.kill(signal);
        EXPECT_TRUE(run.wait(60s).has_value()) << "the client outlived " << ::strsignal(signal);
    }

    std::string state_of(const std::string& name) const
    {
        const auto states = listed();
        const auto found = states.find(name);
        return found == states.end() ? "absent" : found->second;
    }

    // Waits for the work that an interrupted call left to the daemon to end: a stop of a stopped
    // instance takes the instance's turn, which that work holds until it is done, disks and all.
    void wait_for_its_work(const std::string& name) const
    {
        const auto stopped = client({"stop", name});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.error;
    }

    // Whether the instance comes to the state once the work the interrupted call asked for is
    // done.
    bool settles(const std::string& name, const std::string& state,
                 std::chrono::seconds within = 600s) const
    {
        return eventually([&] { return state_of(name) == state; }, within, 500ms);
    }

    // Whether a process of the instance "vm" has the command line.
    bool guest_runs(const std::string& command_line) const
    {
        const auto processes = client({"exec", "vm", "--", "sh", "-c",
                                       "for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < "
                                       "$f; echo; done"});
        return processes.exit_code == 0 && count_of(processes.output, command_line + " \n") > 0;
    }

    // The terminals open in the instance "vm".
    std::string guest_terminals() const
    {
        return client({"exec", "vm", "--", "ls", "/dev/pts"}).output;
    }

    // Its information is there, and a running one's guest comes to answer (a guest that the
    // interrupted call restarted may still be booting).
    void expect_usable(const std::string& name)
    {
        const auto info = client({"info", name});
        EXPECT_EQ(info.exit_code, 0) << info.error;
        if (state_of(name) != "Running")
            return;
        ProgramResult ran;
        EXPECT_TRUE(eventually(
            [&]
            {
                ran = client({"exec", name, "--", "true"});
                return ran.exit_code == 0;
            },
            600s, 2s))
            << ran.error;
    }
};

// Two launches of one image share its download; the client of the first goes while the server
// holds the download back. Its launch is undone, the other gets the image and its instance, and
// that instance then goes through stop, start, restart, suspend and resume, each with its client
// interrupted by another signal: each finishes, and the next client sees it done.
TEST_F(ClientInterruption, aLaunchAndTheStatesOfAnInstanceOutliveTheirClients)
{
    const auto image = release_image_path(server.root());
    ASSERT_FALSE(image.empty());
    // Long enough for both requests to be waiting; short of the downloader's time-out.
    server.set_overrides(
        fmt::format(R"({{"{}": {{"stall_after": 10000000, "stall_seconds": 8}}}})", image));

    const auto launch = [this](const std::string& name)
    {
        return std::make_unique<BackgroundClient>(
            *daemon,
            std::vector<std::string>{"launch", "default", "--name", name, "--timeout", readiness});
    };
    // The first launch's download is the one under way: its file is in the image cache.
    const auto abandoned = launch("abandoned");
    const auto images = daemon->storage() / "cache/hcs/vault/images";
    ASSERT_TRUE(eventually(
        [&]
        {
            std::error_code error;
            for (const auto& entry : fs::recursive_directory_iterator{images, error})
                if (entry.is_regular_file())
                    return true;
            return false;
        },
        120s, 20ms));
    const auto kept = launch("kept");
    ASSERT_TRUE(eventually(
        [&] { return count_of(daemon->log(), "Waiting for the download of") == 1; }, 120s, 20ms))
        << kept->error();
    abandoned->kill(SIGINT);
    EXPECT_EQ(abandoned->wait(60s), -1);

    const auto launched = kept->wait(1200s);
    ASSERT_TRUE(launched.has_value());
    ASSERT_EQ(*launched, 0) << kept->error();
    server.set_overrides("{}");
    EXPECT_TRUE(settles("abandoned", "absent", 120s));
    EXPECT_FALSE(fs::exists(instance_folder("abandoned")));
    EXPECT_EQ(count_of(daemon->log(), "The creation of abandoned failed and is undone"), 1u);
    EXPECT_EQ(state_of("kept"), "Running");
    expect_usable("kept");

    struct Step
    {
        std::vector<std::string> arguments;
        int signal;
        const char* marker;
        const char* settled;
    };
    const std::vector<Step> steps{
        {{"stop", "kept"}, SIGINT, "shutdown() -> Shutting down", "Stopped"},
        {{"start", "kept", "--timeout", readiness}, SIGTERM, "start() -> Starting VM", "Running"},
        {{"restart", "kept", "--timeout", readiness}, SIGKILL, "Rebooting kept", "Running"},
        {{"suspend", "kept"}, SIGHUP, "suspend() -> Suspending", "Suspended"},
        {{"start", "kept", "--timeout", readiness}, SIGINT, "start() -> Starting VM", "Running"},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(fmt::format("{} interrupted by {}", fmt::join(step.arguments, " "),
                                 ::strsignal(step.signal)));
        interrupt(step.arguments, step.signal, step.marker);
        EXPECT_TRUE(settles("kept", step.settled)) << state_of("kept");
        expect_usable("kept");
    }

    const auto purged = client({"delete", "--purge", "kept"});
    EXPECT_EQ(purged.exit_code, 0) << purged.error;
    EXPECT_THAT(processes_naming(daemon->folder()), IsEmpty());
}

// A shell whose terminal goes (SIGHUP), and a command whose client is interrupted, on a terminal
// or with its output in a pipe: neither the session's terminal nor what runs on it stays behind
// in the guest.
TEST_F(ClientInterruption, aSessionWhoseClientGoesLeavesNothingRunningInTheGuest)
{
    const auto launched =
        client({"launch", "default", "--name", "vm", "--timeout", readiness}, 1200s);
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    Tmux tmux{daemon->folder() / "tmux.socket"};
    std::string environment = "env";
    for (const auto& [name, value] : daemon->client_environment())
        environment += " '" + name + "=" + value + "'";
    const auto program = environment + " " + client_program().string();
    struct Session
    {
        std::string command;
        const char* runs;
        std::function<void()> ends;
    };
    const std::vector<Session> sessions{
        {program + " shell vm", "sleep 602",
         [&]
         {
             tmux.send_keys({"exec sleep 602", "Enter"});
             ASSERT_TRUE(eventually([&] { return guest_runs("sleep 602"); }, 120s));
             tmux.tmux({"kill-session", "-t", "console"});
         }},
        {program + " exec vm -- sleep 603", "sleep 603",
         [&]
         {
             ASSERT_TRUE(eventually([&] { return guest_runs("sleep 603"); }, 120s));
             const auto client = client_in(std::stoi(tmux.query("#{pane_pid}")));
             ASSERT_GT(client, 0);
             ASSERT_EQ(::kill(client, SIGINT), 0);
         }},
        // Output into a pipe: no terminal in the guest to hang up, so the signal itself goes.
        {program + " exec vm -- sleep 604 | cat", "sleep 604",
         [&]
         {
             ASSERT_TRUE(eventually([&] { return guest_runs("sleep 604"); }, 120s));
             const auto client = client_in(std::stoi(tmux.query("#{pane_pid}")));
             ASSERT_GT(client, 0);
             ASSERT_EQ(::kill(client, SIGINT), 0);
         }},
    };
    for (const auto& session : sessions)
    {
        SCOPED_TRACE(session.command);
        ASSERT_TRUE(tmux.tmux({"new-session", "-d", "-s", "console", "-x", "100", "-y", "30",
                               QString::fromStdString(session.command)})
                        .first);
        session.ends();
        EXPECT_TRUE(eventually([&] { return !guest_runs(session.runs); }, 120s))
            << "the interrupted session's command runs on in the guest";
        EXPECT_TRUE(eventually([&] { return guest_terminals() == "ptmx\n"; }, 120s))
            << guest_terminals();
        tmux.tmux({"kill-server"});
    }
}

// Mounts, snapshots, restores, clones and deletions whose clients go in the middle: each is done
// whole or not at all, the disks stay sound, and nothing of a mount or an instance outlives it.
TEST_F(ClientInterruption, snapshotsClonesMountsAndDeletionsAreNeverLeftHalfMade)
{
    const auto launched =
        client({"launch", "default", "--name", "vm", "--timeout", readiness}, 1200s);
    ASSERT_EQ(launched.exit_code, 0) << launched.error;
    const auto share = daemon->folder() / "share";
    fs::create_directories(share);
    write_text(share / "marker", "shared\n");

    // The instance's record names the mount from the end of the mount's work to the end of the
    // umount's.
    const auto recorded = [&](bool mounted)
    {
        return eventually(
            [&]
            {
                const auto info = client({"info", "vm"});
                return info.exit_code == 0 &&
                       (count_of(info.output, "=> /mnt/share") > 0) == mounted;
            },
            120s, 1s);
    };
    interrupt({"mount", share.string(), "vm:/mnt/share"}, SIGINT, "Serving MountRequest");
    EXPECT_TRUE(eventually(
        [&]
        {
            const auto seen = client({"exec", "vm", "--", "cat", "/mnt/share/marker"});
            return seen.exit_code == 0 && seen.output == "shared\n";
        },
        120s, 1s))
        << "the mount was not made";
    EXPECT_TRUE(recorded(true)) << "the mount was not recorded";
    // The instance lets go of the mount before its server is stopped, and sees it gone first.
    interrupt({"umount", "vm:/mnt/share"}, SIGTERM, "Serving UmountRequest");
    EXPECT_TRUE(recorded(false)) << "the umount did not end";
    EXPECT_EQ(client({"exec", "vm", "--", "test", "-e", "/mnt/share/marker"}).exit_code, 1)
        << "the mount was not undone";
    EXPECT_THAT(processes_naming(share), IsEmpty());

    ASSERT_EQ(client({"stop", "vm"}).exit_code, 0);
    interrupt({"snapshot", "vm", "--name", "s1"}, SIGINT, "Serving SnapshotRequest");
    EXPECT_TRUE(eventually(
        [&] {
            return count_of(client({"list", "--snapshots"}).output, "s1") > 0;
        },
        120s, 1s));
    wait_for_its_work("vm");
    EXPECT_THAT(disk_faults("vm"), IsEmpty());

    interrupt({"restore", "--destructive", "vm.s1"}, SIGKILL, "Serving RestoreRequest");
    EXPECT_TRUE(settles("vm", "Stopped"));
    wait_for_its_work("vm");
    EXPECT_THAT(disk_faults("vm"), IsEmpty());

    interrupt({"clone", "vm", "--name", "copy"}, SIGTERM, "Serving CloneRequest");
    EXPECT_TRUE(settles("copy", "Stopped", 300s)) << state_of("copy");
    wait_for_its_work("copy");
    EXPECT_THAT(disk_faults("copy"), IsEmpty());
    expect_usable("copy");

    ASSERT_EQ(client({"start", "vm", "--timeout", readiness}, 1200s).exit_code, 0);
    interrupt({"delete", "vm"}, SIGKILL, "shutdown() -> Shutting down");
    EXPECT_TRUE(settles("vm", "Deleted"));
    const auto purged = client({"delete", "--purge", "vm", "copy"});
    EXPECT_EQ(purged.exit_code, 0) << purged.error;
    EXPECT_THAT(processes_naming(daemon->folder()), IsEmpty());
}
} // namespace
} // namespace kestrovia::test
