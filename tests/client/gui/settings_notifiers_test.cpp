// The three settings kinds: GUI settings in the preferences with their default, client settings
// re-read when their file (and only their file) changes, and daemon settings with the optimistic
// value, the read-back after a refusal, the driver that shows only once read again, and the
// daemon going away.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"

#include <kestrovia/client/gui/settings_notifiers.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::FakeDaemon;
using kestrovia::test::process_events_until;
using namespace std::chrono_literals;

namespace
{
class SettingsNotifierTest : public kestrovia::test::ShellFixture
{
protected:
    // The daemon's settings, as the fake daemon keeps them; a set of a key in `refused` fails.
    void serve_settings()
    {
        // A key that is not in the map is answered with an empty value and not with an error.
        daemon.on_get = [this](const GetRequest& request, auto* stream)
        {
            GetReply reply;
            // The handlers run on the server's threads, so they take the lock around the map.
            const std::lock_guard lock{settings_mutex};
            reply.set_value(settings[request.key()]);
            stream->Write(reply);
            return grpc::Status::OK;
        };
        daemon.on_set = [this](const SetRequest& request, auto*)
        {
            const std::lock_guard lock{settings_mutex};
            // A refusal leaves the map as it was, so a later read returns the old value.
            if (refused.count(request.key()))
                return grpc::Status{grpc::StatusCode::INVALID_ARGUMENT, "refused"};
            settings[request.key()] = request.val();
            return grpc::Status::OK;
        };
    }
    // Gives an empty optional both for a setting that has not been read and for one whose state
    // holds no value.
    std::optional<QString> value_of(DaemonSettingNotifier& notifier)
    {
        const auto& state = notifier.value().get();
        return state.has_data() ? state.value : std::nullopt;
    }

    std::mutex settings_mutex;
    std::map<std::string, std::string> settings{{"local.driver", "hyperv"},
                                                {"local.passphrase", "old"}};
    std::set<std::string> refused;
};

TEST_F(SettingsNotifierTest, GuiSettingsReadTheirDefaultAndShowAWriteAtOnce)
{
    // "onAppClose" falls back to "ask"; the other two have no default and read as unset.
    EXPECT_EQ(container.gui_setting("onAppClose")->value().get(), QString{"ask"});
    EXPECT_EQ(container.gui_setting("hotkey")->value().get(), std::nullopt);
    EXPECT_EQ(container.gui_setting("askTerminalClose")->value().get(), std::nullopt);

    const auto on_close = container.gui_setting("onAppClose");
    on_close->set("stop");
    EXPECT_EQ(on_close->value().get(), QString{"stop"});
    // The write also reaches the preferences, not just the notifier's own value.
    EXPECT_EQ(preferences->value("onAppClose").toString(), "stop");
}

TEST_F(SettingsNotifierTest, AClientSettingIsReadAgainWhenItsFileChangesAndNotForItsNeighbours)
{
    bridge_controls.set("setting:client.primary-name", "first");
    const auto primary = container.client_setting("client.primary-name");
    EXPECT_EQ(primary->value().get().value, QString{"first"});

    // The library already answers "second" from here on, so the notifier still showing "first"
    // proves that it has not read again.
    bridge_controls.set("setting:client.primary-name", "second");
    std::ofstream{(folder / "other.conf").string()} << "x";
    // The condition never holds, so this just processes events for the whole time limit and gives
    // the watch a chance to report the neighbouring file. Advancing the scheduler then runs a
    // re-read if one was wrongly planned.
    process_events_until([] { return false; }, 300);
    scheduler.advance(250ms);
    EXPECT_EQ(primary->value().get().value, QString{"first"});

    std::ofstream{(folder / "client.conf").string()} << "[client]\nprimary-name=second\n";
    // The file change only plans a re-read 250 ms ahead. The test's scheduler moves on request, so
    // the value stays "first" until the advance below.
    ASSERT_TRUE(process_events_until([&] { return scheduler.next_delay() == 250ms; }));
    EXPECT_EQ(primary->value().get().value, QString{"first"});
    scheduler.advance(250ms);
    EXPECT_EQ(primary->value().get().value, QString{"second"});

    // set goes through the library only; the value follows the file.
    primary->set("third");
    EXPECT_EQ(primary->value().get().value, QString{"second"});
}

TEST_F(SettingsNotifierTest, AWatchThatCannotStartEndsInAReReadAfterTheUsualDelay)
{
    std::ofstream{(folder / "a-file").string()} << "not a folder";
    // The parent in this path is a regular file, so there is no folder to watch.
    bridge_controls.set("settings_file", (folder / "a-file" / "client.conf").string());
    bridge_controls.set("setting:client.primary-name", "first");
    const auto primary = container.client_setting("client.primary-name");
    EXPECT_EQ(primary->value().get().value, QString{"first"});
    // The failed watch has planned its re-read by the time the notifier is handed out, with no
    // event processed in between.
    EXPECT_EQ(scheduler.next_delay(), 250ms);
    bridge_controls.set("setting:client.primary-name", "second");
    // No file has changed here; the planned re-read alone brings the new value.
    scheduler.advance(250ms);
    EXPECT_EQ(primary->value().get().value, QString{"second"});
}

TEST_F(SettingsNotifierTest, APassphraseShowsAtOnceAndComesBackAfterARefusal)
{
    serve_settings();
    const auto passphrase = container.daemon_setting("local.passphrase");
    // The old value must have been read first, or the checks below could not tell a return to it
    // from a first read.
    ASSERT_TRUE(process_events_until([&] { return value_of(*passphrase) == QString{"old"}; }));

    refused.insert("local.passphrase");
    auto set = passphrase->set("new");
    // The new value shows before the daemon has answered.
    EXPECT_EQ(value_of(*passphrase), QString{"new"});
    ASSERT_TRUE(kestrovia::test::settled(set).has_error());
    EXPECT_EQ(set.error().message(), "refused");
    // The refusal reaches the caller first, while the notifier still shows "new". The read-back is
    // due 100 ms later and its answer arrives only as events are processed, hence the advance
    // followed by a wait.
    EXPECT_EQ(value_of(*passphrase), QString{"new"});
    scheduler.advance(100ms);
    ASSERT_TRUE(process_events_until([&] { return value_of(*passphrase) == QString{"old"}; }));
}

TEST_F(SettingsNotifierTest, TheDriverShowsOnlyOnceTheDaemonHasItAndItWasReadAgain)
{
    serve_settings();
    const auto driver = container.daemon_setting("local.driver");
    ASSERT_TRUE(process_events_until([&] { return value_of(*driver) == QString{"hyperv"}; }));
    auto set = driver->set("hcs");
    // Unlike the passphrase, the driver does not show the requested value ahead of the daemon. The
    // check rules out "hcs" only, leaving open what shows in the meantime.
    EXPECT_NE(value_of(*driver), QString{"hcs"});
    ASSERT_TRUE(kestrovia::test::settled(set).has_value());
    // A successful set is not enough by itself: the value arrives with a further read, which needs
    // no advance of the scheduler.
    ASSERT_TRUE(process_events_until([&] { return value_of(*driver) == QString{"hcs"}; }));
}

TEST_F(SettingsNotifierTest, WithTheDaemonAwayAReadValueStaysAndAnUnreadOneFails)
{
    serve_settings();
    // An empty instance list is enough for a poll to succeed, so the daemon counts as available
    // before it goes away.
    serve_instances(info_reply({}));
    poll_once();
    const auto driver = container.daemon_setting("local.driver");
    // This setting has to be read while the daemon still answers, as the one below is first asked
    // for afterwards.
    ASSERT_TRUE(process_events_until([&] { return value_of(*driver) == QString{"hyperv"}; }));

    daemon.on_info = [](const InfoRequest&, auto*) {
        return grpc::Status{grpc::StatusCode::UNAVAILABLE, "gone"};
    };
    // Brings on the next poll, whose `UNAVAILABLE` answer marks the daemon as away.
    scheduler.advance(2000ms);
    ASSERT_TRUE(process_events_until([&] { return !container.daemon_available().get(); }));
    EXPECT_EQ(value_of(*driver), QString{"hyperv"});
    const auto bridged = container.daemon_setting("local.bridged-network");
    // With the daemon known to be away, the error is there at once, without a wait for a call to
    // fail.
    ASSERT_TRUE(bridged->value().get().has_error());
    EXPECT_EQ(bridged->value().get().error->message(), "Daemon not available");
}
} // namespace
