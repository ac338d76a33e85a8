// The kestrovia program against the real daemon over the Linux compute service, with the test
// guest's images served from a local index: find lists them, bad input gets its message and exit
// code, and one instance goes through launch, list and info in every format, stop, start,
// suspend, restart, delete, recover and purge, each seen in what list shows; two restarts of it
// at once both reboot it whole.
#include "support/background_client.h"
#include "support/daemon_fixture.h"
#include "support/eventually.h"
#include "support/guest_daemon.h"
#include "support/https_server.h"
#include "support/image_index.h"
#include "support/test_guest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kestrovia::test
{
namespace
{
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A guest booting under TCG on a busy machine.
constexpr auto readiness = "600";
constexpr auto long_call = std::chrono::seconds{1200};
// Each boot of a guest has an identifier of its own.
constexpr auto boot_id = "/proc/sys/kernel/random/boot_id";

class ClientInstanceCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        index.emplace(server);

        DaemonFixture::Options options;
        options.verbosity = "info";
        daemon.emplace(guest_daemon_options(*index, options));
        write_guest_daemon_settings(*daemon, *index);
        daemon->start();
    }

    void TearDown() override
    {
        if (HasFailure() && daemon)
        {
            std::cerr << "---- daemon log ----\n" << daemon->log() << "\n";
        }
    }

    ProgramResult client(const std::vector<std::string>& arguments,
                         std::chrono::seconds deadline = std::chrono::seconds{300})
    {
        return daemon->run_client(arguments, {}, deadline);
    }

    // The State column of the instance in `list --format csv`; empty when it is not listed.
    std::string listed_state(const std::string& name)
    {
        const auto list = client({"list", "--format", "csv"});
        EXPECT_EQ(list.exit_code, 0) << list.error;
        std::istringstream lines{list.output};
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(name + ","))
            {
                const auto state = line.substr(name.size() + 1);
                return state.substr(0, state.find(','));
            }
        return {};
    }

    HttpsServer server;
    std::optional<ImageIndex> index;
    std::optional<DaemonFixture> daemon;
};

TEST_F(ClientInstanceCommands, FindListsTheImagesOfTheLocalIndex)
{
    const auto find = client({"find", "--format", "csv"});
    ASSERT_EQ(find.exit_code, 0) << find.error;
    EXPECT_THAT(find.output, StartsWith("Image,Remote,Aliases,OS,Release,Version,Type\n"));
    EXPECT_THAT(find.output, HasSubstr("kestrel"));

    const auto daily = client({"find", "daily:"});
    EXPECT_EQ(daily.exit_code, 0) << daily.error;
    EXPECT_THAT(daily.output, HasSubstr(ImageIndex::daily_alias));
}

TEST_F(ClientInstanceCommands, BadInputGetsItsMessageAndExitCodeAndCreatesNothing)
{
    struct Case
    {
        std::vector<std::string> arguments;
        int exit_code;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"launch", "--name", "1-bad_name"},
         2,
         "launch failed: Invalid arguments supplied\nInvalid instance name supplied: 1-bad_name\n"},
        {{"launch", "--name", "t2", "--disk", "512M"},
         2,
         "launch failed: Invalid arguments supplied\nInvalid disk size value supplied: 512M.\n"},
        {{"info", "nowhere"}, 2, "info failed: "},
        {{"stop", "nowhere"}, 2, "stop failed: "},
        {{"stop", "t2", "--time", "5", "--cancel"},
         1,
         "Cannot set 'time' and 'cancel' options at the same time\n"},
        {{"start", "t2", "--all"}, 1, "Cannot specify name when --all option set\n"},
        {{"delete"}, 1, "Name argument or --all is required\n"},
    };
    for (const auto& [arguments, exit_code, error] : cases)
    {
        const auto run = client(arguments);
        EXPECT_EQ(run.exit_code, exit_code) << arguments[0] << ": " << run.error;
        EXPECT_THAT(run.error, StartsWith(error)) << arguments[0];
    }

    // A size that does not parse ends the command in the client, through its top-level handler.
    const auto memory = client({"launch", "--name", "t2", "--memory", "1Q"});
    EXPECT_EQ(memory.exit_code, 1);
    EXPECT_THAT(memory.error, HasSubstr("1Q is not a valid memory size"));

    const auto list = client({"list", "--format", "csv"});
    EXPECT_EQ(list.exit_code, 0) << list.error;
    EXPECT_EQ(list.output, "Name,State,IPv4,Release,AllIPv4,Zone,Zone available\n");
}

TEST_F(ClientInstanceCommands, AnInstanceThroughItsLifeAsListShowsIt)
{
    const auto launch = client({"launch", "--name", "t1", "--timeout", readiness}, long_call);
    ASSERT_EQ(launch.exit_code, 0) << launch.error;
    // Not a terminal: each progress text is a line of its own, the end is the launch's message.
    EXPECT_THAT(launch.output, HasSubstr("Starting t1\n"));
    EXPECT_THAT(launch.output, HasSubstr("Launched: t1"));
    EXPECT_EQ(listed_state("t1"), "Running");

    // Every format of list and info names the instance and its state.
    for (const auto* format : {"table", "json", "csv", "yaml"})
    {
        const auto list = client({"list", "--format", format});
        EXPECT_EQ(list.exit_code, 0) << format << ": " << list.error;
        EXPECT_THAT(list.output, HasSubstr("t1")) << format;
        EXPECT_THAT(list.output, HasSubstr("Running")) << format;

        const auto info = client({"info", "t1", "--format", format});
        EXPECT_EQ(info.exit_code, 0) << format << ": " << info.error;
        EXPECT_THAT(info.output, HasSubstr("t1")) << format;
        EXPECT_THAT(info.output, HasSubstr("Running")) << format;
        EXPECT_THAT(info.output, HasSubstr(index->release_image_id().substr(0, 12))) << format;
    }
    const auto ls = client({"ls"});
    EXPECT_EQ(ls.exit_code, 0) << ls.error;
    EXPECT_THAT(ls.output, StartsWith("Name"));

    // A settings change restarts the daemon in place and the set returns once the daemon answers
    // again. The instance is saved and resumed as across any restart: it is running again once
    // the restarted daemon has waited for its guest, and answers.
    const auto daemon_pid = daemon->process_id();
    const auto set = client({"set", "local.privileged-mounts=true"});
    ASSERT_EQ(set.exit_code, 0) << set.error << daemon->log();
    EXPECT_EQ(client({"get", "local.privileged-mounts"}).output, "true\n");
    EXPECT_EQ(::kill(daemon_pid, 0), 0) << "the daemon restarted in place";
    EXPECT_THAT(daemon->log(), HasSubstr("Setting local.privileged-mounts changed in "));
    EXPECT_TRUE(eventually([&] { return listed_state("t1") == "Running"; }, 300s)) << daemon->log();
    const auto after_restart = client({"exec", "t1", "--", "echo", "still here"});
    EXPECT_EQ(after_restart.exit_code, 0) << after_restart.error << daemon->log();
    EXPECT_EQ(after_restart.output, "still here\n");

    struct Step
    {
        std::vector<std::string> arguments;
        std::string state;
    };
    const std::vector<Step> steps{
        {{"stop", "t1"}, "Stopped"},
        {{"start", "t1", "--timeout", readiness}, "Running"},
        {{"suspend", "t1"}, "Suspended"},
        {{"start", "t1", "--timeout", readiness}, "Running"},
        {{"restart", "t1", "--timeout", readiness}, "Running"},
        {{"stop", "t1"}, "Stopped"},
        {{"delete", "t1"}, "Deleted"},
        {{"recover", "t1"}, "Stopped"},
        {{"delete", "t1"}, "Deleted"},
    };
    for (const auto& [arguments, state] : steps)
    {
        const auto run = client(arguments, long_call);
        EXPECT_EQ(run.exit_code, 0) << arguments[0] << ": " << run.error;
        EXPECT_EQ(listed_state("t1"), state) << "after " << arguments[0];
    }

    // A deleted instance is not started; purging takes it out of the list.
    const auto start = client({"start", "t1"});
    EXPECT_EQ(start.exit_code, 2);
    EXPECT_THAT(start.error, HasSubstr("Instance 't1' is deleted. Use 'recover' to recover it or "
                                       "'purge' to permanently delete it.\n"));

    const auto purge = client({"purge"});
    EXPECT_EQ(purge.exit_code, 0) << purge.error;
    EXPECT_EQ(listed_state("t1"), "");
    const auto gone = client({"info", "t1"});
    EXPECT_EQ(gone.exit_code, 2);
    EXPECT_THAT(gone.error, StartsWith("info failed: "));
}
// Two restarts of one instance at once, as two users at two terminals: the second comes while
// the guest goes down for the first. Both succeed, and the instance runs and answers, rebooted.
TEST_F(ClientInstanceCommands, TwoRestartsAtOnceBothSucceedAndTheInstanceAnswers)
{
    const auto launch = client({"launch", "--name", "t2", "--timeout", readiness}, long_call);
    ASSERT_EQ(launch.exit_code, 0) << launch.error;
    const auto boot = [this] { return client({"exec", "t2", "--", "cat", boot_id}); };
    const auto before = boot();
    ASSERT_EQ(before.exit_code, 0) << before.error;

    const std::vector<std::string> restart{"restart", "t2", "--timeout", readiness};
    BackgroundClient first{*daemon, restart};
    BackgroundClient second{*daemon, restart};
    for (auto* run : {&first, &second})
    {
        const auto ended = run->wait(long_call);
        ASSERT_TRUE(ended.has_value()) << "a restart never ended";
        EXPECT_EQ(*ended, 0) << run->error();
    }

    EXPECT_EQ(listed_state("t2"), "Running");
    const auto after = boot();
    ASSERT_EQ(after.exit_code, 0) << after.error;
    EXPECT_NE(after.output, before.output) << "the guest did not reboot";
    const auto purge = client({"delete", "--purge", "t2"});
    EXPECT_EQ(purge.exit_code, 0) << purge.error;
}
} // namespace
} // namespace kestrovia::test
