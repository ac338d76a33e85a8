// The Mounts section against the fake daemon, and the edit page that every section shares.
#include "client/gui/details_test_support.h"
#include "client/gui/gui_application.h"

#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/screens/details/details_state.h>
#include <kestrovia/client/gui/screens/details/mount_details.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QLineEdit>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::process_events_until;

namespace
{
// Fixture for the Mounts section of one instance, "web". A test gives poll_with a list built by
// with_mounts, then opens a MountDetails on the container with services(). The widgets tell what
// the user sees, the fake daemon what was sent, and active_page which section is being edited.
class MountDetailsTest : public test::DetailsFixture
{
protected:
    // Mounts are added in list order, which is the order the remove buttons are later picked by.
    // An empty list leaves the item's mount info untouched.
    static DetailedInfoItem with_mounts(InstanceStatus::Status status,
                                        std::vector<std::pair<std::string, std::string>> mounts)
    {
        auto item = instance("web", status);
        for (const auto& [source, target] : mounts)
        {
            auto* paths = item.mutable_mount_info()->add_mount_paths();
            paths->set_source_path(source);
            paths->set_target_path(target);
        }
        return item;
    }

    // The proposed guest path joins a fixed home with the last part of the source, so "/home/user"
    // gives "/home/orlena/user". Both host ids are 1000 and the instance id is -1, the numbers
    // that come back in the mount request. The folder picker answers as if nothing was picked.
    MountEditorServices services()
    {
        return {[](const QString& source)
                { return QStringLiteral("/home/orlena/") + source.section('/', -1); },
                [] {
                    return MountEditorServices::Identity{1000, 1000, -1};
                },
                QStringLiteral("/home/user"),
                [](const QString&) -> std::optional<QString> { return std::nullopt; }};
    }

    std::optional<ActiveEditPage> active_page()
    {
        // The holder returned here lives only for this statement. A page set earlier is therefore
        // seen only while something else, such as an open section, still holds the same state;
        // otherwise a new one answers with none.
        return container.kept<DetailsState>().active_edit_page("web")->page().get();
    }
};
} // namespace

TEST_F(MountDetailsTest, withoutMountsOnlyTheTitleAndAddMount)
{
    poll_with({with_mounts(InstanceStatus::RUNNING, {})});
    MountDetails section{container, "web", services()};
    show(section);
    EXPECT_NE(button(section, "Add mount"), nullptr);
    EXPECT_EQ(button(section, "Configure"), nullptr);
    for (auto* label : section.findChildren<QLabel*>())
        EXPECT_NE(label->text(), "HOST DIRECTORY");
}

TEST_F(MountDetailsTest, theEditorProposesTheHomeFolderUnlessItIsMountedAlready)
{
    poll_with({with_mounts(InstanceStatus::RUNNING, {{"/data", "/mnt/data"}})});
    {
        // The block ends this section before the next poll, so the second half starts with a
        // section that has never been edited.
        MountDetails section{container, "web", services()};
        show(section);
        click(section, "Configure");
        EXPECT_EQ(section.phase(), MountDetailsPhase::configure);
        EXPECT_EQ(active_page(), ActiveEditPage::mounts);
        EXPECT_NE(section.findChild<QToolButton*>(QStringLiteral("remove")), nullptr);
        click(section, "Add mount");
        auto* editor = section.findChild<EditableMountPoint*>();
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->source()->text(), "/home/user");
        EXPECT_EQ(editor->target()->field()->placeholderText(), "/home/orlena/user");
        click(section, "Cancel");
        EXPECT_EQ(section.phase(), MountDetailsPhase::idle);
        EXPECT_EQ(active_page(), std::nullopt);
    }
    // Now the home folder is itself a mounted source, so the editor opens with an empty source
    // instead of proposing the same folder again.
    poll_with({with_mounts(InstanceStatus::RUNNING, {{"/home/user", "/home/orlena/user"}})});
    MountDetails section{container, "web", services()};
    show(section);
    click(section, "Configure");
    click(section, "Add mount");
    EXPECT_EQ(section.findChild<EditableMountPoint*>()->source()->text(), "");
}

TEST_F(MountDetailsTest, anEmptyGuestPathMountsAtTheDefaultTarget)
{
    daemon.on_mount = test::FakeDaemon::replies<MountReply, MountRequest>({MountReply{}});
    poll_with({with_mounts(InstanceStatus::RUNNING, {})});
    MountDetails section{container, "web", services()};
    show(section);
    click(section, "Add mount");
    EXPECT_EQ(section.phase(), MountDetailsPhase::adding);
    click(section, "Save");
    EXPECT_TRUE(process_events_until([&] { return section.phase() == MountDetailsPhase::idle; }));
    EXPECT_EQ(active_page(), std::nullopt);

    ASSERT_TRUE(daemon.wait_for("mount", 1));
    // The empty guest path has become "/home/orlena/user", and the request names "web", which the
    // editor alone leaves empty. Each id pair maps host 1000 to instance -1.
    EXPECT_EQ(requests("mount"),
              (std::vector<std::string>{
                  R"(source_path: "/home/user" target_paths { instance_name: "web" )"
                  R"(target_path: "/home/orlena/user" } mount_maps { uid_mappings { )"
                  R"(host_id: 1000 instance_id: -1 } gid_mappings { host_id: 1000 )"
                  R"(instance_id: -1 } })"}));
    EXPECT_TRUE(notification_shown("Mounted /home/user into web:/home/orlena/user"));
}

TEST_F(MountDetailsTest, aTargetInUseIsRefusedAndNothingIsSent)
{
    daemon.on_mount = test::FakeDaemon::replies<MountReply, MountRequest>(
        {}, grpc::Status{grpc::StatusCode::INVALID_ARGUMENT, "source does not exist"});
    // The mounted source is "/srv/user", not the home folder, so the editor still proposes
    // "/home/user". Its default target, "/home/orlena/user", is the one already taken, which makes
    // a Save with an empty target fail.
    poll_with({with_mounts(InstanceStatus::RUNNING, {{"/srv/user", "/home/orlena/user"}})});
    MountDetails section{container, "web", services()};
    show(section);
    click(section, "Configure");
    click(section, "Add mount");
    auto* editor = section.findChild<EditableMountPoint*>();
    click(section, "Save");
    // A failed check keeps the phase, and with it the editor that the pointer above refers to, so
    // the test can go on typing in it.
    EXPECT_EQ(section.phase(), MountDetailsPhase::adding);
    EXPECT_EQ(editor->target()->error_text(), "This path is used by another mount");

    // Another target goes through; the daemon's refusal shows in the notification only.
    QTest::keyClicks(editor->target()->field(), "/mnt/other");
    click(section, "Save");
    EXPECT_TRUE(notification_shown(
        "Failed to mount /home/user into web:/mnt/other: source does not exist"));
    // One request after two Saves shows that the first was held back by the editor's own check.
    EXPECT_EQ(requests("mount").size(), 1u);
    // A refusal by the daemon still ends the editing, unlike a failed check in the form.
    EXPECT_EQ(section.phase(), MountDetailsPhase::idle);
}

TEST_F(MountDetailsTest, removingAMountAsksFirst)
{
    daemon.on_umount = test::FakeDaemon::replies<UmountReply, UmountRequest>({UmountReply{}});
    poll_with(
        {with_mounts(InstanceStatus::RUNNING, {{"/data", "/mnt/data"}, {"/src", "/mnt/src"}})});
    MountDetails section{container, "web", services()};
    show(section);
    click(section, "Configure");
    // The buttons come in the order of the mounts, so index 1 is the row of "/src" and "/mnt/src".
    // Both clicks below use this list, which relies on Cancel leaving the rows in place.
    const auto removes = section.findChildren<QToolButton*>(QStringLiteral("remove"));
    ASSERT_EQ(removes.size(), 2);

    QTest::mouseClick(removes[1], Qt::LeftButton);
    auto* dialog = section.unmount_dialog();
    ASSERT_NE(dialog, nullptr);
    bool titled = false;
    for (auto* label : dialog->findChildren<QLabel*>())
        titled = titled || label->text() == "Delete mount";
    EXPECT_TRUE(titled);
    EXPECT_EQ(dialog->confirm_button()->text(), "Delete");
    EXPECT_EQ(dialog->cancel_button()->text(), "Cancel");
    const auto body = dialog->findChild<RichLabel*>();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->run().plain(), QStringLiteral("Are you sure you want to remove the mount\n"
                                                  "/src \u2B62 /mnt/src from web?"));
    // Cancel only closes the dialog. The single request checked further down shows that it sent
    // nothing.
    QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
    EXPECT_EQ(section.unmount_dialog(), nullptr);

    QTest::mouseClick(removes[1], Qt::LeftButton);
    QTest::mouseClick(section.unmount_dialog()->confirm_button(), Qt::LeftButton);
    EXPECT_EQ(section.unmount_dialog(), nullptr);
    ASSERT_TRUE(daemon.wait_for("umount", 1));
    EXPECT_EQ(requests("umount"),
              (std::vector<std::string>{
                  R"(target_paths { instance_name: "web" target_path: "/mnt/src" })"}));
    EXPECT_TRUE(notification_shown("Unmounted '/mnt/src' from web"));
    // The phase stays; the list follows the next poll.
    EXPECT_EQ(section.phase(), MountDetailsPhase::configure);
}

TEST_F(MountDetailsTest, anUnavailableInstanceClosesTheEditor)
{
    poll_with({with_mounts(InstanceStatus::RUNNING, {{"/data", "/mnt/data"}})});
    MountDetails section{container, "web", services()};
    show(section);
    click(section, "Configure");
    click(section, "Add mount");

    // The mounts are the same as before; only the status differs, so the closing that follows
    // comes from the status alone.
    poll_with({with_mounts(InstanceStatus::UNAVAILABLE, {{"/data", "/mnt/data"}})});
    // The editor goes by a deferred deletion, with the events that follow the poll.
    EXPECT_TRUE(process_events_until(
        [&] { return section.findChild<EditableMountPoint*>() == nullptr; }));
    EXPECT_TRUE(process_events_until([&] { return section.phase() == MountDetailsPhase::idle; }));
    EXPECT_EQ(active_page(), std::nullopt);
    // There is still a mount to configure, so the button stays in view but disabled, with the
    // reason as its tool tip.
    auto* configure = button(section, "Configure");
    ASSERT_NE(configure, nullptr);
    EXPECT_FALSE(configure->isEnabled());
    EXPECT_EQ(configure->toolTip(), "Instance is unavailable");
    EXPECT_EQ(section.findChild<QToolButton*>(QStringLiteral("remove")), nullptr);
}

TEST_F(MountDetailsTest, theEditPageResetsWhenItsSectionCanNoLongerBeEdited)
{
    // Each case sets a page under one status and polls another. Resources and the bridge are
    // edited on a stopped instance, so STARTING or RUNNING resets their page. Mounts can be edited
    // while running, so RUNNING keeps that page and UNAVAILABLE clears it.
    struct Case
    {
        ActiveEditPage page;
        InstanceStatus::Status from;
        InstanceStatus::Status to;
        bool kept;
    };
    const Case cases[] = {
        {ActiveEditPage::resources, InstanceStatus::STOPPED, InstanceStatus::STARTING, false},
        {ActiveEditPage::bridge, InstanceStatus::STOPPED, InstanceStatus::RUNNING, false},
        {ActiveEditPage::mounts, InstanceStatus::STOPPED, InstanceStatus::RUNNING, true},
        {ActiveEditPage::mounts, InstanceStatus::RUNNING, InstanceStatus::UNAVAILABLE, false},
    };
    for (const auto& [page, from, to, kept] : cases)
    {
        poll_with({instance("web", from)});
        // The holder has to live across the second poll. Without it the state would start again
        // from none, and the cases that expect a reset would pass without testing anything.
        auto holder = container.kept<DetailsState>().active_edit_page("web");
        holder->set(page);
        poll_with({instance("web", to)});
        EXPECT_EQ(holder->page().get(), kept ? std::optional{page} : std::nullopt)
            << static_cast<int>(page) << " " << to;
    }
    // Nobody holds it: it starts again from none.
    container.kept<DetailsState>().active_edit_page("web")->set(ActiveEditPage::mounts);
    EXPECT_EQ(active_page(), std::nullopt);
}
