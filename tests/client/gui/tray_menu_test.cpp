// The tray menu over a recording native side: the menu model's keys and handles, the GUI's menu
// as the instances and the daemon come and go, the versions and the window toggle.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"

#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/tray_menu.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::process_events_until;
using testing::ElementsAre;
using namespace std::chrono_literals;

namespace
{
// A native menu kept as a tree of texts, so the tests read what the user would see.
class RecordingTray final : public TrayMenuPlatform
{
public:
    struct Item
    {
        QString type;
        QString label;
        bool enabled = true;
        std::optional<int> parent;
    };

    void init() override { ++inits; }
    void show_tray_icon(const QString& path) override { icon = path; }
    int add_menu_item(const QVariantMap& item) override
    {
        const auto handle = next++;
        std::optional<int> parent;
        if (item.contains("submenu"))
            parent = item.value("submenu").toInt();
        items[handle] = {item.value("type").toString(), item.value("label").toString(),
                         item.value("enabled", true).toBool(), parent};
        auto& siblings = order[parent.value_or(0)];
        auto at = siblings.end();
        if (item.contains("before"))
            at = std::find(siblings.begin(), siblings.end(), item.value("before").toInt());
        siblings.insert(at, handle);
        return handle;
    }
    void set_menu_item_enabled(int handle, bool enabled) override
    {
        items.at(handle).enabled = enabled;
    }
    void set_menu_item_label(int handle, const QString& label) override
    {
        items.at(handle).label = label;
    }
    void remove_menu_item(int handle) override
    {
        for (auto& [parent, siblings] : order)
            std::erase(siblings, handle);
        items.erase(handle);
        order.erase(handle);
    }

    // "label" for labels (with "[off]" when disabled), "--" for separators, "label >" for submenus.
    std::vector<std::string> shown(int parent = 0) const
    {
        std::vector<std::string> lines;
        const auto found = order.find(parent);
        if (found == order.end())
            return lines;
        for (const auto handle : found->second)
        {
            const auto& item = items.at(handle);
            if (item.type == "_MenuItemSeparator")
                lines.push_back("--");
            else
                lines.push_back(item.label.toStdString() +
                                (item.type == "_MenuItemSubmenu" ? " >" : "") +
                                (item.enabled ? "" : " [off]"));
        }
        return lines;
    }
    int handle_of(const QString& label) const
    {
        for (const auto& [handle, item] : items)
            if (item.label == label)
                return handle;
        return -1;
    }

    int inits = 0;
    QString icon;
    int next = 1;
    std::map<int, Item> items;
    std::map<int, std::vector<int>> order;
};

class TrayMenuTest : public kestrovia::test::ShellFixture
{
protected:
    TrayMenuTest()
    {
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((folder / "data").string()));
        VersionReply version;
        version.set_version("1.2.3-fake");
        daemon.on_version =
            kestrovia::test::FakeDaemon::replies<VersionReply, VersionRequest>({version});
        auto platform = std::make_unique<RecordingTray>();
        tray = platform.get();
        controller = setup_tray_menu(container, window, std::move(platform));
    }
    ~TrayMenuTest() override { qunsetenv("XDG_DATA_HOME"); }

    MainWindow window{container, ScreenTable{}};
    RecordingTray* tray;
    std::unique_ptr<TrayMenuController> controller;
};

TEST_F(TrayMenuTest, InstancesGetSubmenusWithActionsByStatusAndFollowThePolls)
{
    EXPECT_EQ(tray->inits, 1);
    EXPECT_TRUE(tray->icon.endsWith("/icon.ico"));
    serve_instances(info_reply({{"a", InstanceStatus::RUNNING}, {"b", InstanceStatus::STOPPED}}));
    poll_once();
    EXPECT_THAT(tray->shown(), ElementsAre("Toggle window", "--", "a (Running) >", "b (Stopped) >",
                                           "--", "About >", "Quit"));
    const auto a = tray->handle_of("a (Running)");
    EXPECT_THAT(tray->shown(a), ElementsAre("Start [off]", "Stop", "--", "Open in Kestrovia"));
    EXPECT_THAT(tray->shown(tray->handle_of("b (Stopped)")),
                ElementsAre("Start", "Stop [off]", "--", "Open in Kestrovia"));

    // a stops, b goes, c arrives: relabelled in place, removed, added above About's separator.
    serve_instances(
        info_reply({{"a", InstanceStatus::STOPPED}, {"c", InstanceStatus::DELAYED_SHUTDOWN}}));
    poll_once();
    EXPECT_THAT(tray->shown(), ElementsAre("Toggle window", "--", "a (Stopped) >",
                                           "c (Delayed_shutdown) >", "--", "About >", "Quit"));
    EXPECT_EQ(tray->handle_of("a (Stopped)"), a) << "the submenu is not made again";
    EXPECT_THAT(tray->shown(a), ElementsAre("Start", "Stop [off]", "--", "Open in Kestrovia"));

    // Start is a request to the daemon; Open shows the instance.
    tray->item_callback(tray->shown(a).empty() ? -1 : tray->order.at(a)[0]);
    ASSERT_TRUE(daemon.wait_for("start", 1));
    EXPECT_THAT(daemon.arrivals("start")[0].request, testing::HasSubstr("\"a\""));
    std::vector<QString> shells_opened;
    auto handler = container.add_open_shells_handler([&](const QString& name)
                                                     { shells_opened.push_back(name); });
    window.hide();
    tray->item_callback(tray->order.at(a)[3]);
    EXPECT_EQ(container.sidebar_key().get(), "vm-a");
    EXPECT_THAT(shells_opened, ElementsAre("a"));
    EXPECT_TRUE(window.isVisible());

    serve_instances(info_reply({}));
    poll_once();
    EXPECT_THAT(tray->shown(), ElementsAre("Toggle window", "--", "About >", "Quit"));
}

TEST_F(TrayMenuTest, AnAbsentDaemonShowsOneErrorEntryUntilItAnswers)
{
    serve_instances(info_reply({{"a", InstanceStatus::RUNNING}}));
    poll_once();
    daemon.on_info = [](const InfoRequest&, auto*) {
        return grpc::Status{grpc::StatusCode::UNAVAILABLE, "gone"};
    };
    scheduler.advance(2000ms);
    ASSERT_TRUE(process_events_until([&] { return !container.daemon_available().get(); }));
    const std::vector<std::string> error_state{
        "Toggle window", "--", "Failed retrieving instance data", "--", "About >", "Quit"};
    EXPECT_EQ(tray->shown(), error_state);
    daemon.on_info = [](const InfoRequest&, auto*) {
        return grpc::Status{grpc::StatusCode::UNAVAILABLE, "still gone"};
    };
    scheduler.advance(2000ms);
    ASSERT_TRUE(process_events_until(
        [&] { return container.poll_state().get().error->message() == "still gone"; }));
    EXPECT_EQ(tray->shown(), error_state);

    serve_instances(info_reply({{"a", InstanceStatus::RUNNING}}));
    scheduler.advance(2000ms);
    ASSERT_TRUE(process_events_until([&] { return container.daemon_available().get(); }));
    EXPECT_THAT(tray->shown(),
                ElementsAre("Toggle window", "--", "a (Running) >", "--", "About >", "Quit"));
}

TEST_F(TrayMenuTest, TheDaemonVersionShowsOnlyWhenItDiffers)
{
    const auto about = tray->handle_of("About");
    EXPECT_THAT(tray->shown(about), ElementsAre("kestrovia version: 1.2.3-fake [off]",
                                                "kestroviad version: loading... [off]",
                                                "Copyright (C) The Kestrovia developers [off]"));
    serve_instances(info_reply({}));
    poll_once();
    ASSERT_TRUE(process_events_until([&] { return tray->shown(about).size() == 2; }));
    container.daemon_version().set("2.0.0");
    EXPECT_THAT(tray->shown(about), ElementsAre("kestrovia version: 1.2.3-fake [off]",
                                                "kestroviad version: 2.0.0 [off]",
                                                "Copyright (C) The Kestrovia developers [off]"));
}

TEST_F(TrayMenuTest, ToggleHidesAVisibleWindowAndShowsAHiddenOne)
{
    window.show();
    const auto toggle = tray->handle_of("Toggle window");
    tray->item_callback(toggle);
    EXPECT_FALSE(window.isVisible());
    tray->item_callback(toggle);
    EXPECT_TRUE(window.isVisible());
    tray->item_callback(12345); // no such item: ignored
}

TEST_F(TrayMenuTest, ALeftClickOnTheIconShowsAHiddenWindowAndRestoresAMinimisedOne)
{
    ASSERT_TRUE(tray->icon_clicked);
    window.hide();
    tray->icon_clicked();
    EXPECT_TRUE(window.isVisible());
    window.showMinimized();
    tray->icon_clicked();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    // The click never hides the window: that is the menu's "Toggle window".
    tray->icon_clicked();
    EXPECT_TRUE(window.isVisible());
}

TEST(TrayMenuModel, KeysAreUniqueAndRemovingAnAbsentKeyDoesNothing)
{
    auto platform = std::make_unique<RecordingTray>();
    auto* native = platform.get();
    TrayMenu menu{std::move(platform)};
    menu.add_label("one", "One");
    try
    {
        menu.add_label("one", "Again");
        FAIL() << "a key in use was taken";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "Key one already in use");
    }
    menu.remove("nothing");
    auto& sub = menu.add_submenu("sub", "Sub", QString{"one"});
    sub.add_label("inner", "Inner");
    EXPECT_THAT(native->shown(), ElementsAre("Sub >", "One"));
    EXPECT_EQ(menu.get<MenuItemSeparator>("one"), nullptr);
    ASSERT_NE(menu.get<MenuItemLabel>("one"), nullptr);
    EXPECT_THAT(menu.keys(), ElementsAre("one", "sub"));
    // Clicks reach items inside submenus too.
    int clicked = 0;
    sub.add_label("clickable", "Click", std::nullopt,
                  [&](const QString& key, MenuItem&) { clicked += key == "clickable"; });
    native->item_callback(native->handle_of("Click"));
    EXPECT_EQ(clicked, 1);
}
} // namespace
