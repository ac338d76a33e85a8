// The launch card over a launch stream (download, verification, creation, mounts, success with
// "Go to instance", errors, cancel) and the driver migration's progress and final cards.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"

#include <kestrovia/client/gui/notifications/notification_list.h>
#include <kestrovia/client/gui/notifications/progress_notifications.h>

#include <QPushButton>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::process_events_until;
using testing::ElementsAre;
using namespace std::chrono_literals;

namespace
{
// A stream the test feeds by hand.
template <typename T>
struct ManualStream
{
    // The start function captures `this`: it keeps the sink handed over on subscription and
    // returns a cancel function that raises a flag. A copied or moved `ManualStream` would still
    // write to the one it was made from, so a test builds it in place.
    Stream<T> stream{[this](typename Stream<T>::Sink given)
                     {
                         sink = given;
                         return std::function<void()>{[this] { cancelled = true; }};
                     }};
    // Unset until something subscribes to the stream, so each test adds its card first and feeds
    // replies afterwards.
    typename Stream<T>::Sink sink;
    bool cancelled = false;
};

// The percentage travels as text, which lets the verification step below send "-1".
LaunchReply progress(const std::string& percent, LaunchProgress::ProgressType type)
{
    LaunchReply reply;
    reply.mutable_launch_progress()->set_percent_complete(percent);
    reply.mutable_launch_progress()->set_type(type);
    return reply;
}

// The `mutable_` calls create the report even for an empty phase and summary, so each reply
// carries one.
SetReply set_reply(const std::string& phase, const std::string& line,
                   const std::string& summary = {})
{
    SetReply reply;
    reply.set_log_line(line);
    reply.mutable_hcs_migration_report()->set_phase(phase);
    reply.mutable_hcs_migration_report()->set_summary(summary);
    return reply;
}

class ProgressNotificationsTest : public kestrovia::test::ShellFixture
{
protected:
    // Looked up afresh on each call; null when no card is up.
    NotificationTile* tile() const
    {
        const auto tiles = list.tiles();
        return tiles.empty() ? nullptr : tiles.front();
    }
    // Needs a card on display, as the tile is used unchecked. A null result means that the card
    // has no button of that object name, which is how the tests check that an action is not
    // offered.
    QPushButton* button(const char* name) const { return tile()->findChild<QPushButton*>(name); }

    NotificationList list{container};
};

TEST_F(ProgressNotificationsTest, ALaunchShowsItsProgressThenSuccessWithGoToInstance)
{
    ManualStream<LaunchResult> launch;
    // The test keeps hold of this promise to see at the end that a launch which ran to success
    // never completed it.
    Promise<Done> cancel;
    container.notifications().add(
        std::make_shared<LaunchingNotification>(container, launch.stream, cancel, "web"));
    // Before the first reply the status line is empty, hence the trailing line break, and there is
    // nothing to cancel yet.
    EXPECT_EQ(tile()->description().text, "Launching web\n");
    EXPECT_EQ(button("cancel-launch"), nullptr);

    struct Step
    {
        LaunchResult reply;
        QString status;
        bool cancel;
    };
    LaunchReply created;
    created.set_create_message("Creating web");
    MountReply mounted;
    mounted.set_reply_message("Mounting /home");
    // `IMAGE`, `EXTRACT` and `WAITING` all read as a download with their percentage and can be
    // cancelled; `VERIFY` drops its "-1" and cannot. `WAITING` comes after `VERIFY` so that the
    // cancel button has to return once it has gone, and the create message then takes it away
    // again.
    const std::vector<Step> steps{
        {progress("10", LaunchProgress::IMAGE), "Downloading image 10%", true},
        {progress("55", LaunchProgress::IMAGE), "Downloading image 55%", true},
        {progress("100", LaunchProgress::EXTRACT), "Downloading image 100%", true},
        {progress("-1", LaunchProgress::VERIFY), "Verifying image", false},
        {progress("30", LaunchProgress::WAITING), "Downloading image 30%", true},
        {created, "Creating web", false},
        {mounted, "Mounting /home", false},
    };
    for (const auto& step : steps)
    {
        launch.sink->event(step.reply);
        // The unchecked cast holds because the launch card is the only one this test adds.
        auto* notification = static_cast<LaunchingNotification*>(tile()->notification().get());
        EXPECT_EQ(notification->status(), std::pair(step.status, step.cancel))
            << step.status.toStdString();
        // The button on the tile has to agree with the flag in the status: present for
        // "Downloading image 10%", gone for "Verifying image".
        EXPECT_EQ(button("cancel-launch") != nullptr, step.cancel) << step.status.toStdString();
    }
    // The in-progress card opens the instance on a click, and stays.
    tile()->description().on_click(*tile());
    // An instance's key in the sidebar is its name after "vm-", here "web" to "vm-web".
    EXPECT_EQ(container.sidebar_key().get(), "vm-web");
    // Moves away from the instance, so that finding "vm-web" again below can only come from the
    // button.
    container.set_sidebar_key("catalogue");

    launch.sink->done();
    EXPECT_EQ(tile()->description().icon, CardIcon::success);
    EXPECT_EQ(tile()->description().text, "web is up and running\nYou can start using it now");
    // The click both opens the instance and removes the card, so the checks after it ask the
    // container and not the tile.
    button("go-to-instance")->click();
    EXPECT_EQ(container.sidebar_key().get(), "vm-web");
    EXPECT_TRUE(container.notifications().list().get().empty());
    EXPECT_FALSE(cancel.future().has_value());
}

// An error does not end the card's interest in its stream: a later event is still taken and brings
// the spinner back.
TEST_F(ProgressNotificationsTest, AFailureShowsTheDaemonsMessageUntilALaterReplyReplacesIt)
{
    ManualStream<LaunchResult> launch;
    container.notifications().add(
        std::make_shared<LaunchingNotification>(container, launch.stream, Promise<Done>{}, "web"));
    // The card shows the message alone, without the status code.
    launch.sink->error(Error::rpc(grpc::StatusCode::FAILED_PRECONDITION, "mount failed"));
    EXPECT_EQ(tile()->description().icon, CardIcon::error);
    EXPECT_EQ(tile()->description().text, "mount failed");
    MountReply next;
    next.set_reply_message("Mounting /data");
    launch.sink->event(next);
    EXPECT_EQ(tile()->description().icon, CardIcon::spinner);
    // `done` straight after an error does not turn the card into a success, as it does after a
    // reply in the test above.
    launch.sink->error(Error::other("second mount failed"));
    launch.sink->done();
    EXPECT_EQ(tile()->description().icon, CardIcon::error) << "an error as the last event stays";
    EXPECT_EQ(tile()->description().text, "second mount failed");
}

// This launch runs through the fake daemon, so replies arrive only while the test processes
// events.
TEST_F(ProgressNotificationsTest, CancelClosesTheCardAndCancelsTheLaunchWhosePlaceholderGoes)
{
    // Shared with the handler, which holds its own reference and so can still read the flag if the
    // test body returns early. It is atomic because the handler runs on another thread.
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The handler sends one progress reply, enough for the cancel button to appear, then waits at
    // most 3000 times 10 ms, about 30 seconds, so a failed test still comes to an end.
    daemon.on_launch = [released](const LaunchRequest&, auto* stream)
    {
        stream->Write(progress("5", LaunchProgress::IMAGE));
        // The launch runs on until the test lets it go.
        for (int i = 0; i < 3000 && !*released; ++i)
            std::this_thread::sleep_for(10ms);
        return grpc::Status::OK;
    };
    LaunchRequest request;
    request.set_instance_name("web");
    initiate_launch_flow(container, request);
    // The placeholder is listed at once, before any event is processed.
    EXPECT_THAT(container.vm_names().get(), ElementsAre("web"));
    // An assertion, since the next line would click a null button if the progress never arrived.
    ASSERT_TRUE(process_events_until([&] { return button("cancel-launch") != nullptr; }));
    button("cancel-launch")->click();
    // The card goes with the click itself, without waiting for the daemon's answer.
    EXPECT_TRUE(container.notifications().list().get().empty());
    // Only the cancelled call ends the launch here, which takes its placeholder away.
    EXPECT_TRUE(process_events_until([&] { return container.launching_vms().get().empty(); }));
    *released = true;
}

TEST_F(ProgressNotificationsTest, MigrationProgressKeepsPhasesLinesAndSummary)
{
    MigrationProgress start;
    // Lines and summary are trimmed and a blank line is dropped, so three replies leave two log
    // lines.
    auto next = start.update(set_reply("Stopping", "  first line  "))
                    .update(set_reply("", "   "))
                    .update(set_reply("Copying", "second line", " 2 of 2 migrated "));
    EXPECT_EQ(next.phase, "Copying");
    EXPECT_THAT(next.log_lines, ElementsAre("first line", "second line"));
    EXPECT_EQ(next.summary, "2 of 2 migrated");
    EXPECT_FALSE(next.finished);
    // `finish` carries the log lines over and adds the finished flag and the error.
    const auto done = next.finish("boom");
    EXPECT_TRUE(done.finished);
    EXPECT_EQ(done.error, QString{"boom"});
    EXPECT_EQ(done.log_lines, next.log_lines);
}

TEST_F(ProgressNotificationsTest, AMigrationCardShowsEachPhaseThenItsOutcome)
{
    struct Case
    {
        std::optional<Error> failure;
        CardIcon icon;
        QString text;
    };
    // Success and warning list the collected log lines under their heading, while a plain failure
    // shows only its message. The warning stands for a driver that did change although an instance
    // failed.
    const std::vector<Case> cases{
        {std::nullopt, CardIcon::success,
         "Switched to Host Compute System (HCS)\nline one\nline two"},
        {Error::rpc(grpc::StatusCode::INTERNAL, "Driver change succeeded, but b failed"),
         CardIcon::warning,
         "Switched to Host Compute System (HCS), but not every instance was migrated\nline "
         "one\nline two"},
        {Error::other("no space"), CardIcon::error, "Failed to set driver: no space"},
    };
    for (const auto& c : cases)
    {
        // Each case gets its own stream and card, as an outcome ends the migration.
        ManualStream<SetReply> replies;
        container.notifications().add(std::make_shared<DriverMigrationNotification>(
            container, migration_progress(replies.stream)));
        replies.sink->event(set_reply("Stopping instances", "line one"));
        // While it runs the card names only the current phase; the log lines wait for the final
        // card.
        EXPECT_EQ(tile()->description().text,
                  "Migrating instances to Host Compute System (HCS)\nStopping instances");
        EXPECT_FALSE(tile()->description().closeable);
        // The padding around "line two" must be gone from the final text.
        replies.sink->event(set_reply("Copying disks", " line two "));
        EXPECT_EQ(tile()->description().text,
                  "Migrating instances to Host Compute System (HCS)\nCopying disks");
        if (c.failure)
            replies.sink->error(*c.failure);
        else
            replies.sink->done();
        EXPECT_EQ(tile()->description().icon, c.icon);
        EXPECT_EQ(tile()->description().text, c.text);
        EXPECT_TRUE(tile()->description().closeable);
        EXPECT_FALSE(tile()->description().timeout) << "the final card stays until closed";
        // `tile()` returns the first card, so this one has to go before the next case adds its
        // own.
        tile()->close_notification();
    }
}

TEST_F(ProgressNotificationsTest, TheDriverSwitchHoldsTheMigrationFlagWhileItRuns)
{
    daemon.on_set = [](const SetRequest&, auto* stream)
    {
        stream->Write(set_reply("Migrating", "moved a"));
        return grpc::Status::OK;
    };
    migrate_to_hcs(container);
    // The flag is up as soon as the call returns, before any event is processed, and drops once
    // the daemon's stream has ended.
    EXPECT_TRUE(container.migration_in_progress().get());
    ASSERT_TRUE(process_events_until([&] { return !container.migration_in_progress().get(); }));
    EXPECT_EQ(tile()->description().text, "Switched to Host Compute System (HCS)\nmoved a");
    // An assertion, because the next line indexes the first arrival.
    ASSERT_EQ(daemon.arrivals("set").size(), 1u);
    EXPECT_THAT(daemon.arrivals("set")[0].request, testing::HasSubstr("hcs"));
}
} // namespace
