// The shells view of an instance: the tab list's operations, the tab bar, closing with and
// without the confirmation, and the operating-system marks.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"
#include "client/gui/terminal_test_support.h"

#include <kestrovia/client/gui/screens/details/vm_details_screen.h>
#include <kestrovia/client/gui/screens/terminal/terminal_tabs.h>
#include <kestrovia/client/gui/screens/terminal/vm_terminal.h>
#include <kestrovia/client/gui/settings_notifiers.h>

#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace kg = kestrovia::gui;
namespace kt = kestrovia::test;
using kestrovia::InstanceStatus;

namespace
{
std::vector<int> numbers(const kg::ShellList& list)
{
    std::vector<int> result;
    for (const auto& shell : list.ids)
        result.push_back(shell->id);
    return result;
}

// remove() and set_current() take an index, not a shell number. Removing index 1 from 1, 2, 3
// drops shell 2 and moves the selection from index 2 to 1, where shell 3 now is; the next add()
// takes the free number 2 but goes to the end.
TEST(ShellIdsNotifierTest, operationsKeepTheListAndTheSelectionConsistent)
{
    kg::ShellIdsNotifier shells;
    EXPECT_EQ(numbers(shells.get()), (std::vector<int>{1}));
    EXPECT_TRUE(shells.get().ids[0]->autostart);
    EXPECT_EQ(shells.get().ids[0]->text(), "ShellId{1}");

    shells.add();
    shells.add();
    EXPECT_EQ(numbers(shells.get()), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(shells.get().current_index, 2);

    // A freed number comes back, placed last.
    shells.remove(1);
    EXPECT_EQ(shells.get().current_index, 1) << "the selected tab stays selected";
    shells.add();
    EXPECT_EQ(numbers(shells.get()), (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(shells.get().current_index, 2);

    // Closing the selected last tab selects the new last one; a tab to the right leaves it.
    shells.remove(2);
    EXPECT_EQ(shells.get().current_index, 1);
    shells.set_current(0);
    shells.remove(1);
    EXPECT_EQ(shells.get().current_index, 0);

    // The last tab closed leaves shell 1, which waits to be started.
    const auto before = shells.get().ids[0];
    // The old shell is still held, so a different pointer proves a new object, although the number
    // is 1 again.
    shells.remove(0);
    ASSERT_EQ(numbers(shells.get()), (std::vector<int>{1}));
    EXPECT_FALSE(shells.get().ids[0]->autostart);
    EXPECT_NE(shells.get().ids[0], before) << "a new shell, so a new session";
}

// The target index counts the moved tab too: in 1, 2, 3 the call reorder(0, 3) means behind the
// last tab, and once shell 1 is taken out it ends at index 2.
TEST(ShellIdsNotifierTest, reorderCountsTheNewIndexBeforeTheMoveAndSelectsTheMovedTab)
{
    kg::ShellIdsNotifier shells;
    shells.add();
    shells.add();
    shells.reorder(0, 3);
    EXPECT_EQ(numbers(shells.get()), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(shells.get().current_index, 2);
    shells.reorder(2, 0);
    EXPECT_EQ(numbers(shells.get()), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(shells.get().current_index, 0);

    const auto ids = shells.get().ids;
    // Moving a tab onto itself keeps the very same shells, so no session is lost, but it still
    // selects the tab.
    shells.reorder(1, 1);
    EXPECT_EQ(shells.get().ids, ids);
    EXPECT_EQ(shells.get().current_index, 1);
}

// The loop ends because add() returns false once the list is full: one shell at the start and 998
// added. A refused add changes neither the shells nor the selection.
TEST(ShellIdsNotifierTest, aFullListTakesNoMoreTabs)
{
    kg::ShellIdsNotifier shells;
    while (shells.add())
    {
    }
    EXPECT_EQ(shells.get().ids.size(), 999u);
    EXPECT_TRUE(shells.full());
    const auto full = shells.get();
    EXPECT_FALSE(shells.add());
    EXPECT_EQ(shells.get(), full);
}

// Case does not matter, and neither does the order of words in the name: orlena is preferred to
// debian and debian to fedora, so "fedora debian" gets the debian mark. An unknown or empty name
// gets the orlena mark.
TEST(OsIconTest, theMarkFollowsTheSystemsName)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Orlena 24.04 LTS", "assets/orlena.svg"},
        {"DeBiAn GNU/Linux", "assets/debian.svg"},
        {"Fedora Linux", "assets/fedora.svg"},
        {"Orlena on debian", "assets/orlena.svg"},
        {"fedora debian", "assets/debian.svg"},
        {"Arch", "assets/orlena.svg"},
        {"", "assets/orlena.svg"},
    };
    for (const auto& [os, asset] : cases)
        EXPECT_EQ(kg::os_icon_asset(os), asset) << os;
}

class TerminalTabsTest : public kt::ShellFixture
{
protected:
    // Serves a single instance, which is why the system's name goes into entry 0, and polls once
    // so that the container knows it before a view is built.
    void serve(InstanceStatus::Status status, const char* os = nullptr)
    {
        auto reply = info_reply({{"a", status}});
        if (os)
            reply.mutable_details(0)->mutable_instance_info()->set_os(os);
        serve_instances(reply);
        poll_once();
    }
    std::vector<QString> titles(const kg::TerminalTabs& view) const
    {
        std::vector<QString> result;
        for (auto* tab : view.tabs())
            result.push_back(tab->title());
        return result;
    }
    // Reads the tab widgets and not the shell list, so it shows what the bar displays; -1 means
    // that no tab is selected.
    int selected(const kg::TerminalTabs& view) const
    {
        const auto tabs = view.tabs();
        for (std::size_t i = 0; i < tabs.size(); ++i)
            if (tabs[i]->selected())
                return static_cast<int>(i);
        return -1;
    }
};

TEST_F(TerminalTabsTest, tabsAreAddedSelectedAndClosedFromTheBar)
{
    serve(InstanceStatus::STOPPED);
    kg::TerminalTabs view{container, "a"};
    view.resize(900, 500);
    view.show();
    EXPECT_EQ(titles(view), (std::vector<QString>{"Shell 1"}));
    EXPECT_EQ(view.tabs()[0]->icon()->asset(), "assets/orlena.svg");

    QTest::mouseClick(view.add_button(), Qt::LeftButton);
    QTest::mouseClick(view.add_button(), Qt::LeftButton);
    EXPECT_EQ(titles(view), (std::vector<QString>{"Shell 1", "Shell 2", "Shell 3"}));
    EXPECT_EQ(selected(view), 2);
    auto* third = view.current_terminal();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->isVisible());

    QTest::mouseClick(view.tabs()[0], Qt::LeftButton, Qt::NoModifier, {20, 10});
    EXPECT_EQ(selected(view), 0);
    // A deselected page is hidden, not destroyed; the next line finds the same object by its
    // shell, so a running session would survive the switch.
    EXPECT_FALSE(third->isVisible()) << "only the selected terminal shows";
    EXPECT_EQ(view.terminal_of(view.shells().get().ids[2]), third) << "the others are kept";

    // No session: closing never asks.
    QTest::mouseClick(view.tabs()[1]->close_button(), Qt::LeftButton);
    EXPECT_EQ(view.close_dialog(), nullptr);
    EXPECT_EQ(titles(view), (std::vector<QString>{"Shell 1", "Shell 3"}));
    QTest::mouseClick(view.add_button(), Qt::LeftButton);
    EXPECT_EQ(titles(view), (std::vector<QString>{"Shell 1", "Shell 3", "Shell 2"}));
}

// The press, move and release all go to the first tab, as Qt sends the events of a drag to the
// widget that was pressed. The move of 40 pixels is what turns the press into a drag.
TEST_F(TerminalTabsTest, draggingATabSelectsItAndDropsItWhereItIsReleased)
{
    serve(InstanceStatus::STOPPED);
    kg::TerminalTabs view{container, "a"};
    view.resize(900, 500);
    view.show();
    view.shells().add();
    view.shells().add();
    view.shells().set_current(2);
    // Lets the bar catch up with the shell list before a tab is taken from it.
    QCoreApplication::processEvents();

    auto* first = view.tabs()[0];
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons)
    {
        QMouseEvent event{type,           QPointF{at}, QPointF{first->mapToGlobal(at)},
                          Qt::LeftButton, buttons,     Qt::NoModifier};
        QApplication::sendEvent(first, &event);
    };
    send(QEvent::MouseButtonPress, {20, 10}, Qt::LeftButton);
    send(QEvent::MouseMove, {60, 10}, Qt::LeftButton);
    EXPECT_EQ(view.shells().get().current_index, 0) << "selected as the drag starts";
    // Coordinates are relative to the first tab, which stands at index 0, so three tab widths plus
    // 20 lies behind the third tab. That is target index 3, and shell 1 ends last.
    const int past_the_last = 3 * kg::Tab::tab_width + 20;
    send(QEvent::MouseButtonRelease, {past_the_last, 10}, Qt::NoButton);
    EXPECT_EQ(numbers(view.shells().get()), (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(view.shells().get().current_index, 2);
    QCoreApplication::processEvents();
    EXPECT_EQ(titles(view), (std::vector<QString>{"Shell 2", "Shell 3", "Shell 1"}));
    EXPECT_EQ(selected(view), 2);
}

TEST_F(TerminalTabsTest, theOsMarkFollowsTheInstancesSystem)
{
    serve(InstanceStatus::STOPPED, "Debian GNU/Linux 12");
    kg::TerminalTabs view{container, "a"};
    EXPECT_EQ(view.tabs()[0]->icon()->asset(), "assets/debian.svg");
}

TEST_F(TerminalTabsTest, theInstanceScreenShowsTheShellsOfItsInstance)
{
    serve(InstanceStatus::STOPPED);
    kg::VmDetailsScreen screen{container, "a"};
    auto* tabs = dynamic_cast<kg::TerminalTabs*>(screen.shells());
    ASSERT_TRUE(tabs);
    EXPECT_EQ(titles(*tabs), (std::vector<QString>{"Shell 1"}));
    // Compares addresses: the screen has to use the very list that the container keeps for "a", or
    // shells opened elsewhere would not appear in it.
    EXPECT_EQ(container.kept<kg::TerminalState>().find_shell_ids("a").get(), &tabs->shells());
}

// Gives the tabs real sessions. The key folder and the daemon's answer are set before the instance
// is reported as running, so that a shell that starts on its own already finds both.
class TerminalTabsSessionTest : public TerminalTabsTest
{
protected:
    void SetUp() override
    {
        container.kept<kg::TerminalState>().set_host_key_folder(folder.path() / "keys");
        daemon.on_ssh_info = kt::ssh_info_of(sshd);
        serve(InstanceStatus::RUNNING);
    }
    void TearDown() override
    {
        EXPECT_TRUE(
            kt::process_events_until([] { return kg::SshShellWorker::live_workers() == 0; }));
    }
    // Waits for the live terminals of every tab.
    static bool all_live(const kg::TerminalTabs& view)
    {
        // The whole list is looked at again in each round, since a page may not exist yet and has
        // no terminal view until its session opens. A tab that waits to be started makes this time
        // out.
        return kt::process_events_until(
            [&]
            {
                for (const auto& shell : view.shells().get().ids)
                    if (!view.terminal_of(shell) || !view.terminal_of(shell)->terminal_view())
                        return false;
                return true;
            });
    }
    // Empty while nothing has been stored, which differs from a stored "true".
    std::optional<QString> ask_setting()
    {
        return container.gui_setting("askTerminalClose")->value().get();
    }

    kt::SshdServer sshd;
};

// Cancelling leaves the setting unset. Confirming stores it in either case, "true" without the
// tick and "false" with it, and after "false" a live tab closes without a dialog.
TEST_F(TerminalTabsSessionTest, closingALiveTabAsksUntilToldNotTo)
{
    kg::TerminalTabs view{container, "a"};
    view.shells().add();
    view.shells().add();
    ASSERT_TRUE(all_live(view));
    auto shells = container.running_shells("a");
    EXPECT_EQ(shells->get(), 3);

    // Cancel changes nothing.
    view.close_tab(0);
    ASSERT_TRUE(view.close_dialog());
    EXPECT_EQ(view.close_dialog()->windowTitle(), "Close tab?");
    const auto labels = view.close_dialog()->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(
        labels.begin(), labels.end(),
        [](QLabel* label)
        {
            return label->text() ==
                   "Are you sure you want to close this tab? Its current state will be lost.";
        }));
    EXPECT_EQ(view.close_dialog()->do_not_ask_again()->text(), "Do not ask me again");
    EXPECT_FALSE(view.close_dialog()->do_not_ask_again()->isChecked());
    EXPECT_EQ(view.close_dialog()->confirm_button()->text(), "Close tab");
    EXPECT_EQ(view.close_dialog()->cancel_button()->text(), "Cancel");
    QTest::mouseClick(view.close_dialog()->cancel_button(), Qt::LeftButton);
    // The dialog goes away through the event loop, so each step waits for that; otherwise the next
    // check could meet the old dialog.
    EXPECT_TRUE(kt::process_events_until([&] { return !view.close_dialog(); }));
    EXPECT_EQ(view.shells().get().ids.size(), 3u);
    EXPECT_FALSE(ask_setting());

    // Confirming without the tick keeps asking.
    view.close_tab(0);
    ASSERT_TRUE(view.close_dialog());
    QTest::mouseClick(view.close_dialog()->confirm_button(), Qt::LeftButton);
    EXPECT_EQ(ask_setting(), "true");
    EXPECT_EQ(numbers(view.shells().get()), (std::vector<int>{2, 3}));
    // Three shells less the closed one.
    EXPECT_EQ(shells->get(), 2) << "the closed tab's session ended";

    // Ticked: stored, and the next live tab closes at once.
    EXPECT_TRUE(kt::process_events_until([&] { return !view.close_dialog(); }));
    view.close_tab(0);
    ASSERT_TRUE(view.close_dialog());
    view.close_dialog()->do_not_ask_again()->click();
    QTest::mouseClick(view.close_dialog()->confirm_button(), Qt::LeftButton);
    EXPECT_EQ(ask_setting(), "false");
    EXPECT_EQ(numbers(view.shells().get()), (std::vector<int>{3}));
    EXPECT_TRUE(kt::process_events_until([&] { return !view.close_dialog(); }));
    view.close_tab(0);
    EXPECT_FALSE(view.close_dialog());
    EXPECT_EQ(numbers(view.shells().get()), (std::vector<int>{1}));
    EXPECT_FALSE(view.shells().get().ids[0]->autostart);
    EXPECT_EQ(shells->get(), 0);
    // The page of the new shell is built from the event loop, so a round is needed before it is
    // looked up.
    QCoreApplication::processEvents();
    auto* page = view.current_terminal();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->terminal_view(), nullptr) << "the new last tab offers Open shell";
    // One request for each of the three first tabs; the shell that replaced the last one has not
    // asked for a connection.
    EXPECT_TRUE(daemon.arrivals("ssh_info").size() == 3u);
}

// Closing the only tab leaves a shell with autostart off, so nothing runs until it is asked for.
// That makes the session seen at the end the work of start_current_shell alone.
TEST_F(TerminalTabsSessionTest, theTraysShellEntryStartsTheSelectedTabsSession)
{
    kg::TerminalTabs view{container, "a"};
    ASSERT_TRUE(all_live(view));
    view.close_tab(0); // asks
    ASSERT_TRUE(view.close_dialog());
    QTest::mouseClick(view.close_dialog()->confirm_button(), Qt::LeftButton);
    QCoreApplication::processEvents();
    ASSERT_EQ(view.current_terminal()->terminal_view(), nullptr);

    // The call gets the container and the instance name but not the view, so it has to reach the
    // selected shell through the state they share.
    kg::start_current_shell(container, "a");
    EXPECT_TRUE(all_live(view));
}
} // namespace
