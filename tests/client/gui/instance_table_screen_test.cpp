// The instance table screen against a fake daemon, driven with the pointer and the keyboard: the
// empty page, search and state filters, the selection, the totals, the columns, the actions with
// their requests and notifications, and the zones menu.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"

#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/screens/instances/bulk_actions_bar.h>
#include <kestrovia/client/gui/screens/instances/header_selection.h>
#include <kestrovia/client/gui/screens/instances/vm_action_button.h>
#include <kestrovia/client/gui/screens/instances/vm_table_screen.h>
#include <kestrovia/client/gui/screens/instances/zones_dropdown_button.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::FakeDaemon;
using kestrovia::test::process_events_until;
using testing::ElementsAre;
using testing::HasSubstr;

namespace
{
// An aggregate, so a test lists the leading fields by position and leaves out the rest, which
// default to empty. A new field belongs at the end: the CPU tests reach cpu_times by filling the
// fields before it with empty values.
struct Instance
{
    std::string name;
    InstanceStatus::Status status;
    std::string zone = {};
    std::string memory_usage = {};
    std::string memory_total = {};
    std::vector<std::string> ipv4 = {};
    std::string cpu_times = {};
};

// Follows the layout of the daemon's reply: the total lies on the entry, while usage, CPU times
// and addresses lie in its instance info. Disk figures and the image release are not filled, so
// those cells show "-" unless a test sets them in the reply itself.
InfoReply info_of(const std::vector<Instance>& instances)
{
    InfoReply reply;
    for (const auto& instance : instances)
    {
        auto* item = reply.add_details();
        item->set_name(instance.name);
        item->mutable_instance_status()->set_status(instance.status);
        item->mutable_zone()->set_name(instance.zone);
        item->set_memory_total(instance.memory_total);
        auto* details = item->mutable_instance_info();
        details->set_memory_usage(instance.memory_usage);
        details->set_cpu_times(instance.cpu_times);
        for (const auto& address : instance.ipv4)
            details->add_ipv4(address);
    }
    return reply;
}

ZonesReply zones_of(const std::vector<std::pair<std::string, bool>>& zones)
{
    ZonesReply reply;
    for (const auto& [name, available] : zones)
    {
        auto* zone = reply.add_zones();
        zone->set_name(name);
        zone->set_available(available);
    }
    return reply;
}

// The daemon, the container and the polling come from the base fixture. The helpers that look into
// the screen need show_screen() first. What the tests read from the container, such as the
// selection, is kept apart from the widgets, and as a member of the derived class the screen is
// destroyed before the base's members.
class InstanceTableScreen : public kestrovia::test::ShellFixture
{
protected:
    // An assertion that fails leaves a test early, perhaps with a dialog or a menu still open.
    // These are top-level windows, and shown_dialog() searches all of those by name, so one left
    // over could be found by a later test.
    ~InstanceTableScreen() override
    {
        for (auto* widget : QApplication::topLevelWidgets())
            if (qobject_cast<QDialog*>(widget) || qobject_cast<QMenu*>(widget))
                widget->close();
    }

    // The daemon lists the instances (and the zones) from now on; one poll answers.
    void serve(const std::vector<Instance>& instances,
               const std::vector<std::pair<std::string, bool>>& zones = {})
    {
        // Both handlers are replaced on each call. A call without zones therefore makes the daemon
        // answer with an empty zone list; it does not keep the zones of the call before.
        daemon.on_info = FakeDaemon::replies<InfoReply, InfoRequest>({info_of(instances)});
        daemon.on_zones = FakeDaemon::replies<ZonesReply, ZonesRequest>({zones_of(zones)});
        poll_once();
    }

    VmTableScreen& show_screen()
    {
        // The fixture owns the screen. The fixed size keeps the layout, and with it the points
        // that are clicked, the same from test to test.
        screen = std::make_unique<VmTableScreen>(container, nullptr);
        screen->resize(1400, 800);
        screen->show();
        return *screen;
    }

    // To be used only while the table's page is shown: populated() gives null while the empty page
    // is up.
    Vms& vms()
    {
        auto* page = screen->populated();
        EXPECT_NE(page, nullptr) << "the empty page is shown";
        return *page;
    }

    // The instances' names as displayed, after filter and sort. The heading and the totals row are
    // not among them.
    std::vector<QString> rows() { return vms().table()->shown_order(); }

    SelectAllCheckbox* select_all() { return screen->findChild<SelectAllCheckbox*>("select-all"); }
    // Found by object name, so it is null when the instance has no row, for example because it is
    // filtered out.
    SelectVmCheckbox* row_box(const QString& name)
    {
        return screen->findChild<SelectVmCheckbox*>("select-" + name);
    }
    void click(QAbstractButton* button)
    {
        // Ends only this helper, not the test that called it; the failure is recorded all the
        // same.
        ASSERT_NE(button, nullptr);
        // A point near the left edge, where a check box has its box. In a wide widget the centre
        // can lie beyond box and label, where a click does nothing.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint{4, button->height() / 2});
    }
    void tick(const QString& name) { click(row_box(name)); }

    VmActionButton* action_button(VmAction action) { return vms().actions()->button(action); }
    // The order is start, stop, suspend, delete, and the expected lists in the tests follow it.
    std::vector<bool> enabled_actions()
    {
        std::vector<bool> enabled;
        for (const auto action :
             {VmAction::start, VmAction::stop, VmAction::suspend, VmAction::delete_})
            enabled.push_back(action_button(action)->isEnabled());
        return enabled;
    }

    // The texts of the notification cards, oldest first.
    std::vector<QString> cards()
    {
        std::vector<QString> texts;
        for (const auto& card : container.notifications().list().get())
            texts.push_back(card->describe().text);
        return texts;
    }
    // A card changes when the daemon's answer comes in through the event loop, so this waits for
    // the text and does not check just once. Only the newest card is compared.
    bool last_card_is(const QString& text)
    {
        return process_events_until([&] { return !cards().empty() && cards().back() == text; });
    }

    template <typename T>
    QPointer<T> shown_dialog(const char* name)
    {
        // A guarded pointer, because a dialog may be destroyed after it closes. It then turns
        // null, which is why callers wait for "null or not visible" after pressing a button.
        QPointer<T> found;
        EXPECT_TRUE(process_events_until(
            [&]
            {
                // The name alone is not enough: an earlier dialog of the same name can still
                // exist, hidden.
                for (auto* widget : QApplication::topLevelWidgets())
                    if (widget->objectName() == name && widget->isVisible())
                        found = qobject_cast<T*>(widget);
                return found != nullptr;
            },
            5000));
        return found;
    }

    // Row 0 is the heading, the instances start at 1, and the totals row comes last when there are
    // instances. While no column is hidden, the cells are 0 checkbox, 1 name, 2 state, 3 zone, 4
    // CPU, 5 memory, 6 disk, 7 image, 8 private and 9 public address.
    std::vector<QWidget*> grid_row(int row) { return vms().table()->grid().at(row); }

    std::unique_ptr<VmTableScreen> screen;
};
} // namespace

TEST_F(InstanceTableScreen, ThePopulatedPageShowsUntilAPollAnswersWithNoInstance)
{
    auto& page = show_screen();
    // Before the first poll answers there is no row, and no empty page either.
    ASSERT_NE(page.populated(), nullptr);
    EXPECT_TRUE(rows().empty());
    // Just the heading: without instances there is no totals row.
    EXPECT_EQ(vms().table()->grid().size(), 1u);

    // An answer without instances, as opposed to no answer yet, is what brings up the empty page.
    serve({});
    auto* empty = qobject_cast<NoVms*>(page.page());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(page.findChild<QLabel*>("no-vms-heading")->text(), "Zero Instances");
    EXPECT_EQ(empty->paragraph()->run().plain(),
              "Return to the Catalogue to choose your instance or get started with the primary "
              "Orlena Image");
    // Set to another page first, so that the change made by the link can be seen.
    container.set_sidebar_key("vms");
    // The signal is emitted directly, which spares the test from finding the link's place in the
    // wrapped text.
    emit empty->paragraph()->linkActivated("catalogue");
    EXPECT_EQ(container.sidebar_key().get(), "catalogue");

    // A launch that starts shows the table with its placeholder at once.
    LaunchRequest launch;
    launch.set_instance_name("fresh");
    // No poll follows: adding the launch by itself must replace the empty page with the table.
    container.add_launching(launch);
    ASSERT_NE(page.populated(), nullptr);
    EXPECT_EQ(rows(), std::vector<QString>{"fresh"});
    auto* state = qobject_cast<VmStatusIcon*>(grid_row(1).at(2));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->word(), "Launching");
}

TEST_F(InstanceTableScreen, AFailedPollShowsTheTableWithoutRows)
{
    serve({{"web1", InstanceStatus::RUNNING}});
    show_screen();
    // The poll ran before the screen was built, so a new screen has to take up the entries already
    // known.
    EXPECT_EQ(rows(), std::vector<QString>{"web1"});

    daemon.on_info = [](const InfoRequest&, auto*) {
        return grpc::Status{grpc::StatusCode::UNAVAILABLE, "gone"};
    };
    poll_once();
    // A failed poll does not mean that there are no instances. The rows go, but the "Zero
    // Instances" page must not appear.
    ASSERT_NE(screen->populated(), nullptr);
    EXPECT_TRUE(rows().empty());
}

TEST_F(InstanceTableScreen, TheSearchIsCaseSensitiveAndTypingEmptiesTheSelection)
{
    serve({{"Web1", InstanceStatus::RUNNING},
           {"myweb", InstanceStatus::RUNNING},
           {"web1", InstanceStatus::RUNNING}});
    show_screen();
    EXPECT_EQ(vms().search_box()->placeholderText(), "Search instances...");
    EXPECT_EQ(vms().search_box()->width(), 220);

    tick("web1");
    tick("myweb");
    EXPECT_EQ(select_all()->checkState(), Qt::PartiallyChecked);

    // "Web1" drops out on its capital. "myweb" and "web1" stay shown, so their ticks are lost
    // through the typing itself and not because their rows were hidden.
    QTest::keyClicks(vms().search_box(), "web");
    EXPECT_EQ(rows(), (std::vector<QString>{"myweb", "web1"}));
    EXPECT_TRUE(container.kept<InstanceTableState>().selected_vms().get().isEmpty());
    EXPECT_EQ(select_all()->checkState(), Qt::Unchecked);
    EXPECT_FALSE(row_box("web1")->isChecked());
}

TEST_F(InstanceTableScreen, TheSelectAllBoxCyclesThroughNoneAndAllShownRows)
{
    serve({{"a", InstanceStatus::RUNNING},
           {"b", InstanceStatus::STOPPED},
           {"c", InstanceStatus::RUNNING}});
    show_screen();
    EXPECT_EQ(select_all()->checkState(), Qt::Unchecked);
    tick("a");
    tick("b");
    EXPECT_EQ(select_all()->checkState(), Qt::PartiallyChecked);
    // The selected rows are drawn highlighted, in the order shown.
    const auto* table = vms().table();
    // These indexes count the instances from 0, while grid_row() also counts the heading.
    EXPECT_TRUE(table->row_highlighted(0));
    EXPECT_TRUE(table->row_highlighted(1));
    EXPECT_FALSE(table->row_highlighted(2));

    // From the partly ticked state a click clears the selection; it does not complete it. The row
    // boxes and the highlighting have to follow.
    click(select_all());
    EXPECT_EQ(select_all()->checkState(), Qt::Unchecked);
    EXPECT_FALSE(row_box("a")->isChecked());
    EXPECT_FALSE(table->row_highlighted(0));

    click(select_all());
    EXPECT_EQ(select_all()->checkState(), Qt::Checked);
    for (const auto* name : {"a", "b", "c"})
        EXPECT_TRUE(row_box(name)->isChecked()) << name;

    click(select_all());
    EXPECT_TRUE(container.kept<InstanceTableState>().selected_vms().get().isEmpty());
}

TEST_F(InstanceTableScreen, RunningOnlyHidesEveryOtherStateButKeepsTheSelection)
{
    serve({{"a", InstanceStatus::RUNNING},
           {"b", InstanceStatus::STARTING},
           {"c", InstanceStatus::DELAYED_SHUTDOWN},
           {"d", InstanceStatus::STOPPED}});
    show_screen();
    // STARTING and DELAYED_SHUTDOWN are hidden as well: the switch lets through RUNNING alone.
    click(vms().running_only_switch()->toggle());
    EXPECT_EQ(rows(), std::vector<QString>{"a"});

    // Selected, then it stops while only running instances are shown.
    tick("a");
    // "a" no longer passes the filter but is still listed by the daemon, so it loses its row and
    // stays selected.
    serve({{"a", InstanceStatus::STOPPED}, {"b", InstanceStatus::STARTING}});
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(container.kept<InstanceTableState>().selected_vms().get(), InstanceNameSet{"a"});
    // Ticked although no row is shown: a selection that is not empty covers all of the zero rows.
    EXPECT_EQ(select_all()->checkState(), Qt::Checked);
    // No row, so no totals either.
    EXPECT_EQ(vms().table()->grid().size(), 1u);

    // The action bar still acts on it.
    daemon.on_start = FakeDaemon::replies<StartReply, StartRequest>({StartReply{}});
    // Start is allowed for STOPPED, so the button goes by the state from the latest poll, even for
    // an instance whose row is hidden.
    ASSERT_TRUE(action_button(VmAction::start)->isEnabled());
    click(action_button(VmAction::start));
    // The request travels on its own after the click, so the test has to wait for its arrival
    // before reading it.
    ASSERT_TRUE(daemon.wait_for("start", 1));
    EXPECT_EQ(daemon.arrivals("start").at(0).request, R"(instance_names { instance_name: "a" })");
}

TEST_F(InstanceTableScreen, TheSelectionLosesDeletedInstancesAndIsEmptiedOnLeaving)
{
    serve({{"a", InstanceStatus::RUNNING}, {"b", InstanceStatus::RUNNING}});
    show_screen();
    tick("a");
    tick("b");

    // Deleted by another client: gone from the selection at the next poll.
    serve({{"a", InstanceStatus::RUNNING}, {"b", InstanceStatus::DELETED}});
    // The daemon still lists "b", but with the state DELETED. Such an entry counts as gone both
    // for the selection and for the rows.
    EXPECT_EQ(container.kept<InstanceTableState>().selected_vms().get(), InstanceNameSet{"a"});
    EXPECT_EQ(rows(), std::vector<QString>{"a"});

    // Any other sidebar key means leaving the table. The screen object is still alive, so the box
    // of "a" can be checked for having followed the emptied selection.
    container.set_sidebar_key("settings");
    EXPECT_TRUE(container.kept<InstanceTableState>().selected_vms().get().isEmpty());
    EXPECT_FALSE(row_box("a")->isChecked());
}

TEST_F(InstanceTableScreen, TheNameLinkOpensTheDetailsAndShowsTheWholeName)
{
    serve({{"web-1 x", InstanceStatus::RUNNING}});
    show_screen();
    auto* link = screen->findChild<VmNameLink*>("name-link-web-1 x");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->label()->toolTip(), "web-1 x");
    // The hyphen becomes U+2011 and the space U+00A0, so that the name does not break over lines.
    // The tooltip keeps the plain characters.
    EXPECT_EQ(link->label()->run().plain(), QString{"web\u20111\u00A0x"});
    // The link carries the name as the daemon knows it. With the displayed characters in the key,
    // the details page would look for an instance that does not exist.
    emit link->label()->linkActivated("vm-web-1 x");
    EXPECT_EQ(container.sidebar_key().get(), "vm-web-1 x");
}

TEST_F(InstanceTableScreen, TheTotalsRowAddsUsageAndTotalsCountingGapsAsZero)
{
    serve({{"a", InstanceStatus::RUNNING, "", "1073741824B", "1073741824"},
           {"b", InstanceStatus::RUNNING, "", "1073741824", "2147483648"},
           {"c", InstanceStatus::RUNNING, "", "", "1073741824"}});
    show_screen();
    // The heading, three instances and the totals row.
    ASSERT_EQ(vms().table()->grid().size(), 5u);
    const auto last = grid_row(4);
    EXPECT_EQ(last.at(1)->findChild<QLabel*>("total")->text(), "Total");
    // "1073741824B" is not a whole number: only b's usage counts, over all three totals.
    auto* memory = last.at(5)->findChild<MemoryUsage*>();
    ASSERT_NE(memory, nullptr);
    // Usage is 0 + 1073741824 + 0, which is 1 GiB. The totals are 1, 2 and 1 GiB, so 4 GiB and a
    // share of a quarter.
    EXPECT_EQ(memory->text(), "1.0GiB / 4.0GiB");
    EXPECT_DOUBLE_EQ(memory->ratio(), 0.25);
    // No entry has disk figures, so both sums are zero, and zero out of zero is shown as "-" and
    // not as "0B / 0B".
    auto* disk = last.at(6)->findChild<MemoryUsage*>();
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->text(), "-");
    // The totals row has no box to tick, since it is not an instance.
    EXPECT_EQ(last.at(0)->findChildren<QWidget*>().size(), 0);
}

TEST_F(InstanceTableScreen, SortingByStateUsesTheEntrysStateAlsoForALaunch)
{
    serve({{"a", InstanceStatus::STOPPED},
           {"b", InstanceStatus::RUNNING},
           {"c", InstanceStatus::DELAYED_SHUTDOWN}});
    LaunchRequest launch;
    launch.set_instance_name("d");
    container.add_launching(launch);
    show_screen();
    QTest::mouseClick(vms().table()->header_cell(2), Qt::LeftButton, {},
                      vms().table()->header_cell(2)->rect().center());
    // If the word on display were the sort key, "Launching" would put "d" between "Delayed
    // shutdown" and "Running", giving c, d, b, a. It comes last instead, so the state in its entry
    // decides.
    EXPECT_EQ(rows(), (std::vector<QString>{"c", "b", "a", "d"}));
    auto* launching = qobject_cast<VmStatusIcon*>(grid_row(4).at(2));
    ASSERT_NE(launching, nullptr);
    EXPECT_EQ(launching->word(), "Launching");
}

TEST_F(InstanceTableScreen, EmptyZonesAndImagesShowTheirPlaceholdersAndAZoneSortsAsItReads)
{
    // Built by hand and not through serve(), because the image release has no field in Instance.
    auto reply = info_of({{"a", InstanceStatus::RUNNING, "zone1"},
                          {"b", InstanceStatus::RUNNING, ""},
                          {"c", InstanceStatus::RUNNING, "alpha zone-2"}});
    reply.mutable_details(0)->mutable_instance_info()->set_current_release("Orlena 24.04 LTS");
    // Blanks only: treated like the missing release of "c", so both show the placeholder.
    reply.mutable_details(1)->mutable_instance_info()->set_current_release("  ");
    daemon.on_info = FakeDaemon::replies<InfoReply, InfoRequest>({reply});
    daemon.on_zones = FakeDaemon::replies<ZonesReply, ZonesRequest>({ZonesReply{}});
    poll_once();
    show_screen();

    // The casts also check the kind of cell: column 3 has to hold a label that is cut when narrow,
    // column 7 a text that can be copied.
    const auto zone_text = [&](int row)
    { return qobject_cast<ElidedLabel*>(grid_row(row).at(3))->text(); };
    const auto image_text = [&](int row)
    { return qobject_cast<CopyableText*>(grid_row(row).at(7))->full_text(); };
    EXPECT_EQ(zone_text(1), "zone1");
    EXPECT_EQ(zone_text(2), "n/a");
    EXPECT_EQ(zone_text(3), QString{"alpha\u00A0zone\u20112"});
    EXPECT_EQ(image_text(1), QString{"Orlena\u00A024.04\u00A0LTS"});
    EXPECT_EQ(image_text(2), "-");
    EXPECT_EQ(image_text(3), "-");

    // "alpha zone-2" < "n/a" < "zone1".
    QTest::mouseClick(vms().table()->header_cell(3), Qt::LeftButton, {},
                      vms().table()->header_cell(3)->rect().center());
    // Sorted by the raw value, the empty zone of "b" would come first. It takes its place as
    // "n/a", the text the user sees.
    EXPECT_EQ(rows(), (std::vector<QString>{"c", "b", "a"}));
}

TEST_F(InstanceTableScreen, AStoppedInstancesGraphIsEmptyAndItsNextRunCountsFromItsBoot)
{
    serve({{"a", InstanceStatus::RUNNING, "", "", "", {}, "cpu  100 0 0 900 0 0 0 0"}});
    show_screen();
    // Looked up once and used across the following polls, so the cell has to be updated in place
    // and not be replaced.
    auto* cpu = screen->findChild<CpuUsageCell*>("cpu-a");
    ASSERT_NE(cpu, nullptr);
    serve({{"a", InstanceStatus::RUNNING, "", "", "", {}, "cpu  150 0 0 1050 0 0 0 0"}});
    // Between the two lines the guest was busy for 50 ticks and idle for 150: 50 of 200 is 25.
    ASSERT_EQ(cpu->samples().back(), 25);

    serve({{"a", InstanceStatus::STOPPED}});
    // All samples are cleared, the earlier 10 and 25 included. It is not enough to append a zero.
    EXPECT_EQ(cpu->samples(), std::vector<double>(50, 0.0));

    // Started again, the guest counts from its boot: the share since then, not a step back.
    serve({{"a", InstanceStatus::RUNNING, "", "", "", {}, "cpu  20 0 0 80 0 0 0 0"}});
    auto expected = std::vector<double>(49, 0.0);
    // 20 busy ticks of 100 since boot. Measured against the counters from before the stop, the
    // values would have gone backwards and the sample would be 0.
    expected.push_back(20);
    EXPECT_EQ(cpu->samples(), expected);
}

TEST_F(InstanceTableScreen, AHiddenColumnComesBackInItsPlaceWithItsWidthAndAFreshHistory)
{
    const std::string busy_line = "cpu  100 0 0 900 0 0 0 0";
    serve({{"a", InstanceStatus::RUNNING, "", "", "", {}, busy_line}});
    show_screen();
    auto& state = container.kept<InstanceTableState>();
    const auto names = [&]
    {
        std::vector<QString> shown;
        for (const auto& header : vms().table()->shown_headers())
            shown.push_back(header->name);
        return shown;
    };
    auto* cpu = screen->findChild<CpuUsageCell*>("cpu-a");
    ASSERT_NE(cpu, nullptr);
    // The first line has nothing before it, so it gives the share since boot: 100 of 1000.
    EXPECT_EQ(cpu->samples().back(), 10);
    serve({{"a", InstanceStatus::RUNNING, "", "", "", {}, "cpu  150 0 0 1050 0 0 0 0"}});
    EXPECT_EQ(cpu->samples().back(), 25);

    // Index 4 in the full list of columns is CPU USAGE. The width is written to the kept state and
    // not to a widget, which is how it can survive the column being hidden.
    state.headers()[4]->width = 180;
    auto* chooser = vms().column_chooser();
    chooser->columns_menu()->popup(chooser->mapToGlobal(QPoint{0, chooser->height()}));
    auto* tile = chooser->tiles().at(2);
    // Guards the index: the chooser leaves out the first two columns, so tile 2 is column 4.
    ASSERT_EQ(tile->column(), "CPU USAGE");
    click(tile);
    EXPECT_THAT(names(), ElementsAre("checkbox", "NAME", "STATE", "ZONE", "MEMORY USAGE",
                                     "DISK USAGE", "IMAGE", "PRIVATE IP", "PUBLIC IP"));
    // Hiding the column removes its cells altogether, and their samples go with them.
    EXPECT_EQ(screen->findChild<CpuUsageCell*>("cpu-a"), nullptr);

    // The menu has stayed open, so the same place can be clicked again. The tiles are asked for
    // anew, so the test does not depend on the old pointer.
    click(chooser->tiles().at(2));
    EXPECT_THAT(names(),
                ElementsAre("checkbox", "NAME", "STATE", "ZONE", "CPU USAGE", "MEMORY USAGE",
                            "DISK USAGE", "IMAGE", "PRIVATE IP", "PUBLIC IP"));
    // The distance between the left edges of CPU USAGE and the next column is the width that was
    // set before hiding.
    EXPECT_EQ(vms().table()->header_cell(5)->x() - vms().table()->header_cell(4)->x(), 180);
    // The earlier pointer belonged to the removed cell and must not be used any more.
    cpu = screen->findChild<CpuUsageCell*>("cpu-a");
    ASSERT_NE(cpu, nullptr);
    // A new history: 49 zeros, then the share since boot of the entry of now.
    auto expected = std::vector<double>(49, 0.0);
    // The entry of now reads 150 busy and 1050 idle ticks: 150 of 1200 is 12.5, which rounds to
    // 13. The former samples 10 and 25 do not return.
    expected.push_back(13);
    EXPECT_EQ(cpu->samples(), expected);
    chooser->columns_menu()->close();
}

TEST_F(InstanceTableScreen, AddressColumnsShowTheFirstAndAMenuOfTheOthers)
{
    serve({{"a", InstanceStatus::RUNNING, "", "", "", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
           {"b", InstanceStatus::STOPPED}});
    show_screen();
    auto* private_ip = qobject_cast<IpAddresses*>(grid_row(1).at(8));
    auto* public_ip = qobject_cast<IpAddresses*>(grid_row(1).at(9));
    ASSERT_NE(private_ip, nullptr);
    ASSERT_NE(public_ip, nullptr);
    // The first address is the private one and the rest are public. Of three addresses the private
    // column therefore shows one and needs no menu, while the public column shows the second and
    // counts one other.
    EXPECT_EQ(private_ip->first()->full_text(), "10.0.0.1");
    EXPECT_FALSE(private_ip->others_button()->isVisible());
    EXPECT_EQ(public_ip->first()->full_text(), "10.0.0.2");
    EXPECT_TRUE(public_ip->others_button()->isVisible());
    EXPECT_EQ(public_ip->badge(), 1);
    EXPECT_EQ(public_ip->others_button()->toolTip(), "Other IP addresses");

    // On its own the widget gets all three addresses, so the badge counts two: those not shown,
    // not the total.
    IpAddresses three{{"1.1.1.1", "2.2.2.2", "3.3.3.3"}};
    three.show();
    EXPECT_EQ(three.badge(), 2);
    EXPECT_EQ(three.others_button()->text(), "2");
    three.others_menu()->popup(QPoint{0, 0});
    std::vector<QString> entries;
    for (auto* action : three.others_menu()->actions())
        entries.push_back(action->text());
    EXPECT_EQ(entries, (std::vector<QString>{"Other IP addresses", "2.2.2.2", "3.3.3.3"}));
    // The first entry is the menu's heading, an action that cannot be chosen.
    EXPECT_FALSE(three.others_menu()->actions().front()->isEnabled());
    three.others_menu()->close();

    auto* none = qobject_cast<IpAddresses*>(grid_row(2).at(8));
    // Without addresses the cell shows a placeholder and offers no menu.
    EXPECT_EQ(none->first()->full_text(), "-");
    EXPECT_FALSE(none->others_button()->isVisible());
    EXPECT_EQ(qobject_cast<CopyableText*>(grid_row(2).at(7))->full_text(), "-");
}

TEST_F(InstanceTableScreen, TheButtonsFollowTheStatesOfTheSelection)
{
    serve({{"run", InstanceStatus::RUNNING},
           {"stop", InstanceStatus::STOPPED},
           {"gone", InstanceStatus::UNAVAILABLE}});
    LaunchRequest launch;
    launch.set_instance_name("new");
    container.add_launching(launch);
    show_screen();
    EXPECT_EQ(enabled_actions(), (std::vector<bool>{false, false, false, false}));
    tick("new");
    // An instance that is being launched can be selected, but its state allows none of the four
    // actions.
    EXPECT_EQ(enabled_actions(), (std::vector<bool>{false, false, false, false}));
    // A second click on the box takes "new" out again, so that each check below sees only its own
    // selection.
    tick("new");
    tick("gone");
    EXPECT_EQ(enabled_actions(), (std::vector<bool>{false, false, false, true}));
    tick("gone");
    tick("run");
    tick("stop");
    // The running instance allows stop and suspend and the stopped one start: a button is enabled
    // as soon as one selected instance allows its action.
    EXPECT_EQ(enabled_actions(), (std::vector<bool>{true, true, true, true}));
}

TEST_F(InstanceTableScreen, StartSendsEveryNameInOneRequestAndReportsIt)
{
    serve({{"run", InstanceStatus::RUNNING}, {"stop", InstanceStatus::STOPPED}});
    show_screen();
    tick("run");
    tick("stop");
    // Holds back the daemon's answer until the "Starting" card has been checked; otherwise the
    // success text could replace it first. The future is shared so that the handler can keep a
    // copy of it.
    std::promise<void> release;
    auto released = release.get_future().share();
    daemon.on_start = [released](const StartRequest&, auto* stream)
    {
        // The wait has a limit, so a test that ends before release does not leave the daemon's
        // handler waiting without end.
        released.wait_for(std::chrono::seconds{30});
        stream->Write(StartReply{});
        return grpc::Status::OK;
    };
    click(action_button(VmAction::start));
    ASSERT_TRUE(daemon.wait_for("start", 1));
    // Both names go out in a single request, although "run" is running already: the selection is
    // not narrowed to the instances that allow the action.
    EXPECT_EQ(daemon.arrivals("start").at(0).request,
              R"(instance_names { instance_name: "run" instance_name: "stop" })");
    EXPECT_EQ(cards(), std::vector<QString>{"Starting 2 instances"});
    release.set_value();
    EXPECT_TRUE(last_card_is("Started 2 instances"));
}

TEST_F(InstanceTableScreen, ARefusedStopShowsTheDaemonsMessage)
{
    serve({{"web1", InstanceStatus::RUNNING}});
    show_screen();
    tick("web1");
    // The handler ends the call with an error and writes no reply, so the card's text can only
    // come from the status message.
    daemon.on_stop = [](const StopRequest&, auto*) {
        return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, "instance is busy"};
    };
    click(action_button(VmAction::stop));
    EXPECT_TRUE(last_card_is("Failed to stop web1: instance is busy"));
    EXPECT_EQ(daemon.arrivals("stop").at(0).request, R"(instance_names { instance_name: "web1" })");
    // The selection and the table are left as they were.
    EXPECT_TRUE(row_box("web1")->isChecked());
}

// A suspend of a running and a stopped instance that the daemon ends at the stopped one: the card
// says that not all were suspended and gives the daemon's words for the one it could not, and
// claims no failure of the other.
TEST_F(InstanceTableScreen, APartlyRefusedSuspendOfSeveralClaimsNoFailureOfTheOthers)
{
    serve({{"up", InstanceStatus::RUNNING}, {"idle", InstanceStatus::STOPPED}});
    show_screen();
    tick("up");
    tick("idle");
    daemon.on_suspend = [](const SuspendRequest&, auto*)
    {
        return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                            "Cannot suspend instance idle while stopped."};
    };
    // The button is enabled because of "up" alone, yet the request names both instances.
    click(action_button(VmAction::suspend));
    EXPECT_TRUE(last_card_is(
        "Failed to suspend all of 2 instances: Cannot suspend instance idle while stopped."));
    // "up" was ticked first, but the names are sent in alphabetical order and not in the order of
    // ticking.
    EXPECT_EQ(daemon.arrivals("suspend").at(0).request,
              R"(instance_names { instance_name: "idle" instance_name: "up" })");
}

TEST_F(InstanceTableScreen, DeletingAsksFirstAndThenDeletesAndPurgesInOneRequest)
{
    serve({{"a", InstanceStatus::RUNNING},
           {"b", InstanceStatus::STOPPED},
           {"c", InstanceStatus::STOPPED}});
    show_screen();
    daemon.on_delet = FakeDaemon::replies<DeleteReply, DeleteRequest>({DeleteReply{}});

    tick("a");
    click(action_button(VmAction::delete_));
    auto one = shown_dialog<ConfirmationDialog>("delete-instance-dialog");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->windowTitle(), "Delete instance");
    EXPECT_EQ(one->findChild<QLabel*>("delete-instance-body")->text(),
              "You can't recover this instance.");
    EXPECT_EQ(one->confirm_button()->text(), "Delete");
    EXPECT_EQ(one->cancel_button()->text(), "Cancel");
    click(one->cancel_button());
    // The dialog closes through the event loop. Waiting for that keeps the next search by the same
    // name from finding this one.
    ASSERT_TRUE(process_events_until([&] { return !one || !one->isVisible(); }, 5000));

    // Cancelling left "a" selected, so with these two there are three instances and the plural
    // texts are due.
    tick("b");
    tick("c");
    click(action_button(VmAction::delete_));
    auto three = shown_dialog<ConfirmationDialog>("delete-instance-dialog");
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->windowTitle(), "Delete instances");
    EXPECT_EQ(three->findChild<QLabel*>("delete-instance-body")->text(),
              "You can't recover these instances.");
    // The window's close button has to count as a refusal, just like "Cancel".
    click(three->close_button());
    ASSERT_TRUE(process_events_until([&] { return !three || !three->isVisible(); }, 5000));
    EXPECT_TRUE(daemon.arrivals("delet").empty());

    // The names are those of the moment the dialog opens.
    tick("a");
    click(action_button(VmAction::delete_));
    auto two = shown_dialog<ConfirmationDialog>("delete-instance-dialog");
    ASSERT_NE(two, nullptr);
    // Drops "b" from the selection while the dialog is open. The request below must still name it,
    // since the user confirms what was asked about and not what is selected by then.
    container.kept<InstanceTableState>().toggle("b", false);
    click(two->confirm_button());
    ASSERT_TRUE(daemon.wait_for("delet", 1));
    // The adjacent literals form one string. Purging is part of the same request, in line with the
    // dialog's words that the instances cannot be recovered.
    EXPECT_EQ(daemon.arrivals("delet").at(0).request,
              R"(instance_snapshot_pairs { instance_name: "b" } )"
              R"(instance_snapshot_pairs { instance_name: "c" } purge: true)");
    EXPECT_TRUE(last_card_is("Deleted 2 instances"));
}

TEST_F(InstanceTableScreen, TheZonesWarningCountsUnavailableZones)
{
    struct Case
    {
        std::vector<std::pair<std::string, bool>> zones;
        const char* warning; // empty: none shown
    };
    const Case cases[] = {
        {{{"zone1", true}, {"zone2", false}, {"zone3", true}}, "1 out of 3 zones is unavailable"},
        {{{"zone1", false}, {"zone2", false}, {"zone3", true}}, "2 out of 3 zones are unavailable"},
        {{{"zone1", true}, {"zone2", true}, {"zone3", true}}, ""},
    };
    show_screen();
    // Fetched once and used for every case, so the widget has to follow the polls and not be
    // rebuilt.
    auto* zones = vms().actions()->zones();
    for (const auto& c : cases)
    {
        serve({{"a", InstanceStatus::RUNNING}}, c.zones);
        EXPECT_TRUE(zones->isVisible());
        // Tests the first character, so it is true for any warning that is not empty.
        EXPECT_EQ(zones->warning()->isVisible(), *c.warning != 0) << c.warning;
        if (*c.warning)
        {
            EXPECT_EQ(zones->warning()->text(), c.warning);
        }
    }
    EXPECT_EQ(zones->button()->text(), "Zones");
    EXPECT_EQ(zones->button()->toolTip(), "Change zone availability");

    // A daemon without zones hides the whole menu.
    serve({{"a", InstanceStatus::RUNNING}}, {});
    // An answered poll without zones hides the menu; before the first answer, as the next test
    // shows, it is visible.
    EXPECT_FALSE(zones->isVisible());
}

TEST_F(InstanceTableScreen, BeforeThePollTheZonesMenuHoldsOnlyItsHeading)
{
    show_screen();
    auto* zones = vms().actions()->zones();
    // Nothing is known about the zones yet, which is different from knowing that there are none,
    // so the menu stays visible.
    EXPECT_TRUE(zones->isVisible());
    zones->zones_menu()->popup(zones->mapToGlobal(QPoint{0, zones->height()}));
    EXPECT_TRUE(zones->rows().empty());
    EXPECT_NE(zones->zones_menu()->findChild<ElidedLabel*>("zones-heading"), nullptr);
    EXPECT_EQ(zones->zones_menu()->findChild<ElidedLabel*>("zones-heading")->text(),
              "Enable/disable zones");
    zones->zones_menu()->close();
}

TEST_F(InstanceTableScreen, MakingAZoneUnavailableAsksWhenInstancesWouldBeForcedToStop)
{
    // Each zone is a case of its own: zone1 has running instances, zone2 only a suspended one,
    // zone3 only a stopped one, and zone4 is already unavailable.
    serve({{"a", InstanceStatus::RUNNING, "zone1"},
           {"b", InstanceStatus::RUNNING, "zone1"},
           {"c", InstanceStatus::SUSPENDED, "zone2"},
           {"d", InstanceStatus::STOPPED, "zone3"}},
          {{"zone1", true}, {"zone2", true}, {"zone3", true}, {"zone4", false}});
    daemon.on_zones_state = FakeDaemon::replies<ZonesStateReply, ZonesStateRequest>({});
    show_screen();
    auto* zones = vms().actions()->zones();
    // Gives the rows of this opening, so no test step goes on with rows from before a dialog.
    const auto open_menu = [&]
    {
        zones->zones_menu()->popup(zones->mapToGlobal(QPoint{0, zones->height()}));
        return zones->rows();
    };

    auto rows_shown = open_menu();
    ASSERT_EQ(rows_shown.size(), 4u);
    EXPECT_EQ(rows_shown[0]->running_count()->text(), "2 running instances");
    EXPECT_EQ(rows_shown[2]->running_count()->text(), "0 running instances");
    EXPECT_TRUE(rows_shown[0]->toggle()->toggle()->isChecked());
    EXPECT_FALSE(rows_shown[3]->toggle()->toggle()->isChecked());

    // Two running instances: the plural texts, and nothing is sent on "Cancel".
    click(rows_shown[0]->toggle()->toggle());
    auto dialog = shown_dialog<ConfirmationDialog>("zone-unavailable-dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Make zone1 unavailable");
    EXPECT_EQ(dialog->findChild<QLabel*>("zone-unavailable-body")->text(),
              "There are 2 instances in this zone that are not stopped. When zone1 becomes "
              "unavailable, they will be forced-stopped and you may lose data.");
    EXPECT_EQ(dialog->confirm_button()->text(), "Force-stop instances");
    click(dialog->cancel_button());
    ASSERT_TRUE(process_events_until([&] { return !dialog || !dialog->isVisible(); }, 5000));
    EXPECT_TRUE(daemon.arrivals("zones_state").empty());

    // Only a suspended instance: asked with the singular texts; confirmed, it is sent.
    rows_shown = open_menu();
    // zone2 has no running instance, but a suspended one is not stopped either and would be forced
    // to stop, so the question still comes.
    click(rows_shown[1]->toggle()->toggle());
    dialog = shown_dialog<ConfirmationDialog>("zone-unavailable-dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>("zone-unavailable-body")->text(),
              "There is an instance in this zone that is not stopped. When zone2 becomes "
              "unavailable, it will be forced-stopped and you may lose data.");
    EXPECT_EQ(dialog->confirm_button()->text(), "Force-stop instance");
    click(dialog->confirm_button());
    ASSERT_TRUE(daemon.wait_for("zones_state", 1));
    // The text form leaves out a boolean that is false, so a request with nothing but the zone's
    // name is one to make it unavailable. Making one available shows "available: true", as further
    // down.
    EXPECT_EQ(daemon.arrivals("zones_state").at(0).request, R"(zones: "zone2")");

    // Stopped instances only, and turning a zone on: sent at once, the menu stays open.
    rows_shown = open_menu();
    click(rows_shown[2]->toggle()->toggle());
    // The arrivals add up over the whole test: this is the second request, after the one for
    // zone2.
    ASSERT_TRUE(daemon.wait_for("zones_state", 2));
    EXPECT_EQ(daemon.arrivals("zones_state").at(1).request, R"(zones: "zone3")");
    click(rows_shown[3]->toggle()->toggle());
    ASSERT_TRUE(daemon.wait_for("zones_state", 3));
    EXPECT_EQ(daemon.arrivals("zones_state").at(2).request, R"(available: true zones: "zone4")");
    EXPECT_TRUE(zones->zones_menu()->isVisible());
    // The switches show the daemon's state until a poll reports the change.
    EXPECT_TRUE(rows_shown[2]->toggle()->toggle()->isChecked());
    EXPECT_FALSE(rows_shown[3]->toggle()->toggle()->isChecked());
    // The menu is still open and the same rows are checked afterwards, so the poll has to update
    // them in place. Only now does the daemon report zone3 as unavailable and zone4 as available.
    serve({{"d", InstanceStatus::STOPPED, "zone3"}},
          {{"zone1", true}, {"zone2", false}, {"zone3", false}, {"zone4", true}});
    EXPECT_FALSE(rows_shown[2]->toggle()->toggle()->isChecked());
    EXPECT_TRUE(rows_shown[3]->toggle()->toggle()->isChecked());
    zones->zones_menu()->close();
}
