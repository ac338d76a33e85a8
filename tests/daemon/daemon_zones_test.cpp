/*
 * Runs the daemon's zones, zones_state and launch handlers against mock instances and a real
 * BaseAvailabilityZoneManager, and checks zone flags, instance states and returned statuses. A
 * test first fills zone_of, then calls start_with, then sends requests through set_zones and reads
 * the outcome through reported and state_of. The mock set_available action keeps its memory of who
 * was running in ran_before, so a zone's way back up depends on its earlier way down. Starting
 * instances goes on in the background after the request has been answered, so tests call settle
 * before they check a state that depends on it.
 */
#include "handler_test_fixture.h"

#include <kestrovia/platform/backends/shared/base_availability_zone_manager.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using namespace std::chrono_literals;
using State = kv::VirtualMachine::State;
using ZonesCall = kt::HandlerCall<kv::ZonesRequest, kv::ZonesReply>;
using ZonesStateCall = kt::HandlerCall<kv::ZonesStateRequest, kv::ZonesStateReply>;
using LaunchCall = kt::HandlerCall<kv::LaunchRequest, kv::LaunchReply>;

namespace
{
// Wires each mock instance to a zone of a real manager, so a zone request changes the same zone
// objects that the tests inspect directly.
struct ZonesTest : kt::HandlerTest
{
    ZonesTest()
    {
        kv::logging::set_logger(logger);
        auto manager = std::make_unique<kv::BaseAvailabilityZoneManager>(storage / "zones");
        // The raw pointer has to be taken before the move, which leaves manager null.
        zones_manager = manager.get();
        owned_zones = std::move(manager);

        extra_setup = [this](kt::MockVirtualMachine& vm)
        {
            // The zone is looked up once, when the instance is set up, so an entry added to
            // zone_of afterwards has no effect on it. A name without an entry lands in zone1.
            const auto zone = zone_of.find(vm.name);
            ON_CALL(vm, get_zone)
                .WillByDefault(ReturnRef(zones_manager->get_zone(
                    zone == zone_of.end() ? std::string{"zone1"} : zone->second)));
            // As the instance model follows its zone.
            ON_CALL(vm, set_available)
                .WillByDefault(
                    [this, &vm](bool available)
                    {
                        // The reference stays good because std::map does not move its elements. A
                        // name seen for the first time gets false.
                        auto& was_running = ran_before[vm.name];
                        // A request for the condition the instance is already in ends here and
                        // leaves the memory untouched. For example, false on an unavailable
                        // instance compares false == false, so a second "down" cannot overwrite a
                        // remembered true with false.
                        if (available == (vm.state() != State::unavailable))
                            return false;
                        if (available)
                        {
                            // The instance comes back as off whatever it was before; the returned
                            // flag says whether it had been running and so should be started
                            // again.
                            vm.change_state(State::off);
                            return was_running;
                        }
                        // Read before the shutdown, which may itself change the state and would
                        // make a running instance look stopped.
                        const State current = vm.state();
                        was_running = current == State::starting || current == State::restarting ||
                                      current == State::running;
                        // If shutdown throws, the next line is not reached and the instance keeps
                        // its state instead of turning unavailable. The failure test relies on
                        // this.
                        vm.shutdown(kv::ShutdownPolicy::Poweroff);
                        vm.change_state(State::unavailable);
                        return false;
                    });
        };
    }

    // Sends one zone change and waits for its end, so it cannot be used while something the change
    // needs is still held back by the test. An empty list of names is sent as it is.
    grpc::Status set_zones(const std::vector<std::string>& names, bool available)
    {
        ZonesStateCall call;
        for (const auto& name : names)
            call.request.add_zones(name);
        call.request.set_available(available);
        daemon->zones_state(&call.request, &call.stream, &call.context);
        const auto status = call.status();
        // Holds for refused and failed changes too: the outcome travels in the status alone.
        EXPECT_THAT(call.replies(), IsEmpty());
        return status;
    }

    // Each zone's availability as `zones` reports it.
    std::map<std::string, bool> reported(grpc::Status* status = nullptr)
    {
        ZonesCall call;
        daemon->zones(&call.request, &call.stream, &call.context);
        const auto result = call.status();
        if (status)
            *status = result;
        std::map<std::string, bool> flags;
        for (const auto& reply : call.replies())
            for (const auto& zone : reply.zones())
                flags[zone.name()] = zone.available();
        return flags;
    }

    State state_of(const std::string& name) { return instance(name).state(); }

    // The background readiness waits of a zone change have finished.
    void settle()
    {
        // Waits for the daemon's list of async watchers to drain, and fails the test if it does
        // not.
        EXPECT_TRUE(kt::spin_until([this] { return daemon->async_watchers.empty(); }));
    }

    // Not owning: the manager itself was handed to owned_zones.
    kv::BaseAvailabilityZoneManager* zones_manager{nullptr};
    // Instance name to zone name; fill it before start_with.
    std::map<std::string, std::string> zone_of;
    // Instance name to whether it was starting, restarting or running when its zone last took it
    // down.
    std::map<std::string, bool> ran_before;
};

TEST_F(ZonesTest, zonesAreListedWithTheirSubnets)
{
    start_with({});
    ZonesCall call;
    daemon->zones(&call.request, &call.stream, &call.context);
    ASSERT_TRUE(call.status().ok());
    const auto replies = call.replies();
    // Fatal checks, because the loop below indexes the reply and its three zones.
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].zones_size(), 3);

    const std::regex cidr{R"(\d+\.\d+\.\d+\.\d+/24)"};
    for (int index = 0; index < 3; ++index)
    {
        const auto& zone = replies[0].zones(index);
        EXPECT_EQ(zone.name(), fmt::format("zone{}", index + 1));
        EXPECT_TRUE(zone.available());
        EXPECT_TRUE(std::regex_match(zone.subnet(), cidr)) << zone.subnet();
        EXPECT_EQ(zone.subnet(), zones_manager->get_zone(zone.name()).get_subnet().as_string());
    }
}

TEST_F(ZonesTest, aBackendWithoutZonesRefusesBoth)
{
    ON_CALL(factory(), supports_availability_zones).WillByDefault(Return(false));
    start_with({{"runner", State::running}});
    // The refusal has to come before any instance is touched.
    EXPECT_CALL(instance("runner"), set_available).Times(0);

    grpc::Status listed;
    EXPECT_THAT(reported(&listed), IsEmpty());
    EXPECT_EQ(listed.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(listed.error_message(), "Feature is not supported in this backend");

    const auto changed = set_zones({"zone1"}, false);
    EXPECT_EQ(changed.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(changed.error_message(), "Feature is not supported in this backend");
}

// A zone that goes down takes its instances with it; when it comes back, those that ran run
// again and the others stay off. Instances of other zones never notice.
TEST_F(ZonesTest, instancesFollowTheirZoneDownAndBackUp)
{
    zone_of = {{"runner", "zone1"}, {"idle", "zone1"}, {"bystander", "zone2"}};
    start_with(
        {{"runner", State::running}, {"idle", State::stopped}, {"bystander", State::running}});
    // Without Times this means exactly once. It sets no action, so the ON_CALL default still runs.
    EXPECT_CALL(instance("runner"), shutdown(kv::ShutdownPolicy::Poweroff));
    EXPECT_CALL(instance("bystander"), set_available).Times(0);

    ASSERT_TRUE(set_zones({"zone1"}, false).ok());
    EXPECT_EQ(state_of("runner"), State::unavailable);
    EXPECT_EQ(state_of("idle"), State::unavailable);
    EXPECT_EQ(state_of("bystander"), State::running);
    EXPECT_EQ(reported(),
              (std::map<std::string, bool>{{"zone1", false}, {"zone2", true}, {"zone3", true}}));
    EXPECT_FALSE(zones_manager->get_zone("zone1").is_available());

    // Again: nothing more happens to anyone.
    EXPECT_CALL(instance("runner"), shutdown).Times(0);
    // gMock tries the newest expectation first, so a second power-off would hit the Times(0) above
    // and not the earlier expectation.
    ASSERT_TRUE(set_zones({"zone1"}, false).ok());
    EXPECT_EQ(state_of("runner"), State::unavailable);

    EXPECT_CALL(instance("runner"), start());
    EXPECT_CALL(instance("runner"), wait_until_ssh_up);
    EXPECT_CALL(instance("idle"), start()).Times(0);
    ASSERT_TRUE(set_zones({"zone1"}, true).ok());
    // The wait for SSH runs after the reply, so runner need not have reached running until this
    // returns.
    settle();
    EXPECT_EQ(state_of("runner"), State::running);
    // It was stopped before, but an instance returning with its zone is set to off.
    EXPECT_EQ(state_of("idle"), State::off);
    EXPECT_TRUE(reported().at("zone1"));
    // Checks that runner was started by now and drops its expectations; the ON_CALL defaults stay.
    Mock::VerifyAndClearExpectations(&instance("runner"));

    // An available zone made available starts nothing.
    EXPECT_CALL(instance("idle"), start()).Times(0);
    EXPECT_CALL(instance("runner"), start()).Times(0);
    // Naming a zone twice is accepted and counts as naming it once.
    ASSERT_TRUE(set_zones({"zone1", "zone1"}, true).ok());
    settle();
}

// An instance powered off with its zone leaves no mount server behind; the mount is started
// again when the zone comes back and the instance boots.
TEST_F(ZonesTest, theMountsOfAnInstanceThatGoesDownWithItsZoneEnd)
{
    // With zone_of empty, runner falls into zone1.
    start_with({{"runner", State::running}});
    auto mount = std::make_shared<NiceMock<kt::MockMountHandler>>();
    EXPECT_CALL(*mount, start_impl);
    // A bare nullptr has no stream type, so the cast names one. The mount is started before the
    // daemon gets it, so that there is an active mount to stop.
    mount->start(static_cast<kv::ServerStream<kv::StartReply, kv::StartRequest>*>(nullptr), 1s);
    daemon->mount_handlers["runner"]["/home/orlena/mock"] = mount;
    {
        // The mount may be stopped only once the instance has been powered off.
        InSequence order;
        EXPECT_CALL(instance("runner"), shutdown(kv::ShutdownPolicy::Poweroff));
        EXPECT_CALL(*mount, stop_impl(true));
    }
    ASSERT_TRUE(set_zones({"zone1"}, false).ok());
    EXPECT_FALSE(mount->is_active());
    // The stop has to have happened by here, not later when the zone returns.
    Mock::VerifyAndClearExpectations(mount.get());

    EXPECT_CALL(*mount, start_impl);
    ASSERT_TRUE(set_zones({"zone1"}, true).ok());
    settle();
    EXPECT_TRUE(mount->is_active());
}

TEST_F(ZonesTest, noZoneNamedMeansEveryZone)
{
    zone_of = {{"a", "zone1"}, {"b", "zone2"}, {"c", "zone3"}};
    start_with({{"a", State::running}, {"b", State::off}, {"c", State::running}});
    // The instance that is off becomes unavailable as well, not just the two that run.
    ASSERT_TRUE(set_zones({}, false).ok());
    for (const auto& name : {"a", "b", "c"})
        EXPECT_EQ(state_of(name), State::unavailable) << name;
    for (const auto& [zone, available] : reported())
        EXPECT_FALSE(available) << zone;
}

TEST_F(ZonesTest, anUnknownZoneChangesNothing)
{
    zone_of = {{"runner", "zone1"}};
    start_with({{"runner", State::running}});
    EXPECT_CALL(instance("runner"), set_available).Times(0);
    // The known zone comes first, so a handler that applied names one by one would already have
    // taken zone1 down before it met the unknown one.
    const auto status = set_zones({"zone1", "nowhere"}, false);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "no AZ with name \"nowhere\" found");
    EXPECT_TRUE(reported().at("zone1"));
}

// The countdown goes as a cancelled one does; the client of the zone change hears nothing of it.
TEST_F(ZonesTest, aZoneThatGoesDownCancelsAPendingStopQuietly)
{
    zone_of = {{"runner", "zone1"}};
    start_with({{"runner", State::running}});
    // Ten minutes is far longer than the test runs, so the countdown cannot end by itself and only
    // the zone change can remove it.
    ASSERT_TRUE(daemon->lifecycle_requests->shutdown_vm(instance("runner"), 10min).ok());
    ASSERT_TRUE(daemon->delayed_shutdowns.contains("runner"));

    // set_zones also checks that no reply was sent, which is the quiet part.
    ASSERT_TRUE(set_zones({"zone1"}, false).ok());
    EXPECT_FALSE(daemon->delayed_shutdowns.contains("runner"));
    EXPECT_EQ(state_of("runner"), State::unavailable);
}

// A change that fails for one instance is taken back for all: every instance and every zone
// is what it was before the request.
TEST_F(ZonesTest, aFailedChangePutsEveryInstanceAndZoneBack)
{
    zone_of = {{"runner", "zone1"}, {"idle", "zone1"}, {"stubborn", "zone1"}};
    start_with(
        {{"runner", State::running}, {"idle", State::stopped}, {"stubborn", State::running}});
    // The throw leaves the mock set_available before it marks stubborn unavailable, so this
    // instance stays running throughout.
    ON_CALL(instance("stubborn"), shutdown)
        .WillByDefault(Throw(std::runtime_error{"the compute system does not answer"}));

    const auto down = set_zones({"zone1"}, false);
    EXPECT_EQ(down.error_code(), grpc::StatusCode::ABORTED);
    // The text of the exception reaches the client unchanged.
    EXPECT_EQ(down.error_message(), "the compute system does not answer");
    settle();
    EXPECT_EQ(state_of("runner"), State::running) << "it ran before: it runs again";
    // Either is right: off if idle was taken down and brought back, stopped if the failure came
    // before its turn.
    EXPECT_TRUE(state_of("idle") == State::off || state_of("idle") == State::stopped);
    EXPECT_EQ(state_of("stubborn"), State::running);
    EXPECT_TRUE(reported().at("zone1"));

    // Now the zone goes down for real, and one instance cannot start when it comes back.
    ON_CALL(instance("stubborn"), shutdown)
        .WillByDefault([this](kv::ShutdownPolicy)
                       { instance("stubborn").change_state(State::stopped); });
    // The newer ON_CALL replaces the throwing one, so all three instances now go down and the zone
    // change holds.
    ASSERT_TRUE(set_zones({"zone1"}, false).ok());
    ON_CALL(instance("stubborn"), start)
        .WillByDefault(Throw(std::runtime_error{"no memory for the instance"}));

    // stubborn was running when the zone went down, so its return asks for a start, and that start
    // throws.
    const auto up = set_zones({"zone1"}, true);
    EXPECT_EQ(up.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(up.error_message(), "no memory for the instance");
    settle();
    for (const auto& name : {"runner", "idle", "stubborn"})
        EXPECT_EQ(state_of(name), State::unavailable) << name;
    EXPECT_FALSE(reported().at("zone1"));

    // The others still remember what they were: with the fault gone, the zone comes back as it
    // should.
    ON_CALL(instance("stubborn"), start)
        .WillByDefault([this] { instance("stubborn").change_state(State::running); });
    ASSERT_TRUE(set_zones({"zone1"}, true).ok());
    settle();
    // Needs the memory to have survived the change that was taken back: true for runner, false for
    // idle.
    EXPECT_EQ(state_of("runner"), State::running);
    EXPECT_EQ(state_of("idle"), State::off);
}
// A launch whose zone goes down before the launch has made its instance does not start it in
// the zone: neither when the zone went down while the image downloaded, nor when the download
// ended while the zone's instances were still being powered off. The launch fails naming the
// zone and leaves nothing of the instance behind.
TEST_F(ZonesTest, aLaunchIntoAZoneThatWentDownMeanwhileStartsNothing)
{
    zone_of = {{"resident", "zone1"}, {"midway", "zone1"}, {"downloading", "zone1"}};
    // A copy of the fixture's setup, captured by value below; calling extra_setup from its own
    // replacement would recurse without end.
    const auto follow_zone = extra_setup;
    extra_setup = [follow_zone](kt::MockVirtualMachine& vm)
    {
        follow_zone(vm);
        // The launched instances do not exist yet, so the ban on starting is placed on each one as
        // it is set up.
        if (vm.name != "resident")
            EXPECT_CALL(vm, start()).Times(0);
    };
    start_with({{"resident", State::running}});

    // The mutex guards the four flags, which the mock actions and the test body use from different
    // threads.
    std::mutex mutex;
    std::condition_variable changed;
    bool fetch_released = false;
    bool fetched = false;
    bool powering_off = false;
    bool power_off_released = false;
    const auto set = [&](bool& flag)
    {
        {
            std::lock_guard lock{mutex};
            flag = true;
        }
        changed.notify_all();
    };
    // The predicate covers a flag set before the wait begins as well as spurious wake-ups. The 30
    // second limit lets a broken handshake end in failed checks and not in a hang.
    const auto wait_for = [&](const bool& flag)
    {
        std::unique_lock lock{mutex};
        changed.wait_for(lock, 30s, [&] { return flag; });
    };
    const auto holds = [&](const bool& flag)
    {
        std::lock_guard lock{mutex};
        return flag;
    };
    // Holds a launch inside its download until the test releases it.
    ON_CALL(vault(), fetch_image)
        .WillByDefault(
            [&](auto&, auto&, auto&, auto&, auto&)
            {
                wait_for(fetch_released);
                set(fetched);
                return kv::VMImage{};
            });
    // Holds the zone change halfway, with resident still being powered off.
    ON_CALL(instance("resident"), shutdown)
        .WillByDefault(
            [&](kv::ShutdownPolicy)
            {
                set(powering_off);
                wait_for(power_off_released);
                instance("resident").change_state(State::stopped);
            });
    // Asking for the status waits for the launch to end, so the checks for leftovers see its final
    // result.
    const auto expect_refused = [this](LaunchCall& launch, const std::string& name)
    {
        const auto status = launch.status();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << name;
        EXPECT_THAT(status.error_message(), AllOf(HasSubstr("zone1"), HasSubstr("unavailable")))
            << name;
        EXPECT_FALSE(daemon->operative_instances.contains(name));
        EXPECT_FALSE(database_mentions(name));
    };

    // The download ends while the zone's instances are powered off.
    LaunchCall midway;
    midway.request.set_instance_name("midway");
    midway.request.set_zone("zone1");
    daemon->launch(&midway.request, &midway.stream, &midway.context);
    ZonesStateCall down;
    down.request.add_zones("zone1");
    down.request.set_available(false);
    // Sent directly because set_zones would wait for a status that cannot come before
    // power_off_released is set further down.
    daemon->zones_state(&down.request, &down.stream, &down.context);
    // The download may end only once the power-off has begun; otherwise the launch could get ahead
    // of the zone change.
    ASSERT_TRUE(kt::spin_until([&] { return holds(powering_off); }));
    set(fetch_released);
    ASSERT_TRUE(kt::spin_until([&] { return holds(fetched); }));
    // fetched only shows that the download is about to return. The pause gives the launch time to
    // carry on while the zone is still going down.
    kt::spin_for(200ms);
    set(power_off_released);
    ASSERT_TRUE(down.status().ok());
    expect_refused(midway, "midway");

    // The zone goes down while the image downloads.
    ASSERT_TRUE(set_zones({"zone1"}, true).ok());
    settle();
    {
        // Only the download flags are reset. power_off_released stays true, so the next power-off
        // does not block and set_zones can be used below.
        std::lock_guard lock{mutex};
        fetch_released = false;
        fetched = false;
    }
    LaunchCall downloading;
    downloading.request.set_instance_name("downloading");
    downloading.request.set_zone("zone1");
    daemon->launch(&downloading.request, &downloading.stream, &downloading.context);
    // The zone is fully down before the download is released, so the launch cannot have passed its
    // download by then.
    ASSERT_TRUE(set_zones({"zone1"}, false).ok());
    set(fetch_released);
    expect_refused(downloading, "downloading");
    EXPECT_EQ(state_of("resident"), State::unavailable);
}
} // namespace
