/*
 * Drives the daemon through its request signals and its helpers, with fake streams and contexts in
 * place of gRPC. The fixture writes a database with one instance, vm1, before it starts the
 * daemon; call() then emits a request from a second thread while the test's thread turns the event
 * loop until the context holds a status. The later fixture adds a running mock machine, recorded
 * mounts and readiness waits. Its tests compare three places that have to agree: the status given
 * to the client, the mount handlers in memory and the records in the database file.
 */
#include "daemon_test_fixture.h"
#include "mocks/fake_daemon_rpc_context.h"
#include "mocks/fake_server_reader_writer.h"
#include "mocks/mock_mount_handler.h"

#include <kestrovia/sshfs_mount/sshfs_missing_error.h>

#include <QtConcurrent/QtConcurrentRun>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using namespace std::chrono_literals;
using State = kv::VirtualMachine::State;
using Level = kv::logging::Level;

namespace
{
// The gated requests must end with exactly this text and the direct ones with some other. The
// first check is what proves that the wording here is still the daemon's; without it, the second
// would hold for whatever text stood here.
const std::string migration_refusal =
    "Cannot perform this operation while a Hyper-V instance migration is in progress. Please "
    "wait for the migration to finish and try again.";

struct DaemonRequestsTest : kt::DaemonTest
{
    DaemonRequestsTest()
    {
        // The record is on disk before the daemon starts, so that vm1 is known when a test names
        // it.
        write_database(R"({"vm1": )" + record("52:54:00:00:00:01", 1) + "}");
        start_daemon();
    }

    // One call of a request signal, emitted as the RPC server does, with what it completed with.
    template <typename Request, typename Reply, typename Signal>
    grpc::Status call(Signal signal)
    {
        // Request, stream and context live in this frame and are handed to the server's thread by
        // address, so that thread is joined before the frame is left. The request stays empty,
        // since the callers look only at the status.
        Request request;
        kt::FakeServerReaderWriter<Reply, Request> stream;
        kt::FakeDaemonRpcContext context;
        // The server emits on a thread of its own and waits; the call reaches the daemon
        // through its event loop.
        std::thread server{[&] { rpc().deliver(signal, &request, &stream, &context); }};
        // The loop has to be turned before the join: the emitting thread waits for the daemon, and
        // the daemon answers only while this thread's loop runs.
        const bool completed = kt::spin_until([&] { return context.status().has_value(); });
        server.join();
        EXPECT_TRUE(completed);
        // A call without a status has already failed the expectation above; the substitute lets
        // the other rows of a table still run.
        return context.status().value_or(
            grpc::Status{grpc::StatusCode::UNKNOWN, "never completed"});
    }

    kv::DaemonRpc& rpc() { return daemon->rpc; }
};

// While a driver migration runs, every request that changes instances, mounts, snapshots, zones
// or settings is refused before its handler runs; the others reach their handlers.
TEST_F(DaemonRequestsTest, theMigrationGateRefusesOnlyTheRequestsThatChangeThings)
{
    // The flag alone stands for a running migration; the test starts none.
    daemon->migration_in_progress = true;
    using R = kv::DaemonRpc;
    // The request and reply types differ from row to row, so each call is wrapped in a function of
    // one common type. The name labels the row that fails.
    const std::vector<std::pair<const char*, std::function<grpc::Status()>>> gated{
        {"create", [&] { return call<kv::LaunchRequest, kv::LaunchReply>(R::on_create); }},
        {"launch", [&] { return call<kv::LaunchRequest, kv::LaunchReply>(R::on_launch); }},
        {"purge", [&] { return call<kv::PurgeRequest, kv::PurgeReply>(R::on_purge); }},
        {"clone", [&] { return call<kv::CloneRequest, kv::CloneReply>(R::on_clone); }},
        {"mount", [&] { return call<kv::MountRequest, kv::MountReply>(R::on_mount); }},
        {"recover", [&] { return call<kv::RecoverRequest, kv::RecoverReply>(R::on_recover); }},
        {"start", [&] { return call<kv::StartRequest, kv::StartReply>(R::on_start); }},
        {"stop", [&] { return call<kv::StopRequest, kv::StopReply>(R::on_stop); }},
        {"suspend", [&] { return call<kv::SuspendRequest, kv::SuspendReply>(R::on_suspend); }},
        {"restart", [&] { return call<kv::RestartRequest, kv::RestartReply>(R::on_restart); }},
        {"delete", [&] { return call<kv::DeleteRequest, kv::DeleteReply>(R::on_delete); }},
        {"umount", [&] { return call<kv::UmountRequest, kv::UmountReply>(R::on_umount); }},
        {"set", [&] { return call<kv::SetRequest, kv::SetReply>(R::on_set); }},
        {"snapshot", [&] { return call<kv::SnapshotRequest, kv::SnapshotReply>(R::on_snapshot); }},
        {"restore", [&] { return call<kv::RestoreRequest, kv::RestoreReply>(R::on_restore); }},
        {"zones_state",
         [&] { return call<kv::ZonesStateRequest, kv::ZonesStateReply>(R::on_zones_state); }},
    };
    const std::vector<std::pair<const char*, std::function<grpc::Status()>>> direct{
        {"find", [&] { return call<kv::FindRequest, kv::FindReply>(R::on_find); }},
        {"info", [&] { return call<kv::InfoRequest, kv::InfoReply>(R::on_info); }},
        {"list", [&] { return call<kv::ListRequest, kv::ListReply>(R::on_list); }},
        {"networks", [&] { return call<kv::NetworksRequest, kv::NetworksReply>(R::on_networks); }},
        {"ssh_info", [&] { return call<kv::SSHInfoRequest, kv::SSHInfoReply>(R::on_ssh_info); }},
        {"version", [&] { return call<kv::VersionRequest, kv::VersionReply>(R::on_version); }},
        {"get", [&] { return call<kv::GetRequest, kv::GetReply>(R::on_get); }},
        {"keys", [&] { return call<kv::KeysRequest, kv::KeysReply>(R::on_keys); }},
        {"authenticate",
         [&] { return call<kv::AuthenticateRequest, kv::AuthenticateReply>(R::on_authenticate); }},
        {"daemon_info",
         [&] { return call<kv::DaemonInfoRequest, kv::DaemonInfoReply>(R::on_daemon_info); }},
        {"wait_ready",
         [&] { return call<kv::WaitReadyRequest, kv::WaitReadyReply>(R::on_wait_ready); }},
        {"zones", [&] { return call<kv::ZonesRequest, kv::ZonesReply>(R::on_zones); }},
    };
    for (const auto& [name, make_call] : gated)
    {
        // The status is kept because make_call() emits the request anew at each use, and two
        // checks need the same answer.
        const auto status = make_call();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << name;
        EXPECT_EQ(status.error_message(), migration_refusal) << name;
    }
    // Only the refusal is ruled out here. The requests are empty, so a handler may well end its
    // call with an error of its own.
    for (const auto& [name, make_call] : direct)
        EXPECT_NE(make_call().error_message(), migration_refusal) << name;
    // The quoted words are the general ones of the refusal, not the name of a request such as
    // stop.
    EXPECT_TRUE(
        log->contains(Level::info, "daemon",
                      "Rejecting 'perform this operation' while a migration is in progress"));

    // The gate looks at the flag for each request, so clearing it lets the next one through
    // without a restart of the daemon.
    daemon->migration_in_progress = false;
    const auto after = call<kv::StopRequest, kv::StopReply>(R::on_stop);
    EXPECT_NE(after.error_message(), migration_refusal);
}

// An operation that fails writes the database (its state changes must not be lost) before its
// call is completed with its status; one that succeeds writes nothing; one without a call
// completes nothing.
TEST_F(DaemonRequestsTest, asynchronousOperationsCompleteTheirCallWithTheirStatus)
{
    // with_context is false for an operation that no client waits for; written says whether the
    // database file must be there after the operation ended.
    struct Case
    {
        grpc::Status status;
        bool with_context, written;
    };
    // The third row separates the two rules: it has no call to complete and is still written, so
    // writing depends on the failure and not on there being a client.
    for (const auto& c :
         std::vector<Case>{{grpc::Status::OK, true, false},
                           {{grpc::StatusCode::INVALID_ARGUMENT, "bad"}, true, true},
                           {{grpc::StatusCode::ABORTED, "gone"}, false, true}})
    {
        // The fixture has already written the file. With it removed, its presence after the
        // operation means that this operation wrote it.
        std::filesystem::remove(database_file());
        kt::FakeDaemonRpcContext context;
        auto* const target = c.with_context ? &context : nullptr;
        bool callback_ran = false;
        auto* watcher = daemon->watch_async_operation(
            [&](const kv::Daemon::AsyncOperationStatus& result)
            {
                callback_ran = true;
                EXPECT_EQ(result.status.error_code(), c.status.error_code());
            });
        // The future is handed over only when the callback is in place, so that even an operation
        // that ends at once is noticed.
        watcher->setFuture(QtConcurrent::run(
            [c, target] {
                // The pool's thread gets copies of the row and of the context's address. The
                // context itself is still there, as the loop's body waits below for the result.
                return kv::Daemon::AsyncOperationStatus{c.status, target};
            }));

        // The callback and the status are two separate signs, so a row with a context waits for
        // both.
        ASSERT_TRUE(
            kt::spin_until([&] { return callback_ran && (!c.with_context || context.status()); }));
        // The loop turns a little longer, so that a write or a completion that should not happen
        // has time to show itself.
        kt::spin_for(20ms);
        EXPECT_EQ(std::filesystem::exists(database_file()), c.written) << c.status.error_message();
        if (c.with_context)
            EXPECT_EQ(context.status()->error_message(), c.status.error_message());
        else
            EXPECT_FALSE(context.status());
    }
}

TEST_F(DaemonRequestsTest, stateReportsFromAnyThreadReachTheDatabase)
{
    // The join comes without the loop being turned, so a report from another thread must return
    // without waiting for this one. Its record is written later, through the loop, which is why
    // the next check spins.
    std::thread backend{[&] { daemon->store_instance_state("vm1", State::suspended); }};
    backend.join();
    ASSERT_TRUE(kt::spin_until([&] { return persisted("vm1").at("state") == 7; }));

    // On the daemon's own thread the record is on disk when the call returns, so nothing spins
    // here. The database holds states as numbers: 7 for suspended above, 4 for running now.
    daemon->store_instance_state("vm1", State::running);
    EXPECT_EQ(persisted("vm1").at("state"), 4);
}

// A report about an instance that is gone brings back no record: the database would hold a
// ghost that nothing owns.
TEST_F(DaemonRequestsTest, reportsAboutUnknownInstancesAreIgnored)
{
    daemon->store_instance_state("purged", State::running);
    daemon->store_instance_metadata("purged", {{"k", 1}});
    // An unknown name reads as an empty object and not as an error, the same as an instance
    // without metadata would.
    EXPECT_EQ(daemon->read_instance_metadata("purged"), boost::json::object{});

    // Memory is checked after the read as well as the two reports, since a lookup by index would
    // have added an empty entry for the name.
    EXPECT_FALSE(daemon->instance_specs.contains("purged"));
    // Ignored reports need not write the file at all, so it is written on purpose here; otherwise
    // it might only show the state from before them.
    daemon->persist_instances();
    EXPECT_FALSE(boost::json::parse(read_file(database_file())).as_object().contains("purged"));
}

TEST_F(DaemonRequestsTest, metadataIsStoredAndReadBackFromAnyThread)
{
    // From the daemon's thread the metadata, too, is on disk as soon as the call returns.
    daemon->store_instance_metadata("vm1", {{"compute_system", "cs-1"}});
    EXPECT_EQ(persisted("vm1").at("metadata"), (boost::json::object{{"compute_system", "cs-1"}}));

    auto read =
        std::async(std::launch::async, [&] { return daemon->read_instance_metadata("vm1"); });
    // Calling get() straight away would block this thread, whose event loop the reader may need
    // for its answer. The test therefore turns the loop until the answer is ready.
    ASSERT_TRUE(kt::spin_until([&] { return read.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(read.get(), (boost::json::object{{"compute_system", "cs-1"}}));
}

// Adds a running vm1, recorded mounts and a stream for the replies. A wait is started on the
// test's thread but completes its context later, so the tests turn the loop until the status is
// there.
struct ReadinessTest : DaemonRequestsTest
{
    ReadinessTest()
    {
        vm = &instance("vm1");
        // Mounts come up only in an instance that runs, so the state is set before a test asks for
        // them.
        vm->change_state(State::running);
    }

    // A recorded mount with its handler.
    std::shared_ptr<NiceMock<kt::MockMountHandler>> add_mount(const std::string& target)
    {
        auto handler = std::make_shared<NiceMock<kt::MockMountHandler>>();
        // A mount has two halves, the handler in memory and the record among the instance's specs.
        // Both are entered under the same target, and the record is then written out, because the
        // tests read it back from the file.
        daemon->mount_handlers["vm1"][target] = handler;
        daemon->instance_specs["vm1"].mounts[target] = kv::VMMount{};
        daemon->persist_instances();
        // The test shares the handler with the daemon's map, so it can still ask whether the mount
        // is active after the daemon has dropped it.
        return handler;
    }

    // Runs one wait to its end and gives its status. The stream may be null when a test needs
    // nothing but the status, and a name may belong to no instance.
    grpc::Status wait_ready(kt::FakeServerReaderWriter<kv::StartReply, kv::StartRequest>* stream,
                            std::vector<std::string> names = {"vm1"})
    {
        kt::FakeDaemonRpcContext context;
        daemon->instance_readiness->run_readiness_wait<kv::StartReply, kv::StartRequest>(
            stream, std::move(names), 5s, &context);
        // The context is a local that the wait completes through the event loop, so the loop is
        // turned here before the method returns.
        EXPECT_TRUE(kt::spin_until([&] { return context.status().has_value(); }));
        return context.status().value_or(grpc::Status::CANCELLED);
    }

    // Borrowed from the daemon's instance and not owned here.
    kt::MockVirtualMachine* vm;
    kt::FakeServerReaderWriter<kv::StartReply, kv::StartRequest> stream;
};

TEST_F(ReadinessTest, twoRequestsForOneInstanceShareOneWait)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    // WillOnce is the proof of the sharing: a wait of its own for the second request would call
    // the mock again and fail the test. The shared future is captured by value, so the waiting
    // thread has its own copy.
    EXPECT_CALL(*vm, wait_until_ssh_up(5000ms)).WillOnce([released](auto) { released.wait(); });
    kt::FakeDaemonRpcContext first, second;
    kt::FakeServerReaderWriter<kv::StartReply, kv::StartRequest> other_stream;

    daemon->instance_readiness->run_readiness_wait<kv::StartReply, kv::StartRequest>(
        &stream, {"vm1"}, 5s, &first);
    // Gives the first wait time to reach the blocked mock, so that the second request meets a wait
    // already under way.
    kt::spin_for(50ms);
    daemon->instance_readiness->run_readiness_wait<kv::StartReply, kv::StartRequest>(
        &other_stream, {"vm1"}, 5s, &second);
    kt::spin_for(50ms);
    // Both requests are pending by now, and this single answer from the guest has to complete the
    // two of them.
    release.set_value();

    ASSERT_TRUE(kt::spin_until([&] { return first.status() && second.status(); }));
    EXPECT_TRUE(first.status()->ok());
    EXPECT_TRUE(second.status()->ok());
    // Each call gets its one final reply.
    EXPECT_EQ(stream.replies().size(), 1u);
    EXPECT_EQ(other_stream.replies().size(), 1u);
}

TEST_F(ReadinessTest, aMountThatFailsIsDroppedWithAWarningAndTheWaitSucceeds)
{
    auto broken = add_mount("/home/orlena/broken");
    EXPECT_CALL(*broken, start_impl).WillOnce(Throw(std::runtime_error{"no such folder"}));

    const auto status = wait_ready(&stream);

    EXPECT_TRUE(status.ok()) << status.error_message();
    // The client and the log get the same line, with its line break.
    const auto line = "Removing mount \"/home/orlena/broken\" from 'vm1': no such folder\n";
    EXPECT_THAT(stream.replies(), Contains(Property(&kv::StartReply::log_line, line)));
    EXPECT_TRUE(log->contains(Level::warning, "daemon", line));
    // The mount goes from memory and from the database alike, so that the next start does not try
    // it again.
    EXPECT_FALSE(daemon->mount_handlers["vm1"].contains("/home/orlena/broken"));
    EXPECT_TRUE(persisted("vm1").at("mounts").as_array().empty());
}

TEST_F(ReadinessTest, missingSshfsFailsTheWaitAndKeepsTheMount)
{
    auto mount = add_mount("/home/orlena/data");
    // This error is told apart from other failures to mount: the wait fails and the mount stays,
    // the reverse of what a plain runtime_error does.
    EXPECT_CALL(*mount, start_impl).WillOnce(Throw(kv::SSHFSMissingError{}));

    const auto status = wait_ready(&stream);

    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(),
              "The following errors occurred:\nError enabling mount support in 'vm1'\n\nPlease "
              "install the 'kestrovia-sshfs' tolv manually inside the instance.");
    EXPECT_TRUE(daemon->mount_handlers["vm1"].contains("/home/orlena/data"));
    EXPECT_FALSE(mount->is_active());
    EXPECT_EQ(persisted("vm1").at("mounts").as_array().size(), 1u);
}

// The mounts of a start come up in the instance's turn, from the handlers it has then: an umount
// that comes while they come up waits for them, and a mount it removes does not stay up.
TEST_F(ReadinessTest, anUmountWhileTheMountsComeUpLeavesNoneOfItsMountsUp)
{
    // The handlers are kept here as well, since the daemon lets go of the one that is unmounted
    // and the test asks for its state at the end.
    const std::map<std::string, std::shared_ptr<NiceMock<kt::MockMountHandler>>> mounts{
        {"/home/orlena/a", add_mount("/home/orlena/a")},
        {"/home/orlena/b", add_mount("/home/orlena/b")}};
    // The first mount to come up is held while the umount comes.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::mutex mutex;
    // Written where the mounts are started and read by the test, so both take the mutex until it
    // is set. After that it never changes, and the later lines read it without the lock.
    std::string held;
    for (const auto& [target, handler] : mounts)
        ON_CALL(*handler, start_impl)
            .WillByDefault(
                [&, target = target](auto, auto)
                {
                    {
                        // Which mount comes first is not fixed, so the first to get here enters
                        // its own name and the other one finds it taken and returns. The lock ends
                        // before the wait; if it were kept, the test could not read the name and
                        // would never release the mount.
                        std::lock_guard lock{mutex};
                        if (!held.empty())
                            return;
                        held = target;
                    }
                    released.wait();
                });
    kt::FakeDaemonRpcContext start;
    daemon->instance_readiness->run_readiness_wait<kv::StartReply, kv::StartRequest>(
        &stream, {"vm1"}, 5s, &start);
    ASSERT_TRUE(kt::spin_until(
        [&]
        {
            std::lock_guard lock{mutex};
            return !held.empty();
        }));
    // The umount names the mount that is not held: if a is being started, b is the one to be
    // removed.
    const auto other = held == "/home/orlena/a" ? "/home/orlena/b" : "/home/orlena/a";

    kv::UmountRequest request;
    auto* path = request.add_target_paths();
    path->set_instance_name("vm1");
    path->set_target_path(other);
    kt::FakeServerReaderWriter<kv::UmountReply, kv::UmountRequest> umount_stream;
    kt::FakeDaemonRpcContext umount;
    // This has to return while the first mount is still held, because the release comes afterwards
    // on this same thread.
    daemon->umount(&request, &umount_stream, &umount);
    // An umount that did not wait its turn would do its work in this time, before the release.
    kt::spin_for(50ms);
    release.set_value();

    ASSERT_TRUE(kt::spin_until([&] { return start.status() && umount.status(); }));
    EXPECT_TRUE(start.status()->ok()) << start.status()->error_message();
    EXPECT_TRUE(umount.status()->ok()) << umount.status()->error_message();
    // It does not matter whether the mount was never started or was started and stopped again; it
    // must not be active at the end.
    EXPECT_FALSE(mounts.at(other)->is_active()) << "a removed mount stays up in the guest";
    EXPECT_TRUE(mounts.at(held)->is_active());
    EXPECT_FALSE(daemon->mount_handlers["vm1"].contains(other));
    const auto recorded = persisted("vm1").at("mounts").as_array();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].as_object().at("target_path").as_string(), held);
}

// An instance that a stop took down between its guest's answer and the turn of its mounts starts
// none of them, and keeps them all for its next start.
TEST_F(ReadinessTest, aStopBeforeTheMountsComeUpKeepsThemForTheNextStart)
{
    const auto mount = add_mount("/home/orlena/data");
    EXPECT_CALL(*mount, start_impl).Times(0);
    // The stop happens inside the guest's answer: the state is off when the mocked wait returns,
    // before the mounts have their turn.
    EXPECT_CALL(*vm, wait_until_ssh_up).WillOnce([this](auto) { vm->change_state(State::off); });

    // The guest did answer, so the wait succeeds although it brought up no mount.
    EXPECT_TRUE(wait_ready(&stream).ok());
    EXPECT_TRUE(daemon->mount_handlers["vm1"].contains("/home/orlena/data"));
    const auto recorded = persisted("vm1").at("mounts").as_array();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].as_object().at("target_path").as_string(), "/home/orlena/data");
}

TEST_F(ReadinessTest, withMountsDisabledNothingIsActivatedOrWritten)
{
    ON_CALL(*settings, get(QString{"local.privileged-mounts"}))
        .WillByDefault(Return(QString{"false"}));
    auto mount = add_mount("/home/orlena/data");
    EXPECT_CALL(*mount, start_impl).Times(0);
    // add_mount() has just written the file, so the removal must come after it. If the file is
    // still absent at the end, the wait wrote nothing.
    std::filesystem::remove(database_file());

    EXPECT_TRUE(wait_ready(&stream).ok());
    EXPECT_FALSE(std::filesystem::exists(database_file()));
}

TEST_F(ReadinessTest, errorsOfSeveralInstancesAreListedTogether)
{
    ON_CALL(*vm, wait_until_ssh_up)
        .WillByDefault(Throw(std::runtime_error{"vm1: timed out waiting for response"}));

    // vm1 fails in its wait, and gone is no instance at all. Neither error may hide the other.
    const auto status = wait_ready(nullptr, {"vm1", "gone"});

    // One heading stands above the errors, which follow line by line in the order in which the
    // names were asked for.
    EXPECT_EQ(status.error_message(),
              "The following errors occurred:\nvm1: timed out waiting for response\nError "
              "starting mounts for VM `gone`, the VM is not in a operative state!");
}
// A wait that fails after its instances came up (here, in its final reply) still completes its
// call, with the failure's text, rather than leaving the client waiting.
TEST_F(ReadinessTest, aWaitThatFailsStillCompletesItsCall)
{
    // The notice is asked for when the final reply is put together, so throwing here fails a wait
    // whose instance is already up.
    EXPECT_CALL(*update_prompt, fill_update_info_if_due)
        .WillOnce(Throw(std::runtime_error{"release notice unavailable"}));
    kt::FakeDaemonRpcContext context;

    daemon->instance_readiness->run_readiness_wait<kv::StartReply, kv::StartRequest>(
        &stream, {"vm1"}, 5s, &context);

    // Twice the wait's own limit of 5 s, so that a status that came only at that limit would still
    // be seen.
    ASSERT_TRUE(kt::spin_until([&] { return context.status().has_value(); }, 10s));
    EXPECT_EQ(context.status()->error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(context.status()->error_message(), "release notice unavailable");
}
} // namespace
