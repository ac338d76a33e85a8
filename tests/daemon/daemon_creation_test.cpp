/*
 * Runs the creation of instances against a daemon whose image vault, factory and name generator
 * are mocks. A typical test sets up the mocks and the database first, then calls start_daemon and
 * create, waits until the context of the Call holds a status, and only then compares the replies,
 * the record on disk and the sets in memory. The order matters because a creation can still be
 * working after create returns. The last tests need no daemon: they check the name generator, the
 * choice of the disk size and the image query directly.
 */
#include "daemon_test_fixture.h"
#include "instance_creation.h"
#include "mocks/fake_daemon_rpc_context.h"
#include "mocks/fake_server_reader_writer.h"
#include "mocks/mock_utils.h"

#include <kestrovia/namegen/petname_generator.h>
#include <kestrovia/utils/validation.h>

#include <QThreadPool>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <regex>
#include <set>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using namespace std::chrono_literals;
using State = kv::VirtualMachine::State;
using Stream = kt::FakeServerReaderWriter<kv::LaunchReply, kv::LaunchRequest>;

namespace
{
// One call of create or launch: its request, stream and context.
struct Call
{
    // The creation is given the request, the stream and the context of this object, so a Call has
    // to stay alive and in place until done() is true.
    kv::LaunchRequest request;
    Stream stream;
    kt::FakeDaemonRpcContext context;

    // The context has no status until the call is finished. Tests wait for this before they
    // dereference status().
    bool done() const { return context.status().has_value(); }
};

struct DaemonCreationTest : kt::DaemonTest
{
    DaemonCreationTest()
    {
        // The disk of each image is small, so the check of free space passes on any machine.
        ON_CALL(factory(), image_virtual_size).WillByDefault(Return(kv::MemorySize{"1M"}));
        // The concurrency test blocks eight creations at once, which a smaller pool could not
        // hold. The limit is only raised, never lowered, and as the pool is global it stays raised
        // for later tests.
        if (QThreadPool::globalInstance()->maxThreadCount() < 16)
            QThreadPool::globalInstance()->setMaxThreadCount(16);
    }

    // With start false the instance is made and left off, with true it is launched. The arguments
    // are taken by value, so the caller's copy is not changed by the default below.
    void create(Call& call, const std::string& name, kv::LaunchArguments arguments = {},
                bool start = false)
    {
        // Zero counts as "not given" and becomes 1G. A test that says nothing of memory thus finds
        // 1073741824 in the record.
        if (arguments.mem_size == 0)
            arguments.mem_size = kv::MemorySize{"1G"}.in_bytes();
        daemon->creation_requests->start_instance_creation(&call.stream, call.request,
                                                           &call.context, name, "zone1",
                                                           std::move(arguments), 300s, start);
    }

    // Turns the replies into one text each, in the order they were written, so that a test can
    // compare a whole conversation. The first kind that fits decides: a progress reply of 50
    // becomes "progress 50". A reply of no known kind with an empty message is left out.
    static std::vector<std::string> messages(const Stream& stream)
    {
        std::vector<std::string> result;
        for (const auto& reply : stream.replies())
        {
            if (reply.has_create_message())
                result.push_back(reply.create_message());
            else if (reply.has_launch_progress())
                result.push_back("progress " + reply.launch_progress().percent_complete());
            else if (reply.has_vm_instance_name())
                result.push_back("instance " + reply.vm_instance_name() + " in " + reply.zone());
            else if (!reply.reply_message().empty())
                result.push_back(reply.reply_message());
        }
        return result;
    }

    // An empty mac leaves the choice of the address to the daemon, as five of the eight creations
    // in the concurrency test do.
    static kv::LaunchArguments with_interface(const std::string& mac)
    {
        kv::LaunchArguments arguments;
        arguments.extra_interfaces.push_back({"br0", mac, true});
        return arguments;
    }
};

// Several creations at once each take their addresses from the one set of the daemon: none is
// handed out twice, none is lost, and of two requests for the same address only one gets it.
TEST_F(DaemonCreationTest, concurrentCreationsNeverHandOutOneMacAddressTwice)
{
    // The address of "old" has to be on disk before the start, because the daemon learns the
    // addresses in use from its database.
    write_database(R"({"old": )" + record("52:54:00:00:00:01", 1) + "}");
    start_daemon();

    constexpr int creations = 8;
    std::mutex mutex;
    std::condition_variable all_there;
    int waiting = 0;
    // Every worker waits here until all are under way, so that they take addresses at once.
    ON_CALL(vault(), fetch_image)
        .WillByDefault(
            [&](const kv::Query&, auto&, auto&, auto&, auto&)
            {
                std::unique_lock lock{mutex};
                ++waiting;
                all_there.notify_all();
                // The time limit lets the test fail instead of hanging if fewer than eight
                // creations get this far.
                all_there.wait_for(lock, 30s, [&] { return waiting == creations; });
                // The image is returned without a call of the prepare action, which this test does
                // not need.
                return kv::VMImage{};
            });

    // Each Call is held by pointer because the vector moves its elements when it grows, while the
    // creations already under way keep using their streams and contexts.
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < creations; ++i)
    {
        calls.push_back(std::make_unique<Call>());
        // Two of them ask for the same address, one for the address of an existing instance.
        const auto mac = i < 2 ? "52:54:00:12:34:56" : i == 2 ? "52:54:00:00:00:01" : "";
        create(*calls.back(), fmt::format("new{}", i), with_interface(mac));
    }
    // The sets and maps of the daemon are read further down, so no creation may still be changing
    // them.
    ASSERT_TRUE(kt::spin_until(
        [&]
        {
            return std::all_of(calls.begin(), calls.end(),
                               [](const auto& call) { return call->done(); });
        }));

    std::vector<std::string> refused;
    for (const auto& call : calls)
        if (!call->context.status()->ok())
            refused.push_back(call->context.status()->error_message());
    // Whether new0 or new1 loses depends on timing, so the messages are compared and not the names
    // of the instances.
    EXPECT_THAT(refused, UnorderedElementsAre("Repeated MAC address 52:54:00:12:34:56",
                                              "Repeated MAC address 52:54:00:00:00:01"));

    std::vector<std::string> in_use;
    for (const auto& [name, specs] : daemon->instance_specs)
        for (const auto& mac : kv::collect_instance_mac_addresses(specs))
            in_use.push_back(mac);
    // "old" has one address. Each of the six creations that succeed has two, its default one and
    // that of its extra interface: 1 + 2 * 6 = 13.
    EXPECT_EQ(in_use.size(), 1u + 2 * (creations - 2));
    // A set drops duplicates, so equal sizes mean that no address occurs twice.
    EXPECT_EQ(std::set<std::string>(in_use.begin(), in_use.end()).size(), in_use.size());
    // The daemon's set must match the records exactly. An address kept by one of the two refused
    // creations would show up here as an extra element.
    EXPECT_THAT(daemon->allocated_macs, UnorderedElementsAreArray(in_use));
}

// The letter case of its digits makes no other address: an address in use, or asked for twice,
// is refused however each is written.
TEST_F(DaemonCreationTest, aMacAddressWrittenInOtherLettersIsTheSameAddress)
{
    write_database(R"({"old": )" + record("52:54:00:00:00:0a", 1) + "}");
    start_daemon();
    ON_CALL(vault(), fetch_image).WillByDefault(Return(kv::VMImage{}));

    Call in_use;
    create(in_use, "new1", with_interface("52:54:00:00:00:0A"));
    Call twice;
    // Both spellings are in one request, on two bridges, so the clash is within the request and
    // not with another instance.
    auto arguments = with_interface("52:54:00:AB:CD:EF");
    arguments.extra_interfaces.push_back({"br1", "52:54:00:ab:cd:ef", true});
    create(twice, "new2", std::move(arguments));
    ASSERT_TRUE(kt::spin_until([&] { return in_use.done() && twice.done(); }));

    EXPECT_EQ(in_use.context.status()->error_message(), "Repeated MAC address 52:54:00:00:00:0A");
    // The message repeats the address as the request wrote it, and of the two it names the second
    // one.
    EXPECT_EQ(twice.context.status()->error_message(), "Repeated MAC address 52:54:00:ab:cd:ef");
    EXPECT_THAT(daemon->instance_specs, SizeIs(1));
    // Only the address of "old" is left, so a refused creation also gives back whatever it had
    // taken before the clash was found.
    EXPECT_THAT(daemon->allocated_macs, ElementsAre("52:54:00:00:00:0a"));
}

// Follows a create without a start from the query to the record. The vault mock reports progress
// and calls the prepare action itself, so the replies show in which order the steps reach the
// client.
TEST_F(DaemonCreationTest, createStreamsProgressAndRecordsTheInstanceOff)
{
    start_daemon();
    ON_CALL(vault(), fetch_image)
        .WillByDefault(
            [](const kv::Query& query, const kv::PrepareAction& prepare,
               const kv::ProgressMonitor& monitor, auto&, auto&)
            {
                EXPECT_EQ(query.name, "fresh");
                // The request names no image, which the query turns into the release "default".
                EXPECT_EQ(query.release, "default");
                monitor(0, 50);
                // This call is what brings "Preparing image for fresh" into the replies. The
                // launch test below uses the default vault and does not see that message.
                return prepare(kv::VMImage{});
            });
    Call call;
    // A request for zero cores must still end in a record with one.
    call.request.set_num_cores(0);
    call.request.set_disk_space("3G");

    create(call, "fresh");

    ASSERT_TRUE(kt::spin_until([&] { return call.done(); }));
    EXPECT_TRUE(call.context.status()->ok()) << call.context.status()->error_message();
    EXPECT_THAT(messages(call.stream),
                ElementsAre("Creating fresh in zone1", "progress 50", "Preparing image for fresh",
                            "Configuring fresh"));
    const auto record = persisted("fresh");
    EXPECT_EQ(record.at("state"), 0);
    EXPECT_EQ(record.at("num_cores"), 1);
    // Sizes are recorded as strings of bytes: 3G is 3 * 1073741824 = 3221225472.
    EXPECT_EQ(record.at("disk_space").as_string(), "3221225472");
    EXPECT_EQ(record.at("mem_size").as_string(), "1073741824");
    EXPECT_FALSE(record.at("mac_addr").as_string().empty());
    // The name is held here only while the instance is being made, and must be free of it once the
    // call is done.
    EXPECT_THAT(daemon->preparing_instances, IsEmpty());
    EXPECT_CALL(instance("fresh"), start).Times(0);
}

// With start set, two more messages follow "Configuring fresh", and the last reply carries the
// name and the zone of the instance.
TEST_F(DaemonCreationTest, launchStartsTheInstanceAndWaitsUntilItIsReady)
{
    start_daemon();
    Call call;
    create(call, "fresh", {}, true);

    ASSERT_TRUE(kt::spin_until([&] { return call.done(); }));
    EXPECT_TRUE(call.context.status()->ok()) << call.context.status()->error_message();
    EXPECT_THAT(messages(call.stream),
                ElementsAre("Creating fresh in zone1", "Configuring fresh", "Starting fresh",
                            "Waiting for initialization to complete", "instance fresh in zone1"));
    EXPECT_EQ(instance("fresh").state(), State::running);
}

// What stands in place of a launch's note and is not a file (a folder left by hand, a link) would
// refuse every launch of that name: it is kept aside, and the launch goes on.
TEST_F(DaemonCreationTest, aFolderInPlaceOfTheLaunchsNoteIsKeptAside)
{
    const auto note = data_dir / "hcs/pending-instances/fresh";
    std::filesystem::create_directories(note);
    // The file inside shows that the folder is moved as a whole and not emptied or replaced.
    std::ofstream{note / "inside"} << "kept";
    start_daemon();
    Call call;
    create(call, "fresh", {}, true);

    ASSERT_TRUE(kt::spin_until([&] { return call.done(); }));
    EXPECT_TRUE(call.context.status()->ok()) << call.context.status()->error_message();
    EXPECT_EQ(read_file(note.string() + ".corrupt/inside"), "kept");
    // symlink_status looks at the path itself and does not follow a link, so a link to nowhere
    // would still count as present. After the launch neither the folder nor a new note may be
    // there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(note)));
}

// A failed creation leaves nothing behind: not its name, not its addresses, not its record, so
// that the same request can be made again.
TEST_F(DaemonCreationTest, aFailedCreationFreesItsNameAndAddressesForARetry)
{
    start_daemon();
    // The first fetch fails and later ones succeed, so the failed creation and its retry can use
    // the same mock.
    EXPECT_CALL(vault(), fetch_image)
        .WillOnce(Throw(std::runtime_error{"failed to download from 'x': timed out"}))
        .WillRepeatedly(Return(kv::VMImage{}));
    // Without a count this expects exactly one call: the failed creation cleans up once, and the
    // successful retry must not remove anything.
    EXPECT_CALL(factory(), remove_resources_for("fresh"));

    Call failed;
    create(failed, "fresh", with_interface("52:54:00:12:34:56"));
    ASSERT_TRUE(kt::spin_until([&] { return failed.done(); }));
    EXPECT_EQ(failed.context.status()->error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(failed.context.status()->error_message(), "failed to download from 'x': timed out");
    // Said in the log too, for when the client is gone.
    EXPECT_TRUE(log->contains(kv::logging::Level::warning, "daemon",
                              "The creation of fresh failed and is undone: failed to download "
                              "from 'x': timed out"));
    EXPECT_THAT(daemon->preparing_instances, IsEmpty());
    EXPECT_THAT(daemon->allocated_macs, IsEmpty());
    EXPECT_FALSE(daemon->instance_specs.contains("fresh"));

    // The first Call already holds a status, so the retry needs a new one. It asks for the same
    // name and address: had the address been kept, this would end in "Repeated MAC address
    // 52:54:00:12:34:56".
    Call retried;
    create(retried, "fresh", with_interface("52:54:00:12:34:56"));
    ASSERT_TRUE(kt::spin_until([&] { return retried.done(); }));
    EXPECT_TRUE(retried.context.status()->ok()) << retried.context.status()->error_message();
}

// Here the fetch succeeds and a later step throws, when the name, the addresses and the record are
// already taken. All of them have to be undone, on disk as well as in memory.
TEST_F(DaemonCreationTest, aFailureAfterTheRecordIsMadeRemovesEverything)
{
    start_daemon();
    EXPECT_CALL(factory(), create_virtual_machine)
        .WillOnce(Throw(std::runtime_error{"cannot make the compute system"}));
    Call call;
    create(call, "fresh");

    ASSERT_TRUE(kt::spin_until([&] { return call.done(); }));
    EXPECT_EQ(call.context.status()->error_message(), "cannot make the compute system");
    EXPECT_THAT(daemon->allocated_macs, IsEmpty());
    EXPECT_THAT(daemon->instance_specs, IsEmpty());
    EXPECT_THAT(daemon->operative_instances, IsEmpty());
    // This is the text of a database without records.
    EXPECT_EQ(read_file(database_file()), "{\n}\n");
}

TEST_F(DaemonCreationTest, aNameBeingMadeOrHeldByARecordCannotBeTakenAgain)
{
    write_database(R"({"held": )" + record("52:54:00:00:00:01", 1, false, "52:54:00:00:00:01") +
                   "}");
    start_daemon();
    Call call;
    create(call, "held");
    // There is no waiting here: a taken name is refused before create returns.
    ASSERT_TRUE(call.done());
    EXPECT_EQ(call.context.status()->error_message(), "instance \"held\" already exists");
}

// Names are drawn until one is free everywhere: not the name of an operative or a deleted
// instance, nor of one being made.
TEST_F(DaemonCreationTest, generatedNamesAreNeverTaken)
{
    write_database(R"({"taken-op": )" + record("52:54:00:00:00:01", 1) + R"(, "taken-del": )" +
                   record("52:54:00:00:00:02", 1, true) + "}");
    auto& d = start_daemon();
    // Stands for a creation under way, without having to hold a real one in the middle of its
    // work.
    d.preparing_instances.insert("taken-prep");
    // The mock hands out one name of each kind that is taken and then a free one, so exactly four
    // draws are expected.
    EXPECT_CALL(*name_generator, make_name)
        .WillOnce(Return("taken-op"))
        .WillOnce(Return("taken-del"))
        .WillOnce(Return("taken-prep"))
        .WillOnce(Return("free-name"));

    EXPECT_EQ(d.creation_requests->unique_instance_name(""), "free-name");
    // A name that was asked for is returned as it is, without a draw. A fifth draw would break the
    // expectation above.
    EXPECT_EQ(d.creation_requests->unique_instance_name("asked-for"), "asked-for");

    // When each draw gives a taken name, the search ends with an error after exactly 100 of them.
    // This newer expectation takes precedence over the one above.
    EXPECT_CALL(*name_generator, make_name).Times(100).WillRepeatedly(Return("taken-op"));
    // The inner catch checks the text and throws again, so that EXPECT_THROW can still check the
    // type.
    EXPECT_THROW(
        {
            try
            {
                d.creation_requests->unique_instance_name("");
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "unable to generate a unique name");
                throw;
            }
        },
        std::runtime_error);
}

// The daemon's own generator gives an adjective and an animal joined by a hyphen: a valid host
// name of lowercase letters.
TEST(DaemonNameGenerator, namesAreAnAdjectiveAndAnAnimal)
{
    kv::PetnameGenerator generator{1, '-'};
    const std::regex shape{"[a-z]{2,10}-[a-z]{2,12}"};
    for (int i = 0; i < 200; ++i)
    {
        const auto name = generator.make_name();
        // regex_match needs the whole name to fit, so a second hyphen, a digit or a capital letter
        // fails.
        EXPECT_TRUE(std::regex_match(name, shape)) << name;
        EXPECT_TRUE(kv::utils::valid_hostname(name)) << name;
    }
}

TEST(InstanceCreationHelpers, theDiskSizeFollowsTheImageAndTheRequest)
{
    // Replaces the Utils singleton for the length of this test, so that the free space is a number
    // the test chooses and not that of the machine.
    kt::ReplacedSingleton<kv::Utils, kt::MockUtils> utils;
    ON_CALL(*utils, bytes_available_at).WillByDefault(Return(kv::MemorySize{"100G"}.in_bytes()));
    // The number is widened before the shift, because 8 << 30 does not fit in an int of 32 bits.
    const auto gib = [](int n) { return kv::MemorySize::from_bytes(std::int64_t{n} << 30); };
    struct Case
    {
        kv::MemorySize minimum;
        std::optional<kv::MemorySize> requested;
        std::int64_t expected;
    };
    // Without a request the larger of 5 GiB and the image's minimum is taken: 2 gives 5, and 8
    // gives 8. A request is taken as it is if it is not below the minimum, and being equal to it
    // is enough.
    for (const auto& c : std::vector<Case>{{gib(2), std::nullopt, gib(5).in_bytes()},
                                           {gib(8), std::nullopt, gib(8).in_bytes()},
                                           {gib(8), gib(8), gib(8).in_bytes()},
                                           {gib(2), gib(10), gib(10).in_bytes()}})
        EXPECT_EQ(kv::check_disk_space_for_image(c.minimum, c.requested, "/data").in_bytes(),
                  c.expected);

    // Runs a step that has to throw a runtime_error with exactly this text. A step that returns
    // normally is reported as a failure too.
    const auto fails_with = [](auto&& step, const std::string& text)
    {
        try
        {
            step();
            ADD_FAILURE() << "no failure";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(e.what(), text);
        }
    };
    fails_with(
        [&]
        {
            // One byte below the minimum of 8 * 1073741824 = 8589934592 is already refused.
            kv::check_disk_space_for_image(
                gib(8), kv::MemorySize::from_bytes(gib(8).in_bytes() - 1), "/data");
        },
        "Requested disk (8589934591 bytes) below minimum for this image (8589934592 bytes)");
    // A negative amount means that the free space could not be found out. It gets its own message
    // and is not reported as too little space.
    ON_CALL(*utils, bytes_available_at).WillByDefault(Return(-1));
    fails_with([&] { kv::check_disk_space_for_image(gib(1), std::nullopt, "/data"); },
               "Failed to determine information about the volume containing /data");
    ON_CALL(*utils, bytes_available_at).WillByDefault(Return(1000));
    fails_with([&] { kv::check_disk_space_for_image(gib(1), std::nullopt, "/data"); },
               "Available disk (1000 bytes) below minimum for this image (1073741824 bytes)");
}

TEST(InstanceCreationHelpers, theImageQueryOfALaunchRequest)
{
    kv::LaunchRequest request;
    struct Case
    {
        std::string image, remote;
        std::string release;
        kv::Query::Type type;
    };
    for (const auto& c : std::vector<Case>{
             {"", "", "default", kv::Query::by_alias},
             {"file:///tmp/a.img", "", "file:///tmp/a.img", kv::Query::local_file},
             {"https://x.invalid/a.img", "", "https://x.invalid/a.img", kv::Query::http_download},
             {"24.04", "daily", "24.04", kv::Query::by_alias}})
    {
        // The request is shared by all cases, so both fields are set each time, even to an empty
        // text.
        request.set_image(c.image);
        request.set_remote_name(c.remote);
        const auto query = kv::query_from_launch_request(request, "vm");
        EXPECT_EQ(query, (kv::Query{"vm", c.release, false, c.remote, c.type, true})) << c.image;
    }
    // A remote without an image is an error, although a request with neither of them gets the
    // default image.
    request.set_image("");
    request.set_remote_name("daily");
    EXPECT_THROW(kv::query_from_launch_request(request, "vm"), std::runtime_error);
}
} // namespace
