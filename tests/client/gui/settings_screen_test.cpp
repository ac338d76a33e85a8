// The settings screen over the shared state and a fake daemon: what it shows of the daemon's,
// the client's and the GUI's settings, what its changes send, how refusals are reported and
// undone, the driver switch with its migration, and that the passphrase never reaches the log.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"

#include <kestrovia/client/gui/notifications/progress_notifications.h>
#include <kestrovia/client/gui/screens/settings/settings_screen.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::FakeDaemon;
using kestrovia::test::process_events_until;
using testing::HasSubstr;
using testing::Not;

namespace
{
using SetStream = grpc::ServerReaderWriter<SetReply, SetRequest>;

// Runs a real settings screen against a fake daemon whose get, networks and version calls have
// canned answers. Tests change a stored value with set_value, build the screen with make_screen,
// act on its widgets and then let process_events_until run the event loop until the answers have
// arrived. No set handler here writes to the stored values, so a test that wants a change to stick
// has to call set_value itself.
class SettingsScreenTest : public kestrovia::test::ShellFixture
{
protected:
    SettingsScreenTest()
    {
        // The server may still answer while the fixture goes: the handler owns what it reads.
        daemon.on_get = [shared = shared](const GetRequest& request,
                                          grpc::ServerReaderWriter<GetReply, GetRequest>* stream)
        {
            GetReply reply;
            const std::lock_guard lock{shared->mutex};
            // operator[] answers a key the map lacks with an empty string, not an error. It also
            // inserts that key, so even this read changes the map and needs the lock.
            reply.set_value(shared->values[request.key()]);
            stream->Write(reply);
            return grpc::Status::OK;
        };
        daemon.on_networks = [](const NetworksRequest&,
                                grpc::ServerReaderWriter<NetworksReply, NetworksRequest>* stream)
        {
            NetworksReply reply;
            // Neither name is eth9, the bridged network stored by default, so the menu finds no
            // entry for it.
            reply.add_interfaces()->set_name("eth0");
            reply.add_interfaces()->set_name("wlan0");
            stream->Write(reply);
            return grpc::Status::OK;
        };
        daemon.on_version = [](const VersionRequest&,
                               grpc::ServerReaderWriter<VersionReply, VersionRequest>* stream)
        {
            VersionReply reply;
            // The GUI shows this same text as its own version, so once it has arrived the two
            // versions are equal.
            reply.set_version("1.2.3-fake");
            stream->Write(reply);
            return grpc::Status::OK;
        };
    }

    // Changes only what later gets answer. Nothing is pushed to the screen, so a value set after
    // the screen is built shows up with the next get.
    void set_value(const std::string& key, const std::string& value)
    {
        const std::lock_guard lock{shared->mutex};
        shared->values[key] = value;
    }

    // The window has to be active, or the editors would get neither focus nor typed keys. The
    // caller owns the screen; as a local of the test body it is destroyed before the fixture and
    // the container it works on.
    std::unique_ptr<SettingsScreen> make_screen()
    {
        auto screen = std::make_unique<SettingsScreen>(container, nullptr);
        screen->resize(900, 1200);
        screen->show();
        screen->activateWindow();
        // EXPECT and not ASSERT, since a failing ASSERT returns without a value and so does not
        // compile in a function that returns one.
        EXPECT_TRUE(QTest::qWaitForWindowActive(screen.get()));
        return screen;
    }

    // Keeps the order of the list, so comparing the whole vector also proves that nothing else was
    // reported.
    std::vector<QString> notification_texts()
    {
        std::vector<QString> texts;
        for (const auto& notification : container.notifications().list().get())
            texts.push_back(notification->describe().text);
        return texts;
    }

    // Capturing starts with the fixture, before a screen exists, so lines written while the screen
    // loads are in its text too.
    kestrovia::test::CapturedGuiLog log;
    struct Shared
    {
        // Guards values, which the test thread writes while a server thread may be answering a
        // get.
        std::mutex mutex;
        // The defaults are edge cases: a boolean in capitals, a network the host does not have and
        // a passphrase that is set. Tests that need a plain value overwrite the key before they
        // build the screen.
        std::map<std::string, std::string> values{
            {"local.driver", "hcs"},
            {"local.passphrase",
             "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
            {"local.privileged-mounts", "TRUE"},
            {"local.bridged-network", "eth9"}};
    };
    // Initialised before the constructor's body runs, though declared below it, so the get handler
    // captures a filled pointer.
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};
} // namespace

// Works on the default values. The driver and the networks come from calls made in the background,
// so both are waited for before anything that depends on them is compared.
TEST_F(SettingsScreenTest, ShowsWhatTheSettingsHoldReadExactly)
{
    auto screen = make_screen();
    auto* virtualization = screen->virtualization();
    // Each entry keeps the daemon's key as its data and a readable label as its text, so the key
    // is what to wait for.
    ASSERT_TRUE(process_events_until(
        [&] { return virtualization->driver_menu()->currentData().toString() == "hcs"; }));
    EXPECT_EQ(virtualization->driver_menu()->currentText(), "Host Compute System (HCS)");
    // Three entries are None, eth0 and wlan0. The menu stays hidden until the networks have
    // arrived.
    ASSERT_TRUE(process_events_until(
        [&]
        {
            return !virtualization->bridged_network_menu()->isHidden() &&
                   virtualization->bridged_network_menu()->count() == 3;
        }));
    EXPECT_EQ(virtualization->bridged_network_menu()->currentText(), "None")
        << "a stored network that is not among the host's";

    auto* usage = screen->usage();
    EXPECT_FALSE(usage->privileged_mounts_switch()->isChecked()) << "only \"true\" reads as true";
    EXPECT_TRUE(usage->ask_terminal_close_switch()->isChecked()) << "absent means ask";
    EXPECT_EQ(screen->general()->close_menu()->currentText(), "Ask about running instances");

    // With a passphrase set, focusing the empty field offers Save, which clears it.
    usage->passphrase()->editor()->setFocus();
    ASSERT_TRUE(process_events_until([&] { return usage->passphrase()->field()->changed(); }));

    EXPECT_EQ(screen->about()->gui_version_label()->full_text(), "1.2.3-fake");
    // The daemon's version is not asked for before a poll has succeeded. Until then the
    // placeholder stands, and as it differs from the GUI's version the row is visible.
    EXPECT_EQ(screen->about()->daemon_version_label()->full_text(), "loading...");
    EXPECT_FALSE(screen->about()->daemon_version_row()->isHidden());
    // A reply without instances is still a good poll: it makes the daemon available, and that
    // starts the version call.
    serve_instances(info_reply({}));
    poll_once();
    // The daemon answers with the GUI's own version: one row only.
    ASSERT_TRUE(
        process_events_until([&] { return screen->about()->daemon_version_row()->isHidden(); }));
}

TEST_F(SettingsScreenTest, ThePassphraseIsSentButNeverLogged)
{
    // With no passphrase stored, focus alone does not mark the row as changed, so the change below
    // can only come from the typed keys.
    set_value("local.passphrase", "");
    auto screen = make_screen();
    auto* passphrase = screen->usage()->passphrase();
    daemon.on_set = FakeDaemon::replies<SetReply, SetRequest>({SetReply{}});
    QTest::keyClicks(passphrase->editor(), "correct-horse");
    ASSERT_TRUE(process_events_until([&] { return passphrase->field()->changed(); }));
    passphrase->field()->save_button()->click();
    ASSERT_TRUE(daemon.wait_for("set", 1));
    // The fake daemon keeps each request as one line of protobuf text, so this compares every
    // field that was sent.
    EXPECT_EQ(daemon.arrivals("set")[0].request, R"(key: "local.passphrase" val: "correct-horse")");
    ASSERT_TRUE(process_events_until([&] { return !passphrase->field()->changed(); }));

    // Read only after the row has settled, so that lines logged on the way there are covered.
    const auto text = log.text();
    // Finding the key proves that the set was logged at all; on an empty log the checks for absent
    // text would pass for nothing.
    EXPECT_THAT(text, HasSubstr("local.passphrase"));
    EXPECT_THAT(text, Not(HasSubstr("correct-horse")));
    EXPECT_THAT(text, Not(HasSubstr("9f86d081884c7d659a2feaa0")));
}

// The switch moves first and the set follows. A refusal adds a notification, and a later get of
// the unchanged setting puts the switch back.
TEST_F(SettingsScreenTest, ARefusedPrivilegedMountsChangeIsReportedAndTheSwitchReturns)
{
    set_value("local.privileged-mounts", "false");
    auto screen = make_screen();
    auto* privileged = screen->usage()->privileged_mounts_switch();
    daemon.on_set = FakeDaemon::replies<SetReply, SetRequest>(
        {}, grpc::Status{grpc::StatusCode::INVALID_ARGUMENT, "privileged mounts are locked"});
    // Loading the screen has used some gets already, so the re-read is recognised as one more than
    // these.
    const auto gets_before = daemon.arrivals("get").size();

    privileged->click();
    EXPECT_TRUE(privileged->isChecked()) << "shown at once, before the daemon answers";
    ASSERT_TRUE(process_events_until([&] { return !notification_texts().empty(); }));
    EXPECT_EQ(
        notification_texts(),
        std::vector<QString>{"Failed to set privileged mounts: privileged mounts are locked"});
    EXPECT_EQ(daemon.arrivals("set")[0].request, R"(key: "local.privileged-mounts" val: "true")");

    // The fake clock moves only when told. The re-read is due within these 100 ms, and it finds
    // "false" again because the refused set stored nothing.
    scheduler.advance(std::chrono::milliseconds{100});
    ASSERT_TRUE(daemon.wait_for("get", gets_before + 1));
    ASSERT_TRUE(process_events_until([&] { return !privileged->isChecked(); }));
}

// Follows one migration from the menu to the finished notification: choosing hcs locks the menu
// and sends the set, the streamed replies feed the notification, and the end of the stream unlocks
// the menu.
TEST_F(SettingsScreenTest, LeavingHyperVForHcsMigratesWithTheMenuLocked)
{
    set_value("local.driver", "hyperv");
    daemon.on_set = [](const SetRequest&, SetStream* stream)
    {
        SetReply phase;
        phase.mutable_hcs_migration_report()->set_phase("Copying disks: web");
        stream->Write(phase);
        SetReply line;
        line.set_log_line("Skipped db: running\n");
        stream->Write(line);
        SetReply summary;
        // The notification is expected to drop the line break at the end: "1 instance migrated\n"
        // becomes "1 instance migrated".
        summary.mutable_hcs_migration_report()->set_summary("1 instance migrated\n");
        stream->Write(summary);
        return grpc::Status::OK;
    };
    auto screen = make_screen();
    auto* menu = screen->virtualization()->driver_menu();
    ASSERT_TRUE(process_events_until([&] { return menu->currentData().toString() == "hyperv"; }));

    // Qt emits activated for a user's choice and not for setCurrentIndex, so the test emits it to
    // act as the user.
    menu->activated(menu->findData("hcs"));
    // Checked before any event is processed: the flag and the lock must be in place when the
    // signal returns, or a second choice could slip in.
    EXPECT_TRUE(container.migration_in_progress().get());
    EXPECT_FALSE(menu->isEnabled());
    ASSERT_TRUE(process_events_until([&] { return !container.migration_in_progress().get(); }));
    EXPECT_TRUE(menu->isEnabled());
    ASSERT_EQ(daemon.arrivals("set").size(), 1u);
    EXPECT_EQ(daemon.arrivals("set")[0].request, R"(key: "local.driver" val: "hcs")");

    const auto& cards = container.notifications().list().get();
    // One card serves the whole migration; the phase, the log line and the summary do not make
    // cards of their own.
    ASSERT_EQ(cards.size(), 1u);
    const auto* migration = dynamic_cast<const DriverMigrationNotification*>(cards[0].get());
    ASSERT_TRUE(migration);
    EXPECT_TRUE(migration->progress().finished);
    EXPECT_EQ(migration->progress().summary, "1 instance migrated");
}

TEST_F(SettingsScreenTest, OtherDriverChangesAreOrdinarySetsAndTheSameDriverSendsNothing)
{
    set_value("local.driver", "virtualbox");
    daemon.on_set = FakeDaemon::replies<SetReply, SetRequest>({SetReply{}});
    auto screen = make_screen();
    auto* menu = screen->virtualization()->driver_menu();
    ASSERT_TRUE(
        process_events_until([&] { return menu->currentData().toString() == "virtualbox"; }));

    // If this choice were sent, it would arrive first and fail both the request check and the
    // final count of one.
    menu->activated(menu->findData("virtualbox"));
    menu->activated(menu->findData("hcs"));
    EXPECT_FALSE(container.migration_in_progress().get());
    ASSERT_TRUE(daemon.wait_for("set", 1));
    EXPECT_EQ(daemon.arrivals("set")[0].request, R"(key: "local.driver" val: "hcs")");
    EXPECT_EQ(menu->currentData().toString(), "virtualbox")
        << "the driver shows once the daemon has it";
    // Plays the daemon's part: on_set only answers, so the new driver has to be stored here for a
    // later get to find it.
    set_value("local.driver", "hcs");
    ASSERT_TRUE(process_events_until([&] { return menu->currentData().toString() == "hcs"; }));
    EXPECT_TRUE(container.notifications().list().get().empty());
    EXPECT_EQ(daemon.arrivals("set").size(), 1u);
}

TEST_F(SettingsScreenTest, GuiPreferencesAreStoredAtOnce)
{
    auto screen = make_screen();
    // Row 1 is "Stop running instances", stored under the short key "stop".
    screen->general()->close_menu()->activated(1);
    screen->usage()->ask_terminal_close_switch()->click();
    EXPECT_EQ(preferences->value("onAppClose").toString(), "stop");
    EXPECT_EQ(preferences->value("askTerminalClose").toString(), "false");

    // Unlike the two settings above, a recorded hotkey is stored only by Save. The keys go down
    // one by one, each event carrying the modifiers held so far, as a keyboard would send them.
    auto* recorder = screen->usage()->hotkey()->recorder();
    QTest::mouseClick(recorder, Qt::LeftButton);
    QTest::keyPress(recorder, Qt::Key_Control, Qt::ControlModifier);
    QTest::keyPress(recorder, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyPress(recorder, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    screen->usage()->hotkey()->field()->save_button()->click();
    // The stored form is the modifiers' names followed by Qt's key code in decimal, so
    // Ctrl+Shift+A becomes "control+shift+65".
    EXPECT_EQ(preferences->value("hotkey").toString(),
              QStringLiteral("control+shift+%1").arg(int{Qt::Key_A}));
    EXPECT_FALSE(screen->usage()->hotkey()->field()->changed())
        << "the stored value is the recorded one";
}
