/*
 * Drives the daemon's launch and create handlers with hand-built requests and checks the status,
 * the streamed replies and what remains in the daemon's tables. A LaunchCall bundles the request,
 * stream and context of one call; for a refusal the tests expect done() as soon as the handler
 * returns, while status() also serves launches that go on after that. Backend, image vault,
 * settings and zones are mocks whose defaults a test overrides. What the daemon takes over when it
 * starts, such as owned_zones, is set before start_daemon(), while defaults of the factory and the
 * vault may change between calls.
 */
#include "handler_test_fixture.h"
#include "launch_validation.h"
#include "mocks/mock_availability_zone.h"
#include "mocks/mock_availability_zone_manager.h"
#include "mocks/mock_platform.h"
#include "support/replaced_singleton.h"

#include <kestrovia/rpc/status_details.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using namespace std::chrono_literals;
using State = kv::VirtualMachine::State;
using Level = kv::logging::Level;
using LaunchCall = kt::HandlerCall<kv::LaunchRequest, kv::LaunchReply>;
using Codes = std::vector<int>;

namespace
{
// The helpers flatten replies and status details into plain values, so that a test can compare a
// whole stream or a whole list of codes in one expectation.
struct LaunchTest : kt::HandlerTest
{
    // The texts of the replies, one per reply, by what the reply carries.
    static std::vector<std::string> messages(const LaunchCall& call)
    {
        std::vector<std::string> result;
        for (const auto& reply : call.replies())
        {
            // The first match wins, so a reply that carries both an instance name and a reply
            // message counts as the instance. A reply with none of these parts adds no entry. Log
            // lines are cut to 12 characters: a line that begins with "*** Warning!" becomes "log
            // *** Warning!", whatever follows it.
            if (reply.has_create_message())
                result.push_back(reply.create_message());
            else if (reply.has_launch_progress())
                result.push_back("progress " + reply.launch_progress().percent_complete());
            else if (reply.has_vm_instance_name())
                result.push_back("instance " + reply.vm_instance_name());
            else if (!reply.reply_message().empty())
                result.push_back(reply.reply_message());
            else if (!reply.log_line().empty())
                result.push_back("log " + reply.log_line().substr(0, 12));
            else if (!reply.nets_need_bridging().empty())
                result.push_back("bridge " + reply.nets_need_bridging(0));
        }
        return result;
    }

    // Codes keep the order and the duplicates of the status. A status without LaunchError details
    // gives an empty list, which is what the cases with only too many CPUs expect.
    static Codes codes_of(const grpc::Status& status)
    {
        const auto error = kv::parse_status_details<kv::LaunchError>(status);
        return error ? Codes{error->error_codes().begin(), error->error_codes().end()} : Codes{};
    }

    // The id and the address go in unchecked, so a test can pass malformed ones such as "zz:zz".
    // Without the last argument the option asks for automatic mode, which matters for images that
    // refuse it.
    static kv::LaunchRequest::NetworkOptions
    network(const std::string& id, const std::string& mac = "", bool manual = false)
    {
        kv::LaunchRequest::NetworkOptions option;
        option.set_id(id);
        option.set_mac_address(mac);
        option.set_mode(manual ? kv::LaunchRequest::NetworkOptions::MANUAL
                               : kv::LaunchRequest::NetworkOptions::AUTO);
        return option;
    }

    // This is a default action and not an expectation: a test passes whether or not the daemon
    // asks for the networks, and a later EXPECT_CALL on the same method can still forbid the
    // question.
    void host_networks(std::vector<kv::NetworkInterfaceInfo> networks)
    {
        ON_CALL(factory(), networks).WillByDefault(Return(std::move(networks)));
    }
};

// Every problem with sizes, names and networks of one request comes back in one answer, which
// lists each code found; nothing is made for such a request.
TEST_F(LaunchTest, invalidArgumentsAreReportedTogetherWithTheirCodes)
{
    start_daemon();
    host_networks({{"br0", "switch", "a bridge", {}, false}});
    struct Case
    {
        // A case fills in the fields it wants refused and leaves the others empty, and an empty
        // size or name must add no code of its own.
        std::string mem, disk, name;
        std::vector<kv::LaunchRequest::NetworkOptions> networks;
        Codes codes;
    };
    // The rows pair a bad memory size with 1, a bad disk size with 2, a bad name with 3 and a bad
    // network with 4, listed in that order whichever are present. One option can add its code
    // twice: network("nonet", "zz:zz") has an unknown id and a malformed address, hence {4, 4}.
    // 511M and 1023M lie one step below the 512M and 1G that theLimitsThemselvesAreAccepted lets
    // through.
    const std::vector<Case> cases{
        {"511M", "", "", {}, {1}},
        {"a lot", "", "", {}, {1}},
        {"-1G", "", "", {}, {1}},
        {"", "1023M", "", {}, {2}},
        {"100M", "10M", "", {}, {1, 2}},
        {"", "", "a_b", {}, {3}},
        {"", "", "1abc", {}, {3}},
        {"", "", "ok/../../etc", {}, {3}},
        {"", "", "ends-", {}, {3}},
        // A name is one label of a host name; a far longer one is refused as quickly.
        {"", "", std::string(64, 'a'), {}, {3}},
        {"", "", std::string(1 << 20, 'a'), {}, {3}},
        {std::string(1 << 20, '1'), "", "", {}, {1}},
        {"", std::string(1 << 20, '1'), "", {}, {2}},
        {"", "", "", {network("nonet", "zz:zz")}, {4, 4}},
        {"", "", "", {network("br0", "52:54:00:12:34:5")}, {4}},
        {"511M", "1G", "b_c", {network("nonet")}, {1, 3, 4}},
    };
    for (const auto& c : cases)
    {
        // A new call for each case, as its stream and context belong to a single request; the
        // daemon is shared, so the checks after the loop cover all the cases together.
        LaunchCall call;
        call.request.set_mem_size(c.mem);
        call.request.set_disk_space(c.disk);
        call.request.set_instance_name(c.name);
        for (const auto& option : c.networks)
            *call.request.add_network_options() = option;
        daemon->launch(&call.request, &call.stream, &call.context);
        // ASSERT ends the test here if the call has not finished, before the next statement
        // dereferences its status. Three rows hold a text of 1 << 20 characters, so the failure
        // message takes just the first 80.
        ASSERT_TRUE(call.done()) << c.mem.substr(0, 80) << c.disk.substr(0, 80)
                                 << c.name.substr(0, 80);
        const auto status = *call.context.status();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), "Invalid arguments supplied");
        EXPECT_EQ(codes_of(status), c.codes)
            << c.mem.substr(0, 80) << " " << c.disk.substr(0, 80) << " " << c.name.substr(0, 80);
    }
    // The status message is the same for all cases, so the log is where the offending network name
    // and address can be read.
    EXPECT_TRUE(log->contains(Level::warning, "daemon", "Invalid network name \"nonet\""));
    EXPECT_TRUE(log->contains(Level::warning, "daemon", "Invalid MAC address \"zz:zz\""));
    EXPECT_THAT(daemon->preparing_instances, IsEmpty());
    EXPECT_THAT(daemon->operative_instances, IsEmpty());
    // No instance was recorded, so not even the database file may have been created.
    EXPECT_FALSE(std::filesystem::exists(database_file()));
}

// CPUs and memory beyond the host's are refused before anything is made, the limit in the
// message (memory also as its code); all of the host may be asked for.
TEST_F(LaunchTest, whatTheHostCannotGiveIsRefusedNamingItsLimit)
{
    kt::ReplacedSingleton<kv::platform::Platform, kt::MockPlatform> platform;
    ON_CALL(*platform, host_cpu_count()).WillByDefault(Return(8));
    // 16ull << 30 is 2^34 bytes, the "16.0GiB" of the messages; the shift needs the 64-bit type
    // because the result does not fit an int.
    ON_CALL(*platform, host_memory_bytes()).WillByDefault(Return(16ull << 30));
    start_daemon();
    struct Case
    {
        int cpus;
        std::string mem;
        std::string message;
        Codes codes;
    };
    // The row with 99999 CPUs asks for an allowed 1G, so its message names the CPUs alone. The
    // last row breaks both limits and still gets one status, with memory before CPUs in the
    // message and only the code for memory in the details.
    const std::vector<Case> cases{
        {9, "", "Invalid arguments supplied: CPUs more than the host's 8 not allowed", {}},
        {99999, "1G", "Invalid arguments supplied: CPUs more than the host's 8 not allowed", {}},
        {1,
         "17G",
         "Invalid arguments supplied: Memory more than the host's 16.0GiB not allowed",
         {1}},
        {9,
         "17G",
         "Invalid arguments supplied: Memory more than the host's 16.0GiB not allowed; CPUs more "
         "than the host's 8 not allowed",
         {1}},
    };
    for (const auto& c : cases)
    {
        LaunchCall call;
        call.request.set_num_cores(c.cpus);
        call.request.set_mem_size(c.mem);
        daemon->launch(&call.request, &call.stream, &call.context);
        ASSERT_TRUE(call.done()) << c.cpus << " " << c.mem;
        const auto status = *call.context.status();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), c.message);
        EXPECT_EQ(codes_of(status), c.codes) << c.cpus << " " << c.mem;
    }
    EXPECT_THAT(daemon->operative_instances, IsEmpty());

    // Eight cores and 16G equal the mocked limits exactly, so this fails if the comparison refuses
    // a request that reaches the limit without exceeding it.
    LaunchCall call;
    call.request.set_instance_name("whole-host");
    call.request.set_num_cores(8);
    call.request.set_mem_size("16G");
    daemon->create(&call.request, &call.stream, &call.context);
    EXPECT_TRUE(call.status().ok()) << call.status().error_message();
}

// The smallest sizes are allowed, a one-letter name is a name, and the defaults fill what the
// request leaves out.
TEST_F(LaunchTest, theLimitsThemselvesAreAccepted)
{
    start_daemon();
    struct Case
    {
        std::string mem, disk, name;
        std::int64_t memory;
    };
    // The expected memory is in bytes: 512M is 512 << 20, 1.5G is 1.5 * 2^30 = 3 << 29, and a size
    // left out becomes 1 << 30. The 63 letters are the longest name accepted, since 64 are refused
    // in the test of invalid arguments; "c-2" shows that a hyphen and a digit may follow the first
    // letter.
    for (const auto& c : std::vector<Case>{{"512M", "1G", "a", 512ll << 20},
                                           {"", "", "b", 1ll << 30},
                                           {"1.5G", "", "c-2", 3ll << 29},
                                           {"", "", std::string(63, 'd'), 1ll << 30}})
    {
        LaunchCall call;
        call.request.set_mem_size(c.mem);
        call.request.set_disk_space(c.disk);
        call.request.set_instance_name(c.name);
        daemon->create(&call.request, &call.stream, &call.context);
        const auto status = call.status();
        EXPECT_TRUE(status.ok()) << c.name << ": " << status.error_message();
        // at() throws when no description was made under this name, so a missing instance fails
        // the test instead of comparing against a default value.
        EXPECT_EQ(descriptions.at(c.name).mem_size.in_bytes(), c.memory);
    }
}

// Unlike the invalid arguments above, which share one general message, each of these refusals
// explains itself in the status message. A name that exists is an INVALID_ARGUMENT; the others are
// a FAILED_PRECONDITION.
TEST_F(LaunchTest, refusalsThatEndTheCallAtOnce)
{
    // Both names must count as taken, with and without the extra flag that "gone" carries.
    start_with({{"taken", State::stopped}, {"gone", State::stopped, true}});
    host_networks({{"br0", "switch", "a bridge", {}, false}});
    ON_CALL(*settings, get(QString{"local.bridged-network"})).WillByDefault(Return(QString{}));
    struct Case
    {
        // Applied to a fresh request, so the refusal can come only from what the case sets.
        std::function<void(kv::LaunchRequest&)> make;
        grpc::StatusCode code;
        std::string message;
    };
    const std::vector<Case> cases{
        {[](auto& r) { r.set_instance_name("taken"); }, grpc::StatusCode::INVALID_ARGUMENT,
         "instance \"taken\" already exists"},
        {[](auto& r) { r.set_instance_name("gone"); }, grpc::StatusCode::INVALID_ARGUMENT,
         "instance \"gone\" already exists"},
        {[](auto& r) { r.set_remote_name("daily"); }, grpc::StatusCode::FAILED_PRECONDITION,
         "Must specify an image when specifying a remote"},
        {[](auto& r) { *r.add_network_options() = network("bridged"); },
         grpc::StatusCode::FAILED_PRECONDITION,
         "You have to `kestrovia set local.bridged-network=<name>` to use the \"bridged\" "
         "shortcut."},
        {[](auto& r)
         {
             // The image is not refused by itself: the automatic mode that network() chooses by
             // default is what it cannot have. The manual launch after the loop uses the same
             // image and network and succeeds.
             r.set_image("plover");
             *r.add_network_options() = network("br0");
         },
         grpc::StatusCode::FAILED_PRECONDITION,
         "Automatic network configuration not available for plover. Consider using manual "
         "mode."},
        {[](auto& r)
         {
             r.set_image("wren");
             // With a remote the message names the image as "release:wren", where the case without
             // one says just "plover".
             r.set_remote_name("release");
             *r.add_network_options() = network("br0");
         },
         grpc::StatusCode::FAILED_PRECONDITION,
         "Automatic network configuration not available for release:wren. Consider using "
         "manual mode."},
    };
    for (const auto& c : cases)
    {
        LaunchCall call;
        c.make(call.request);
        daemon->launch(&call.request, &call.stream, &call.context);
        ASSERT_TRUE(call.done()) << c.message;
        EXPECT_EQ(call.context.status()->error_code(), c.code) << c.message;
        EXPECT_EQ(call.context.status()->error_message(), c.message);
    }

    // A manual interface works where automatic configuration does not.
    LaunchCall manual;
    manual.request.set_image("plover");
    *manual.request.add_network_options() = network("br0", "", true);
    daemon->create(&manual.request, &manual.stream, &manual.context);
    EXPECT_TRUE(manual.status().ok()) << manual.status().error_message();

    // The newer default takes precedence over the one set at the start. The shortcut now resolves
    // to eth9, but the host reports only br0, so the launch gets past the missing setting and
    // fails on the name that was set.
    ON_CALL(*settings, get(QString{"local.bridged-network"}))
        .WillByDefault(Return(QString{"eth9"}));
    LaunchCall bridged;
    *bridged.request.add_network_options() = network("bridged");
    daemon->launch(&bridged.request, &bridged.stream, &bridged.context);
    EXPECT_EQ(bridged.status().error_message(),
              "Invalid network 'eth9' set as bridged interface, use `kestrovia set "
              "local.bridged-network=<name>` to correct. See `kestrovia networks` for valid "
              "names.");
}

// An alias reaches the vault as the release of a query, while an image given as a file or web
// address is launched without that lookup.
TEST_F(LaunchTest, imagesAreLookedUpOnlyByAlias)
{
    start_daemon();
    // The empty result stands for an alias that no image has; the refusal then quotes both the
    // alias and the remote, here an empty one.
    EXPECT_CALL(vault(), all_info_for(Field(&kv::Query::release, "nope")))
        .WillOnce(Return(std::vector<std::pair<std::string, kv::VMImageInfo>>{}));
    LaunchCall unknown;
    unknown.request.set_image("nope");
    daemon->launch(&unknown.request, &unknown.stream, &unknown.context);
    ASSERT_TRUE(unknown.done());
    EXPECT_EQ(unknown.context.status()->error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(unknown.context.status()->error_message(),
              "Unable to find an image matching \"nope\" in remote \"\".");

    // The newest expectation is matched first, so from here on any lookup fails the test, although
    // the earlier expectation allowed one.
    EXPECT_CALL(vault(), all_info_for).Times(0);
    int made_names = 0;
    for (const auto* image : {"file:///srv/images/a.img", "https://images.invalid/a.img"})
    {
        LaunchCall call;
        call.request.set_image(image);
        // The names by-url1 and by-url2 differ because the first instance still exists when the
        // second is created, and a repeated name would be refused.
        call.request.set_instance_name(fmt::format("by-url{}", ++made_names));
        daemon->create(&call.request, &call.stream, &call.context);
        EXPECT_TRUE(call.status().ok()) << image << ": " << call.status().error_message();
    }
}

// Bridging takes two calls: the first ends with the networks concerned and changes nothing, and
// the client then sends the same request again with its permission.
TEST_F(LaunchTest, networksThatNeedBridgingAreAskedForFirst)
{
    start_daemon();
    // The last field separates the two networks: it is true for eth0, which the daemon asks about,
    // and false for br0, which can be used as it is.
    host_networks({{"eth0", "Ethernet", "wired", {}, true}, {"br0", "switch", "", {}, false}});
    LaunchCall asked;
    *asked.request.add_network_options() = network("br0");
    *asked.request.add_network_options() = network("eth0", "52:54:00:aa:bb:cc");
    asked.request.set_instance_name("bridged-one");
    daemon->launch(&asked.request, &asked.stream, &asked.context);

    ASSERT_TRUE(asked.done());
    EXPECT_EQ(asked.context.status()->error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(asked.context.status()->error_message(), "Missing bridges");
    EXPECT_EQ(codes_of(*asked.context.status()), Codes{4});
    // A single reply carries the question, and br0 must not appear in it although the request
    // names it too.
    ASSERT_EQ(asked.replies().size(), 1u);
    EXPECT_THAT(asked.replies()[0].nets_need_bridging(), ElementsAre("eth0"));
    EXPECT_FALSE(made("bridged-one"));

    LaunchCall allowed;
    // The copy keeps the instance name, so its success also shows that the refused call no longer
    // holds that name.
    allowed.request = asked.request;
    allowed.request.set_permission_to_bridge(true);
    daemon->launch(&allowed.request, &allowed.stream, &allowed.context);
    EXPECT_TRUE(allowed.status().ok()) << allowed.status().error_message();
    // The interfaces follow the order of the options in the request, which is why they can be
    // checked by index.
    const auto& interfaces = descriptions.at("bridged-one").extra_interfaces;
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].id, "br0");
    EXPECT_TRUE(interfaces[0].auto_mode);
    EXPECT_EQ(interfaces[1].mac_address, "52:54:00:aa:bb:cc");
}

// A backend that cannot connect instances to other networks now says why before any network is
// looked up, any bridge offered or anything made; a launch without extra networks goes on.
TEST_F(LaunchTest, extraNetworksTheBackendCannotConnectAreRefusedWithItsReason)
{
    start_daemon();
    ON_CALL(factory(), check_extra_interfaces_supported)
        .WillByDefault(Throw(std::runtime_error{"not in this network mode: use the other one"}));
    // Forbidding the lookup proves the order of the checks: the daemon has to ask the backend for
    // its support before it asks for the host's networks. It holds to the end of the test, so the
    // plain launch below may not look them up either.
    EXPECT_CALL(factory(), networks).Times(0);
    ON_CALL(*settings, get(QString{"local.bridged-network"}))
        .WillByDefault(Return(QString{"eth0"}));
    // Through the setting above, "bridged" stands for eth0 as well, so the direct name and the
    // shortcut must both end in the backend's own reason.
    for (const auto* id : {"eth0", "bridged"})
    {
        SCOPED_TRACE(id);
        LaunchCall call;
        *call.request.add_network_options() = network(id);
        call.request.set_instance_name("joined");
        daemon->launch(&call.request, &call.stream, &call.context);
        ASSERT_TRUE(call.done());
        EXPECT_EQ(call.context.status()->error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(call.context.status()->error_message(),
                  "not in this network mode: use the other one");
        // In networksThatNeedBridgingAreAskedForFirst the refusal comes with a reply that lists
        // networks; here the stream has to stay empty, as permission would not help.
        EXPECT_TRUE(call.replies().empty());
        EXPECT_FALSE(made("joined"));
    }

    // The support check is still set to throw, so this succeeds only if a request without network
    // options does not depend on it.
    LaunchCall plain;
    plain.request.set_instance_name("alone");
    daemon->create(&plain.request, &plain.stream, &plain.context);
    EXPECT_TRUE(plain.status().ok()) << plain.status().error_message();
}

// Zones can fail in three ways: a closed zone adds a code to the other argument problems, an
// unknown one ends the call with the text of the exception, and a backend without zones refuses
// the request for that reason.
TEST_F(LaunchTest, zonesAreCheckedWhereTheBackendHasThem)
{
    auto manager = std::make_unique<NiceMock<kt::MockAvailabilityZoneManager>>();
    NiceMock<kt::MockAvailabilityZone> closed;
    ON_CALL(closed, is_available).WillByDefault(Return(false));
    ON_CALL(*manager, get_zone(Matcher<const std::string&>("zone2")))
        .WillByDefault(ReturnRef(closed));
    ON_CALL(*manager, get_zone(Matcher<const std::string&>("zone9")))
        .WillByDefault(Throw(kv::AvailabilityZoneNotFound{"zone9"}));
    // The mock's defaults are set before this line because ownership moves to the fixture here,
    // leaving the local pointer empty. The closed zone stays a local, as get_zone returns only a
    // reference to it.
    owned_zones = std::move(manager);
    start_daemon();

    LaunchCall unavailable;
    unavailable.request.set_zone("zone2");
    // The memory size is too small on purpose: codes {1, 5} show that a closed zone is collected
    // along with other problems and does not hide them.
    unavailable.request.set_mem_size("1M");
    daemon->launch(&unavailable.request, &unavailable.stream, &unavailable.context);
    ASSERT_TRUE(unavailable.done());
    EXPECT_EQ(codes_of(*unavailable.context.status()), (Codes{1, 5}));

    LaunchCall unknown;
    unknown.request.set_zone("zone9");
    daemon->launch(&unknown.request, &unknown.stream, &unknown.context);
    ASSERT_TRUE(unknown.done());
    EXPECT_EQ(unknown.context.status()->error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(unknown.context.status()->error_message(), "no AZ with name \"zone9\" found");

    // The zone is still the unknown zone9, yet the answer changes, so support has to be asked for
    // before the zone is looked up.
    ON_CALL(factory(), supports_availability_zones).WillByDefault(Return(false));
    LaunchCall unsupported;
    unsupported.request.set_zone("zone9");
    daemon->launch(&unsupported.request, &unsupported.stream, &unsupported.context);
    ASSERT_TRUE(unsupported.done());
    EXPECT_EQ(unsupported.context.status()->error_message(),
              "Feature is not supported in this backend");
}

// A launch without a name or an image gets a generated name and the default image, streams its
// progress, starts the instance, waits for it and names it in its last reply.
TEST_F(LaunchTest, aLaunchStreamsItsProgressAndEndsWithTheReadyInstance)
{
    ON_CALL(*settings, get(QString{"local.driver"})).WillByDefault(Return(QString{"hyperv"}));
    start_daemon();
    ON_CALL(*name_generator, make_name).WillByDefault(Return("quick-fox"));
    // The fake download calls the daemon's callbacks itself: monitor(0, 40) and monitor(0, 100)
    // come back in the stream as "progress 40" and "progress 100". It returns the result of
    // prepare, so the daemon's preparation step runs as part of the fetch.
    ON_CALL(vault(), fetch_image)
        .WillByDefault(
            [](const kv::Query& query, const kv::PrepareAction& prepare,
               const kv::ProgressMonitor& monitor, auto&, auto&)
            {
                EXPECT_EQ(query.name, "quick-fox");
                EXPECT_EQ(query.release, "default");
                monitor(0, 40);
                monitor(0, 100);
                return prepare(kv::VMImage{});
            });
    std::chrono::milliseconds waited{};
    // The mock machine does not exist until the launch makes it, so its behaviour is set through
    // this hook, which has to be in place before launch() is called.
    extra_setup = [&](kt::MockVirtualMachine& vm)
    {
        ON_CALL(vm, wait_until_ssh_up)
            .WillByDefault([&](std::chrono::milliseconds timeout) { waited = timeout; });
    };

    LaunchCall call;
    daemon->launch(&call.request, &call.stream, &call.context);
    // Taken before the checks below, because the replies, the state of the instance and the
    // recorded timeout are complete only when the call has ended.
    const auto status = call.status();

    EXPECT_TRUE(status.ok()) << status.error_message();
    // ElementsAre compares the whole list, so an additional, missing or reordered message fails
    // the test.
    EXPECT_THAT(messages(call),
                ElementsAre("log *** Warning!", "Creating quick-fox in zone1", "progress 40",
                            "progress 100", "Preparing image for quick-fox",
                            "Configuring quick-fox", "Starting quick-fox",
                            "Waiting for initialization to complete", "instance quick-fox"));
    EXPECT_EQ(call.replies().back().zone(), "zone1");
    EXPECT_TRUE(call.replies().back().has_update_info());
    EXPECT_EQ(instance("quick-fox").state(), State::running);
    // The request sets no timeout, so the wait gets the default of 300 seconds.
    EXPECT_EQ(waited, 300s);
    EXPECT_TRUE(database_mentions("quick-fox"));
}

// A timeout of zero or less counts as not given: 0 and -5 both become 300 seconds, while 1 is
// passed on as one second.
TEST_F(LaunchTest, theTimeoutOfTheRequestBoundsTheWait)
{
    start_daemon();
    std::map<std::string, std::chrono::milliseconds> waited;
    // The inner lambda is called after this hook has returned. It refers to the machine itself and
    // not to the parameter, and files the timeout under the machine's name, so the three launches
    // do not overwrite each other.
    extra_setup = [&](kt::MockVirtualMachine& vm)
    {
        ON_CALL(vm, wait_until_ssh_up)
            .WillByDefault([&waited, &vm](std::chrono::milliseconds timeout)
                           { waited[vm.name] = timeout; });
    };
    for (const auto& [name, seconds] :
         std::vector<std::pair<std::string, int>>{{"zero", 0}, {"negative", -5}, {"one", 1}})
    {
        LaunchCall call;
        call.request.set_instance_name(name);
        call.request.set_timeout(seconds);
        daemon->launch(&call.request, &call.stream, &call.context);
        EXPECT_TRUE(call.status().ok()) << call.status().error_message();
    }
    EXPECT_EQ(waited.at("zero"), 300s);
    EXPECT_EQ(waited.at("negative"), 300s);
    EXPECT_EQ(waited.at("one"), 1s);
}

// The name is held from the check until the instance exists: a second request for it is
// refused while the first downloads, and afterwards because the instance exists.
TEST_F(LaunchTest, aNameIsHeldWhileItsInstanceIsPrepared)
{
    start_daemon();
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    // The fetch blocks until the test releases it, which keeps the first launch in the middle of
    // its preparation. The test depends on launch() returning meanwhile; otherwise the second
    // request could not be sent before the release.
    ON_CALL(vault(), fetch_image)
        .WillByDefault(
            [&](auto&, auto&, auto&, auto&, auto&)
            {
                std::unique_lock lock{mutex};
                // The predicate covers spurious wake-ups and a release that was set before the
                // wait began; the 30 seconds keep a fetch that is never released from blocking
                // forever.
                released.wait_for(lock, 30s, [&] { return release; });
                return kv::VMImage{};
            });

    LaunchCall first;
    first.request.set_instance_name("twin");
    daemon->launch(&first.request, &first.stream, &first.context);
    LaunchCall second;
    second.request = first.request;
    daemon->launch(&second.request, &second.stream, &second.context);
    // The second request must be refused at once and not queue behind the first, whose fetch is
    // still blocked at this point.
    ASSERT_TRUE(second.done());
    EXPECT_EQ(second.context.status()->error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(second.context.status()->error_message(), "instance \"twin\" is being prepared");

    {
        // Setting the flag under the mutex keeps the fetch from missing it between testing the
        // predicate and going to sleep.
        std::lock_guard lock{mutex};
        release = true;
    }
    released.notify_all();
    // The first call has to end before the third is sent, or the third could still be told that
    // the instance is being prepared.
    EXPECT_TRUE(first.status().ok()) << first.status().error_message();

    LaunchCall third;
    third.request = first.request;
    daemon->launch(&third.request, &third.stream, &third.context);
    ASSERT_TRUE(third.done());
    EXPECT_EQ(third.context.status()->error_message(), "instance \"twin\" already exists");
}

// The hypervisor is checked only while nothing runs on it: a running instance shows that it
// works.
TEST_F(LaunchTest, theHypervisorIsCheckedWhileNothingRuns)
{
    start_with({{"idle", State::stopped}});
    // WillOnce asks for exactly one check, made although the daemon already has an instance:
    // "idle" is stopped and so proves nothing about the hypervisor.
    EXPECT_CALL(factory(), hypervisor_health_check)
        .WillOnce(Throw(std::runtime_error{"the hypervisor cannot run instances"}));
    LaunchCall refused;
    refused.request.set_instance_name("new-one");
    daemon->launch(&refused.request, &refused.stream, &refused.context);
    ASSERT_TRUE(refused.done());
    EXPECT_EQ(refused.context.status()->error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(refused.context.status()->error_message(), "the hypervisor cannot run instances");
    // The failed check must give the name back; the accepted launch below uses "new-one" again.
    EXPECT_THAT(daemon->preparing_instances, IsEmpty());

    instance("idle").change_state(State::running);
    // This newer expectation replaces the throwing one for the calls that follow, so a check made
    // now would fail the test. The state is changed first, since the running instance is what
    // makes the check unnecessary.
    EXPECT_CALL(factory(), hypervisor_health_check).Times(0);
    LaunchCall accepted;
    accepted.request.set_instance_name("new-one");
    daemon->create(&accepted.request, &accepted.stream, &accepted.context);
    EXPECT_TRUE(accepted.status().ok()) << accepted.status().error_message();
}

// Calls the rule directly, without a daemon. The image and the remote decide together: "plover"
// has no automatic configuration without a remote but has it from "custom", and "core1" is refused
// from "core" but not without a remote.
TEST(LaunchValidation, automaticNetworkConfigurationOfOldReleases)
{
    EXPECT_FALSE(kv::automatic_network_configuration_available("plover", ""));
    EXPECT_FALSE(kv::automatic_network_configuration_available("7.0", "daily"));
    EXPECT_FALSE(kv::automatic_network_configuration_available("core1", "core"));
    EXPECT_TRUE(kv::automatic_network_configuration_available("plover", "custom"));
    EXPECT_TRUE(kv::automatic_network_configuration_available("24.04", "release"));
    EXPECT_TRUE(kv::automatic_network_configuration_available("core1", ""));
}
} // namespace
