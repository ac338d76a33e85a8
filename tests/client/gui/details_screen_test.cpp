// The screen of one instance against the fake daemon: its two locations, the details page whose
// sections lock each other while one is edited, the General section's figures, and the actions
// menu.
#include "client/gui/details_test_support.h"
#include "client/gui/gui_application.h"

#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/screens/details/details_state.h>
#include <kestrovia/client/gui/screens/details/general_details.h>
#include <kestrovia/client/gui/screens/details/resources_details.h>
#include <kestrovia/client/gui/screens/details/section_frame.h>
#include <kestrovia/client/gui/screens/details/vm_details_screen.h>
#include <kestrovia/client/gui/screens/instances/vm_table_cells.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QApplication>
#include <QMenu>
#include <QToolButton>
#include <QWidgetAction>
#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::process_events_until;

namespace
{
// Builds the instance screen, or its General section alone, over state held by the container, then
// checks what the widgets show and which requests a click sends to the fake daemon. A test first
// brings its instance into the container, through one poll or as a pending launch, and only then
// builds the widget that names it. Clicks go through real mouse events. Results are read back from
// child widgets, from the daemon's recorded requests and from the notifications, and whatever
// arrives later is awaited by running the event loop.
class DetailsScreenTest : public test::DetailsFixture
{
protected:
    // These land in the table the base fixture's get handler reads, where an absent key is
    // answered with INVALID_ARGUMENT. Only the instance "web" has them. The sizes are bytes with a
    // B suffix: 1073741824B is 1 GiB and 5368709120B is 5 GiB.
    DetailsScreenTest()
    {
        set_daemon_setting("local.web.cpus", "2");
        set_daemon_setting("local.web.memory", "1073741824B");
        set_daemon_setting("local.web.disk", "5368709120B");
    }

    // Collects the menu's entries in menu order, so tests can address them by index. Plain actions
    // are skipped. The static_cast is unchecked, so every widget action in this menu has to hold
    // an ActionTile. The tiles stay owned by their actions and are valid only while the screen
    // lives.
    std::vector<ActionTile*> tiles(VmDetailsScreen& screen)
    {
        std::vector<ActionTile*> found;
        auto* menu = screen.findChild<VmActionButtons*>()->menu();
        for (auto* action : menu->actions())
            if (auto* widget_action = qobject_cast<QWidgetAction*>(action))
                found.push_back(static_cast<ActionTile*>(widget_action->defaultWidget()));
        return found;
    }

    // A missing child yields an empty string, so a misnamed tile fails the comparison in the test
    // instead of dereferencing null.
    QString tile_text(QWidget& section, const char* name)
    {
        auto* text = section.findChild<CopyableText*>(QString::fromLatin1(name));
        return text ? text->full_text() : QString{};
    }
};
} // namespace

TEST_F(DetailsScreenTest, detailsAreMadeAfreshOnEveryVisitWhileTheShellsStay)
{
    poll_with({instance("web", InstanceStatus::STOPPED)});
    VmDetailsScreen screen{container, "web"};
    show(screen);
    EXPECT_EQ(screen.location(), VmDetailsLocation::shells);
    EXPECT_EQ(screen.details(), nullptr);
    // Kept so that the pointer can be compared after the round trip: the same address shows that
    // the widget was hidden and not rebuilt.
    auto* shells = screen.shells();
    EXPECT_TRUE(shells->isVisible());

    click(screen, "Details");
    ASSERT_NE(screen.details(), nullptr);
    const auto sections = screen.details()->sections();
    ASSERT_EQ(sections.size(), 4u);
    auto* resources = screen.details()->findChild<ResourcesDetails*>();
    // Configure is not necessarily enabled when the page opens, and click() asserts that its
    // button is enabled, so the test waits for it.
    ASSERT_TRUE(process_events_until([&] { return button(*resources, "Configure")->isEnabled(); }));
    click(*resources, "Configure");
    // General, Bridged network and Mounts are dimmed; Resources is not.
    EXPECT_TRUE(sections[0]->disabled());
    EXPECT_FALSE(sections[1]->disabled());
    EXPECT_TRUE(sections[2]->disabled());
    EXPECT_TRUE(sections[3]->disabled());

    // Leaves while Resources is still being edited. The page and its edit go together, so the
    // second visit must start with nothing in edit and no section locked.
    click(screen, "Shells");
    EXPECT_EQ(screen.details(), nullptr);
    EXPECT_EQ(screen.shells(), shells);
    EXPECT_TRUE(shells->isVisible());
    click(screen, "Details");
    ASSERT_NE(screen.details(), nullptr);
    EXPECT_FALSE(screen.details()->findChild<ResourcesDetails*>()->editing());
    for (auto* section : screen.details()->sections())
        EXPECT_FALSE(section->disabled());

    // The tray's shell entry brings the shells back.
    container.open_shells("other");
    // A request for the shells of another instance must not move this screen; only its own name
    // does.
    EXPECT_EQ(screen.location(), VmDetailsLocation::details);
    container.open_shells("web");
    EXPECT_EQ(screen.location(), VmDetailsLocation::shells);
}

TEST_F(DetailsScreenTest, theActionsMenuFollowsTheStateAndDeletesWithPurge)
{
    // Without this handler the fake daemon would answer UNIMPLEMENTED and the deletion could not
    // succeed.
    daemon.on_delet = test::FakeDaemon::replies<DeleteReply, DeleteRequest>({DeleteReply{}});
    poll_with({instance("web", InstanceStatus::RUNNING)});
    VmDetailsScreen screen{container, "web"};
    show(screen);
    auto* face = screen.findChild<VmActionButtons*>()->button();
    EXPECT_EQ(face->text(), "Actions");
    EXPECT_EQ(face->toolTip(), "Show actions");

    // Fetched once and used again after the next poll, which shows that the existing tiles change
    // in place when the state does.
    auto entries = tiles(screen);
    ASSERT_EQ(entries.size(), 4u);
    std::vector<std::pair<QString, bool>> shown;
    for (auto* tile : entries)
        shown.emplace_back(tile->text(), tile->allowed());
    EXPECT_EQ(shown, (std::vector<std::pair<QString, bool>>{
                         {"Start", false}, {"Stop", true}, {"Suspend", true}, {"Delete", true}}));

    poll_with({instance("web", InstanceStatus::STOPPED)});
    EXPECT_TRUE(entries[0]->allowed());
    EXPECT_FALSE(entries[1]->allowed());

    // A disallowed entry ignores the tap.
    QTest::mouseClick(entries[1], Qt::LeftButton);
    // Delete sends nothing yet; it opens a dialog, and the request follows only from the confirm
    // button.
    QTest::mouseClick(entries[3], Qt::LeftButton);
    ConfirmationDialog* dialog = nullptr;
    ASSERT_TRUE(process_events_until(
        [&]
        {
            dialog = screen.findChild<ConfirmationDialog*>();
            return dialog != nullptr;
        }));
    QTest::mouseClick(dialog->confirm_button(), Qt::LeftButton);
    // This blocks on a condition variable and runs no Qt events, so the request has to leave
    // without further help from this thread's event loop. The notification check below does run
    // events.
    ASSERT_TRUE(daemon.wait_for("delet", 1));
    EXPECT_EQ(requests("delet"),
              (std::vector<std::string>{
                  R"(instance_snapshot_pairs { instance_name: "web" } purge: true)"}));
    EXPECT_TRUE(notification_shown("Deleted web"));
    // Checked last, once the deletion has gone its full round, so that a stop wrongly sent by the
    // earlier click has had time to arrive.
    EXPECT_TRUE(requests("stop").empty());
}

TEST_F(DetailsScreenTest, generalShowsTheFirstTwoAddressesAndTheUtcCreationTime)
{
    struct Case
    {
        std::vector<std::string> addresses;
        QString private_ip;
        QString public_ip;
    };
    const Case cases[] = {{{"172.16.0.5", "10.0.0.7", "10.0.0.8"}, "172.16.0.5", "10.0.0.7"},
                          {{"172.16.0.5"}, "172.16.0.5", "-"},
                          {{}, "-", "-"}};
    for (const auto& [addresses, private_ip, public_ip] : cases)
    {
        auto item = instance("web", InstanceStatus::RUNNING);
        auto* details = item.mutable_instance_info();
        for (const auto& address : addresses)
            details->add_ipv4(address);
        details->set_current_release("Orlena 24.04 LTS");
        details->set_uptime("up 2 hours, 3 minutes");
        // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 in UTC. A conversion to local
        // time would fail this test on any machine whose zone is not at UTC.
        details->mutable_creation_timestamp()->set_seconds(1700000000);
        // Each round replaces the instance of the previous one, and a new section is built over
        // it. The section is never shown; its texts are read from the hidden widget.
        poll_with({item});
        GeneralDetails general{container, "web"};
        EXPECT_EQ(tile_text(general, "private-ip"), private_ip);
        EXPECT_EQ(tile_text(general, "public-ip"), public_ip);
        EXPECT_EQ(tile_text(general, "image"), "Orlena 24.04 LTS");
        EXPECT_EQ(tile_text(general, "created"), "2023-11-14 22:13:20");
        // Looked up as a label because tile_text finds only CopyableText children.
        EXPECT_EQ(general.findChild<QLabel*>(QStringLiteral("uptime"))->text(),
                  "up 2 hours, 3 minutes");
    }
}

TEST_F(DetailsScreenTest, anInstanceBeingLaunchedHasNoCreationTimeYet)
{
    LaunchRequest request;
    request.set_instance_name("fresh");
    request.set_image("24.04");
    // There is no poll here: the container knows "fresh" only from this request, so the image
    // shown is the one asked for and there is no creation time to show.
    container.add_launching(request);
    GeneralDetails general{container, "fresh"};
    EXPECT_EQ(tile_text(general, "created"), "-");
    EXPECT_EQ(tile_text(general, "image"), "24.04");
    EXPECT_EQ(general.findChild<VmStatusIcon*>()->look().word_key, "launching");
}

TEST_F(DetailsScreenTest, theNameStaysOnOneLine)
{
    poll_with({instance("my web-1", InstanceStatus::RUNNING)});
    VmDetailsScreen screen{container, "my web-1"};
    show(screen, 600);
    auto* name = screen.findChild<CopyableText*>(QStringLiteral("name"));
    ASSERT_NE(name, nullptr);
    // The space becomes U+00A0 and the hyphen U+2011, which offer no place to break the line. The
    // escape takes exactly four hex digits, so the final 1 is the digit from the name.
    EXPECT_EQ(name->full_text(), QStringLiteral("my\u00A0web\u20111"));
}
