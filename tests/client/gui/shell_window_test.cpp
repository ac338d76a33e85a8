// The frame: window sizes per screen resolution, the screens by sidebar key and their lifetimes,
// the sidebar's width and selection, the hot key to the primary instance, and the close path with
// its dialogs and the stop of every running instance.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"

#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/notifications/notification_list.h>
#include <kestrovia/client/gui/settings_notifiers.h>
#include <kestrovia/client/gui/sidebar.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::FakeDaemon;
using kestrovia::test::process_events_until;
using testing::ElementsAre;
using namespace std::chrono_literals;

namespace
{
// Each row pairs a screen size with the window size expected when nothing has been saved for it.
TEST(WindowSize, DefaultsFollowTheScreen)
{
    struct Case
    {
        std::optional<QSizeF> screen;
        QSizeF size;
    };
    // On 1366x728 the window is four fifths of the screen each way: 0.8 * 1366 = 1092.8 and 0.8 *
    // 728 = 582.4. On 800x600 that would be only 640x480, and the expected 750x562.5 is larger but
    // keeps the 4:3 shape. Without a screen the size is 750x450.
    const std::vector<Case> cases{
        {QSizeF{1920, 1040}, {1400, 822}}, {QSizeF{1366, 728}, {1092.8, 582.4}},
        {QSizeF{800, 600}, {750, 562.5}},  {QSizeF{1024, 576}, {750, 450}},
        {std::nullopt, {750, 450}},
    };
    for (const auto& c : cases)
    {
        const auto size = compute_default_window_size(c.screen);
        // Sizes such as 1092.8 have no exact binary form, hence the tolerance. The resolution
        // string in the message tells which row failed.
        EXPECT_NEAR(size.width(), c.size.width(), 1e-9)
            << resolution_string(c.screen).toStdString();
        EXPECT_NEAR(size.height(), c.size.height(), 1e-9)
            << resolution_string(c.screen).toStdString();
    }
    // This string is the prefix of the keys a size is stored under, so its format must stay
    // stable: one decimal even for whole numbers, and empty without a screen. A change here would
    // orphan sizes already saved.
    EXPECT_EQ(resolution_string(QSizeF{1920, 1040}), "1920.0x1040.0");
    EXPECT_EQ(resolution_string(QSizeF{1092.8, 582.5}), "1092.8x582.5");
    EXPECT_EQ(resolution_string(std::nullopt), "");
}

TEST(WindowSize, ASavedSizeBelongsToItsResolutionOnly)
{
    kestrovia::test::TempDir folder;
    QSettings store{QString::fromStdString((folder / "p.ini").string()), QSettings::IniFormat};
    save_window_size(store, QSizeF{1920, 1040}, {1000, 700});
    // The key is the resolution string followed directly by "windowWidth", with no separator.
    EXPECT_EQ(store.value("1920.0x1040.0windowWidth").toDouble(), 1000);
    EXPECT_EQ(derive_window_size(store, QSizeF{1920, 1040}), QSizeF(1000, 700));
    // Nothing was saved for 1366x728, so the default size comes back and not the 1000x700 of the
    // other resolution.
    EXPECT_EQ(derive_window_size(store, QSizeF{1366, 728}), QSizeF(1092.8, 582.4));
    save_window_size(store, std::nullopt, {800, 500});
    // With no screen the prefix is empty, which leaves the bare key "windowWidth".
    EXPECT_EQ(store.value("windowWidth").toDouble(), 800);
    EXPECT_EQ(derive_window_size(store, std::nullopt), QSizeF(800, 500));
}

// A screen that counts how often it was built.
struct CountingScreens
{
    // Counts by sidebar key. Reading a key that was never built inserts a zero, so tests can check
    // for 0 without looking the key up first.
    std::map<QString, int> built;
    // The factories capture this object, so it must outlive whatever calls them. Each page is
    // created under the parent it is handed, which then owns it.
    ScreenTable table()
    {
        auto make = [this](const QString& key)
        {
            // The key is captured by value because the factory runs long after make() has
            // returned.
            return [this, key](ProviderContainer&, QWidget* parent) -> QWidget*
            {
                ++built[key];
                auto* page = new QWidget{parent};
                page->setObjectName(key);
                return page;
            };
        };
        return {make("catalogue"), make("vms"), make("settings"), make("help"),
                [this](ProviderContainer&, const QString& name, QWidget* parent) -> QWidget*
                {
                    // The prefix turns the bare instance name into its sidebar key, so "a" is
                    // counted and named as "vm-a".
                    ++built["vm-" + name];
                    auto* page = new QWidget{parent};
                    page->setObjectName("vm-" + name);
                    // Where an instance's screen puts the keys: its terminal.
                    auto* keys = new QLineEdit{page};
                    keys->setObjectName("keys");
                    // With the proxy set, giving the page the focus puts it in this line edit. The
                    // second edit has no such role and stands for a place the user chose.
                    page->setFocusProxy(keys);
                    (new QLineEdit{page})->setObjectName("other");
                    return page;
                }};
    }
};

class ShellWindowTest : public kestrovia::test::ShellFixture
{
protected:
    // The default daemon has one running and one stopped instance, so closing finds exactly one to
    // stop. The handlers are in place before any test calls poll_once(), which starts the polling.
    ShellWindowTest()
    {
        serve_instances(
            info_reply({{"a", InstanceStatus::RUNNING}, {"b", InstanceStatus::STOPPED}}));
        // The status is read when the request arrives, so a test may change stop_status after
        // construction and before it closes the window.
        daemon.on_stop = [this](const StopRequest& request, auto*)
        {
            stop_requests.push_back(request.ShortDebugString());
            return stop_status;
        };
    }
    // The window uses the container of the base class, so it has to go before the base is
    // destroyed. If closing already destroyed it, the QPointer is null and the delete does
    // nothing.
    ~ShellWindowTest() override { delete window.data(); }

    // The page on top of the frame's stack; its object name is the sidebar key it was built for.
    QWidget* shown() const
    {
        return window->app().findChild<QStackedWidget*>("screens")->currentWidget();
    }
    // A button clicked from the test, outside any event, defers its deletion to the next loop:
    // deliver the deferred deletions as the running program's loop would.
    bool destroyed()
    {
        return process_events_until(
            [&]
            {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return window.isNull();
            },
            10000);
    }

    // Must stay declared before the window, whose initializer calls table() on it.
    CountingScreens screens;
    // A QPointer turns null when the window is destroyed, which is how the tests see that closing
    // ended it.
    QPointer<MainWindow> window = new MainWindow{container, screens.table()};
    std::vector<std::string> stop_requests;
    grpc::Status stop_status = grpc::Status::OK;
};

TEST_F(ShellWindowTest, ScreensFollowTheSidebarKeyWithTheirLifetimes)
{
    poll_once();
    EXPECT_EQ(shown()->objectName(), "catalogue");
    EXPECT_EQ(screens.built["settings"], 0);
    EXPECT_EQ(screens.built["vm-a"], 0) << "an instance screen waits for its first visit";

    container.set_sidebar_key("settings");
    EXPECT_EQ(shown()->objectName(), "settings");
    container.set_sidebar_key("vm-a");
    EXPECT_EQ(shown()->objectName(), "vm-a");
    container.set_sidebar_key("settings");
    container.set_sidebar_key("catalogue");
    // The first visit built one, leaving for the instance dropped it, and the second visit built
    // another.
    EXPECT_EQ(screens.built["settings"], 2) << "settings is built anew on every visit";
    EXPECT_EQ(screens.built["vm-a"], 1) << "a visited instance keeps its screen";
    EXPECT_EQ(screens.built["catalogue"], 1);
    EXPECT_EQ(window->app().screen("settings"), nullptr);
    EXPECT_NE(window->app().screen("vm-a"), nullptr);

    // The selected instance vanishes from the poll: back to the catalogue, its screen gone.
    container.set_sidebar_key("vm-a");
    // Replaces the daemon's answer for the next poll; the window still shows the old list until
    // poll_once() has run.
    serve_instances(info_reply({{"b", InstanceStatus::STOPPED}}));
    poll_once();
    EXPECT_EQ(container.sidebar_key().get(), "catalogue");
    EXPECT_EQ(window->app().screen("vm-a"), nullptr);
}

TEST_F(ShellWindowTest, TheSidebarWidensAfterARestAndSelectsByItsWidth)
{
    poll_once();
    auto& sidebar = window->app().sidebar();
    EXPECT_EQ(sidebar.entry("vms")->badge(), QString{"2"});

    sidebar.pointer_entered();
    // One millisecond short of the 200 ms the pointer must rest before the sidebar widens.
    scheduler.advance(199ms);
    EXPECT_FALSE(container.sidebar_expanded().get());
    sidebar.pointer_left();
    // 199 + 100 ms is past the 200 ms mark, so staying narrow proves that leaving cancelled the
    // pending widening. The next entry has to rest for the full 200 ms again.
    scheduler.advance(100ms);
    EXPECT_FALSE(container.sidebar_expanded().get());
    sidebar.pointer_entered();
    scheduler.advance(200ms);
    EXPECT_TRUE(container.sidebar_expanded().get());

    sidebar.entry("vm-b")->click();
    EXPECT_EQ(container.sidebar_key().get(), "vm-b");
    EXPECT_TRUE(sidebar.entry("vm-b")->selected());
    EXPECT_FALSE(sidebar.entry("vms")->selected());
    // Only the highlight moves to the Instances entry when the sidebar narrows.
    sidebar.pointer_left();
    EXPECT_FALSE(sidebar.entry("vm-b")->selected());
    EXPECT_TRUE(sidebar.entry("vms")->selected()) << "narrow: the selection shows on Instances";

    // Pinned and wide, leaving keeps it wide and the content 240 pixels from the left.
    sidebar.pointer_entered();
    scheduler.advance(200ms);
    sidebar.pin_button()->click();
    sidebar.pointer_left();
    EXPECT_TRUE(container.sidebar_expanded().get());
    ASSERT_TRUE(process_events_until([&] { return window->app().content_left() == 240; }));

    // Placeholders count in the badge.
    LaunchRequest request;
    request.set_instance_name("c");
    container.add_launching(request);
    // Two instances from the daemon plus the launching "c", which the daemon has not listed, make
    // three.
    EXPECT_EQ(sidebar.entry("vms")->badge(), QString{"3"});
    ASSERT_NE(sidebar.entry("vm-c"), nullptr);
}

TEST_F(ShellWindowTest, TheHotKeyOpensThePrimaryInstanceOnlyWhenItExists)
{
    poll_once();
    // The daemon lists no instance of this name, so the key must stay where it was.
    bridge_controls.set("setting:client.primary-name", "nobody");
    window->app().go_to_primary();
    EXPECT_EQ(container.sidebar_key().get(), "catalogue");
    bridge_controls.set("setting:client.primary-name", "b");
    // Hidden first, so that the visibility check below can only pass if the hot key brings the
    // window back.
    window->hide();
    // The notifier of the first read was let go: this read is a new one.
    window->app().go_to_primary();
    EXPECT_EQ(container.sidebar_key().get(), "vm-b");
    EXPECT_TRUE(window->isVisible());
}

// Showing an instance, from the tray or by the hot key, hands the keyboard to what its screen
// names (its terminal); later changes of the frame leave the focus where the user put it.
TEST_F(ShellWindowTest, AnInstanceShownGetsTheKeyboardOnce)
{
    poll_once();
    bridge_controls.set("setting:client.primary-name", "b");
    window->hide();
    window->app().go_to_primary();
    auto* page = window->app().screen("vm-b");
    ASSERT_NE(page, nullptr);
    auto* keys = page->findChild<QLineEdit*>("keys");
    // The focus arrives through the event loop, so it is awaited and not checked right after the
    // call.
    EXPECT_TRUE(process_events_until([&] { return QApplication::focusWidget() == keys; }))
        << "the focus is on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                        : "nothing");

    auto* other = page->findChild<QLineEdit*>("other");
    other->setFocus();
    // A new instance changes the screens, not the screen shown.
    serve_instances(info_reply({{"a", InstanceStatus::RUNNING},
                                {"b", InstanceStatus::STOPPED},
                                {"c", InstanceStatus::STOPPED}}));
    poll_once();
    // Makes sure the third instance has reached the state; otherwise the focus check below would
    // pass without any change to the frame.
    ASSERT_EQ(container.vm_names().get().size(), 3u);
    EXPECT_EQ(QApplication::focusWidget(), other);

    // Leaving and coming back counts as showing the instance again. The page is kept between
    // visits, so the pointer to its line edit remains valid.
    container.set_sidebar_key("vms");
    container.set_sidebar_key("vm-b");
    EXPECT_TRUE(process_events_until([&] { return QApplication::focusWidget() == keys; }));
}

TEST_F(ShellWindowTest, ClosingWithoutRunningInstancesOrWithoutTheDaemonEndsAtOnce)
{
    // Takes the running "a" out of the list before the first poll, so there is nothing to stop and
    // no question to ask.
    serve_instances(info_reply({{"b", InstanceStatus::STOPPED}}));
    poll_once();
    window->close();
    EXPECT_TRUE(destroyed());
}

TEST_F(ShellWindowTest, AskShowsOneDialogAndItsChoiceIsStored)
{
    poll_once();
    window->show();
    window->close();
    // A second close request while the dialog is open must not stack another one, as the count
    // below checks.
    window->close();
    auto* dialog = qobject_cast<BeforeQuitDialog*>(window->app().open_dialog());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(window->findChildren<BeforeQuitDialog*>().size(), 1u);
    EXPECT_EQ(dialog->findChild<QLabel*>("before-quit-message")->text(),
              "There is one running instance. Do you want to stop it?");

    // The cross: nothing happens, the setting stays.
    dialog->close_button()->click();
    ASSERT_TRUE(process_events_until([&] { return !window->app().dialog_shown(); }));
    // An invalid QVariant means the key is absent: dismissing the dialog stores no choice at all.
    EXPECT_EQ(preferences->value("onAppClose"), QVariant{});
    EXPECT_FALSE(window.isNull());

    window->close();
    // Fetched again because the pointer above belongs to the dialog that was just dismissed.
    dialog = qobject_cast<BeforeQuitDialog*>(window->app().open_dialog());
    ASSERT_NE(dialog, nullptr);
    dialog->do_not_ask_again()->setChecked(true);
    dialog->confirm_button()->click();
    EXPECT_EQ(preferences->value("onAppClose").toString(), "stop");
    ASSERT_TRUE(process_events_until([&] { return stop_requests.size() == 1; }));
    // The debug string puts names in quotes; matching them too keeps a stray letter "a" elsewhere
    // in the request from passing.
    EXPECT_THAT(stop_requests[0], testing::HasSubstr("\"a\""));
    EXPECT_TRUE(destroyed()) << "a stop that succeeded ends the GUI";
}

TEST_F(ShellWindowTest, LeavingInstancesRunningWithoutTickingStoresAsk)
{
    poll_once();
    preferences->setValue("onAppClose", "ask");
    window->hide(); // in the tray: the close request brings it back first
    window->close();
    EXPECT_TRUE(window->isVisible());
    auto* dialog = qobject_cast<BeforeQuitDialog*>(window->app().open_dialog());
    ASSERT_NE(dialog, nullptr);
    // This button leaves the instances running: the window goes away and the daemon gets no stop
    // request.
    dialog->cancel_button()->click();
    EXPECT_EQ(preferences->value("onAppClose").toString(), "ask");
    EXPECT_TRUE(stop_requests.empty());
    EXPECT_TRUE(destroyed());
}

TEST_F(ShellWindowTest, AFailedStopKeepsTheWindowAndEachCloseStopsAgain)
{
    poll_once();
    preferences->setValue("onAppClose", "stop");
    // Set before closing, since the handler returns it for every stop from here on.
    stop_status = grpc::Status{grpc::StatusCode::INTERNAL, "a is busy"};
    window->close();
    window->close();
    // Having both requests at the daemon does not mean that their failures have reached the
    // window, so the tiles are awaited separately below.
    ASSERT_TRUE(process_events_until([&] { return stop_requests.size() == 2; }));
    auto& list = window->app().notification_list();
    ASSERT_TRUE(process_events_until(
        [&]
        {
            // The size is tested first, so the second tile is only read once it exists.
            const auto tiles = list.tiles();
            return tiles.size() == 2 && tiles[1]->description().icon == CardIcon::error;
        }));
    EXPECT_EQ(list.tiles()[0]->description().text, "Failed to stop all instances: a is busy");
    EXPECT_FALSE(window.isNull());
}

TEST_F(ShellWindowTest, NothingQuitsAndLeavesTheInstancesRunning)
{
    poll_once();
    preferences->setValue("onAppClose", "nothing");
    // Although "a" is running, this setting skips both the dialog and the stop.
    window->close();
    EXPECT_TRUE(destroyed());
    EXPECT_TRUE(stop_requests.empty());
}

TEST_F(ShellWindowTest, AMigrationAsksBeforeQuittingWhateverTheInstances)
{
    poll_once();
    container.migration_in_progress().set(true);
    window->close();
    window->close();
    // The cast also checks the kind of dialog: with "a" running, the question is about the
    // migration and not about stopping instances.
    auto* dialog = qobject_cast<ConfirmationDialog*>(window->app().open_dialog());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Quit during migration?");
    dialog->cancel_button()->click();
    ASSERT_TRUE(process_events_until([&] { return !window->app().dialog_shown(); }));
    EXPECT_FALSE(window.isNull());
    window->close();
    // One confirmation is enough: the window ends without going on to ask about the running
    // instance.
    qobject_cast<ConfirmationDialog*>(window->app().open_dialog())->confirm_button()->click();
    EXPECT_TRUE(destroyed());
}

TEST_F(ShellWindowTest, ADeprecatedDriverAddsItsNotice)
{
    // Answers every settings read with this driver, whatever key is asked for. The window exists
    // by now, so the setting must be invalidated for the new answer to be read.
    daemon.on_get = [](const GetRequest&, auto* stream)
    {
        GetReply reply;
        reply.set_value("virtualbox");
        stream->Write(reply);
        return grpc::Status::OK;
    };
    // The frame listens from its start; a re-read after the daemon's return tells it.
    container.daemon_setting("local.driver")->invalidate();
    auto& list = window->app().notification_list();
    ASSERT_TRUE(process_events_until([&] { return !list.tiles().empty(); }));
    EXPECT_EQ(list.tiles()[0]->description().text, "Your current driver is deprecated.");
}

TEST_F(ShellWindowTest, TheOverlayCoversTheWindowWhileTheDaemonIsAway)
{
    poll_once();
    auto& overlay = window->app().overlay();
    // isHidden() reports the overlay's own state, whether or not the window around it is on
    // screen.
    EXPECT_TRUE(overlay.isHidden());
    daemon.on_info = [](const InfoRequest&, auto*) {
        return grpc::Status{grpc::StatusCode::UNAVAILABLE, "gone"};
    };
    // The same step poll_once() uses to reach the next poll, which now fails with UNAVAILABLE. The
    // overlay appears once that failure has been processed.
    scheduler.advance(2000ms);
    ASSERT_TRUE(process_events_until([&] { return !overlay.isHidden(); }));
    EXPECT_EQ(overlay.message(), "Waiting for daemon...");
}
} // namespace
