// The mount views: the table of mounts, the path field that cuts long paths in their middle, and
// the editor that turns a host folder and a guest path into a mount request.
#include "client/gui/gui_application.h"
#include "support/temp_dir.h"

#include <kestrovia/client/gui/screens/details/mount_points.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <memory>

using namespace kestrovia::gui;
using kestrovia::MountInfo;
using kestrovia::MountRequest;

namespace
{
// The host path comes first and the guest path second. Both are plain strings, so swapping them
// would compile and only show up in the wrong column.
MountInfo::MountPaths mount(const std::string& source, const std::string& target)
{
    MountInfo::MountPaths paths;
    paths.set_source_path(source);
    paths.set_target_path(target);
    return paths;
}

// The height follows the widget's own hint, while the width is the caller's, since it decides how
// much of a path fits. ASSERT_TRUE returns from this function only: after a failure the calling
// test runs on, with the failure recorded.
void show(QWidget& widget, int width = 700)
{
    widget.resize(width, widget.sizeHint().height());
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
}

bool has_label(QWidget& widget, const QString& text)
{
    for (auto* label : widget.findChildren<QLabel*>())
        if (label->text() == text)
            return true;
    return false;
}

// A host whose proposed target is the folder's last name below the guest's home.
struct FakeHost
{
    // The picker keeps a pointer to this host, so the host must outlive the editor that gets the
    // services. In return a test can change what is picked between two clicks, because the value
    // is read on each call. The ids differ, 1000 for the user and 1001 for the group, so a request
    // that mixed them up would show.
    MountEditorServices services()
    {
        return {[](const QString& source)
                { return QStringLiteral("/home/orlena/") + source.section('/', -1); },
                [] {
                    return MountEditorServices::Identity{1000, 1001, -1};
                },
                home,
                [this](const QString& start) -> std::optional<QString>
                {
                    picker_starts.push_back(start);
                    return picked;
                }};
    }

    QString home = QStringLiteral("/home/user");
    // Empty stands for a picker closed without a choice.
    std::optional<QString> picked;
    QStringList picker_starts;
};
} // namespace

TEST(MountPointsView, listsMountsUnderAHeaderAndRemovesThroughTheButton)
{
    MountPointsView empty{{}, true, {}};
    EXPECT_FALSE(has_label(empty, "HOST DIRECTORY"));
    EXPECT_TRUE(empty.findChildren<QWidget*>(QStringLiteral("mount")).isEmpty());

    std::vector<MountInfo::MountPaths> removed;
    MountPointsView view{{mount("/home/user/src", "/home/orlena/src"), mount("/data", "/mnt/data")},
                         true,
                         [&](const MountInfo::MountPaths& paths) { removed.push_back(paths); }};
    show(view);
    EXPECT_TRUE(has_label(view, "HOST DIRECTORY"));
    EXPECT_TRUE(has_label(view, "GUEST DIRECTORY"));
    const auto rows = view.findChildren<QWidget*>(QStringLiteral("mount"));
    ASSERT_EQ(rows.size(), 2);
    // The full text is compared because the label may show a shortened path when its column is
    // narrow.
    EXPECT_EQ(rows[1]->findChild<MiddleElidedLabel*>(QStringLiteral("source"))->full_text(),
              "/data");
    EXPECT_EQ(rows[1]->findChild<MiddleElidedLabel*>(QStringLiteral("target"))->full_text(),
              "/mnt/data");

    // The callback must receive the mount of the row that was clicked, not the first one: the
    // second row's button gives "/mnt/data".
    QTest::mouseClick(rows[1]->findChild<QToolButton*>(QStringLiteral("remove")), Qt::LeftButton);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].target_path(), "/mnt/data");

    MountPointsView fixed{{mount("/data", "/mnt/data")}, false, {}};
    EXPECT_EQ(fixed.findChild<QToolButton*>(QStringLiteral("remove")), nullptr);
}

TEST(MountPointsView, longPathsKeepTheirStartAndEnd)
{
    const auto path = QStringLiteral("/home/user/projects/a-rather-long-folder-name/with/many/"
                                     "levels/below/it/final-folder");
    MountPointsView view{{mount(path.toStdString(), "/mnt/x")}, false, {}};
    // At a width of 400 the path can't be shown whole, so it has to be cut. The check on its end
    // asks for "folder" only, not the full last name, which leaves room for fonts of different
    // widths.
    show(view, 400);
    auto* source = view.findChild<MiddleElidedLabel*>(QStringLiteral("source"));
    const auto shown = source->displayed_text();
    EXPECT_TRUE(shown.contains(QChar{0x2026})) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("/home"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("folder"))) << shown.toStdString();
}

TEST(ClippingTextField, editsTheWholePathWhileFocusedAndClipsItAfter)
{
    QWidget window;
    Form form;
    auto* field = new ClippingTextField{form, {}, &window};
    field->setFixedWidth(200);
    auto* elsewhere = new QLineEdit{&window};
    elsewhere->move(0, 100);
    window.resize(400, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The focus moves only inside an active window, and the whole test turns on focus. Starting on
    // the other line edit makes sure the field begins unfocused.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    elsewhere->setFocus();

    const auto path = QStringLiteral("/home/user/a/very/long/path/that/cannot/fit/in/the/field");
    field->set_text(path);
    // At a fixed width of 200 the path doesn't fit, so setting it without focus clips it at once.
    // The ellipsis is only in what is displayed; the text behind it stays whole.
    EXPECT_TRUE(field->clipped());
    EXPECT_TRUE(field->display()->displayed_text().contains(QChar{0x2026}));

    QTest::mouseClick(field->display(), Qt::LeftButton);
    EXPECT_FALSE(field->clipped());
    EXPECT_TRUE(field->editor()->isVisible());
    EXPECT_EQ(field->editor()->text(), path);
    EXPECT_EQ(QApplication::focusWidget(), field->editor());
    QTest::keyClicks(field->editor(), "/x");

    // Losing the focus is what ends the editing: the typed "/x" is taken over at the end of the
    // path and the display is clipped again.
    elsewhere->setFocus();
    EXPECT_TRUE(field->clipped());
    EXPECT_EQ(field->display()->full_text(), path + "/x");

    // A Tab into the field edits it too.
    QTest::keyClick(elsewhere, Qt::Key_Backtab);
    // The field was created before the other line edit, so it comes before it in the tab order and
    // a backward Tab reaches it.
    EXPECT_FALSE(field->clipped());
    EXPECT_EQ(QApplication::focusWidget(), field->editor());
}

class EditableMountPointTest : public testing::Test
{
protected:
    // The callback stores each request in saved, so a test can count what a save produced.
    // Validating and saving go through the shared form, not through the editor. The caller owns
    // the editor and drops it at the end of the test, before the fixture's host and form go.
    std::unique_ptr<EditableMountPoint> make(std::optional<QString> initial,
                                             QStringList targets = {})
    {
        auto editor = std::make_unique<EditableMountPoint>(
            form, initial, targets, [this](MountRequest request) { saved.push_back(request); },
            host.services());
        show(*editor);
        return editor;
    }

    FakeHost host;
    Form form;
    std::vector<MountRequest> saved;
};

TEST_F(EditableMountPointTest, anEmptyGuestPathMountsAtTheDefaultTarget)
{
    auto editor = make(QStringLiteral("/home/user/code"));
    EXPECT_EQ(editor->source()->text(), "/home/user/code");
    EXPECT_EQ(editor->target()->field()->placeholderText(), "/home/orlena/code");

    ASSERT_TRUE(form.validate());
    form.save();
    ASSERT_EQ(saved.size(), 1u);
    const auto& request = saved[0];
    EXPECT_EQ(request.source_path(), "/home/user/code");
    ASSERT_EQ(request.target_paths_size(), 1);
    EXPECT_EQ(request.target_paths(0).target_path(), "/home/orlena/code");
    // The editor leaves the instance name empty, so its owner has to fill it in before the request
    // is sent.
    EXPECT_EQ(request.target_paths(0).instance_name(), "");
    ASSERT_EQ(request.mount_maps().uid_mappings_size(), 1);
    EXPECT_EQ(request.mount_maps().uid_mappings(0).host_id(), 1000);
    EXPECT_EQ(request.mount_maps().uid_mappings(0).instance_id(), -1);
    ASSERT_EQ(request.mount_maps().gid_mappings_size(), 1);
    EXPECT_EQ(request.mount_maps().gid_mappings(0).host_id(), 1001);
    EXPECT_EQ(request.mount_maps().gid_mappings(0).instance_id(), -1);
    EXPECT_EQ(request.mount_type(), MountRequest::CLASSIC);
    EXPECT_EQ(request.verbosity_level(), 0);
}

TEST_F(EditableMountPointTest, aTypedGuestPathAndSourceAreTakenAsTyped)
{
    auto editor = make(std::nullopt);
    EXPECT_EQ(editor->source()->text(), "");
    // The fake host would turn an empty source into "/home/orlena/", so an empty default shows
    // that the editor doesn't offer that answer when there is no source.
    EXPECT_EQ(editor->default_target(), "");
    editor->source()->set_text(QStringLiteral("/srv/data"));
    EXPECT_EQ(editor->target()->field()->placeholderText(), "/home/orlena/data");
    QTest::keyClicks(editor->target()->field(), "/mnt/data");
    ASSERT_TRUE(form.validate());
    form.save();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].target_paths(0).target_path(), "/mnt/data");
}

TEST_F(EditableMountPointTest, refusesTakenTargetsAndEmptySources)
{
    // No guest path is typed, so the check has to look at the default target, "/home/orlena/code",
    // which is the one in the taken list.
    auto editor = make(QStringLiteral("/home/user/code"), {QStringLiteral("/home/orlena/code")});
    // The default target is already used by another mount.
    EXPECT_FALSE(form.validate());
    EXPECT_EQ(editor->target()->error_text(), "This path is used by another mount");
    EXPECT_EQ(editor->source()->error_text(), "");

    // Blanks alone count as an empty source. The new target is free, so validating again has to
    // clear the earlier target error while it reports the source.
    editor->source()->set_text(QStringLiteral("   "));
    QTest::keyClicks(editor->target()->field(), "/elsewhere");
    EXPECT_FALSE(form.validate());
    EXPECT_EQ(editor->source()->error_text(), "Source cannot be empty");
    EXPECT_EQ(editor->target()->error_text(), "");
    // Saving anyway sends nothing without a source.
    form.save();
    EXPECT_TRUE(saved.empty());
}

TEST_F(EditableMountPointTest, selectStartsAtTheSourceOrTheHomeFolder)
{
    kestrovia::test::TempDir dir;
    // The first picking is expected to start at the source, which needs a folder that really
    // exists on disk.
    const auto existing = QString::fromStdString(dir.path().string());
    auto editor = make(existing);
    auto* select = editor->findChild<QPushButton*>(QStringLiteral("select"));
    ASSERT_NE(select, nullptr);

    host.picked = QStringLiteral("/picked/folder");
    QTest::mouseClick(select, Qt::LeftButton);
    EXPECT_EQ(editor->source()->text(), "/picked/folder");
    EXPECT_EQ(editor->target()->field()->placeholderText(), "/home/orlena/folder");

    // "/picked/folder" does not exist: the picker opens at home. Picking nothing changes nothing.
    host.picked.reset();
    QTest::mouseClick(select, Qt::LeftButton);
    EXPECT_EQ(host.picker_starts, (QStringList{existing, "/home/user"}));
    EXPECT_EQ(editor->source()->text(), "/picked/folder");
}
