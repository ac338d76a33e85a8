// The GUI's daemon client over mutual TLS against a fake daemon: last replies and errors, the
// launch with its mounts and its cancellation, zones without support, and what the log shows.
#include "client/gui/fake_daemon.h"
#include "client/gui/gui_application.h"
#include "client/gui/gui_test_support.h"
#include "support/rpc_test_server.h"

#include <kestrovia/client/gui/grpc_client.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::FakeDaemon;
using kestrovia::test::settled;
using testing::HasSubstr;
using testing::Not;

namespace
{
// Runs the real client against a fake daemon served over TLS in the same process, and compares
// three views of each call: what the caller receives, what the daemon recorded and what the log
// holds. Single results are awaited with settled(), and streams are flattened into lists of
// strings so that order, errors and the end can be compared at once. The last tests leave the
// client aside and use its channel alone, to measure how soon it reconnects to a daemon that was
// away.
class GrpcClientTest : public testing::Test
{
protected:
    // The root is a parameter so that a test can build a client that does not trust the server;
    // the client's own identity comes from the server's authority either way. The callback writes
    // into this fixture, so the client must not outlive it.
    std::unique_ptr<GrpcClient> make_client(const std::string& root_pem)
    {
        const auto identity = server.client_identity();
        return std::make_unique<GrpcClient>(
            GrpcClient::make_channel(ServerAddress::parse(server.address()),
                                     {QByteArray::fromStdString(identity.certificate_pem),
                                      QByteArray::fromStdString(identity.private_key_pem)},
                                     QByteArray::fromStdString(root_pem)),
            [this](const UpdateInfo& info) { updates.push_back(info.version()); });
    }

    // Every event of a stream, in order, as text.
    template <typename T, typename Describe>
    std::vector<std::string> events_of(const Stream<T>& stream, Describe describe)
    {
        // Shared with the callbacks, because the subscription is kept in the fixture and may
        // outlive this call.
        auto events = std::make_shared<std::vector<std::string>>();
        auto ended = std::make_shared<bool>(false);
        subscriptions.push_back(stream.listen(
            {[events, describe](const T& value) { events->push_back(describe(value)); },
             [events](const Error& error) { events->push_back("error " + error.message()); },
             [events, ended]
             {
                 events->push_back("done");
                 *ended = true;
             }}));
        // Runs the event loop until the end of the stream. An error does not count as the end: it
        // is recorded and "done" is still expected after it.
        EXPECT_TRUE(kestrovia::test::process_events_until([&] { return *ended; }));
        return *events;
    }

    kestrovia::test::CapturedGuiLog log;
    FakeDaemon daemon;
    kestrovia::test::RpcTestServer server{daemon};
    // Declared before the client, whose callback appends here, so that it is destroyed after the
    // client.
    std::vector<std::string> updates;
    std::unique_ptr<GrpcClient> client = make_client(server.authority().root_pem());
    // Declared last and so destroyed first, which drops the listeners before the client goes.
    std::vector<Subscription> subscriptions;
};

template <typename Reply>
Reply with_update(const std::string& version)
{
    Reply reply;
    reply.mutable_update_info()->set_version(version);
    return reply;
}

LaunchReply progress(const std::string& percent,
                     LaunchProgress::ProgressType type = LaunchProgress::IMAGE)
{
    LaunchReply reply;
    reply.mutable_launch_progress()->set_percent_complete(percent);
    reply.mutable_launch_progress()->set_type(type);
    return reply;
}

// Anything that is neither a mount reply nor progress reads as "launch " plus the create message.
// A reply that carries only a log line therefore becomes "launch " with nothing after it.
std::string describe(const LaunchResult& result)
{
    if (const auto* mount = std::get_if<MountReply>(&result))
        return "mount " + mount->reply_message();
    const auto& launch = std::get<LaunchReply>(result);
    if (launch.has_launch_progress())
        return "progress " + launch.launch_progress().percent_complete();
    return "launch " + launch.create_message();
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
int count_of(const std::string& text, const std::string& part)
{
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}
} // namespace

TEST_F(GrpcClientTest, AOneShotCallYieldsItsLastReplyAfterLoggingAndCheckingEach)
{
    // Two replies with different versions tell the cases apart: the caller gets only the last,
    // 2.0.1, while the update callback sees both in order.
    daemon.on_start = FakeDaemon::replies<StartReply, StartRequest>(
        {with_update<StartReply>("2.0.0"), with_update<StartReply>("2.0.1")});

    const auto reply = settled(client->start({"web", "db"}));
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    ASSERT_TRUE(reply.value());
    EXPECT_EQ(reply.value()->update_info().version(), "2.0.1");
    EXPECT_EQ(updates, (std::vector<std::string>{"2.0.0", "2.0.1"}));
    EXPECT_EQ(daemon.arrivals("start").at(0).request,
              R"(instance_names { instance_name: "web" instance_name: "db" })");

    const auto text = log.text();
    EXPECT_THAT(text,
                HasSubstr("INFO Sent StartRequest{instanceNames: {instanceName: [web, db]}}\n"));
    // The text stops before the last digit of the version, so it matches the lines of 2.0.0 and
    // 2.0.1 alike.
    EXPECT_EQ(count_of(text, " received StartReply{updateInfo: {version: 2.0."), 2);
    EXPECT_EQ(count_of(text, "StartRequest{instanceNames: {instanceName: [web, db]}} is done\n"),
              1);
}

TEST_F(GrpcClientTest, AnErrorAfterAReplyFailsTheCallAndIsLoggedAfterTheReply)
{
    StopReply first;
    first.set_log_line("stopping");
    // The reply is written before the failing status, so the client has already received a value
    // when the error comes. The call must still fail and not hand over that value.
    daemon.on_stop = FakeDaemon::replies<StopReply, StopRequest>(
        {first}, {grpc::StatusCode::FAILED_PRECONDITION, "instance is busy"});

    const auto reply = settled(client->stop({"web"}));
    ASSERT_TRUE(reply.has_error());
    EXPECT_TRUE(reply.error().is_rpc());
    EXPECT_EQ(reply.error().code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(reply.error().message(), "instance is busy");

    const auto text = log.text();
    const auto reply_line = text.find(" received StopReply{logLine: stopping}");
    const auto error_line =
        text.find(" received an error\n\tgRPC Error (code: 9, message: instance is busy)");
    EXPECT_NE(reply_line, std::string::npos);
    EXPECT_NE(error_line, std::string::npos);
    // Both positions were found above; comparing them shows that the error was logged after the
    // reply, not merely that both lines exist. Code 9 in the error line is FAILED_PRECONDITION.
    EXPECT_LT(reply_line, error_line);
    EXPECT_THAT(text, Not(HasSubstr("is done")));
}

TEST_F(GrpcClientTest, ACallWithoutRepliesIsNullOrAFailureWhereAResultIsNeeded)
{
    // All three streams end with OK and no reply. For start that is a success with a null value;
    // info and version have nothing to return and turn it into an error.
    daemon.on_start = FakeDaemon::replies<StartReply, StartRequest>({});
    daemon.on_info = FakeDaemon::replies<InfoReply, InfoRequest>({});
    daemon.on_version = FakeDaemon::replies<VersionReply, VersionRequest>({});

    const auto started = settled(client->start({"web"}));
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(started.value());
    EXPECT_TRUE(settled(client->info()).has_error());
    EXPECT_TRUE(settled(client->version()).has_error());
}

TEST_F(GrpcClientTest, InfoAndZonesAreNeverLoggedButInfoStillChecksForUpdates)
{
    daemon.on_info = FakeDaemon::replies<InfoReply, InfoRequest>({with_update<InfoReply>("3.1.0")});
    ZonesReply zones;
    zones.add_zones()->set_name("zone1");
    daemon.on_zones = FakeDaemon::replies<ZonesReply, ZonesRequest>({zones});

    EXPECT_TRUE(settled(client->info()).has_value());
    const auto listed = settled(client->zones());
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_EQ(listed.value()[0].name(), "zone1");
    // The single entry comes from the info reply; the zones reply of this test carries no update.
    EXPECT_EQ(updates, std::vector<std::string>{"3.1.0"});
    // The log is compared as a whole, so neither the sending, the reply nor the end of either call
    // may leave a line.
    EXPECT_EQ(log.text(), "");
}

TEST_F(GrpcClientTest, ZonesWithoutSupportAreEmptyAndOtherRefusalsFail)
{
    // Both the code and the wording decide. FAILED_PRECONDITION with "not supported" in its
    // message means an empty list.
    daemon.on_zones = FakeDaemon::replies<ZonesReply, ZonesRequest>(
        {}, {grpc::StatusCode::FAILED_PRECONDITION, "zones are not supported by this driver"});
    const auto unsupported = settled(client->zones());
    ASSERT_TRUE(unsupported.has_value());
    EXPECT_TRUE(unsupported.value().empty());

    // The same code with other words is a real failure.
    daemon.on_zones = FakeDaemon::replies<ZonesReply, ZonesRequest>(
        {}, {grpc::StatusCode::FAILED_PRECONDITION, "daemon is busy"});
    EXPECT_TRUE(settled(client->zones()).has_error());
    // The right words under another code are a failure as well.
    daemon.on_zones = FakeDaemon::replies<ZonesReply, ZonesRequest>(
        {}, {grpc::StatusCode::INTERNAL, "not supported"});
    EXPECT_TRUE(settled(client->zones()).has_error());
}

// The daemon restarts once the driver is stored: the migration's stream ends only when the
// restarted daemon answers, so that the driver read next is the new one; a refused change ends at
// once.
TEST_F(GrpcClientTest, ADriverMigrationEndsOnceTheRestartedDaemonAnswers)
{
    SetReply report;
    report.mutable_hcs_migration_report()->set_summary("No instances were migrated.");
    daemon.on_set = FakeDaemon::replies<SetReply, SetRequest>({report});
    // The pings are counted on the server's threads and read here, hence the atomic. The handler
    // shares ownership, so the counter lives as long as the handler does.
    auto pings = std::make_shared<std::atomic<int>>(0);
    daemon.on_ping = [pings]
    {
        // The daemon that restarts refuses calls, then is gone for a moment.
        return ++*pings <= 3 ? grpc::Status{grpc::StatusCode::UNAVAILABLE,
                                            "The kestrovia daemon is shutting down"}
                             : grpc::Status::OK;
    };
    const auto summary = [](const SetReply& reply)
    { return reply.hcs_migration_report().summary(); };

    // The summary is delivered as it comes, but "done" has to wait for the fourth ping.
    EXPECT_EQ(events_of(client->set_streaming("local.driver"), summary),
              (std::vector<std::string>{"No instances were migrated.", "done"}));
    EXPECT_EQ(pings->load(), 4);
    // The caller passes only the key; the value "hcs" is filled in by the client.
    EXPECT_EQ(daemon.arrivals("set").at(0).request, R"(key: "local.driver" val: "hcs")");

    daemon.on_set = FakeDaemon::replies<SetReply, SetRequest>(
        {}, {grpc::StatusCode::FAILED_PRECONDITION, "a, b must be stopped first"});
    EXPECT_EQ(events_of(client->set_streaming("local.driver"), summary),
              (std::vector<std::string>{"error a, b must be stopped first", "done"}));
    // Still 4: a refused change leaves the daemon running, so no ping is sent.
    EXPECT_EQ(pings->load(), 4);
}

TEST_F(GrpcClientTest, SecretsReachTheirDestinationsButNeverTheLog)
{
    SSHInfoReply details;
    auto& info = (*details.mutable_ssh_info())["web"];
    info.set_host("10.0.0.5");
    info.set_port(22);
    info.set_username("orlena");
    info.set_priv_key_base64("S3CR3TKEY");
    daemon.on_ssh_info = FakeDaemon::replies<SSHInfoReply, SSHInfoRequest>({details});
    // No reply at all, yet the set below must succeed: its end with OK is enough.
    daemon.on_set = FakeDaemon::replies<SetReply, SetRequest>({});
    GetReply passphrase;
    passphrase.set_value("hunter2-digest");
    daemon.on_get = FakeDaemon::replies<GetReply, GetRequest>({passphrase});

    const auto ssh = settled(client->ssh_info("web"));
    ASSERT_TRUE(ssh.has_value());
    ASSERT_TRUE(ssh.value());
    EXPECT_EQ(ssh.value()->priv_key_base64(), "S3CR3TKEY");
    // The daemon gives the same reply, which lists only "web". A name absent from the map is a
    // success with a null value, not an error.
    const auto missing = settled(client->ssh_info("db"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing.value());

    EXPECT_TRUE(settled(client->set("local.passphrase", "hunter2")).has_value());
    // The daemon must receive the real passphrase; only the log replaces it.
    EXPECT_EQ(daemon.arrivals("set").at(0).request, R"(key: "local.passphrase" val: "hunter2")");
    const auto read = settled(client->get("local.passphrase"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read.value(), "hunter2-digest");

    const auto text = log.text();
    EXPECT_THAT(text, Not(HasSubstr("S3CR3TKEY")));
    // "hunter2" is also the start of "hunter2-digest", so this one check covers both the value
    // written and the value read.
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    // Only the key is masked. Host, port and user name stay readable, so the masking works by
    // field and not on the whole reply.
    EXPECT_THAT(
        text, HasSubstr("received SSHInfoReply{sshInfo: {web: {port: 22, privKeyBase64: *hidden*, "
                        "host: 10.0.0.5, username: orlena}}}"));
    EXPECT_THAT(text, HasSubstr("Sent SetRequest{key: local.passphrase, val: *hidden*}"));
    EXPECT_THAT(text, HasSubstr("received GetReply{value: *hidden*}"));
}

TEST_F(GrpcClientTest, LaunchProgressIsLoggedOnlyAtItsEndsButAllOfItIsDelivered)
{
    LaunchReply log_only;
    log_only.set_log_line("preparing");
    // Of these five replies the log keeps three: 0, 100 and -1. The 42 and the reply with only a
    // log line are left out of the log but still reach the listener.
    daemon.on_launch = FakeDaemon::replies<LaunchReply, LaunchRequest>(
        {progress("0"), progress("42"), log_only, progress("100"),
         progress("-1", LaunchProgress::VERIFY)});
    LaunchRequest request;
    request.set_instance_name("web");

    // The empty future stands for a launch that has no cancel signal.
    const auto events = events_of(client->launch(request, Future<Done>{}), describe);
    EXPECT_EQ(events, (std::vector<std::string>{"progress 0", "progress 42", "launch ",
                                                "progress 100", "progress -1", "done"}));

    const auto text = log.text();
    EXPECT_THAT(text, HasSubstr("Sent LaunchRequest{instanceName: web}"));
    EXPECT_EQ(count_of(text, " received LaunchReply"), 3);
    EXPECT_THAT(text, Not(HasSubstr("percentComplete: 42")));
    EXPECT_THAT(text, Not(HasSubstr("preparing")));
}

TEST_F(GrpcClientTest, MountsFollowASuccessfulLaunchInTurnWhateverEachOneDoes)
{
    LaunchReply created;
    created.set_create_message("Created");
    daemon.on_launch = FakeDaemon::replies<LaunchReply, LaunchRequest>({created});
    daemon.on_mount =
        [](const MountRequest& request, grpc::ServerReaderWriter<MountReply, MountRequest>* stream)
    {
        // The first mount fails and the second succeeds, which shows that an error in one does not
        // keep the next from being tried.
        if (request.source_path() == "/first")
            return grpc::Status{grpc::StatusCode::INVALID_ARGUMENT, "no such folder"};
        MountReply reply;
        reply.set_reply_message("mounted " + request.source_path());
        stream->Write(reply);
        return grpc::Status::OK;
    };
    std::vector<MountRequest> mounts(2);
    mounts[0].set_source_path("/first");
    mounts[1].set_source_path("/second");

    const auto events =
        events_of(client->launch(LaunchRequest{}, Future<Done>{}, mounts), describe);
    // The error of the first mount appears in the middle of the stream, between two values, and
    // the stream goes on to its end.
    EXPECT_EQ(events, (std::vector<std::string>{"launch Created", "error no such folder",
                                                "mount mounted /second", "done"}));
    EXPECT_EQ(daemon.arrivals("mount").size(), 2u);

    daemon.on_launch = FakeDaemon::replies<LaunchReply, LaunchRequest>(
        {}, {grpc::StatusCode::FAILED_PRECONDITION, "no image"});
    const auto failed =
        events_of(client->launch(LaunchRequest{}, Future<Done>{}, mounts), describe);
    EXPECT_EQ(failed, (std::vector<std::string>{"error no image", "done"}));
    // The record is cumulative, so an unchanged 2 means that the failed launch sent no mount
    // request.
    EXPECT_EQ(daemon.arrivals("mount").size(), 2u);
}

TEST_F(GrpcClientTest, TheCancelSignalCancelsARunningLaunchAndNothingAfterIt)
{
    // Set on this thread and read on the server's, hence the atomic.
    std::atomic<bool> cancelled{false};
    daemon.on_launch =
        [&](const LaunchRequest&, grpc::ServerReaderWriter<LaunchReply, LaunchRequest>* stream)
    {
        // One reply goes out before the wait, so the test can tell that the launch is running. The
        // loop below is bounded at 3000 steps of 10 ms, about 30 seconds.
        stream->Write(progress("0"));
        // The daemon keeps downloading until the call is cancelled.
        for (int i = 0; i < 3000 && !cancelled; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        return grpc::Status::OK;
    };
    Promise<Done> cancel;
    auto events = std::make_shared<std::vector<std::string>>();
    auto ended = std::make_shared<bool>(false);
    // Held in a variable for the length of the test, so that the listener stays subscribed while
    // the launch runs.
    auto subscription =
        client->launch(LaunchRequest{}, cancel.future())
            .listen({[events](const LaunchResult& r) { events->push_back(describe(r)); },
                     [events](const Error& e) {
                         events->push_back("error " + std::to_string(e.code()) + " " + e.message());
                     },
                     [events, ended]
                     {
                         events->push_back("done");
                         *ended = true;
                     }});
    // Waits for the first progress, so that the signal reaches a launch already under way and not
    // one that has yet to start.
    ASSERT_TRUE(kestrovia::test::process_events_until([&] { return !events->empty(); }));
    cancel.resolve({});
    ASSERT_TRUE(kestrovia::test::process_events_until([&] { return *ended; }));
    // The handler watches this flag and not the state of the call, so it has to be released here;
    // otherwise it would sleep on until its loop runs out.
    cancelled = true;
    // Code 1 is gRPC's CANCELLED. A cancelled launch ends as an error followed by the normal end
    // of the stream.
    EXPECT_EQ(*events, (std::vector<std::string>{"progress 0", "error 1 Cancelled", "done"}));

    // Once a launch has ended, its signal changes nothing.
    daemon.on_launch = FakeDaemon::replies<LaunchReply, LaunchRequest>({progress("100")});
    Promise<Done> late;
    const auto finished = events_of(client->launch(LaunchRequest{}, late.future()), describe);
    late.resolve({});
    EXPECT_EQ(finished, (std::vector<std::string>{"progress 100", "done"}));
}

TEST_F(GrpcClientTest, ADaemonWhoseCertificateTheRootDoesNotVouchForIsRefused)
{
    // An authority unrelated to the server's, so its root cannot verify the certificate the server
    // presents. The client's own certificate is still the right one, which leaves the root as the
    // only difference.
    const kestrovia::test::TestCertificateAuthority stranger;
    daemon.on_version = FakeDaemon::replies<VersionReply, VersionRequest>({});
    auto distrustful = make_client(stranger.root_pem());

    const auto version = settled(distrustful->version());
    ASSERT_TRUE(version.has_error());
    EXPECT_EQ(version.error().code(), grpc::StatusCode::UNAVAILABLE);
    // The connection fails during the handshake, so the request never reaches the daemon. The
    // caller sees the same UNAVAILABLE as for a daemon that is not there.
    EXPECT_TRUE(daemon.arrivals("version").empty());
}

namespace
{
// A stub over the GUI's own channel to `server`, and a call that tells whether the daemon answers.
struct ChannelToTestServer
{
    // Goes through GrpcClient::make_channel and not a channel of its own, so the reconnection
    // settings measured are those the GUI uses.
    explicit ChannelToTestServer(kestrovia::test::RpcTestServer& server)
        : stub{Rpc::NewStub(GrpcClient::make_channel(
              ServerAddress::parse(server.address()),
              {QByteArray::fromStdString(server.client_identity().certificate_pem),
               QByteArray::fromStdString(server.client_identity().private_key_pem)},
              QByteArray::fromStdString(server.authority().root_pem())))}
    {
    }

    bool answers()
    {
        grpc::ClientContext context;
        // Bounds a call that gets no answer, so that a probe costs at most about half a second and
        // the loops below keep their pace.
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds{500});
        auto call = stub->version(&context);
        call->Write(VersionRequest{});
        call->WritesDone();
        VersionReply reply;
        // Replies are read and dropped until the stream ends; only the final status tells whether
        // the daemon answered. A daemon without a version handler would count as not answering.
        while (call->Read(&reply))
            ;
        return call->Finish().ok();
    }

    // Calls every 100 ms for `away` (each must fail), serves `daemon`, and returns how long the
    // first answer took after that.
    std::chrono::steady_clock::duration return_after(kestrovia::test::RpcTestServer& server,
                                                     FakeDaemon& daemon, std::chrono::seconds away)
    {
        const std::chrono::milliseconds gap{100};
        const auto away_until = std::chrono::steady_clock::now() + away;
        // The channel is kept busy during the absence, as the GUI's polling would, so its failed
        // attempts pile up and any growing back-off shows in the time measured afterwards.
        while (std::chrono::steady_clock::now() < away_until)
        {
            EXPECT_FALSE(answers());
            std::this_thread::sleep_for(gap);
        }
        server.serve(daemon);
        // The clock starts once the server is serving, so its start-up time is not counted.
        const auto back = std::chrono::steady_clock::now();
        // Gives up after 30 seconds. The time returned is then far above the callers' limit, so
        // their comparison fails and no separate error is needed.
        while (!answers() && std::chrono::steady_clock::now() - back < std::chrono::seconds{30})
            std::this_thread::sleep_for(gap);
        return std::chrono::steady_clock::now() - back;
    }

    std::unique_ptr<Rpc::Stub> stub;
};
} // namespace

// While the daemon is away the GUI polls every two seconds, each call failing at once until the
// channel tries to connect again. Left to its default back-off (1 s growing by 1.6 up to two
// minutes) the channel, 20 s into an absence, next tries some 6 s after the daemon is back (1 to
// 12 s with its jitter); at one attempt a second the first poll after its return reaches it.
TEST(GrpcChannel, ReachesADaemonWithinASecondOfItsReturnAfterALongAbsence)
{
    FakeDaemon daemon;
    // answers() needs an OK status, so without this handler the daemon's UNIMPLEMENTED would look
    // like absence.
    daemon.on_version = FakeDaemon::replies<VersionReply, VersionRequest>({VersionReply{}});
    // Given options but no daemon: the channel can be built for its address, and nothing answers
    // there until return_after serves the daemon.
    kestrovia::test::RpcTestServer server{kestrovia::test::RpcTestServer::Options{}};
    ChannelToTestServer channel{server};
    // The limit leaves room for one wait of a second, the 100 ms gap between probes and the call
    // itself, yet stays well under the typical delay of the default back-off.
    EXPECT_LT(channel.return_after(server, daemon, std::chrono::seconds{20}),
              std::chrono::seconds{3});
}

// A daemon that answered, went away and came back: the channel that lost its connection tries
// again as soon as one lost at the start does.
TEST(GrpcChannel, ReachesADaemonThatWentAwayAndCameBack)
{
    FakeDaemon daemon;
    daemon.on_version = FakeDaemon::replies<VersionReply, VersionRequest>({VersionReply{}});
    kestrovia::test::RpcTestServer server{daemon};
    ChannelToTestServer channel{server};
    // Makes sure that a connection was really established, so that what follows tests a lost
    // connection and not a first one.
    ASSERT_TRUE(channel.answers());
    server.shutdown();
    // Every probe in these two seconds must fail, which also confirms that the shutdown took
    // effect.
    const auto took = channel.return_after(server, daemon, std::chrono::seconds{2});
    EXPECT_LT(took, std::chrono::seconds{3});
}
