// The instance table's controls on their own: the action buttons, the column chooser and the
// zone counts behind the zones menu.
#include "client/gui/gui_application.h"

#include <kestrovia/client/gui/screens/instances/header_selection.h>
#include <kestrovia/client/gui/screens/instances/instance_table_model.h>
#include <kestrovia/client/gui/screens/instances/vm_action_button.h>

#include <QMenu>
#include <QTest>
#include <gtest/gtest.h>

#include <map>

using namespace kestrovia;
using namespace kestrovia::gui;

namespace
{
// Only the name, the zone and the status are set, which is all the zone counts below have to go
// by.
DetailedInfoItem in_zone(const std::string& name, const std::string& zone,
                         InstanceStatus::Status status)
{
    DetailedInfoItem item;
    item.set_name(name);
    item.mutable_zone()->set_name(zone);
    item.mutable_instance_status()->set_status(status);
    return item;
}

Zone zone(const std::string& name, bool available)
{
    Zone z;
    z.set_name(name);
    z.set_available(available);
    return z;
}
} // namespace

TEST(InstanceTableControls, AnActionButtonReactsOnlyWhileAStateAllowsIt)
{
    int presses = 0;
    // The callback holds presses by reference, so the counter is declared first and outlives the
    // button. With no statuses given yet, the button starts disabled.
    VmActionButton stop{VmAction::stop, {}, [&] { ++presses; }};
    stop.show();
    EXPECT_EQ(stop.text(), "Stop");
    EXPECT_FALSE(stop.isEnabled());
    // Qt delivers no click to a disabled widget, so the callback must not run here.
    QTest::mouseClick(&stop, Qt::LeftButton);
    EXPECT_EQ(presses, 0);

    // One state that allows the action is enough: STOPPED does not allow a stop, but RUNNING does.
    stop.set_statuses({InstanceStatus::STOPPED, InstanceStatus::RUNNING});
    EXPECT_TRUE(stop.isEnabled());
    QTest::mouseClick(&stop, Qt::LeftButton);
    EXPECT_EQ(presses, 1);

    // The new set replaces the old one. If the states were added up, the RUNNING of the call
    // before would keep the button enabled.
    stop.set_statuses({InstanceStatus::SUSPENDED});
    EXPECT_FALSE(stop.isEnabled());
}

TEST(InstanceTableControls, TheColumnChooserOffersAllButTheFirstTwoAndStaysOpen)
{
    const std::vector<QString> columns{"checkbox",   "NAME",         "STATE",      "ZONE",
                                       "CPU USAGE",  "MEMORY USAGE", "DISK USAGE", "IMAGE",
                                       "PRIVATE IP", "PUBLIC IP"};
    // The map stands in for the owner of the columns' visibility: the chooser reads it through one
    // callback and writes it through the other. ZONE starts hidden so that the clicks below cover
    // both directions.
    std::map<QString, bool> shown;
    for (const auto& name : columns)
        shown[name] = name != "ZONE";
    HeaderSelection chooser{columns, [&](const QString& name) { return shown.at(name); },
                            [&](const QString& name, bool value) { shown[name] = value; }};
    chooser.show();
    EXPECT_EQ(chooser.text(), "Columns");
    EXPECT_EQ(chooser.size(), QSize(120, 42));

    chooser.columns_menu()->popup(chooser.mapToGlobal(QPoint{0, chooser.height()}));
    auto tiles = chooser.tiles();
    std::vector<QString> offered;
    for (auto* tile : tiles)
    {
        offered.push_back(tile->text());
        EXPECT_EQ(tile->isChecked(), shown.at(tile->column())) << tile->text().toStdString();
    }
    // "checkbox" and "NAME" are not offered, so a tile's index is its column's index less two:
    // tiles[1] is ZONE, tiles[2] CPU USAGE and tiles[5] IMAGE.
    EXPECT_EQ(offered, (std::vector<QString>{"STATE", "ZONE", "CPU USAGE", "MEMORY USAGE",
                                             "DISK USAGE", "IMAGE", "PRIVATE IP", "PUBLIC IP"}));

    QTest::mouseClick(tiles[2], Qt::LeftButton, {}, QPoint{4, tiles[2]->height() / 2});
    EXPECT_FALSE(shown.at("CPU USAGE"));
    QTest::mouseClick(tiles[1], Qt::LeftButton, {}, QPoint{4, tiles[1]->height() / 2});
    EXPECT_TRUE(shown.at("ZONE"));
    EXPECT_TRUE(chooser.columns_menu()->isVisible());

    // Opened again, it shows the values of now.
    chooser.columns_menu()->close();
    // Changed behind the chooser's back, so only a fresh read through the callback can show it.
    shown["IMAGE"] = false;
    chooser.columns_menu()->popup(chooser.mapToGlobal(QPoint{0, chooser.height()}));
    tiles = chooser.tiles();
    // An assertion that ends the test, because the next lines index into the tiles.
    ASSERT_EQ(tiles.size(), 8u);
    EXPECT_FALSE(tiles[5]->isChecked());
    EXPECT_FALSE(tiles[2]->isChecked());
    chooser.columns_menu()->close();
}

TEST(InstanceTableControls, ZoneCountsTellRunningFromNotStopped)
{
    const std::vector<DetailedInfoItem> entries{
        in_zone("a", "zone1", InstanceStatus::RUNNING),
        in_zone("b", "zone1", InstanceStatus::SUSPENDED),
        in_zone("c", "zone1", InstanceStatus::STOPPED),
        in_zone("d", "zone1", InstanceStatus::DELAYED_SHUTDOWN),
        in_zone("e", "zone2", InstanceStatus::RUNNING),
        in_zone("f", "zone1", InstanceStatus::UNKNOWN),
        in_zone("g", "zone1", InstanceStatus::STARTING),
        in_zone("h", "zone1", InstanceStatus::RESTARTING),
        in_zone("i", "zone1", InstanceStatus::SUSPENDING),
        in_zone("j", "zone1", InstanceStatus::UNAVAILABLE)};
    // Only "a" counts: "d" is still shutting down, and "e" runs in another zone.
    EXPECT_EQ(running_in_zone(entries, "zone1"), 1);
    // Nine entries are in zone1 and six count, so STOPPED is not the only state left out.
    EXPECT_EQ(not_stopped_in_zone(entries, "zone1"), 6);
    EXPECT_EQ(running_in_zone(entries, "zone3"), 0);
    EXPECT_EQ(not_stopped_in_zone({in_zone("b", "z", InstanceStatus::SUSPENDED)}, "z"), 1);

    const std::vector<Zone> zones{zone("zone1", true), zone("zone2", false), zone("zone3", false)};
    EXPECT_EQ(unavailable_zones(zones), 2);
    // The result is an optional: false means a known zone that is unavailable, while a name that
    // is not in the list gives nullopt. The two do not compare equal.
    EXPECT_EQ(zone_available(zones, "zone2"), false);
    EXPECT_EQ(zone_available(zones, "zone1"), true);
    EXPECT_EQ(zone_available(zones, "gone"), std::nullopt);
}
