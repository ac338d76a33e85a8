// Faults a user meets: a client killed in the middle of its call, and the daemon killed outright
// while an instance runs and another is being launched. The daemon goes on serving the others;
// started again, it has the running instance, reachable, reports or cleans up the interrupted
// launch, and no state file is torn.
#include "e2e/user_journey/journey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace kestrovia::test::journey
{
namespace
{
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* abandoned = "journey-c";
constexpr const char* interrupted = "journey-d";

// Waits until more emulators run than `before`: a launch has reached the start of its instance.
bool emulator_started(std::size_t before, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (running_emulators(world()->daemon.folder() / "compute").size() <= before)
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class Faults : public Journey
{
protected:
    void SetUp() override
    {
        Journey::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(state_of(first), "Running") << "the journey's first instance is needed";
    }
};

TEST_F(Faults, AClientKilledMidLaunchLeavesTheDaemonServingOthers)
{
    const auto before = running_emulators(daemon().folder() / "compute").size();
    {
        BackgroundClient launch{daemon(),
                                {"launch", "default", "--name", abandoned, "--memory", "512M",
                                 "--timeout", readiness_timeout}};
        // Killed once the daemon is at work on it: its replies then go to a closed stream.
        ASSERT_TRUE(emulator_started(before, 300s)) << log_tail();
        launch.kill(SIGKILL);
        EXPECT_EQ(launch.wait(30s), -1);
    }

    // Others are served at once, while the launch goes on without its client.
    const auto started = std::chrono::steady_clock::now();
    const auto listed = client({"list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.error;
    EXPECT_THAT(listed.output, HasSubstr(first));
    const auto ran = client({"exec", first, "--", "true"});
    EXPECT_EQ(ran.exit_code, 0) << ran.error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

    // The launch completes without its client, and its instance is usable.
    ASSERT_TRUE(reaches(abandoned, "Running", 600s)) << log_tail();
    const auto name = client({"exec", abandoned, "--", "hostname"});
    EXPECT_EQ(name.exit_code, 0) << name.error;
    EXPECT_EQ(name.output, std::string{abandoned} + "\n");
    const auto purge = client({"delete", "--purge", abandoned});
    EXPECT_EQ(purge.exit_code, 0) << purge.error;
}

TEST_F(Faults, AKilledDaemonComesBackWithItsRunningInstanceAndNoTornState)
{
    auto& fixture = daemon();
    const auto boot_id = client({"exec", first, "--", "cat", "/proc/sys/kernel/random/boot_id"});
    ASSERT_EQ(boot_id.exit_code, 0) << boot_id.error;

    const auto before = running_emulators(fixture.folder() / "compute").size();
    {
        BackgroundClient launch{fixture,
                                {"launch", "default", "--name", interrupted, "--memory", "512M",
                                 "--timeout", readiness_timeout}};
        // Killed while the new instance's emulator runs and the daemon waits for its guest.
        ASSERT_TRUE(emulator_started(before, 300s)) << log_tail();
        EXPECT_EQ(fixture.stop(SIGKILL), -1);
        // The client learns that its daemon went, and ends.
        const auto code = launch.wait(120s);
        ASSERT_TRUE(code.has_value()) << "the client still waits for a killed daemon";
        EXPECT_NE(*code, 0) << launch.output();
    }

    // The instances' emulators run on without the daemon.
    EXPECT_FALSE(running_emulators(fixture.folder() / "compute").empty());
    EXPECT_THAT(torn_json_files(fixture.storage()), IsEmpty());
    EXPECT_THAT(torn_json_files(fixture.folder() / "compute"), IsEmpty());

    fixture.start();

    // The running instance is there, the same boot, reachable.
    EXPECT_EQ(state_of(first), "Running") << log_tail();
    const auto again = client({"exec", first, "--", "cat", "/proc/sys/kernel/random/boot_id"});
    EXPECT_EQ(again.exit_code, 0) << again.error << log_tail();
    EXPECT_EQ(again.output, boot_id.output);

    // The interrupted launch is either gone without a trace or reported, and then removable.
    const auto state = state_of(interrupted);
    RecordProperty("interrupted_launch", state);
    if (state != "absent")
    {
        // A launch reported as stopped has no emulator left running behind it.
        if (state == "Stopped")
        {
            EXPECT_EQ(running_emulators(fixture.folder() / "compute").size(), 1u);
        }
        const auto info = client({"info", interrupted});
        EXPECT_EQ(info.exit_code, 0) << info.error << log_tail();
        const auto purge = client({"delete", "--purge", interrupted});
        EXPECT_EQ(purge.exit_code, 0) << purge.error << log_tail();
        EXPECT_EQ(state_of(interrupted), "absent");
    }
    EXPECT_EQ(running_emulators(fixture.folder() / "compute").size(), 1u)
        << "the interrupted launch's emulator outlived its instance";
    EXPECT_THAT(torn_json_files(fixture.storage()), IsEmpty());

    // And the daemon goes on as before: a clean stop of the running instance works.
    const auto stop = client({"stop", first});
    EXPECT_EQ(stop.exit_code, 0) << stop.error << log_tail();
    EXPECT_EQ(state_of(first), "Stopped");
}
} // namespace
} // namespace kestrovia::test::journey
