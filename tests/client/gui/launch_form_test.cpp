// The launch form and the catalogue's quick launch over the shared state and a fake daemon: the
// requests they send, the name check, the limits of core images, zones, the bridged switch,
// mounts, and the launching row and card that follow a launch.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"

#include <kestrovia/client/gui/notifications/progress_notifications.h>
#include <kestrovia/client/gui/platform/kv_platform.h>
#include <kestrovia/client/gui/screens/catalogue/catalogue_screen.h>
#include <kestrovia/client/gui/screens/details/mount_points.h>
#include <kestrovia/client/gui/screens/details/spec_input.h>
#include <kestrovia/client/gui/screens/launch/launch_form.h>
#include <kestrovia/client/gui/screens/sliders/resource_sliders.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::FakeDaemon;
using kestrovia::test::process_events_until;

namespace
{
// One catalogue image with a fixed system and codename. The tests tell a core image from a server
// image by the release and aliases passed here: "core24" for the one, "24.04" with "nimbus" for
// the other.
FindReply::ImageInfo image(const std::string& release, std::vector<std::string> aliases)
{
    FindReply::ImageInfo info;
    info.set_os("orlena");
    info.set_release(release);
    info.set_codename("nimbus");
    for (const auto& alias : aliases)
        info.add_aliases(alias);
    return info;
}

Zone zone(const std::string& name, bool available)
{
    Zone z;
    z.set_name(name);
    z.set_available(available);
    return z;
}

// Handlers run on the gRPC server's threads while the test body drives the form on the GUI thread.
// A form test first sets what the daemon reports, polls once, then makes the form, clicks, and
// reads the requests back from daemon.arrivals. What both sides need lies in Shared.
class LaunchFormTest : public kestrovia::test::ShellFixture
{
protected:
    LaunchFormTest()
    {
        // With one known petname in the fake bridge the random name is predictable, so the tests
        // can compare the placeholder and whole launch requests as fixed text.
        bridge_controls.control<void(const char*)>("fake_bridge_add_petname")("brave-otter");
        // The server may still answer while the fixture goes: the handlers own what they read.
        daemon.on_get = [shared = shared](const GetRequest& request,
                                          grpc::ServerReaderWriter<GetReply, GetRequest>* stream)
        {
            GetReply reply;
            // The lookup below may change the map: operator[] inserts an empty value for a key it
            // doesn't hold. So even this read needs the lock, and an unset key is answered with an
            // empty string.
            const std::lock_guard lock{shared->mutex};
            reply.set_value(shared->settings[request.key()]);
            stream->Write(reply);
            return grpc::Status::OK;
        };
        daemon.on_networks = [](const NetworksRequest&,
                                grpc::ServerReaderWriter<NetworksReply, NetworksRequest>* stream)
        {
            NetworksReply reply;
            // The one interface matches the default "local.bridged-network" setting, which makes
            // the bridged switch usable unless a test changes that setting.
            reply.add_interfaces()->set_name("eth0");
            stream->Write(reply);
            return grpc::Status::OK;
        };
        // The stream gives one reply at once, so the launch is under way, and then stays open as
        // long as hold_launch is set. With the flag at its default of false the wait returns
        // immediately and the launch ends with OK.
        daemon.on_launch =
            [shared = shared](const LaunchRequest&,
                              grpc::ServerReaderWriter<LaunchReply, LaunchRequest>* stream)
        {
            LaunchReply reply;
            reply.set_create_message("Creating");
            stream->Write(reply);
            std::unique_lock lock{shared->mutex};
            // The wait gives the mutex up while it sleeps, so release_launch can take it, and it
            // checks the flag again after each wake-up, which covers a wake-up without a release.
            shared->released.wait(lock, [&] { return !shared->hold_launch; });
            return grpc::Status::OK;
        };
        daemon.on_mount = FakeDaemon::replies<MountReply, MountRequest>({MountReply{}});
    }
    // A test that leaves early on a failed ASSERT may have a handler still waiting. This body runs
    // before the base fixture is destroyed, so the handler can finish by then.
    ~LaunchFormTest() override { release_launch(); }

    // Zones as the daemon's poll reports them (none: not supported).
    void poll_with_zones(std::vector<Zone> zones, InfoReply instances = {})
    {
        ZonesReply reply;
        for (auto& z : zones)
            *reply.add_zones() = z;
        // The handler is replaced, not added to, so a second call gives the daemon a new set of
        // zones. Both answers must be in place before poll_once, which asks for them.
        daemon.on_zones = FakeDaemon::replies<ZonesReply, ZonesRequest>({reply});
        serve_instances(std::move(instances));
        poll_once();
    }

    // The form refers to the container and, through its callback, to this fixture. The tests keep
    // it in a local variable, so it is gone before either of them.
    std::unique_ptr<LaunchForm> make_form(FindReply::ImageInfo launched = image("24.04",
                                                                                {"nimbus"}))
    {
        auto form =
            std::make_unique<LaunchForm>(container, std::move(launched), [this] { ++closed; });
        form->resize(800, 1200);
        form->show();
        form->activateWindow();
        // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and can't
        // be used in a function that returns one.
        EXPECT_TRUE(QTest::qWaitForWindowActive(form.get()));
        return form;
    }

    // The requests are protobuf text, so a test can compare one whole, as with the default launch,
    // or search it for a single field such as the zone.
    std::vector<std::string> launches() const
    {
        std::vector<std::string> requests;
        for (const auto& arrival : daemon.arrivals("launch"))
            requests.push_back(arrival.request);
        return requests;
    }

    // The flag changes under the mutex, so a handler that is just about to sleep can't miss the
    // change. The lock is dropped before notifying so that a woken handler can take it, and all
    // are notified because several launches may be waiting. Later launches pass straight through.
    void release_launch()
    {
        {
            const std::lock_guard lock{shared->mutex};
            shared->hold_launch = false;
        }
        shared->released.notify_all();
    }

    kestrovia::test::CapturedGuiLog log;
    // The handlers hold copies of the pointer to this, so the mutex, the condition and the
    // settings live until the last handler is gone, even when the fixture's own pointer went
    // first.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable released;
        bool hold_launch = false;
        std::map<std::string, std::string> settings{{"local.driver", "hcs"},
                                                    {"local.bridged-network", "eth0"}};
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    // This must come before the click that launches: a handler that has already passed its wait
    // isn't held by it.
    void hold_launches()
    {
        const std::lock_guard lock{shared->mutex};
        shared->hold_launch = true;
    }
    // Counts the calls of the form's closing callback: one after Launch, none after launching and
    // configuring the next, or after a refused name.
    int closed = 0;
};
} // namespace

TEST_F(LaunchFormTest, AnEmptyNameLaunchesUnderTheRandomNameWithDefaultResources)
{
    poll_with_zones({});
    auto form = make_form();
    EXPECT_FALSE(form->zone_field()) << "no zone field without zone support";
    EXPECT_EQ(form->name_field()->field()->placeholderText(), "brave-otter");

    // Nothing was typed, so the name shown as the placeholder is the one that is sent.
    QTest::mouseClick(form->launch_button(), Qt::LeftButton);
    ASSERT_TRUE(daemon.wait_for("launch", 1));
    // Comparing the whole text also shows what is absent: no zone and no network option. The sizes
    // go out in bytes with a B: 1073741824 is 1 GiB and 5368709120 is 5 GiB.
    EXPECT_EQ(launches()[0], R"(instance_name: "brave-otter" image: "nimbus" num_cores: 1 )"
                             R"(mem_size: "1073741824B" disk_space: "5368709120B")");
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(container.sidebar_key().get(), "vm-brave-otter");
}

TEST_F(LaunchFormTest, ARefusedNameStopsTheLaunchAndNamesInUseAreRefused)
{
    // Holding matters for the second half: a launch that ended at once could take its row away
    // before the test has looked at it.
    hold_launches();
    poll_with_zones(
        {}, info_reply({{"web", InstanceStatus::RUNNING}, {"old", InstanceStatus::DELETED}}));
    auto form = make_form();
    auto* name = form->name_field();
    struct Case
    {
        const char* typed;
        QString message;
    };
    for (const auto& c :
         std::vector<Case>{{"a", "Name must be at least two characters"},
                           {"a-", "Name must end in digit or letter"},
                           {"1a", "Name must start with a letter"},
                           {"a_b", "Name must contain only letters, numbers and dashes"},
                           {"web", "Name is already in use"},
                           {"old", "Name is already in use by a deleted instance"}})
    {
        // Each case starts from an empty field, or its letters would be added to the previous name
        // and another rule would answer.
        name->field()->clear();
        QTest::keyClicks(name->field(), c.typed);
        EXPECT_EQ(name->error_text(), c.message) << c.typed << " (shown while typing)";
        // The click checks the other half of the rule: the message alone isn't enough, the button
        // must also send nothing and leave the form open.
        QTest::mouseClick(form->launch_button(), Qt::LeftButton);
    }
    // Work queued by the clicks gets its turn first, so that the check for no launch isn't made
    // too early.
    QCoreApplication::processEvents();
    EXPECT_TRUE(daemon.arrivals("launch").empty());
    EXPECT_EQ(closed, 0);

    // A name being launched is taken too, while its launch runs.
    name->field()->clear();
    // The daemon's poll listed "web" and "old" but not "fresh", so the first launch is accepted.
    // The second typing is refused because of the entry in launching_vms.
    QTest::keyClicks(name->field(), "fresh");
    QTest::mouseClick(form->launch_next_button(), Qt::LeftButton);
    ASSERT_TRUE(daemon.wait_for("launch", 1));
    EXPECT_EQ(container.launching_vms().get().size(), 1u);
    name->field()->clear();
    QTest::keyClicks(name->field(), "fresh");
    EXPECT_EQ(name->error_text(), "Name is already in use");

    release_launch();
    ASSERT_TRUE(process_events_until([&] { return container.launching_vms().get().empty(); }))
        << "the launching row goes when the stream ends";
}

// A core image lowers the sliders' minimums to 512 MiB of memory and 1 GiB of disk, while the
// proposed values stay at 1 GiB and 5 GiB. For the server image the minimums are equal to those
// proposed values. 5368709120 is beyond 32 bits, so the limits need a wider type.
TEST_F(LaunchFormTest, ACoreImageHasSmallerMinimumsAndTheSameDefaults)
{
    poll_with_zones({});
    const auto core = make_form(image("core24", {"core24"}));
    EXPECT_EQ(core->memory()->slider().limits().min, 536870912);
    EXPECT_EQ(core->disk()->slider().limits().min, 1073741824);
    EXPECT_EQ(core->memory()->slider().value(), 1073741824);
    EXPECT_EQ(core->disk()->slider().value(), 5368709120);
    const auto server = make_form(image("24.04", {"nimbus"}));
    EXPECT_EQ(server->memory()->slider().limits().min, 1073741824);
    EXPECT_EQ(server->disk()->slider().limits().min, 5368709120);
}

TEST_F(LaunchFormTest, AllZonesUnavailableDisablesLaunchAndEnablingThemAsksTheDaemon)
{
    daemon.on_zones_state =
        FakeDaemon::replies<ZonesStateReply, ZonesStateRequest>({ZonesStateReply{}});
    poll_with_zones({zone("zone1", false), zone("zone2", false)});
    auto form = make_form();
    ASSERT_TRUE(form->zone_field());
    EXPECT_FALSE(form->zone_available());
    EXPECT_FALSE(form->launch_button()->isEnabled());
    EXPECT_FALSE(form->launch_next_button()->isEnabled());
    EXPECT_EQ(form->launch_button()->toolTip(), "All zones are unavailable");
    EXPECT_EQ(form->zone_field()->error_label()->text(), "All zones are unavailable");
    // The suffix belongs to the menu's text alone: requests and chosen_zone carry the plain name.
    EXPECT_EQ(form->zone_field()->menu()->itemText(0), "zone1 (unavailable)");
    // The two links exclude each other. With no zone available the form offers to enable them all;
    // the link for one zone is for a chosen zone that is down while another is up.
    EXPECT_FALSE(form->enable_all_zones_link()->isHidden());
    EXPECT_TRUE(form->enable_zone_link()->isHidden());

    QTest::mouseClick(form->enable_all_zones_link(), Qt::LeftButton);
    ASSERT_TRUE(daemon.wait_for("zones_state", 1));
    // The request lists the zones by name, and both were reported unavailable, so both are in it.
    EXPECT_EQ(daemon.arrivals("zones_state")[0].request,
              R"(available: true zones: "zone1" zones: "zone2")");
    ASSERT_TRUE(
        process_events_until([&] { return !container.notifications().list().get().empty(); }));
    EXPECT_EQ(container.notifications().list().get()[0]->describe().text, "All zones enabled");

    // The next poll sees them available: the first is proposed, and launching goes again.
    poll_with_zones({zone("zone1", true), zone("zone2", true)});
    ASSERT_TRUE(process_events_until([&] { return form->chosen_zone() == "zone1"; }));
    EXPECT_TRUE(form->zone_available());
    EXPECT_TRUE(form->launch_button()->isEnabled());
    QTest::mouseClick(form->launch_button(), Qt::LeftButton);
    ASSERT_TRUE(daemon.wait_for("launch", 1));
    EXPECT_NE(launches()[0].find(R"(zone: "zone1")"), std::string::npos) << launches()[0];
}

TEST_F(LaunchFormTest, AChosenUnavailableZoneIsNamedAndCanBeEnabledAlone)
{
    daemon.on_zones_state =
        FakeDaemon::replies<ZonesStateReply, ZonesStateRequest>({ZonesStateReply{}});
    poll_with_zones({zone("zone1", true), zone("zone2", false)});
    auto form = make_form();
    ASSERT_TRUE(process_events_until([&] { return form->chosen_zone() == "zone1"; }))
        << "the first available zone is proposed";
    EXPECT_TRUE(form->zone_field()->error_label()->text().isEmpty());

    // Emitting the signal stands for a user's pick from the open menu. Index 1 is zone2, in the
    // order the daemon listed the zones.
    form->zone_field()->menu()->activated(1);
    EXPECT_EQ(form->chosen_zone(), "zone2");
    EXPECT_EQ(form->zone_field()->error_label()->text(), "zone2 is unavailable");
    EXPECT_FALSE(form->launch_button()->isEnabled());
    EXPECT_EQ(form->launch_button()->toolTip(), "Enable selected zone to launch");
    EXPECT_FALSE(form->enable_zone_link()->isHidden());
    EXPECT_TRUE(form->enable_all_zones_link()->isHidden());

    QTest::mouseClick(form->enable_zone_link(), Qt::LeftButton);
    ASSERT_TRUE(daemon.wait_for("zones_state", 1));
    // zone1 isn't in the request: this link enables the chosen zone and leaves the others as they
    // are.
    EXPECT_EQ(daemon.arrivals("zones_state")[0].request, R"(available: true zones: "zone2")");
    ASSERT_TRUE(
        process_events_until([&] { return !container.notifications().list().get().empty(); }));
    EXPECT_EQ(container.notifications().list().get()[0]->describe().text, "zone2 enabled");
}

TEST_F(LaunchFormTest, LaunchAndConfigureNextSendsTheBridgedOptionOnlyWhileTheSwitchIsOn)
{
    poll_with_zones({});
    auto form = make_form();
    // The switch depends on the daemon's answers about the bridged network, which arrive after the
    // form is made. Clicking a disabled switch would do nothing, hence the wait.
    ASSERT_TRUE(process_events_until([&] { return form->bridged_switch()->isEnabled(); }));
    EXPECT_EQ(form->bridged_text()->text(), "Connect to the bridged network.\nOnce established, "
                                            "you won't be able to unset the connection.");
    form->bridged_switch()->click();
    auto* name = form->name_field()->field();
    // Two launches go out with the switch on, because the form is reused: an option added again
    // for the second would show as a count of two.
    for (const auto* typed : {"first", "second"})
    {
        name->clear();
        QTest::keyClicks(name, typed);
        QTest::mouseClick(form->launch_next_button(), Qt::LeftButton);
    }
    form->bridged_switch()->click();
    name->clear();
    QTest::keyClicks(name, "third");
    QTest::mouseClick(form->launch_next_button(), Qt::LeftButton);
    ASSERT_TRUE(daemon.wait_for("launch", 3));
    EXPECT_EQ(closed, 0) << "the form stays for the next instance";

    // Each launch has a stream of its own, so the order of arrival isn't relied on. The counts are
    // kept by instance name instead.
    std::map<std::string, int> bridged;
    for (const auto& request : launches())
    {
        // The text up to and including the opening quote is 16 characters long, so at is where the
        // name begins. For "first" the next quote is five characters on, which gives the length.
        const auto at = request.find("instance_name: \"") + 16;
        const auto instance = request.substr(at, request.find('"', at) - at);
        int count = 0;
        for (auto p = request.find(R"(network_options { id: "bridged" })"); p != std::string::npos;
             p = request.find(R"(network_options { id: "bridged" })", p + 1))
            ++count;
        bridged[instance] = count;
    }
    EXPECT_EQ(bridged, (std::map<std::string, int>{{"first", 1}, {"second", 1}, {"third", 0}}));
}

TEST_F(LaunchFormTest, WithoutAValidBridgedNetworkTheSwitchIsOffAndSaysWhy)
{
    // The fake daemon reports eth0 as its one interface, so a setting of eth7 names a network that
    // doesn't exist. It is changed before the form is made, which then reads the new value.
    shared->settings["local.bridged-network"] = "eth7";
    poll_with_zones({});
    auto form = make_form();
    ASSERT_TRUE(process_events_until(
        [&]
        { return form->bridged_text()->text().startsWith("No valid bridged network is set."); }));
    EXPECT_FALSE(form->bridged_switch()->isEnabled());
    EXPECT_FALSE(form->bridged_switch()->isChecked());
}

TEST_F(LaunchFormTest, AMountStillInTheEditorIsLaunchedWithTheInstance)
{
    poll_with_zones({});
    auto form = make_form();
    QTest::mouseClick(form->add_mount_button(), Qt::LeftButton);
    ASSERT_TRUE(form->mount_editor());
    EXPECT_TRUE(form->add_mount_button()->isHidden());
    const auto home = KvPlatform::instance().home_directory().toStdString();
    EXPECT_EQ(form->mount_editor()->source()->text().toStdString(), home)
        << "the home folder is proposed";

    QTest::keyClicks(form->name_field()->field(), "mounted");
    // The mount was not saved first. Launching has to take the editor's current content along, or
    // the folder on screen would be lost without a word.
    QTest::mouseClick(form->launch_button(), Qt::LeftButton);
    // The mount follows the launch's end, which the GUI thread hears.
    ASSERT_TRUE(process_events_until([&] { return !daemon.arrivals("mount").empty(); }));
    const auto mount = daemon.arrivals("mount")[0].request;
    EXPECT_NE(mount.find("source_path: \"" + home + "\""), std::string::npos) << mount;
    EXPECT_NE(mount.find(R"(instance_name: "mounted")"), std::string::npos) << mount;
    // No target was typed, so the request carries the default one: the source path placed under
    // /home/orlena/.
    EXPECT_NE(mount.find("target_path: \"/home/orlena/" + home + "\""), std::string::npos) << mount;
}

TEST_F(LaunchFormTest, SavedMountsAreListedAndRemovedAndCancelDiscardsTheEditor)
{
    poll_with_zones({});
    auto form = make_form();
    QTest::mouseClick(form->add_mount_button(), Qt::LeftButton);
    // Saving the untouched editor accepts the proposed home folder as the source, which gives the
    // one request counted below.
    QTest::mouseClick(form->save_mount_button(), Qt::LeftButton);
    ASSERT_EQ(form->mount_requests().size(), 1u);
    EXPECT_FALSE(form->mount_editor());

    // The home folder is taken now: the next editor proposes nothing.
    QTest::mouseClick(form->add_mount_button(), Qt::LeftButton);
    ASSERT_TRUE(form->mount_editor());
    EXPECT_EQ(form->mount_editor()->source()->text(), "");
    QTest::mouseClick(form->cancel_mount_button(), Qt::LeftButton);
    EXPECT_FALSE(form->mount_editor());
    EXPECT_EQ(form->mount_requests().size(), 1u);

    // The buttons are looked up after the cancelled edit, when one saved mount is listed. The
    // first is its remove button, and the click empties the list of requests.
    auto buttons = form->mounts_view()->findChildren<QToolButton*>();
    ASSERT_FALSE(buttons.empty());
    QTest::mouseClick(buttons.front(), Qt::LeftButton);
    EXPECT_TRUE(form->mount_requests().empty());
}

TEST_F(LaunchFormTest, TheCataloguesLaunchShowsTheInstanceAsLaunchingWithItsCard)
{
    hold_launches();
    FindReply reply;
    *reply.add_images_info() = image("24.04", {"nimbus", "lts"});
    // The answer must be set before the screen exists, since the screen asks for the images by
    // itself.
    daemon.on_find = FakeDaemon::replies<FindReply, FindRequest>({reply});
    CatalogueScreen screen{container, nullptr};
    screen.resize(900, 700);
    screen.show();
    // The images come a second after the daemon's answer, on the fixture's clock.
    ASSERT_TRUE(process_events_until(
        [&]
        {
            // The fixture's clock moves when it is told to. It is advanced inside the loop because
            // the daemon's answer comes at an unknown moment; after it, ten steps of 100 ms make
            // up the second.
            scheduler.advance(std::chrono::milliseconds{100});
            return !screen.loading();
        }));
    ASSERT_EQ(screen.cards().size(), 1u);

    QTest::mouseClick(screen.cards()[0]->launch_button(), Qt::LeftButton);
    ASSERT_TRUE(daemon.wait_for("launch", 1));
    // The same text as for a form launched with an empty name: both ways share the random name and
    // the default resources.
    EXPECT_EQ(launches()[0], R"(instance_name: "brave-otter" image: "nimbus" num_cores: 1 )"
                             R"(mem_size: "1073741824B" disk_space: "5368709120B")");
    // The row and the card are there to be checked because the launch is held; they belong to a
    // launch still running.
    ASSERT_EQ(container.launching_vms().get().size(), 1u);
    EXPECT_EQ(container.launching_vms().get()[0].name(), "brave-otter");
    ASSERT_EQ(container.notifications().list().get().size(), 1u);
    EXPECT_TRUE(dynamic_cast<const LaunchingNotification*>(
        container.notifications().list().get()[0].get()));
    EXPECT_EQ(container.sidebar_key().get(), "catalogue") << "quick launch stays on the catalogue";

    // Configure opens the form in the side panel for the card's image.
    QTest::mouseClick(screen.cards()[0]->configure_button(), Qt::LeftButton);
    // The checked cast comes first and ends the test on failure, so the static_cast below is sure
    // to have a LaunchForm.
    ASSERT_TRUE(dynamic_cast<LaunchForm*>(screen.side_panel()));
    QTest::mouseClick(static_cast<LaunchForm*>(screen.side_panel())->cancel_button(),
                      Qt::LeftButton);
    EXPECT_FALSE(screen.side_panel());

    release_launch();
    ASSERT_TRUE(process_events_until([&] { return container.launching_vms().get().empty(); }));
}
