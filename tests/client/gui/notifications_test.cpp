// The notification list and its cards: an operation card through its looks, the success card's
// time-out and its reset under the pointer, error cards with the RPC message only, the order of
// the stack and closing one card, the deprecation card's link, and the update notice.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"

#include <kestrovia/client/gui/notifications/notification_list.h>
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/update_notice.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPushButton>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::process_events_until;
using testing::ElementsAre;
using namespace std::chrono_literals;

namespace
{
// The notifier holds the cards and the list shows them, so a test changes the one and looks at the
// other. The time-outs run on the fixture's scheduler, which lets the tests step through seconds
// without waiting.
class NotificationsTest : public kestrovia::test::ShellFixture
{
protected:
    // The texts come in the order the cards were added, oldest first, although the newest card
    // stands on top on the screen.
    std::vector<QString> texts() const
    {
        std::vector<QString> all;
        for (auto* tile : list.tiles())
            all.push_back(tile->description().text);
        return all;
    }
    // The events are sent straight to the card, so no real pointer is needed, and sendEvent
    // returns after the card has handled them. The positions are just any point.
    void hover(NotificationTile* tile, bool in)
    {
        if (in)
        {
            QEnterEvent enter{QPointF{1, 1}, QPointF{1, 1}, QPointF{1, 1}};
            QApplication::sendEvent(tile, &enter);
        }
        else
        {
            QEvent leave{QEvent::Leave};
            QApplication::sendEvent(tile, &leave);
        }
    }

    NotificationsNotifier& notifications = container.notifications();
    NotificationList list{container};
};

TEST_F(NotificationsTest, AnOperationSpinsThenSucceedsAndGoesFiveSecondsLaterUnlessHovered)
{
    // The test decides when the operation ends. Resolving the promise changes the card within the
    // call, so the checks after it need no event loop.
    Promise<int> pending;
    notifications.add_operation<int>(
        pending.future(), "Stopping all instances", [](const QString& e) { return "Failed: " + e; },
        [](const int&) { return QStringLiteral("Stopped all instances"); });
    ASSERT_EQ(list.tiles().size(), 1u);
    auto* tile = list.tiles().front();
    EXPECT_EQ(tile->description().icon, CardIcon::spinner);
    EXPECT_EQ(tile->description().text, "Stopping all instances");
    // A running operation can't be dismissed; the close button comes with the result.
    EXPECT_EQ(tile->close_button(), nullptr);

    pending.resolve(1);
    EXPECT_EQ(tile->description().icon, CardIcon::success);
    EXPECT_EQ(tile->description().text, "Stopped all instances");
    EXPECT_NE(tile->close_button(), nullptr);
    EXPECT_EQ(list.tiles().front(), tile) << "the card stays the same element";

    // Four of the five seconds are used up before the pointer enters. This makes a restarted
    // time-out differ from one that merely goes on.
    scheduler.advance(4000ms);
    hover(tile, true);
    scheduler.advance(10000ms);
    EXPECT_EQ(notifications.list().get().size(), 1u) << "a hovered card stays";
    hover(tile, false);
    // Had the remaining second been resumed, the card would be gone by now. It goes at 5000 ms
    // after leaving, which is the one millisecond further on.
    scheduler.advance(4999ms);
    EXPECT_EQ(notifications.list().get().size(), 1u) << "leaving restarts the full time";
    scheduler.advance(1ms);
    EXPECT_TRUE(notifications.list().get().empty());
}

// Three ways lead to an error card: a rejected operation, add_error, and the handler that
// notify_error returns for use as an error callback. Each wraps the error's message with its own
// function, and the status code's name doesn't appear in the text.
TEST_F(NotificationsTest, FailuresShowTheRpcMessageOnlyAndStayUntilClosed)
{
    Promise<int> pending;
    notifications.add_operation<int>(
        pending.future(), "Stopping all instances",
        [](const QString& e) { return "Failed to stop all instances: " + e; },
        [](const int&) { return QStringLiteral("done"); });
    pending.reject(Error::rpc(grpc::StatusCode::INTERNAL, "instance a is busy"));
    notifications.add_error(Error::rpc(grpc::StatusCode::UNAVAILABLE, "no daemon"),
                            [](const QString& e) { return "Failed to set passphrase: " + e; });
    auto handler = notifications.notify_error([](const QString& e) { return "Other: " + e; });
    handler(Error::other("plain text"));

    EXPECT_THAT(texts(), ElementsAre("Failed to stop all instances: instance a is busy",
                                     "Failed to set passphrase: no daemon", "Other: plain text"));
    // A minute is far beyond the five seconds of a success card, so the error cards have no such
    // time-out.
    scheduler.advance(60000ms);
    EXPECT_EQ(list.tiles().size(), 3u);
    list.tiles().front()->close_button()->click();
    EXPECT_THAT(texts(), ElementsAre("Failed to set passphrase: no daemon", "Other: plain text"));
}

// Each kind of card shows its symbol in its own colour: a check circle and a cancel symbol, both
// outlined (the page shows through their middle), and a filled warning triangle.
TEST_F(NotificationsTest, EachKindOfCardDrawsItsSymbolInItsColour)
{
    struct Case
    {
        NotificationPtr card;
        QColor colour;
        bool outlined;
    };
    const std::vector<Case> cases{
        {make_success_notification("done"), card_colors::green, true},
        {make_error_notification("failed"), card_colors::red, true},
        {make_warning_notification("careful"), card_colors::amber, false},
    };
    for (const auto& c : cases)
        notifications.add(c.card);
    const auto tiles = list.tiles();
    // The loop indexes tiles and cases together, so a difference in length has to end the test
    // here.
    ASSERT_EQ(tiles.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(tiles[i]->description().text.toStdString());
        const auto* symbol = tiles[i]->findChild<QLabel*>(QStringLiteral("notification-icon"));
        ASSERT_NE(symbol, nullptr);
        const auto picture = symbol->pixmap().toImage();
        int in_colour = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                in_colour += picture.pixelColor(x, y).alpha() == 255 &&
                             picture.pixelColor(x, y).rgb() == cases[i].colour.rgb();
        // The bound grows with the picture: one 20 pixels wide needs at least 20 matching pixels,
        // and one drawn at twice the scale needs 40.
        EXPECT_GE(in_colour, picture.width()) << "too little of the symbol in its colour";
        // The sample lies in the middle column, three eighths down: row 7 of a picture 20 high.
        // There the two outlined symbols are transparent and the filled triangle is not.
        const auto middle = picture.pixelColor(picture.width() / 2, picture.height() * 3 / 8);
        EXPECT_EQ(middle.alpha() == 0, cases[i].outlined);
        EXPECT_EQ(symbol->size(), QSize(20, 20));
    }
}

TEST_F(NotificationsTest, CardsStackNewestOnTopAndClosingTheMiddleOneRemovesOnlyIt)
{
    for (const auto* text : {"first", "second", "third"})
        notifications.add(make_warning_notification(text));
    auto tiles = list.tiles();
    ASSERT_EQ(tiles.size(), 3u);
    // The parent's position is compared because the card sits inside another widget that is moved
    // in the stack. A greater y is lower on the screen, so the oldest card is at the bottom.
    auto top = [&](NotificationTile* tile) { return tile->parentWidget()->y(); };
    EXPECT_GT(top(tiles[0]), top(tiles[1]));
    EXPECT_GT(top(tiles[1]), top(tiles[2]));

    // Any widget inside a card will do: the function finds the card that holds it. Here it gets
    // the text label of "second".
    close_notification(tiles[1]->findChild<QLabel*>("notification-text"));
    EXPECT_THAT(texts(), ElementsAre("first", "third"));
    // One leaving and one arriving in the same change keeps the view in step.
    auto list_now = notifications.list().get();
    list_now.erase(list_now.begin());
    list_now.push_back(make_error_notification("fourth"));
    // The new list has two cards, as before, so a view that compared the number alone would miss
    // the change. "first" goes and "fourth" arrives in one step.
    notifications.list().set(list_now);
    EXPECT_THAT(texts(), ElementsAre("third", "fourth"));
    close_notification(&list); // outside any card: nothing
    EXPECT_EQ(texts().size(), 2u);
}

TEST_F(NotificationsTest, TheDeprecationCardOpensItsPageAndStays)
{
    notifications.add(std::make_shared<DeprecationNotification>(
        container, QUrl{"https://docs.example.invalid/leave"}));
    auto* learn_more = list.tiles().front()->findChild<QPushButton*>("learn-more");
    ASSERT_NE(learn_more, nullptr);
    learn_more->click();
    EXPECT_THAT(opened_urls, ElementsAre("https://docs.example.invalid/leave"));
    // Opening the page doesn't close this card, unlike the update card's button.
    EXPECT_EQ(list.tiles().size(), 1u);
    EXPECT_EQ(list.tiles().front()->description().text, "Your current driver is deprecated.");
}

// Qt's warnings while it lives.
class QtWarnings
{
public:
    // Installing a handler returns the one before it, which the destructor puts back. In between,
    // messages are recorded and not passed on.
    QtWarnings() { previous = qInstallMessageHandler(&QtWarnings::record); }
    ~QtWarnings() { qInstallMessageHandler(previous); }
    // Qt takes a plain function as its handler, without room for an object, so the messages are
    // kept in a static. Nothing clears them: a second QtWarnings would still see those of the
    // first.
    static std::vector<std::string>& seen()
    {
        static std::vector<std::string> messages;
        return messages;
    }

private:
    // The type isn't looked at, so debug output is recorded as well as warnings.
    static void record(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        seen().push_back(message.toStdString());
    }
    QtMessageHandler previous;
};

TEST_F(NotificationsTest, ACardIsAsTallAsItsTextAtTheListsWidthAndAPathWrapsInsideIt)
{
    // Four times 23 characters and 9 more make a path of 101 characters without a space. Wrapping
    // at spaces can't fit that into a card 400 wide.
    const auto path = QString{"/home/someone/projects/"}.repeated(4) + "kestrovia";
    notifications.add(make_error_notification("Failed to mount " + path +
                                              ": mounts are disabled.\n\nSee "
                                              "https://docs.kestrovia.invalid/set-command"
                                              "#local.privileged-mounts for information."));
    list.resize(400, list.wanted_height(400, 2000));
    list.show();
    ASSERT_TRUE(process_events_until([&] { return list.widget()->height() > 0; }));
    // Layout work still queued after the first height is done here, before sizes are measured.
    QCoreApplication::processEvents();
    auto* tile = list.tiles().front();
    auto* text = tile->findChild<QLabel*>("notification-text");
    ASSERT_NE(text, nullptr);
    // A wrapping label can't become narrower than its widest unbreakable piece. If that exceeded
    // the real width, the path would be cut off at the edge.
    EXPECT_LE(text->minimumSizeHint().width(), text->width()) << "a word wider than the card";
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
    // The label's lower edge is translated into the card's coordinates, so it can be compared with
    // the card's height whatever lies between the two.
    EXPECT_LE(text->mapTo(tile, QPoint{0, text->height()}).y(), tile->height());
    // U+200B is the zero-width space, an invisible place for a line break. It is taken out of a
    // copy of the text before comparing, and the label itself keeps it.
    EXPECT_EQ(text->text().remove(QChar{0x200b}), text->text().remove(QChar{0x200b}).trimmed());
    EXPECT_TRUE(text->text().remove(QChar{0x200b}).contains(path)) << "nothing of it is lost";

    // A card whose content grows tells the shell to place the list again.
    int changes = 0;
    QObject::connect(&list, &NotificationList::content_changed, [&] { ++changes; });
    const auto before = list.wanted_height(400, 2000);
    // The message is 340 characters long, so it wraps to several lines and the wanted height has
    // to grow by clearly more than a single line's worth.
    notifications.add(make_error_notification(QString{"a longer message "}.repeated(20)));
    ASSERT_TRUE(process_events_until([&] { return changes > 0; }));
    EXPECT_GT(list.wanted_height(400, 2000), before + 60);
}

TEST_F(NotificationsTest, ALeavingCardFadesWithoutAPainterWarning)
{
    notifications.add(make_warning_notification("going"));
    list.resize(400, 200);
    list.show();
    QCoreApplication::processEvents();
    // The recorder starts after the list has been shown, so what it collects belongs to the fade
    // and not to the first drawing.
    const QtWarnings warnings;
    close_notification(list.tiles().front()->findChild<QLabel*>("notification-text"));
    // Frames of the fade, drawn as the window draws them.
    for (int frame = 0; frame < 10; ++frame)
    {
        list.grab();
        // The condition is never met, so each call handles events until its limit. That lets the
        // animation move on between two drawings.
        process_events_until([] { return false; }, 30);
    }
    // Other messages from Qt don't matter here; one that mentions QPainter fails the test and is
    // printed.
    for (const auto& message : QtWarnings::seen())
        EXPECT_EQ(message.find("QPainter"), std::string::npos) << message;
}

TEST(NotificationText, ALongTextIsCutAfterTenLinesWithAnEllipsis)
{
    const QFont font{"FreeSans", 12};
    QStringList many;
    for (int i = 1; i <= 14; ++i)
        many << QStringLiteral("line %1").arg(i);
    const auto cut = cut_to_lines(many.join('\n'), font, 300, 10);
    EXPECT_TRUE(cut.startsWith("line 1\nline 2\n"));
    // Ten lines have nine line breaks between them. The ellipsis goes at the end of the tenth line
    // and not on a line of its own.
    EXPECT_EQ(cut.count('\n'), 9);
    EXPECT_TRUE(cut.endsWith(QChar{0x2026}));
    EXPECT_FALSE(cut.contains("line 11"));

    // One long paragraph wraps: ten of its lines are kept.
    const auto paragraph = QString{"word "}.repeated(400);
    const auto wrapped = cut_to_lines(paragraph, font, 200, 10);
    EXPECT_TRUE(wrapped.endsWith(QChar{0x2026}));
    EXPECT_LT(wrapped.size(), paragraph.size());
    // Cutting a text that fits changes nothing, so this measures the result without counting
    // lines: it fits in ten, ellipsis included, and the next check shows that it doesn't fit in
    // nine.
    EXPECT_EQ(cut_to_lines(wrapped, font, 200, 10), wrapped) << "at most ten lines";
    EXPECT_NE(cut_to_lines(wrapped, font, 200, 9), wrapped) << "more than nine";

    EXPECT_EQ(cut_to_lines("short", font, 300, 10), "short");
}

// Two receivers hear the same announcement: the list, which shows a card, and the listener, which
// sends a desktop notification. The tests compare what each does with repeated versions.
class UpdateNoticeTest : public NotificationsTest
{
protected:
    static UpdateInfo info(const std::string& version)
    {
        UpdateInfo update;
        update.set_version(version);
        update.set_url("https://example.invalid/" + version);
        return update;
    }
    UpdateSystemNotificationListener listener{container};
};

TEST_F(UpdateNoticeTest, AnAnnouncedReleaseGivesOneCardAndOneDesktopNotificationPerVersion)
{
    // An empty or blank version means there is no update to tell about, so neither makes a card.
    container.announce_update(info(""));
    container.announce_update(info("  "));
    EXPECT_TRUE(list.tiles().empty());

    // The second announcement of a version adds nothing while its card is still there.
    container.announce_update(info("2.0.0"));
    container.announce_update(info("2.0.0"));
    ASSERT_EQ(list.tiles().size(), 1u);
    EXPECT_EQ(list.tiles().front()->description().text, "Kestrovia 2.0.0 is available");
    ASSERT_EQ(desktop->shown.size(), 1u);
    EXPECT_EQ(desktop->shown[0].title, "Kestrovia Update Available");
    EXPECT_EQ(desktop->shown[0].body, "Version 2.0.0 is available. Click to upgrade now.");

    // Closed, the card comes back with the next announcement, the desktop notification does not.
    list.tiles().front()->close_button()->click();
    container.announce_update(info("2.0.0"));
    EXPECT_EQ(list.tiles().size(), 1u);
    EXPECT_EQ(desktop->shown.size(), 1u);

    // A new version adds a card beside the one for 2.0.0 and brings a second desktop notification.
    // The different ids let a click close the right one.
    container.announce_update(info("2.1.0"));
    EXPECT_EQ(list.tiles().size(), 2u);
    ASSERT_EQ(desktop->shown.size(), 2u);
    EXPECT_EQ(container.update_info().get().version(), "2.1.0");
    EXPECT_NE(desktop->shown[0].id, desktop->shown[1].id);

    // A click on the desktop notification opens the page and closes it.
    desktop->shown[1].on_click();
    // The page opened is install_url, not the url that info() put in the announcement.
    EXPECT_THAT(opened_urls, ElementsAre(install_url.toString()));
    EXPECT_THAT(desktop->closed, ElementsAre(desktop->shown[1].id));
}

TEST_F(UpdateNoticeTest, UpgradeNowOpensThePageAndClosesTheCardButNotTheBanner)
{
    container.announce_update(info("3.0.0"));
    list.tiles().front()->findChild<QPushButton*>("upgrade-now")->click();
    EXPECT_TRUE(notifications.list().get().empty());
    EXPECT_EQ(opened_urls.size(), 1u);

    // The banner is a widget of its own, built from the stored update and not from the
    // notification list. So it can still be made and clicked after the card has closed, and the
    // second click opens the page again.
    UpdateAvailable banner{container, container.update_info().get()};
    EXPECT_EQ(banner.findChild<QLabel*>("update-title")->text(), "Kestrovia 3.0.0 is available");
    banner.findChild<QPushButton*>("upgrade-now")->click();
    EXPECT_EQ(opened_urls.size(), 2u);
}

TEST_F(UpdateNoticeTest, TheDaemonsRepliesCarryTheUpdateToTheNotice)
{
    // No announcement is made by hand here. The update travels inside the instances' reply, and
    // the poll has to pass it on for the card to appear.
    auto reply = info_reply({});
    *reply.mutable_update_info() = info("4.0.0");
    serve_instances(reply);
    poll_once();
    ASSERT_TRUE(process_events_until([&] { return !list.tiles().empty(); }));
    EXPECT_EQ(list.tiles().front()->description().text, "Kestrovia 4.0.0 is available");
}
} // namespace
