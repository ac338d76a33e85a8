/*
 * Calls the daemon's handlers for delete, recover and purge and checks that memory and disk agree
 * afterwards. A test starts the daemon with a list of instances, sets what the mocks should do or
 * expect, sends a request and waits for its status. An instance moves from operative_instances to
 * deleted_instances when it is deleted, back when it is recovered, and out of both when it is
 * purged, while its record in the database follows. Several tests let a step fail in the middle to
 * show what is kept. Answers of the client have to be queued on the stream, or held back there,
 * before the handler is called.
 */
#include "handler_test_fixture.h"
#include "instance_creation.h"

#include <kestrovia/virtual_machine_exceptions.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using namespace std::chrono_literals;
using State = kv::VirtualMachine::State;
using Level = kv::logging::Level;
using DeleteCall = kt::HandlerCall<kv::DeleteRequest, kv::DeleteReply>;
using RecoverCall = kt::HandlerCall<kv::RecoverRequest, kv::RecoverReply>;
using PurgeCall = kt::HandlerCall<kv::PurgeRequest, kv::PurgeReply>;

namespace
{
// Wraps the three handlers so that a test can write a request in one line and get its final
// status. The helpers return only when the call is finished, so the daemon's maps can be read
// right after them.
struct DeletionTest : kt::HandlerTest
{
    // Pairs as "instance" or "instance.snapshot".
    grpc::Status delete_instances(DeleteCall& call, const std::vector<std::string>& pairs,
                                  bool purge = false)
    {
        for (const auto& text : pairs)
        {
            auto& pair = *call.request.add_instance_snapshot_pairs();
            // Splits at the first dot: "vm.snap" gives the instance "vm" and the snapshot "snap".
            // Without a dot find returns npos, substr then takes the whole text, and no snapshot
            // name is set, which means the instance itself.
            const auto dot = text.find('.');
            pair.set_instance_name(text.substr(0, dot));
            if (dot != std::string::npos)
                pair.set_snapshot_name(text.substr(dot + 1));
        }
        call.request.set_purge(purge);
        daemon->delet(&call.request, &call.stream, &call.context);
        // The handler may return while the deletion is still going on, for example while it waits
        // for the client. The status is there only at the end, so this waits for it.
        return call.status();
    }

    // An empty list sends a request without names, which recovers every deleted instance.
    grpc::Status recover(const std::vector<std::string>& names)
    {
        RecoverCall call;
        for (const auto& name : names)
            call.request.mutable_instance_names()->add_instance_name(name);
        daemon->recover(&call.request, &call.stream, &call.context);
        return call.status();
    }

    // Gives back the names in the last reply and puts the status into the parameter. An empty
    // result can mean that nothing was purged or that there was no reply at all, so callers check
    // the status as well.
    std::vector<std::string> purge(grpc::Status& status)
    {
        PurgeCall call;
        daemon->purge(&call.request, &call.stream, &call.context);
        status = call.status();
        const auto replies = call.replies();
        if (replies.empty())
            return {};
        return {replies.back().purged_instances().begin(), replies.back().purged_instances().end()};
    }

    // Reads the flag from the database and not from memory, so that a test notices when only one
    // of the two was changed.
    bool persisted_deleted(const std::string& name)
    {
        return persisted(name).at("deleted").as_bool();
    }

    // Makes the instance find a snapshot of this name. The action holds its own pointer to the
    // mock, so callers are free to ignore the result.
    std::shared_ptr<kt::MockSnapshot> snapshot_of(const std::string& instance_name,
                                                  const std::string& snapshot_name)
    {
        auto snapshot = std::make_shared<NiceMock<kt::MockSnapshot>>();
        // get_snapshot is overloaded, and the typed matcher selects the version that takes a name.
        ON_CALL(instance(instance_name), get_snapshot(Matcher<const std::string&>(snapshot_name)))
            .WillByDefault(Return(snapshot));
        return snapshot;
    }
};

// A plain delete stops the instance and keeps everything for a recovery, which brings the
// instance back with its mounts.
TEST_F(DeletionTest, deleteThenRecoverBringsTheInstanceBack)
{
    start_with({{"keeper", State::running}});
    // A folder that exists: recover gives the recorded mount a handler again.
    daemon->instance_specs["keeper"].mounts.emplace(
        "/home/orlena/data",
        kv::VMMount{storage.path().string(), {}, {}, kv::VMMount::MountType::Classic});
    auto mount = std::make_shared<NiceMock<kt::MockMountHandler>>();
    // The entry in the specs is what gets recorded, the handler is the mount at work. The test
    // needs both, because a delete drops the handler and keeps the entry.
    daemon->mount_handlers["keeper"]["/home/orlena/data"] = mount;
    // Only a mount that was started has something to stop. The cast gives the null pointer the
    // stream type that the call needs.
    mount->start(static_cast<kv::ServerStream<kv::StartReply, kv::StartRequest>*>(nullptr), 1s);
    EXPECT_CALL(*mount, stop_impl(true));
    // A plain delete halts the instance, whereas a delete with purge powers it off.
    EXPECT_CALL(instance("keeper"), shutdown(kv::ShutdownPolicy::Halt));
    // The resources and the image must survive a plain delete, or there would be nothing left to
    // recover.
    EXPECT_CALL(factory(), remove_resources_for).Times(0);
    EXPECT_CALL(vault(), remove).Times(0);

    DeleteCall call;
    const auto status = delete_instances(call, {"keeper"});

    EXPECT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(call.replies().size(), 1u);
    // The reply is sent even though nothing was purged, with an empty list.
    EXPECT_THAT(call.replies()[0].purged_instances(), IsEmpty());
    EXPECT_TRUE(daemon->deleted_instances.contains("keeper"));
    EXPECT_FALSE(daemon->operative_instances.contains("keeper"));
    EXPECT_TRUE(persisted_deleted("keeper"));
    EXPECT_THAT(daemon->mount_handlers["keeper"], IsEmpty());
    // The mount is still in the record although its handler is gone. Recover makes the new handler
    // from this entry.
    EXPECT_EQ(persisted("keeper").at("mounts").as_array().size(), 1u);
    EXPECT_TRUE(log->contains(Level::debug, "daemon", "Instance deleted: keeper"));

    EXPECT_TRUE(recover({"keeper"}).ok());
    EXPECT_TRUE(daemon->operative_instances.contains("keeper"));
    EXPECT_FALSE(daemon->deleted_instances.contains("keeper"));
    EXPECT_FALSE(persisted_deleted("keeper"));
    EXPECT_EQ(persisted("keeper").at("mounts").as_array().size(), 1u);
    EXPECT_TRUE(log->contains(Level::debug, "daemon", "Instance recovered: keeper"));
}

// Covers the three kinds of request: an instance that is not deleted, a list with an unknown name,
// and no names at all.
TEST_F(DeletionTest, recoverWithoutNamesRecoversEveryDeletedInstance)
{
    start_with({{"up", State::stopped}, {"a", State::stopped, true}, {"b", State::stopped, true}});
    // Recovering an instance that is not deleted succeeds and changes nothing; only the log tells.
    EXPECT_TRUE(recover({"up"}).ok());
    EXPECT_TRUE(
        log->contains(Level::debug, "daemon", "instance \"up\" does not need to be recovered"));
    EXPECT_EQ(daemon->deleted_instances.size(), 2u);

    // One unknown name refuses the whole request. "a" comes first and could be recovered, yet it
    // stays deleted.
    const auto missing = recover({"a", "nobody"});
    EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(daemon->deleted_instances.size(), 2u);

    EXPECT_TRUE(recover({}).ok());
    EXPECT_THAT(daemon->deleted_instances, IsEmpty());
    EXPECT_EQ(daemon->operative_instances.size(), 3u);
    EXPECT_FALSE(persisted_deleted("a"));
    EXPECT_FALSE(persisted_deleted("b"));
}

// A purge removes the instance for good: its image record, its backend resources, its
// addresses and its record; a later purge has nothing more of it.
TEST_F(DeletionTest, deleteWithPurgeLeavesNothingBehind)
{
    start_with({{"doomed", State::running}, {"other", State::stopped}});
    EXPECT_CALL(instance("doomed"), shutdown(kv::ShutdownPolicy::Poweroff));
    EXPECT_CALL(vault(), remove("doomed"));
    EXPECT_CALL(factory(), remove_resources_for("doomed"));
    // The addresses are collected before the delete, because the specs of the instance are gone
    // after it.
    const auto macs = kv::collect_instance_mac_addresses(daemon->instance_specs.at("doomed"));

    DeleteCall call;
    const auto status = delete_instances(call, {"doomed"}, true);

    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_THAT(call.replies().back().purged_instances(), ElementsAre("doomed"));
    EXPECT_FALSE(database_mentions("doomed"));
    EXPECT_TRUE(database_mentions("other"));
    EXPECT_FALSE(daemon->operative_instances.contains("doomed"));
    EXPECT_FALSE(daemon->deleted_instances.contains("doomed"));
    // Addresses that stayed in the set would remain taken although no instance has them any more.
    for (const auto& mac : macs)
        EXPECT_FALSE(daemon->allocated_macs.contains(mac)) << mac;

    grpc::Status purged;
    EXPECT_THAT(purge(purged), IsEmpty());
    EXPECT_TRUE(purged.ok());
}

TEST_F(DeletionTest, anAlreadyDeletedInstanceIsOnlyPurged)
{
    start_with({{"old", State::stopped, true}});
    EXPECT_CALL(instance("old"), shutdown).Times(0);
    // With the file out of the way, finding it again after the delete would mean that the daemon
    // wrote it.
    std::filesystem::remove(database_file());

    DeleteCall plain;
    EXPECT_TRUE(delete_instances(plain, {"old"}).ok());
    EXPECT_TRUE(log->contains(Level::debug, "daemon", "Instance is already deleted: old"));
    EXPECT_FALSE(std::filesystem::exists(database_file())) << "nothing changed, nothing written";

    // The same instance with purge set: it is not stopped again, but its resources and its record
    // go now.
    EXPECT_CALL(factory(), remove_resources_for("old"));
    DeleteCall purging;
    EXPECT_TRUE(delete_instances(purging, {"old"}, true).ok());
    EXPECT_THAT(purging.replies().back().purged_instances(), ElementsAre("old"));
    EXPECT_THAT(daemon->deleted_instances, IsEmpty());
    EXPECT_FALSE(database_mentions("old"));
}

// The names are checked before any work begins. "here" is valid and comes first, but it is neither
// stopped nor purged because "nowhere" does not exist.
TEST_F(DeletionTest, deleteOfAMissingInstanceDeletesNothing)
{
    start_with({{"here", State::stopped}});
    EXPECT_CALL(instance("here"), shutdown).Times(0);
    DeleteCall call;
    const auto status = delete_instances(call, {"here", "nowhere"}, true);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(),
              "The following errors occurred:\ninstance \"nowhere\" does not exist");
    // A request with an unknown name still gets a reply, with an empty list. A delete that fails
    // later, during the work, sends none.
    ASSERT_EQ(call.replies().size(), 1u);
    EXPECT_THAT(call.replies()[0].purged_instances(), IsEmpty());
    EXPECT_TRUE(daemon->operative_instances.contains("here"));
}

TEST_F(DeletionTest, deleteWithoutNamesDeletesEverything)
{
    start_with({{"a", State::stopped}, {"b", State::stopped}, {"c", State::stopped, true}});
    DeleteCall call;
    // Without names the request covers the operative instances and, as purge is set, removes "c"
    // as well, which was deleted before.
    EXPECT_TRUE(delete_instances(call, {}, true).ok());
    EXPECT_THAT(call.replies().back().purged_instances(), UnorderedElementsAre("a", "b", "c"));
    EXPECT_THAT(daemon->operative_instances, IsEmpty());
    EXPECT_THAT(daemon->deleted_instances, IsEmpty());
    EXPECT_EQ(read_file(database_file()), "{\n}\n");
}

// Deleting snapshots destroys data: the client is asked first, and a "no" changes nothing.
TEST_F(DeletionTest, deletingSnapshotsAsksTheClientFirst)
{
    start_with({{"vm", State::stopped}});
    snapshot_of("vm", "snap");
    // Removing a snapshot must not stop its instance.
    EXPECT_CALL(instance("vm"), shutdown).Times(0);

    DeleteCall refused;
    kv::DeleteRequest no;
    no.set_purge_snapshots(false);
    // The answer is queued before the call, so that it is there when the handler reads from the
    // stream after its question.
    refused.stream.queue_request(no);
    EXPECT_CALL(instance("vm"), delete_snapshot).Times(0);
    const auto cancelled = delete_instances(refused, {"vm.snap"});
    EXPECT_EQ(cancelled.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(cancelled.error_message(), "Cancelled.");
    ASSERT_EQ(refused.replies().size(), 1u);
    EXPECT_TRUE(refused.replies()[0].confirm_snapshot_purging());

    // No answer is queued here, so the read after the question fails. That counts as an error and
    // not as a "no", hence INTERNAL in place of CANCELLED.
    DeleteCall unanswered;
    const auto gone = delete_instances(unanswered, {"vm.snap"});
    EXPECT_EQ(gone.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(gone.error_message(), "Cannot get confirmation from client. Aborting...");

    DeleteCall deaf;
    // Here the question itself cannot be sent, which has a message of its own.
    deaf.stream.fail_writes();
    EXPECT_EQ(delete_instances(deaf, {"vm.snap"}).error_message(),
              "Cannot request confirmation from client. Aborting...");
    // Ends the expectation that no snapshot is deleted, as the next call has to delete one. The
    // default actions stay, so "snap" can still be found.
    Mock::VerifyAndClearExpectations(&instance("vm"));

    DeleteCall agreed;
    kv::DeleteRequest yes;
    yes.set_purge_snapshots(true);
    agreed.stream.queue_request(yes);
    EXPECT_CALL(instance("vm"), delete_snapshot("snap"));
    EXPECT_TRUE(delete_instances(agreed, {"vm.snap"}).ok());
    // Only the snapshot is gone; the instance it belonged to stays in operation.
    EXPECT_TRUE(daemon->operative_instances.contains("vm"));
}

// While the client thinks about the question, the daemon answers everybody else; the deletion
// goes on once it agrees.
TEST_F(DeletionTest, aClientSlowToAnswerTheQuestionHoldsUpNoOtherRequest)
{
    start_with({{"vm", State::stopped}, {"other", State::running}});
    snapshot_of("vm", "snap");
    std::promise<void> answered;
    DeleteCall asked;
    // Holds the handler's read until the test sets the promise, as if the client were still
    // thinking. The shared future can be copied along with the lambda.
    asked.stream.before_read = [answer = answered.get_future().share()] { answer.wait(); };
    kv::DeleteRequest yes;
    yes.set_purge_snapshots(true);
    asked.stream.queue_request(yes);
    EXPECT_CALL(instance("vm"), delete_snapshot("snap"));

    // The request is built by hand because delete_instances waits for the status, which cannot
    // come before the promise is set further down.
    auto& pair = *asked.request.add_instance_snapshot_pairs();
    pair.set_instance_name("vm");
    pair.set_snapshot_name("snap");
    daemon->delet(&asked.request, &asked.stream, &asked.context);
    // Once the question is in the replies, the handler has got as far as asking, and the other
    // requests really run during the wait.
    ASSERT_TRUE(kt::spin_until([&asked] { return !asked.stream.replies().empty(); }));
    EXPECT_TRUE(asked.stream.replies()[0].confirm_snapshot_purging());

    kt::HandlerCall<kv::VersionRequest, kv::VersionReply> version;
    daemon->version(&version.request, &version.stream, &version.context);
    EXPECT_TRUE(version.status().ok());
    kt::HandlerCall<kv::ListRequest, kv::ListReply> list;
    daemon->list(&list.request, &list.stream, &list.context);
    EXPECT_TRUE(list.status().ok());
    // Version and list only read. Stop changes an instance, so it also shows that work on "other"
    // is not held up.
    kt::HandlerCall<kv::StopRequest, kv::StopReply> stop;
    stop.request.mutable_instance_names()->add_instance_name("other");
    stop.request.set_force_stop(true);
    daemon->stop(&stop.request, &stop.stream, &stop.context);
    EXPECT_TRUE(stop.status().ok()) << stop.status().error_message();
    // The deletion is still open, so the three answers above did come during the wait.
    EXPECT_FALSE(asked.done());

    answered.set_value();
    EXPECT_TRUE(asked.status().ok()) << asked.status().error_message();
    EXPECT_TRUE(daemon->operative_instances.contains("vm"));
}

// When an instance is purged in the same request, its snapshots go with it. They are not deleted
// one by one and the client is not asked, and for that reason "dead.s1" is accepted here although
// the next test sees it refused on its own.
TEST_F(DeletionTest, snapshotsGoWithAPurgedInstanceWithoutAQuestion)
{
    start_with({{"vm", State::stopped}, {"dead", State::stopped, true}});
    snapshot_of("vm", "snap");
    snapshot_of("dead", "s1");
    EXPECT_CALL(instance("vm"), delete_snapshot).Times(0);

    DeleteCall call;
    EXPECT_TRUE(delete_instances(call, {"vm", "vm.snap", "dead", "dead.s1"}, true).ok());
    ASSERT_EQ(call.replies().size(), 1u);
    EXPECT_FALSE(call.replies()[0].confirm_snapshot_purging());
    EXPECT_THAT(call.replies()[0].purged_instances(), UnorderedElementsAre("vm", "dead"));
}

TEST_F(DeletionTest, snapshotsOfDeletedInstancesAndUnknownSnapshotsAreRefused)
{
    start_with({{"vm", State::stopped}, {"dead", State::stopped, true}});
    snapshot_of("dead", "s1");
    // Makes the lookup of this one name fail, so that the handler meets a snapshot that does not
    // exist.
    ON_CALL(instance("vm"), get_snapshot(Matcher<const std::string&>("nope")))
        .WillByDefault(Throw(kv::NoSuchSnapshotException{"vm", "nope"}));
    EXPECT_CALL(instance("dead"), delete_snapshot).Times(0);

    DeleteCall of_deleted;
    // Purge is set, but the request names only the snapshot and not "dead" itself, so the snapshot
    // does not go with its instance and is refused.
    const auto status = delete_instances(of_deleted, {"dead.s1"}, true);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "Cannot delete snapshots of deleted instances: dead.s1");
    EXPECT_THAT(of_deleted.replies(), IsEmpty());

    DeleteCall unknown;
    const auto missing = delete_instances(unknown, {"vm.nope"}, true);
    EXPECT_EQ(missing.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(missing.error_message(), "No such snapshot: vm.nope");
    // The refused request did not purge the deleted instance either.
    EXPECT_TRUE(daemon->deleted_instances.contains("dead"));
}

// A delete that fails part of the way keeps on disk what it did: the instances handled before
// the failure are recorded as deleted.
TEST_F(DeletionTest, aDeleteThatFailsKeepsWhatItDid)
{
    start_with({{"a", State::running}, {"b", State::running}});
    ON_CALL(instance("a"), shutdown)
        .WillByDefault(
            Throw(kv::VMStateInvalidException{"Cannot shut down instance a while starting."}));
    DeleteCall call;
    // The order matters: "b" is handled first and succeeds, then "a" throws. The other way round,
    // "b" would not be reached.
    const auto status = delete_instances(call, {"b", "a"});
    // A state that does not allow the shutdown gives FAILED_PRECONDITION. The plain runtime_error
    // in the next test gives INTERNAL.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "Cannot shut down instance a while starting.");
    EXPECT_THAT(call.replies(), IsEmpty());
    EXPECT_TRUE(daemon->deleted_instances.contains("b"));
    // The database has to be written although the delete failed. Otherwise "b" would be deleted in
    // memory but operative again after a restart.
    EXPECT_TRUE(persisted_deleted("b"));
    EXPECT_FALSE(persisted_deleted("a"));
}

// A delete takes its instances one after another, each one's snapshots and then the instance:
// when the second one cannot be powered off, the first is deleted and the third has lost
// nothing, neither its snapshots nor its countdown.
TEST_F(DeletionTest, instancesAfterOneThatFailsKeepTheirSnapshotsAndCountdown)
{
    start_with({{"a", State::running}, {"b", State::running}, {"c", State::running}});
    for (const auto* name : {"a", "b", "c"})
    {
        instance(name).change_state(State::running);
        snapshot_of(name, "s1");
    }
    // A stop with a time set does not stop "c" yet but starts a countdown, which is kept in
    // delayed_shutdowns. The deletion must leave it alone, as it never gets to "c".
    kt::HandlerCall<kv::StopRequest, kv::StopReply> countdown;
    countdown.request.mutable_instance_names()->add_instance_name("c");
    countdown.request.set_time_minutes(5);
    daemon->stop(&countdown.request, &countdown.stream, &countdown.context);
    ASSERT_TRUE(countdown.status().ok());
    ASSERT_TRUE(daemon->delayed_shutdowns.contains("c"));

    // Each step of each instance, in the order they happen.
    std::vector<std::string> steps;
    // The steps may be noted from a thread of the daemon, so the list is guarded.
    std::mutex steps_mutex;
    const auto note = [&](const std::string& step)
    {
        std::lock_guard lock{steps_mutex};
        steps.push_back(step);
    };
    for (const auto* name : {"a", "b", "c"})
    {
        auto& vm = instance(name);
        ON_CALL(vm, delete_snapshot)
            .WillByDefault([&note, name](const std::string& snapshot)
                           { note(std::string{name} + "." + snapshot); });
        ON_CALL(vm, shutdown)
            .WillByDefault(
                [&note, &vm, name](kv::ShutdownPolicy)
                {
                    // The step is noted before the throw, so the failed attempt on "b" is in the
                    // list as well.
                    note(std::string{name} + " off");
                    if (std::string{name} == "b")
                        throw std::runtime_error{"b is stuck"};
                    // Leaves the instance stopped, as a shutdown that works would.
                    vm.change_state(State::stopped);
                });
    }

    DeleteCall call;
    // The request agrees to the loss of the snapshots beforehand, so the handler has no question
    // to ask and no answer needs to be queued.
    call.request.set_purge_snapshots(true);
    const auto status = delete_instances(call, {"a", "a.s1", "b", "b.s1", "c", "c.s1"});
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "b is stuck");
    // The snapshot of "b" is already gone when its shutdown fails, and no step of "c" follows. Had
    // all snapshots been deleted first, "c.s1" would stand before "b off".
    EXPECT_THAT(steps, ElementsAre("a.s1", "a off", "b.s1", "b off"));

    EXPECT_TRUE(daemon->deleted_instances.contains("a"));
    EXPECT_TRUE(persisted_deleted("a"));
    EXPECT_TRUE(daemon->operative_instances.contains("b"));
    EXPECT_FALSE(persisted_deleted("b"));
    EXPECT_TRUE(daemon->operative_instances.contains("c"));
    EXPECT_FALSE(persisted_deleted("c"));
    EXPECT_TRUE(daemon->delayed_shutdowns.contains("c")) << "c's countdown goes on";
    EXPECT_FALSE(daemon->delayed_shutdowns.contains("b")) << "b was being deleted";
}

TEST_F(DeletionTest, purgeRemovesEveryDeletedInstance)
{
    // The third value marks an instance as deleted from the start, so no delete is needed before
    // the purge.
    start_with(
        {{"keep", State::stopped}, {"x", State::stopped, true}, {"y", State::stopped, true}});
    EXPECT_CALL(factory(), remove_resources_for("x"));
    EXPECT_CALL(factory(), remove_resources_for("y"));
    EXPECT_CALL(factory(), remove_resources_for("keep")).Times(0);

    grpc::Status status;
    EXPECT_THAT(purge(status), UnorderedElementsAre("x", "y"));
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_THAT(daemon->deleted_instances, IsEmpty());
    EXPECT_FALSE(database_mentions("x"));
    EXPECT_FALSE(database_mentions("y"));
    EXPECT_TRUE(database_mentions("keep"));

    // Removing the file shows that the purge writes it anew: "keep" can only be found if it was
    // written again. A plain delete of an instance already deleted, in contrast, writes nothing.
    std::filesystem::remove(database_file());
    EXPECT_THAT(purge(status), IsEmpty());
    EXPECT_TRUE(status.ok());
    EXPECT_TRUE(database_mentions("keep")) << "an empty purge writes the database too";
}

// A purge that fails is a failure, and what it purged before stays purged, in memory and on
// disk: no deleted instance is left whose record is gone.
TEST_F(DeletionTest, aFailedPurgeIsReportedAndKeepsWhatItPurged)
{
    start_with({{"x", State::stopped, true}, {"y", State::stopped, true}});
    // The first one visited goes, the second fails.
    std::string failed;
    int visits = 0;
    // The order in which the daemon visits "x" and "y" is not assumed. The mock lets the first
    // call pass, throws on the second and notes its name, and the checks below use that name.
    ON_CALL(factory(), remove_resources_for)
        .WillByDefault(
            [&](const std::string& name)
            {
                if (++visits == 2)
                {
                    failed = name;
                    throw std::runtime_error{"cannot remove the disks of " + name};
                }
            });

    PurgeCall call;
    daemon->purge(&call.request, &call.stream, &call.context);
    const auto status = call.status();
    // Within a purge a runtime_error is reported as FAILED_PRECONDITION, while the delete above
    // reports one as INTERNAL.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "cannot remove the disks of " + failed);
    // A failed purge sends no reply, so the client is not told which instances were removed before
    // the failure.
    EXPECT_THAT(call.replies(), IsEmpty());

    // The other one of the two went first: if "x" failed, "y" was purged, and the other way round.
    const auto purged = failed == "x" ? "y" : "x";
    EXPECT_FALSE(daemon->deleted_instances.contains(purged));
    EXPECT_FALSE(daemon->instance_specs.contains(purged));
    EXPECT_FALSE(database_mentions(purged));
    // The instance that failed stays deleted and keeps its record, so memory and disk still agree
    // on it.
    EXPECT_TRUE(daemon->deleted_instances.contains(failed));
    EXPECT_TRUE(database_mentions(failed));
}
} // namespace
