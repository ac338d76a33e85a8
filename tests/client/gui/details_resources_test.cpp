// The Resources and Bridged network sections against the fake daemon: what they show, when they
// can be edited, and exactly which settings they write.
#include "client/gui/details_test_support.h"
#include "client/gui/gui_application.h"

#include <kestrovia/client/gui/screens/details/bridged_details.h>
#include <kestrovia/client/gui/screens/details/details_state.h>
#include <kestrovia/client/gui/screens/details/resources_details.h>
#include <kestrovia/client/gui/screens/sliders/mapping_slider.h>
#include <kestrovia/client/gui/screens/sliders/resource_sliders.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::process_events_until;

namespace
{
// One GiB in bytes, so the setting "1073741824B" equals GiB. The 64-bit type matters for the
// products: 100 * GiB is 107374182400, too large for 32 bits.
constexpr std::int64_t GiB = 1073741824;

// Fixture for the Resources section. A test polls a status for "web", opens the section, waits
// with shows_figures and only then edits. What was written is judged by the "set" requests that
// reached the fake daemon, and active_page tells whether the section still holds the shared edit
// page.
class ResourcesDetailsTest : public test::DetailsFixture
{
protected:
    // The daemon is prepared before a section exists. The instance has 2 CPUs, 1 GiB of memory and
    // a 5 GiB disk, since 5368709120 is 5 * 1073741824. The host is larger in all three, with 8
    // CPUs, 16 GiB and 100 GiB, so the sliders have room to move.
    ResourcesDetailsTest()
    {
        set_daemon_setting("local.web.cpus", "2");
        set_daemon_setting("local.web.memory", "1073741824B");
        set_daemon_setting("local.web.disk", "5368709120B");
        DaemonInfoReply host;
        host.set_cpus(8);
        host.set_memory(16 * GiB);
        host.set_available_space(100 * GiB);
        daemon.on_daemon_info =
            test::FakeDaemon::replies<DaemonInfoReply, DaemonInfoRequest>({host});
    }

    // A missing label gives an empty string, so the function can be polled before the label
    // exists.
    QString text_of(QWidget& section, const char* name)
    {
        auto* label = section.findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text() : QString{};
    }
    bool shows_figures(QWidget& section)
    {
        // The three settings arrive each on their own.
        return process_events_until(
            [&]
            {
                return text_of(section, "cpus") == "CPUs 2" &&
                       text_of(section, "memory") == "Memory 1073741824B" &&
                       text_of(section, "disk") == "Disk 5368709120B";
            });
    }
    std::optional<ActiveEditPage> active_page()
    {
        return container.kept<DetailsState>().active_edit_page("web")->page().get();
    }
};

// The position is on the slider's own scale, which need not be the value: on the memory slider
// position 176 gives 2 GiB. The slider turns it into an x coordinate, so it must be laid out and
// its limits settled before the click.
void click_slider(ThemedSlider& slider, int position)
{
    QTest::mouseClick(&slider, Qt::LeftButton, {},
                      QPoint{static_cast<int>(std::lround(slider.x_for_position(position))),
                             slider.height() / 2});
}
} // namespace

TEST_F(ResourcesDetailsTest, aRunningInstanceShowsItsFiguresAndCannotBeConfigured)
{
    poll_with({instance("web", InstanceStatus::RUNNING)});
    ResourcesDetails section{container, "web"};
    show(section);
    ASSERT_TRUE(shows_figures(section));
    EXPECT_EQ(text_of(section, "memory"), "Memory 1073741824B");
    EXPECT_EQ(text_of(section, "disk"), "Disk 5368709120B");

    auto* configure = button(section, "Configure");
    ASSERT_NE(configure, nullptr);
    EXPECT_FALSE(configure->isEnabled());
    EXPECT_EQ(configure->toolTip(), "Stop instance to configure");
    EXPECT_EQ(button(section, "Save changes"), nullptr);
}

TEST_F(ResourcesDetailsTest, changingOnlyTheMemoryWritesExactlyThatSetting)
{
    poll_with({instance("web", InstanceStatus::STOPPED)});
    ResourcesDetails section{container, "web"};
    show(section);
    ASSERT_TRUE(shows_figures(section));
    auto* configure = button(section, "Configure");
    ASSERT_TRUE(configure->isEnabled());
    EXPECT_EQ(configure->toolTip(), "");

    click(section, "Configure");
    EXPECT_TRUE(section.editing());
    EXPECT_EQ(active_page(), ActiveEditPage::resources);
    auto* ram = section.findChild<RamSlider*>();
    auto* cpus = section.findChild<CpusSlider*>();
    auto* disk = section.findChild<DiskSlider*>();
    ASSERT_TRUE(ram && cpus && disk);
    EXPECT_EQ(cpus->value(), 2);
    EXPECT_EQ(ram->slider().value(), GiB);
    EXPECT_EQ(disk->slider().value(), 5 * GiB);
    // The disk can only grow: its minimum is its size.
    EXPECT_EQ(disk->slider().limits().min, 5 * GiB);
    // The upper limit comes from the host's memory, which the daemon reports in its own time. The
    // wait keeps the click below from landing on a scale that is about to change.
    ASSERT_TRUE(process_events_until([&] { return ram->slider().limits().max == 16 * GiB; }));

    click_slider(*ram->slider().findChild<MappingSlider*>(), 176);
    EXPECT_EQ(ram->slider().value(), 2 * GiB);
    click(section, "Save changes");
    // Save leaves the editor and gives up the page right away, without waiting for the daemon's
    // answer.
    EXPECT_FALSE(section.editing());
    EXPECT_EQ(active_page(), std::nullopt);

    ASSERT_TRUE(daemon.wait_for("set", 1));
    // The new value shows at once, before the daemon answers.
    EXPECT_EQ(text_of(section, "memory"), "Memory 2147483648B");
    // Only the memory is in the list: the untouched CPUs and disk are not written, although their
    // sliders were open too.
    EXPECT_EQ(requests("set"),
              (std::vector<std::string>{R"(key: "local.web.memory" val: "2147483648B")"}));
}

TEST_F(ResourcesDetailsTest, savingWithoutChangesWritesNothing)
{
    poll_with({instance("web", InstanceStatus::STOPPED)});
    ResourcesDetails section{container, "web"};
    show(section);
    ASSERT_TRUE(shows_figures(section));
    click(section, "Configure");
    click(section, "Save changes");
    EXPECT_FALSE(section.editing());
    EXPECT_NE(button(section, "Configure"), nullptr);

    // Cancel puts every slider back and writes nothing either.
    click(section, "Configure");
    auto* cpus = section.findChild<CpusSlider*>();
    // The CPU slider is moved away from 2 so that Cancel has a change to throw away.
    click_slider(*cpus->findChild<ThemedSlider*>(), 6);
    click(section, "Cancel");
    EXPECT_FALSE(section.editing());
    EXPECT_EQ(active_page(), std::nullopt);
    // A later round trip gives a write that was sent the time to arrive.
    poll_once();
    // This one check covers both the unchanged save and the cancelled change.
    EXPECT_TRUE(requests("set").empty());
}

TEST_F(ResourcesDetailsTest, startingTheInstanceLeavesEditingWithoutWriting)
{
    poll_with({instance("web", InstanceStatus::STOPPED)});
    ResourcesDetails section{container, "web"};
    show(section);
    ASSERT_TRUE(shows_figures(section));
    click(section, "Configure");
    // The moved slider makes this a real unsaved change. If leaving the editor counted as saving,
    // a "set" request would turn up at the end.
    click_slider(*section.findChild<CpusSlider*>()->findChild<ThemedSlider*>(), 4);

    poll_with({instance("web", InstanceStatus::STARTING)});
    EXPECT_FALSE(section.editing());
    EXPECT_EQ(section.findChild<CpusSlider*>(), nullptr);
    EXPECT_EQ(active_page(), std::nullopt);
    EXPECT_FALSE(button(section, "Configure")->isEnabled());
    poll_once();
    EXPECT_TRUE(requests("set").empty());
}

TEST_F(ResourcesDetailsTest, aRefusedWriteIsReported)
{
    refuse_sets("cannot change a running instance");
    poll_with({instance("web", InstanceStatus::STOPPED)});
    ResourcesDetails section{container, "web"};
    show(section);
    ASSERT_TRUE(shows_figures(section));
    click(section, "Configure");
    auto* cpus = section.findChild<CpusSlider*>();
    // The host has 8 CPUs. Waiting for that limit fixes the range first, so that position 4 lies
    // where click_slider computes it.
    ASSERT_TRUE(process_events_until([&] { return cpus->maximum() == 8; }));
    click_slider(*cpus->findChild<ThemedSlider*>(), 4);
    click(section, "Save changes");
    // The notification joins the setting's readable name with the daemon's message. If it doesn't
    // appear, the failure prints the first notification that is there, or "none".
    EXPECT_TRUE(notification_shown("Failed to set CPUs: cannot change a running instance"))
        << (notification_texts().empty() ? std::string{"none"}
                                         : notification_texts().front().toStdString());
    // The daemon's value comes back.
    scheduler.advance(std::chrono::milliseconds{100});
    // The refused 4 must not stay on screen: the label has to return to 2, the value the
    // constructor stored. The scheduler is moved on first, then events run until the label
    // follows.
    EXPECT_TRUE(process_events_until([&] { return text_of(section, "cpus") == "CPUs 2"; }));
}

TEST_F(ResourcesDetailsTest, anInstanceBeingLaunchedShowsItsRequest)
{
    LaunchRequest request;
    request.set_instance_name("fresh");
    request.set_num_cores(3);
    request.set_mem_size("2147483648B");
    request.set_disk_space("10737418240B");
    // The daemon holds no settings for "fresh", so its figures can only come from this request.
    // They are there right after show, without a wait, and the empty "get" list confirms that the
    // daemon wasn't asked.
    container.add_launching(request);
    ResourcesDetails section{container, "fresh"};
    show(section);
    EXPECT_EQ(text_of(section, "cpus"), "CPUs 3");
    EXPECT_EQ(text_of(section, "memory"), "Memory 2147483648B");
    EXPECT_EQ(text_of(section, "disk"), "Disk 10737418240B");
    EXPECT_TRUE(daemon.arrivals("get").empty());

    // An unreadable setting shows an ellipsis.
    ResourcesDetails unknown{container, "missing"};
    // "missing" is neither being launched nor given any settings, so there is no value to show and
    // the ellipsis takes its place.
    EXPECT_TRUE(process_events_until(
        [&] { return text_of(unknown, "cpus") == QStringLiteral("CPUs \u2026"); }));
}

// Fixture for the Bridged network section. The check box depends on the networks the daemon finds
// and on the one chosen in its settings. with_networks prepares both, with bridging off for "web",
// and must run before the section is opened. A test then waits with settled until the subtitle
// names the expected state.
class BridgedDetailsTest : public test::DetailsFixture
{
protected:
    void with_networks(std::vector<std::string> names, std::string bridged_network)
    {
        NetworksReply reply;
        for (const auto& name : names)
            reply.add_interfaces()->set_name(name);
        daemon.on_networks = test::FakeDaemon::replies<NetworksReply, NetworksRequest>({reply});
        set_daemon_setting("local.driver", "qemu");
        set_daemon_setting("local.bridged-network", bridged_network);
        set_daemon_setting("local.web.bridged", "false");
    }
    QString status(BridgedDetails& section)
    {
        return section.findChild<QLabel*>(QStringLiteral("status"))->text();
    }
    // Waits until the section's check box tells one of the network states.
    bool settled(BridgedDetails& section, const QString& subtitle)
    {
        return process_events_until([&]
                                    { return section.field()->subtitle()->text() == subtitle; });
    }
};

TEST_F(BridgedDetailsTest, theCheckBoxTellsWhetherBridgingIsPossible)
{
    struct Case
    {
        std::vector<std::string> networks;
        std::string chosen;
        QString subtitle;
        bool enabled;
    };
    // An empty list wins over the chosen network: "eth0" is set in the first case, yet the text
    // speaks of no networks. In the second, "br9" is not among the names found, so it is not
    // valid. In the third, "wlan0" is in the list and the box is enabled.
    const Case cases[] = {
        {{}, "eth0", "No networks found.", false},
        {{"eth0", "wlan0"}, "br9", "No valid bridged network is set.", false},
        {{"eth0", "wlan0"}, "wlan0", "Once established, the connection can't be unset.", true},
    };
    for (const auto& [networks, chosen, subtitle, enabled] : cases)
    {
        with_networks(networks, chosen);
        poll_with({instance("web", InstanceStatus::STOPPED)});
        BridgedDetails section{container, "web"};
        show(section);
        click(section, "Configure");
        EXPECT_TRUE(settled(section, subtitle)) << subtitle.toStdString();
        EXPECT_EQ(section.field()->box()->isEnabled(), enabled) << subtitle.toStdString();
        EXPECT_EQ(section.field()->box()->text(), "Connect to bridged network.");
    }
}

TEST_F(BridgedDetailsTest, connectingWritesTrueOnceAndThenOffersNothing)
{
    with_networks({"eth0"}, "eth0");
    poll_with({instance("web", InstanceStatus::STOPPED)});
    BridgedDetails section{container, "web"};
    show(section);
    // The stored "false" has to arrive first, so that the later "connected" is a change made by
    // the save.
    ASSERT_TRUE(process_events_until([&] { return status(section) == "Status: not connected"; }));
    click(section, "Configure");
    EXPECT_EQ(container.kept<DetailsState>().active_edit_page("web")->page().get(),
              ActiveEditPage::bridge);
    // A disabled box ignores clicks, so the test waits for the state in which bridging is
    // possible.
    ASSERT_TRUE(settled(section, "Once established, the connection can't be unset."));
    QTest::mouseClick(section.field()->box(), Qt::LeftButton);
    click(section, "Save");

    // The status changes right after Save, before the test waits for the request to arrive.
    // Configure goes away with it, since the connection can't be unset.
    EXPECT_EQ(status(section), "Status: connected");
    EXPECT_EQ(button(section, "Configure"), nullptr);
    ASSERT_TRUE(daemon.wait_for("set", 1));
    EXPECT_EQ(requests("set"),
              (std::vector<std::string>{R"(key: "local.web.bridged" val: "true")"}));
}

TEST_F(BridgedDetailsTest, savingAnUntickedBoxWritesNothing)
{
    with_networks({"eth0"}, "eth0");
    poll_with({instance("web", InstanceStatus::STOPPED)});
    BridgedDetails section{container, "web"};
    show(section);
    click(section, "Configure");
    ASSERT_TRUE(settled(section, "Once established, the connection can't be unset."));
    // The box could be ticked but isn't. Save still closes the editor and gives up the edit page,
    // and the status stays as it was.
    click(section, "Save");
    EXPECT_FALSE(section.editing());
    EXPECT_EQ(container.kept<DetailsState>().active_edit_page("web")->page().get(), std::nullopt);
    EXPECT_EQ(status(section), "Status: not connected");
    poll_once();
    EXPECT_TRUE(requests("set").empty());
}

TEST_F(BridgedDetailsTest, aRunningInstanceCannotBeConfigured)
{
    with_networks({"eth0"}, "eth0");
    poll_with({instance("web", InstanceStatus::RUNNING)});
    BridgedDetails section{container, "web"};
    show(section);
    // The networks are valid here, so it is the running status that disables the button.
    auto* configure = button(section, "Configure");
    ASSERT_NE(configure, nullptr);
    EXPECT_FALSE(configure->isEnabled());
    EXPECT_EQ(configure->toolTip(), "Stop instance to configure");
}
