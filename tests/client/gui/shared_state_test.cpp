// The shared state over a fake daemon: the reactive values themselves, the poll's timing and its
// errors, what is derived from it (instances, placeholders, zones, availability) and the daemon's
// version.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"

#include <kestrovia/client/gui/state/observable.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::FakeDaemon;
using kestrovia::test::process_events_until;
using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace
{
// A watcher hears a set only when the content differs from the last value. The first set and the
// one that makes the zone available are heard, each with a list of one zone, which gives 1 and 1;
// the set after the inner block comes too late, as the watch ended with it.
TEST(Observable, TellsItsWatchersOnlyOfChangesAndStopsWithTheWatch)
{
    Observable<std::vector<Zone>> zones;
    std::vector<std::size_t> heard;
    {
        auto watch =
            zones.watch([&](const std::vector<Zone>& now) { heard.push_back(now.size()); });
        Zone zone;
        zone.set_name("zone1");
        zones.set({zone});
        zones.set({zone}); // equal by content: nobody hears it
        zone.set_available(true);
        zones.set({zone});
    }
    // The empty list differs from the last value, so the silence comes from the ended watch and
    // not from equal content.
    zones.set({});
    EXPECT_THAT(heard, ElementsAre(1u, 1u));
    EXPECT_EQ(zones.watcher_count(), 0u);
}

// The watcher added first is told first and drops the second while the round is still going on.
// That must neither upset the round nor let the second be called after its watch has ended.
TEST(Observable, AWatcherMayStopAnotherWhileBeingTold)
{
    Observable<int> value;
    // Declared before the first watch because that one's callback holds a reference to it.
    Watch second;
    int second_heard = 0;
    auto first = value.watch([&](int) { second.reset(); });
    second = value.watch([&](int) { ++second_heard; });
    value.set(1);
    EXPECT_EQ(second_heard, 0);
}

// A transient family hands out one shared member per key but does not keep it alive. When the last
// holder lets go the member is gone with its value, and the next get makes a new one.
TEST(Family, ATransientMemberLivesWhileHeldAndStartsAfreshAfter)
{
    int made = 0;
    Family<QString, Observable<int>> family{[&](const QString&)
                                            {
                                                ++made;
                                                return std::make_shared<Observable<int>>(0);
                                            },
                                            Family<QString, Observable<int>>::Lifetime::transient};
    {
        auto held = family.get("a");
        held->set(5);
        // Reading 5 through a second get proves that it is the held member; a new one would start
        // at 0.
        EXPECT_EQ(family.get("a")->get(), 5);
        EXPECT_EQ(made, 1);
    }
    // find only looks, while get makes what is missing, so the check for absence has to use find.
    EXPECT_EQ(family.find("a"), nullptr);
    EXPECT_EQ(family.get("a")->get(), 0);
    EXPECT_EQ(made, 2);
}

// Short names for the pairs of name and status given to info_reply.
InstanceStatus::Status RUNNING = InstanceStatus::RUNNING;
InstanceStatus::Status STOPPED = InstanceStatus::STOPPED;
InstanceStatus::Status DELETED = InstanceStatus::DELETED;

// The tests install handlers, let poll_once run a first poll and move the fake scheduler for later
// ones. Only the waiting times are simulated: calls to the fake daemon take real time, so after
// each advance a test still has to wait for the answer.
class SharedStateTest : public kestrovia::test::ShellFixture
{
protected:
    kestrovia::test::CapturedGuiLog log;
};

// Follows a launching instance from its placeholder to the daemon's own row, next to running,
// stopped and deleted ones.
TEST_F(SharedStateTest, InstancesAreShownByNameWithPlaceholdersAndWithoutDeletedOnes)
{
    serve_instances(info_reply({{"alpha", RUNNING}, {"gone", DELETED}, {"Beta", STOPPED}}));
    poll_once();

    LaunchRequest request;
    request.set_instance_name("zeta");
    request.set_num_cores(2);
    request.set_mem_size("2G");
    request.set_disk_space("10G");
    request.set_zone("zone2");
    request.set_image("24.04");
    container.add_launching(request);

    // Sorting is by character code, which puts the capital B of "Beta" before "alpha". The
    // placeholder is sorted in with the rest, and the deleted instance appears only in its own
    // list.
    EXPECT_THAT(container.vm_names().get(), ElementsAre("Beta", "alpha", "zeta"));
    EXPECT_THAT(container.deleted_vms().get(), ElementsAre("gone"));
    // The placeholder is filled from the launch request: the number of cores becomes text, and the
    // sizes and the image are copied as given. Its status is unknown, since the daemon has not
    // reported it yet.
    const auto zeta = container.vm_info("zeta")->get();
    EXPECT_EQ(status_of(zeta), InstanceStatus::UNKNOWN);
    EXPECT_EQ(zeta.cpu_count(), "2");
    EXPECT_EQ(zeta.memory_total(), "2G");
    EXPECT_EQ(zeta.disk_total(), "10G");
    EXPECT_EQ(zeta.instance_info().current_release(), "24.04");
    // No zones reported: the daemon does not support them, so the placeholder has none.
    EXPECT_FALSE(container.az_supported().get());
    EXPECT_EQ(zeta.zone().name(), "");
    EXPECT_TRUE(container.is_launching("zeta")->get());

    // The daemon reports the instance before the launch ends: its real row replaces the
    // placeholder.
    serve_instances(info_reply({{"alpha", RUNNING}, {"Beta", STOPPED}, {"zeta", STOPPED}}));
    poll_once();
    EXPECT_EQ(container.vm_statuses().get().at("zeta"), InstanceStatus::STOPPED);
    // alpha, Beta and zeta: the placeholder and the real row share a name and must not both be
    // counted.
    EXPECT_EQ(container.vm_infos().get().size(), 3u);

    // The same launch is added a second time, yet one removal by name is enough to leave the list
    // empty.
    container.add_launching(request);
    container.remove_launching("zeta");
    EXPECT_TRUE(container.launching_vms().get().empty());
    // An unknown name gives an empty info and not an error, so callers need no check before they
    // read it.
    EXPECT_TRUE(container.vm_info("nobody")->get().name().empty());
}

// Statuses, names and zones are told only when their own content changes, which spares their
// watchers needless work. The list of full infos is told after an unchanged poll too, so its
// watchers must expect repeats.
TEST_F(SharedStateTest, AnUnchangedPollTellsNoWatcherOfStatusesNamesOrZones)
{
    serve_instances(info_reply({{"a", RUNNING}}));
    poll_once();
    int statuses = 0, names = 0, zones = 0, lists = 0;
    // The watches are kept in variables because a discarded one would end its subscription at
    // once.
    auto w1 = container.vm_statuses().watch([&](const auto&) { ++statuses; });
    auto w2 = container.vm_names().watch([&](const auto&) { ++names; });
    auto w3 = container.zones().watch([&](const auto&) { ++zones; });
    auto w4 = container.vm_infos().watch([&](const auto&) { ++lists; });
    poll_once();
    // The counters only grow, so a sum of zero means that each of the three is zero.
    EXPECT_EQ(statuses + names + zones, 0);
    EXPECT_EQ(lists, 1);

    serve_instances(info_reply({{"a", STOPPED}}));
    poll_once();
    EXPECT_EQ(statuses, 1);
    // A changed status leaves the set of names equal, so the names stay silent although the same
    // poll changed the statuses.
    EXPECT_EQ(names, 0);
}

// Pins the arithmetic of the loop: the period ends 1900 ms after the first poll and a pause of 100
// ms follows, which makes 2000 ms between starts. At 1899 and at 1900 ms no second poll may be
// seen.
TEST_F(SharedStateTest, PollsStartTwoSecondsApartWithThePeriodRunningFromBeforeTheRequests)
{
    serve_instances(info_reply({}));
    poll_once();
    scheduler.advance(1899ms);
    // The condition is never true, so this just runs the event loop until its time is up and gives
    // a poll that came too early the chance to arrive.
    process_events_until([] { return false; }, 200);
    EXPECT_EQ(daemon.arrivals("info").size(), 1u);
    scheduler.advance(1ms); // the period is over: 100 ms of pause follow
    process_events_until([] { return false; }, 100);
    EXPECT_EQ(daemon.arrivals("info").size(), 1u);
    scheduler.advance(100ms);
    ASSERT_TRUE(daemon.wait_for("info", 2));
    EXPECT_EQ(daemon.arrivals("zones").size() >= 1, true);
}

// Zones is held back until the test releases it, so the error can show up in time only if the
// failed info call ends the poll by itself.
TEST_F(SharedStateTest, AFailingInfoEndsThePollAtOnceWithoutWaitingForZones)
{
    std::promise<void> release;
    // A shared future can be copied into the handler, and every zones call can wait on its own
    // copy.
    auto released = release.get_future().share();
    daemon.on_info = [](const InfoRequest&, auto*) {
        return grpc::Status{grpc::StatusCode::INTERNAL, "info broke"};
    };
    daemon.on_zones = [released](const ZonesRequest&, auto* stream)
    {
        // The limit keeps the server thread from waiting forever should the release not come.
        released.wait_for(std::chrono::seconds{20});
        stream->Write(ZonesReply{});
        return grpc::Status::OK;
    };
    container.start_polling();
    ASSERT_TRUE(process_events_until([&] { return container.poll_state().get().has_error(); }));
    // Lets the held zones call finish before the fixture is torn down.
    release.set_value();
    EXPECT_EQ(container.poll_state().get().error->message(), "info broke");
    EXPECT_FALSE(container.daemon_available().get());
}

// Follows the log and the restart delay through two failures and a recovery. A loop logs the same
// error once; a restarted loop has forgotten it and logs it again.
TEST_F(SharedStateTest, OneErrorIsLoggedOnceUntilItChangesAndTheLoopRestartsAfterABackOff)
{
    daemon.on_info = [](const InfoRequest&, auto*) {
        return grpc::Status{grpc::StatusCode::UNAVAILABLE, "daemon gone"};
    };
    daemon.on_zones = FakeDaemon::replies<ZonesReply, ZonesRequest>({ZonesReply{}});
    container.start_polling();
    ASSERT_TRUE(process_events_until([&] { return container.poll_state().get().has_error(); }));
    EXPECT_EQ(scheduler.next_delay(), 200ms); // the restart comes first

    // Two more polls of the running loop with the same error add nothing to the log.
    auto count = [&]
    {
        // Reads the log afresh on every call, so the same function can be used as a condition to
        // wait for. The search goes on one character after each hit, so it ends once the last one
        // is found.
        const auto text = log.text();
        std::size_t lines = 0;
        for (auto at = text.find("Error on polling info"); at != std::string::npos;
             at = text.find("Error on polling info", at + 1))
            ++lines;
        return lines;
    };
    EXPECT_EQ(count(), 1u);
    // One line, the error's text without a stack: the loop's own frames tell nothing.
    const auto text = log.text();
    const auto at = text.find("Error on polling info");
    const auto end = text.find('\n', at);
    // 14 is gRPC's code for UNAVAILABLE, the status the handler returned.
    EXPECT_EQ(text.substr(at, end - at),
              "Error on polling info: gRPC Error (code: 14, message: daemon gone)");
    // A stack line would start with a tab. If nothing follows the error, the compared piece is
    // empty and differs from a tab as well.
    EXPECT_NE(text.compare(end + 1, 1, "\t"), 0) << text; // no stack lines follow it
    // The restart begins afresh: an immediate poll, whose error is logged once more.
    scheduler.advance(200ms);
    ASSERT_TRUE(daemon.wait_for("info", 2));
    ASSERT_TRUE(process_events_until([&] { return count() == 2; }));
    // The second failure in a row doubles the wait, from 200 to 400 ms.
    EXPECT_EQ(scheduler.next_delay(), 400ms);

    // The daemon answers again: available, and the loop goes on.
    serve_instances(info_reply({{"a", RUNNING}}));
    // Well past the 400 ms back-off, so the restarted loop has polled again and met the new
    // handler.
    scheduler.advance(2000ms);
    ASSERT_TRUE(process_events_until([&] { return container.poll_state().get().has_data(); }));
    EXPECT_TRUE(container.daemon_available().get());
    EXPECT_THAT(container.vm_names().get(), ElementsAre("a"));
}

// The first field is decisive: when it is false, even good data does not make the daemon
// available. Otherwise loading and data count as available and an error does not, with one
// exception. Two cases share the code INTERNAL and end differently, so it is the ssh text about a
// missing exit status, not the code, that keeps the daemon available.
TEST(DaemonAvailability, FollowsTheBridgeAndThePollsError)
{
    using Poll = AsyncValue<PollResult>;
    struct Case
    {
        bool ffi;
        Poll poll;
        bool available;
    };
    const std::vector<Case> cases{
        {false, Poll::data({}), false},
        {true, Poll::loading(), true},
        {true, Poll::data({}), true},
        {true, Poll::failed(Error::other("no bridge")), false},
        {true, Poll::failed(Error::rpc(grpc::StatusCode::UNAVAILABLE, "connection refused")),
         false},
        {true,
         Poll::failed(Error::rpc(grpc::StatusCode::INTERNAL,
                                 "ssh: failed to obtain exit status for remote process 'x'")),
         true},
        {true, Poll::failed(Error::rpc(grpc::StatusCode::DEADLINE_EXCEEDED, "too slow")), false},
        {true, Poll::failed(Error::rpc(grpc::StatusCode::INTERNAL, "stream reset")), false},
        // Any other error of a call, also a handler's refusal, is a daemon that cannot be used.
        {true,
         Poll::failed(Error::rpc(grpc::StatusCode::FAILED_PRECONDITION,
                                 "The VirtualBox driver cannot work here: VBoxManage is missing")),
         false},
        {true, Poll::failed(Error::rpc(grpc::StatusCode::UNIMPLEMENTED, "no such method")), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(daemon_available_from(c.ffi, c.poll), c.available)
            << (c.poll.error ? c.poll.error->message() : "no error");
}

// The version follows the daemon's presence: loading before the first poll, asked for once the
// daemon is available, loading again when it goes, and asked anew when it returns. The handler is
// cleared in between, so the second call fails and its text replaces the version.
TEST_F(SharedStateTest, TheDaemonVersionIsLoadingUntilAskedAndFailsWithItsOwnText)
{
    serve_instances(info_reply({}));
    VersionReply version;
    version.set_version("9.9.9");
    daemon.on_version = FakeDaemon::replies<VersionReply, VersionRequest>({version});
    EXPECT_EQ(container.daemon_version().get(), "loading...");
    poll_once();
    ASSERT_TRUE(process_events_until([&] { return container.daemon_version().get() == "9.9.9"; }));

    // The daemon goes away: loading again; back, asked again, and this time it fails.
    daemon.on_version = {};
    daemon.on_info = [](const InfoRequest&, auto*) {
        return grpc::Status{grpc::StatusCode::UNAVAILABLE, "gone"};
    };
    // Carries the loop to its next poll, which meets the failing handler.
    scheduler.advance(2000ms);
    ASSERT_TRUE(process_events_until([&] { return !container.daemon_available().get(); }));
    EXPECT_EQ(container.daemon_version().get(), "loading...");
    serve_instances(info_reply({}));
    // The first back-off is 200 ms, so this is enough to restart the loop and poll again.
    scheduler.advance(200ms);
    ASSERT_TRUE(process_events_until(
        [&] { return container.daemon_version().get() == "failed to get version"; }));
}

// The data is optional so that the tray can tell a missing daemon from one without instances,
// which would be an empty map.
TEST_F(SharedStateTest, TheTrayDataIsNoneWhileTheDaemonIsAway)
{
    serve_instances(info_reply({{"a", RUNNING}}));
    poll_once();
    ASSERT_TRUE(container.tray_menu_data().get());
    EXPECT_EQ(container.tray_menu_data().get()->at("a"), InstanceStatus::RUNNING);
    daemon.on_info = [](const InfoRequest&, auto*) {
        return grpc::Status{grpc::StatusCode::UNAVAILABLE, "gone"};
    };
    scheduler.advance(2000ms);
    ASSERT_TRUE(process_events_until([&] { return !container.daemon_available().get(); }));
    EXPECT_FALSE(container.tray_menu_data().get());
    // A failed poll also empties the names; instances of a daemon that is away are not shown from
    // memory.
    EXPECT_TRUE(container.vm_names().get().empty());
}

// No polling is started, so the instances can only come from the update itself. Its future carries
// the error to whoever asked for it.
TEST_F(SharedStateTest, UpdateReplacesTheInstancesAtOnceAndItsErrorReachesTheCaller)
{
    serve_instances(info_reply({{"a", STOPPED}}));
    auto done = kestrovia::test::settled(container.update_all_vm_infos());
    EXPECT_TRUE(done.has_value());
    EXPECT_THAT(container.vm_names().get(), ElementsAre("a"));
    daemon.on_info = [](const InfoRequest&, auto*) {
        return grpc::Status{grpc::StatusCode::INTERNAL, "nope"};
    };
    auto failed = kestrovia::test::settled(container.update_all_vm_infos());
    ASSERT_TRUE(failed.has_error());
    EXPECT_EQ(failed.error().message(), "nope");
    // Unlike a failed poll, a failed update leaves the known instances in place.
    EXPECT_THAT(container.vm_names().get(), ElementsAre("a"));
}

// Everything but the preferences is supplied. Building the container still succeeds, and the
// missing store is noticed when it is first read.
TEST(SharedStateWithoutPreferences, ReadingTheStoreFails)
{
    kestrovia::test::FakeScheduler scheduler;
    kestrovia::test::FakeBridgeControls controls;
    ClientBridge bridge{QStringLiteral(KESTROVIA_FAKE_CLIENTBRIDGE)};
    ProviderContainer::Dependencies deps;
    // The container gets plain pointers to the bridge and the scheduler, so both are declared
    // before it and outlive it.
    deps.bridge = &bridge;
    deps.scheduler = &scheduler;
    deps.desktop_notifier = std::make_shared<kestrovia::test::RecordingDesktopNotifier>();
    ProviderContainer container{std::move(deps)};
    try
    {
        container.preferences();
        // FAIL records the failure and returns without throwing, so the catch below cannot swallow
        // it.
        FAIL() << "no store, yet it was read";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "SharedPreferences must be overridden");
    }
}
} // namespace

namespace
{
// The networks provider needs a driver and an available daemon. The test holds it while the daemon
// goes away and sees its value change in place.
TEST_F(SharedStateTest, HostNetworksFollowTheDriverAndTheDaemonsPresence)
{
    // Answers hcs whatever key is asked for, as the driver is the only setting this test depends
    // on.
    daemon.on_get = [](const GetRequest&, auto* stream)
    {
        GetReply reply;
        reply.set_value("hcs");
        stream->Write(reply);
        return grpc::Status::OK;
    };
    NetworksReply networks;
    networks.add_interfaces()->set_name("eth0");
    networks.add_interfaces()->set_name("br0");
    daemon.on_networks = FakeDaemon::replies<NetworksReply, NetworksRequest>({networks});
    serve_instances(info_reply({}));
    poll_once();

    const auto names = container.networks();
    // An empty list also counts as data, so waiting for data alone could end before the real names
    // are in.
    ASSERT_TRUE(process_events_until(
        [&] { return names->get().has_data() && !names->get().value->empty(); }));
    // The names keep the daemon's order; sorted, br0 would come first.
    EXPECT_THAT(*names->get().value, ElementsAre("eth0", "br0"));
    EXPECT_EQ(container.networks(), names) << "one provider while it is held";

    daemon.on_info = [](const InfoRequest&, auto*) {
        return grpc::Status{grpc::StatusCode::UNAVAILABLE, "gone"};
    };
    scheduler.advance(2000ms);
    ASSERT_TRUE(process_events_until([&] { return !container.daemon_available().get(); }));
    // Without a daemon the value is an empty list and not an error, so readers can treat it as
    // having no networks.
    EXPECT_TRUE(names->get().has_data());
    EXPECT_TRUE(names->get().value->empty());
}

// The first answer is kept, and the second caller gets it without another call. No poll has to run
// before it.
TEST_F(SharedStateTest, TheDaemonsInformationIsAskedOnce)
{
    DaemonInfoReply info;
    info.set_cpus(8);
    daemon.on_daemon_info = FakeDaemon::replies<DaemonInfoReply, DaemonInfoRequest>({info});
    EXPECT_EQ(kestrovia::test::settled(container.daemon_info()).value().cpus(), 8);
    EXPECT_EQ(kestrovia::test::settled(container.daemon_info()).value().cpus(), 8);
    EXPECT_EQ(daemon.arrivals("daemon_info").size(), 1u);
}
} // namespace
