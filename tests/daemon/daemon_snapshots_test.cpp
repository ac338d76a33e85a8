/*
 * Checks how the daemon's snapshot, restore and clone handlers answer a client and what they leave
 * behind in the records, the database, the mounts and the set of taken addresses. A test names its
 * instances with start_with, may then alter the daemon's tables directly, and sends a request
 * through a helper that fills a call, runs the handler and returns its status. The replies stay in
 * the call object for the test to read. Behind the daemon stand mocks of the instances, the
 * factory and the image vault, so each test decides which step succeeds, throws or must not happen
 * at all.
 */
#include "handler_test_fixture.h"
#include "instance_creation.h"

#include <kestrovia/utils/validation.h>
#include <kestrovia/virtual_machine_exceptions.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using namespace std::chrono_literals;
using State = kv::VirtualMachine::State;
using SnapshotCall = kt::HandlerCall<kv::SnapshotRequest, kv::SnapshotReply>;
using RestoreCall = kt::HandlerCall<kv::RestoreRequest, kv::RestoreReply>;
using CloneCall = kt::HandlerCall<kv::CloneRequest, kv::CloneReply>;

namespace
{
// Sets the name alone. A test whose handler reads more of the snapshot, such as its cores or
// mounts, has to set those getters itself, as the test of the restore note does.
std::shared_ptr<kt::MockSnapshot> snapshot_named(const std::string& name)
{
    auto snapshot = std::make_shared<NiceMock<kt::MockSnapshot>>();
    ON_CALL(*snapshot, get_name).WillByDefault(Return(name));
    return snapshot;
}

// Default actions come from ON_CALL here, so an EXPECT_CALL without an action of its own still
// returns a usable snapshot or clone, and a test spells out just the calls it cares about.
struct SnapshotsTest : kt::HandlerTest
{
    SnapshotsTest()
    {
        // Set in the constructor, because the instances that it prepares do not exist until a test
        // calls start_with.
        extra_setup = [this](kt::MockVirtualMachine& vm)
        {
            // Snapshots numbered as the instance model numbers them.
            ON_CALL(vm, take_snapshot)
                .WillByDefault(
                    [this, &vm](const kv::VMSpecs&, const std::string& name, const std::string&) {
                        // The counter moves only when the name is empty, since the other branch
                        // never evaluates it. The first unnamed snapshot of an instance takes its
                        // entry from 0 to 1 and is called snapshot1, however many named ones came
                        // before.
                        return snapshot_named(
                            name.empty() ? fmt::format("snapshot{}", ++taken[vm.name]) : name);
                    });
            // The typed matcher picks the overload that looks a snapshot up by its name; a bare
            // wildcard would not say which overload is meant.
            ON_CALL(vm, get_snapshot(Matcher<const std::string&>(_)))
                .WillByDefault(
                    [&vm](const std::string& name) -> std::shared_ptr<kv::Snapshot>
                    {
                        // Every instance has exactly one snapshot to find, snap1. Any other name
                        // throws, which is how a test gets at the answer for a missing snapshot.
                        if (name != "snap1")
                            throw kv::NoSuchSnapshotException{vm.name, name};
                        return snapshot_named(name);
                    });
        };
        ON_CALL(factory(), clone_instance)
            .WillByDefault(
                [this](const kv::VMSpecs&, const kv::VMSpecs&, const std::string&,
                       const std::string& destination, const kv::VMImage&,
                       const kv::SSHKeyProvider&, kv::VMStatusMonitor&) -> kv::VirtualMachine::UPtr
                {
                    auto vm =
                        std::make_unique<NiceMock<kt::MockVirtualMachine>>(destination, State::off);
                    // The pointer is noted before ownership moves to the caller. It does not keep
                    // the clone alive; the list serves to tell whether a clone was made.
                    clones.push_back(vm.get());
                    return vm;
                });
    }

    // Takes the call from outside so that the test can read the replies afterwards; the overload
    // below is for tests that need the status alone.
    grpc::Status snapshot(SnapshotCall& call, const std::string& instance, const std::string& name,
                          const std::string& comment = "")
    {
        call.request.set_instance(instance);
        call.request.set_snapshot(name);
        call.request.set_comment(comment);
        daemon->snapshot(&call.request, &call.stream, &call.context);
        return call.status();
    }

    grpc::Status snapshot(const std::string& instance, const std::string& name,
                          const std::string& comment = "")
    {
        SnapshotCall call;
        return snapshot(call, instance, name, comment);
    }

    grpc::Status restore(RestoreCall& call, const std::string& instance,
                         const std::string& snapshot, bool destructive)
    {
        call.request.set_instance(instance);
        call.request.set_snapshot(snapshot);
        call.request.set_destructive(destructive);
        daemon->restore(&call.request, &call.stream, &call.context);
        return call.status();
    }

    // Without a destination the field is left unset rather than set to something empty, and the
    // daemon then derives the name from the source and its clone counter.
    grpc::Status clone(CloneCall& call, const std::string& source,
                       std::optional<std::string> destination = std::nullopt)
    {
        call.request.set_source_name(source);
        if (destination)
            call.request.set_destination_name(*destination);
        daemon->clone(&call.request, &call.stream, &call.context);
        return call.status();
    }

    grpc::Status clone(const std::string& source, std::optional<std::string> destination)
    {
        CloneCall call;
        return clone(call, source, std::move(destination));
    }

    // Flattens the replies to strings so that a whole conversation can be compared at once. A
    // request for confirmation shows as a marker, whatever text it carries, so its place in the
    // order is checked too.
    static std::vector<std::string> messages(const std::vector<kv::RestoreReply>& replies)
    {
        std::vector<std::string> texts;
        for (const auto& reply : replies)
            texts.push_back(reply.confirm_destructive() ? "<confirm?>" : reply.reply_message());
        return texts;
    }

    // Unnamed snapshots taken so far, by instance name; a missing entry starts at 0.
    std::map<std::string, int> taken;
    // Not owned: the daemon holds the instances themselves.
    std::vector<kt::MockVirtualMachine*> clones;
};

TEST_F(SnapshotsTest, snapshotNamesAreHostNames)
{
    start_with({{"keeper", State::off}});
    SnapshotCall unnamed;
    ASSERT_TRUE(snapshot(unnamed, "keeper", "").ok());
    ASSERT_EQ(unnamed.replies().size(), 1u);
    // The reply carries the name of the snapshot that was made, not the one in the request, so a
    // client that gave no name learns it here.
    EXPECT_EQ(unnamed.replies()[0].snapshot(), "snapshot1");

    // Each name breaks a rule: a digit or hyphen in front, a hyphen at the end, an underscore, a
    // dot, a slash, and a length of 64. Together with the 63 characters accepted below, the last
    // one pins the limit from both sides.
    const std::vector<std::string> invalid_names{
        "1abc", "-a", "a-", "a_b", "a.b", "a/../b", std::string(64, 's')};
    for (const auto& invalid : invalid_names)
    {
        const auto status = snapshot("keeper", invalid);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << invalid;
        EXPECT_EQ(status.error_message(), fmt::format("Invalid snapshot name: \"{}\".", invalid));
    }
    const std::vector<std::string> valid_names{"a", "a-1", "Before-Upgrade2", std::string(63, 's')};
    for (const auto& valid : valid_names)
    {
        SnapshotCall call;
        EXPECT_TRUE(snapshot(call, "keeper", valid).ok()) << valid;
        EXPECT_EQ(call.replies().at(0).snapshot(), valid);
    }
}

TEST_F(SnapshotsTest, aSnapshotRecordsTheInstanceAsItsRecordSaysWithItsComment)
{
    start_with({{"keeper", State::stopped}});
    // Changed in the daemon's table after the start, so that the 3 expected by take_snapshot can
    // have come from the record and not from the instance object.
    daemon->instance_specs["keeper"].num_cores = 3;
    EXPECT_CALL(instance("keeper"),
                take_snapshot(Field(&kv::VMSpecs::num_cores, 3), "fresh", "before the upgrade"));
    SnapshotCall call;
    EXPECT_TRUE(snapshot(call, "keeper", "fresh", "before the upgrade").ok());

    // gmock tries the newest expectation first, so this one takes over from the one above, and the
    // next one from this. A taken name is the client's mistake and gives INVALID_ARGUMENT, while
    // the plain runtime error below gives INTERNAL; both pass the exception's text on.
    EXPECT_CALL(instance("keeper"), take_snapshot)
        .WillOnce(Throw(kv::SnapshotNameTakenException{"keeper", "fresh"}));
    const auto taken_name = snapshot("keeper", "fresh");
    EXPECT_EQ(taken_name.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(taken_name.error_message(), "Snapshot already exists: keeper.fresh");

    EXPECT_CALL(instance("keeper"), take_snapshot)
        .WillOnce(Throw(std::runtime_error{"disk chain broken"}));
    const auto broken = snapshot("keeper", "other");
    EXPECT_EQ(broken.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(broken.error_message(), "disk chain broken");
}

// A comment travels in every reply that lists the snapshot: one beyond the bound is refused before
// anything is taken.
TEST_F(SnapshotsTest, commentsHaveABound)
{
    start_with({{"keeper", State::stopped}});
    // Exactly as long as allowed, so it must go through whole; the loop below starts one byte
    // beyond it.
    const std::string longest(kv::utils::max_snapshot_comment_length, 'c');
    EXPECT_CALL(instance("keeper"), take_snapshot(_, "fits", longest));
    EXPECT_TRUE(snapshot("keeper", "fits", longest).ok());

    // Being newer, this hides the expectation above for the rest of the test: from here a snapshot
    // taken before the length is checked fails the test.
    EXPECT_CALL(instance("keeper"), take_snapshot).Times(0);
    for (const auto size : {longest.size() + 1, std::size_t{1} << 20})
    {
        const auto status = snapshot("keeper", "long", std::string(size, 'c'));
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(),
                  fmt::format("Snapshot comment too long: {} bytes, at most {} are allowed.", size,
                              longest.size()));
    }
}

// Snapshot, restore and clone take a stopped instance that the daemon knows as operative.
TEST_F(SnapshotsTest, onlyStoppedOperativeInstancesAreTaken)
{
    // The last entry is stopped but marked as deleted, so its refusal cannot come from its state.
    start_with({{"runner", State::running},
                {"sleeper", State::suspended},
                {"away", State::unavailable},
                {"old", State::stopped, true}});

    // Sends all three requests for one instance. A braced list is evaluated from left to right, so
    // the statuses come in the order snapshot, restore, clone, which the messages below must
    // follow. The restore is destructive, so that no confirmation could come in between.
    const auto refused = [this](const std::string& name)
    {
        RestoreCall restore_call;
        CloneCall clone_call;
        return std::vector<grpc::Status>{snapshot(name, ""),
                                         restore(restore_call, name, "snap1", true),
                                         clone(clone_call, name)};
    };
    const std::vector<std::string> messages{
        "Kestrovia can only take snapshots of stopped instances.",
        "Kestrovia can only restore snapshots of stopped instances.",
        "Kestrovia can only clone stopped instances."};

    for (const auto& name : {"runner", "sleeper", "away"})
    {
        EXPECT_CALL(instance(name), take_snapshot).Times(0);
        EXPECT_CALL(instance(name), restore_snapshot).Times(0);
        const auto statuses = refused(name);
        for (std::size_t index = 0; index < statuses.size(); ++index)
        {
            EXPECT_EQ(statuses[index].error_code(), grpc::StatusCode::FAILED_PRECONDITION) << name;
            EXPECT_EQ(statuses[index].error_message(), messages[index]);
        }
    }
    // Deleted and unknown instances are told apart by their status code, and all three handlers
    // answer them alike.
    for (const auto& status : refused("old"))
    {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
        EXPECT_EQ(status.error_message(), "instance \"old\" is deleted");
    }
    for (const auto& status : refused("nobody"))
    {
        EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
        EXPECT_EQ(status.error_message(), "instance \"nobody\" does not exist");
    }
    // The factory's default action fills this list, so it being empty shows that none of the
    // refused requests got as far as making a clone.
    EXPECT_THAT(clones, IsEmpty());
}

// Both the snapshot and the state are wrong here, and the missing snapshot wins. The request is
// not destructive, yet no question is asked either: a client is not made to confirm a restore that
// cannot happen.
TEST_F(SnapshotsTest, aMissingSnapshotIsReportedBeforeTheState)
{
    start_with({{"runner", State::running}});
    RestoreCall call;
    const auto status = restore(call, "runner", "nope", false);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "No such snapshot: runner.nope");
    EXPECT_THAT(call.replies(), IsEmpty());
}

// Restoring throws the current disks away: the client is asked first, and a safety snapshot
// keeps them unless the client says that they may go.
TEST_F(SnapshotsTest, restoreAsksAndKeepsASafetySnapshotUnlessToldOtherwise)
{
    // One conversation: the flag of the first request, the client's answer if it is asked, the
    // replies in order, and whether a safety snapshot is due. No answer means that none is queued,
    // which fits only a request that is destructive from the start.
    struct Case
    {
        std::string description;
        bool destructive;
        std::optional<bool> answer;
        std::vector<std::string> replies;
        bool safety_snapshot;
    };
    // In the second case the request is not destructive, so the question goes out; the answer
    // false then means keeping the disks, and an unnamed snapshot is taken before the restore. The
    // cases share one fixture and its counter, so that snapshot is snapshot1 only because no other
    // case takes one; a further case of this kind would have to expect snapshot2.
    const std::vector<Case> cases{
        {"destructive at once", true, std::nullopt, {"Restoring snapshot", ""}, false},
        {"keep a copy",
         false,
         false,
         {"<confirm?>", "Taking snapshot before restoring keeper",
          "Snapshot taken: keeper.snapshot1\n", "Restoring snapshot", ""},
         true},
        {"no copy", false, true, {"<confirm?>", "Restoring snapshot", ""}, false}};

    start_with({{"keeper", State::stopped}});
    for (const auto& each : cases)
    {
        SCOPED_TRACE(each.description);
        auto& vm = instance("keeper");
        if (each.safety_snapshot)
            EXPECT_CALL(vm, take_snapshot(_, "", "Before restoring snap1"));
        else
            EXPECT_CALL(vm, take_snapshot).Times(0);
        EXPECT_CALL(vm, restore_snapshot("snap1", _));

        RestoreCall call;
        if (each.answer)
        {
            kv::RestoreRequest answer;
            answer.set_destructive(*each.answer);
            answer.set_snapshot("ignored"); // only the answer's destructive counts
            // Queued ahead of the call, so that the answer is already there when the handler asks
            // for it.
            call.stream.queue_request(answer);
        }
        const auto status = restore(call, "keeper", "snap1", each.destructive);
        EXPECT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(messages(call.replies()), each.replies);
        // Settles this case's calls while its trace is still in scope and clears them for the next
        // one. The default actions set with ON_CALL survive this, so the instance goes on
        // numbering and finding snapshots.
        Mock::VerifyAndClearExpectations(&vm);
    }
}

TEST_F(SnapshotsTest, restoreWithoutAConfirmationRestoresNothing)
{
    start_with({{"keeper", State::stopped}});
    EXPECT_CALL(instance("keeper"), restore_snapshot).Times(0);
    EXPECT_CALL(instance("keeper"), take_snapshot).Times(0);

    // No answer is queued, so the question goes out and reading the answer fails: the restore
    // counts as cancelled.
    RestoreCall closed;
    const auto cancelled = restore(closed, "keeper", "snap1", false);
    EXPECT_EQ(cancelled.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(cancelled.error_message(), "Cannot get confirmation from client. Aborting...");
    EXPECT_EQ(messages(closed.replies()), std::vector<std::string>{"<confirm?>"});

    RestoreCall gone;
    // With writes failing the question itself cannot be sent, which is told apart from a missing
    // answer by INTERNAL instead of CANCELLED.
    gone.stream.fail_writes();
    const auto unasked = restore(gone, "keeper", "snap1", false);
    EXPECT_EQ(unasked.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(unasked.error_message(), "Cannot request confirmation from client. Aborting...");
}

// The snapshot brings back its own record: the database holds it, and the mount handlers of
// mounts that the record no longer has, or has differently, go.
TEST_F(SnapshotsTest, aRestoredRecordIsPersistedAndItsMountsFollowIt)
{
    start_with({{"keeper", State::stopped}});
    // The two mounts differ in their first field alone, which is enough for a handler to be
    // replaced although its target stays the same.
    const kv::VMMount root{"/", {}, {}, kv::VMMount::MountType::Classic};
    const kv::VMMount tmp{"/tmp", {}, {}, kv::VMMount::MountType::Classic};
    auto& handlers = daemon->mount_handlers["keeper"];
    // Holds the handlers along with the daemon, so that those the daemon drops live on until their
    // expectations are checked and can still be compared by pointer.
    std::map<std::string, std::shared_ptr<kt::MockMountHandler>> made;
    for (const auto& target : {"/home/orlena/kept", "/home/orlena/changed", "/home/orlena/gone"})
    {
        made[target] = std::make_shared<NiceMock<kt::MockMountHandler>>();
        made[target]->start(
            static_cast<kv::ServerStream<kv::StartReply, kv::StartRequest>*>(nullptr), 1s);
        handlers[target] = made[target];
    }
    EXPECT_CALL(*made["/home/orlena/kept"], stop_impl).Times(0);
    EXPECT_CALL(*made["/home/orlena/changed"], stop_impl(false));
    EXPECT_CALL(*made["/home/orlena/gone"], stop_impl(false));

    // The record is passed by reference, and what the instance writes into it is the restored
    // record. It has 4 cores and two mounts, leaving out the third target, and these are the
    // numbers looked for in the database below.
    EXPECT_CALL(instance("keeper"), restore_snapshot("snap1", _))
        .WillOnce(
            [&](const std::string&, kv::VMSpecs& specs)
            {
                specs.num_cores = 4;
                specs.mounts = {{"/home/orlena/kept", root}, {"/home/orlena/changed", tmp}};
            });

    RestoreCall call;
    ASSERT_TRUE(restore(call, "keeper", "snap1", true).ok());
    EXPECT_EQ(persisted("keeper").at("num_cores").as_int64(), 4);
    EXPECT_EQ(persisted("keeper").at("mounts").as_array().size(), 2u);
    // The changed mount has a new handler, of the mount as the snapshot has it.
    auto& now = daemon->mount_handlers["keeper"];
    EXPECT_THAT(now, UnorderedElementsAre(Key("/home/orlena/kept"), Key("/home/orlena/changed")));
    // The same object as before, not merely an equal one: a mount that the snapshot did not change
    // keeps its handler.
    EXPECT_EQ(now["/home/orlena/kept"], made["/home/orlena/kept"]);
    EXPECT_EQ(now["/home/orlena/changed"]->get_mount_spec(), tmp);
    // The replacement is made but not started, as the instance is stopped.
    EXPECT_FALSE(now["/home/orlena/changed"]->is_active());
}

// A restore whose disk step is done but whose record cannot be written (a full disk, say) keeps
// its note, so that a crash before the next write still leaves the record of the restored disk;
// the next write that goes through records it, and the note goes.
TEST_F(SnapshotsTest, aRestoreWhoseRecordCannotBeWrittenKeepsItsNoteUntilARecordIs)
{
    const auto disk = storage / "keeper.vhdx";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the daemon starts.
    std::ofstream{disk} << "vhdxfile";
    image_paths["keeper"] = disk;
    start_with({{"keeper", State::stopped}});
    const auto note = data_dir / "hcs/pending-instances/keeper";
    // What the note records of the snapshot.
    const std::unordered_map<std::string, kv::VMMount> no_mounts;
    // ReturnRef hands out references to this object and the map above, so both must outlive the
    // restore and are locals of the test rather than temporaries.
    const boost::json::object no_metadata;
    const auto snapshot = snapshot_named("snap1");
    ON_CALL(*snapshot, get_num_cores).WillByDefault(Return(4));
    ON_CALL(*snapshot, get_mem_size).WillByDefault(Return(kv::MemorySize{"1G"}));
    ON_CALL(*snapshot, get_disk_space).WillByDefault(Return(kv::MemorySize{"5G"}));
    ON_CALL(*snapshot, get_mounts).WillByDefault(ReturnRef(no_mounts));
    ON_CALL(*snapshot, get_metadata).WillByDefault(ReturnRef(no_metadata));
    // Set later than the fixture's default and so preferred to it for snap1. The daemon gets this
    // fuller snapshot, whose 4 cores turn up in the note.
    ON_CALL(instance("keeper"), get_snapshot(Matcher<const std::string&>("snap1")))
        .WillByDefault(Return(snapshot));
    // The failure has to start inside this step: before it the daemon still needs its database,
    // and after it comes the write that is meant to fail. A directory in the place of the database
    // file makes that write fail.
    EXPECT_CALL(instance("keeper"), restore_snapshot("snap1", _))
        .WillOnce(
            [&](const std::string&, kv::VMSpecs& specs)
            {
                specs.num_cores = 4;
                // The snapshot's disk takes the live disk's name; then the storage has no room.
                std::ofstream{disk.string() + ".new"} << "vhdxfile of the snapshot";
                std::filesystem::rename(disk.string() + ".new", disk);
                std::filesystem::remove(database_file());
                std::filesystem::create_directory(database_file());
            });

    RestoreCall call;
    const auto status = restore(call, "keeper", "snap1", true);
    EXPECT_FALSE(status.ok());
    EXPECT_THAT(status.error_message(), HasSubstr("kestroviad-vm-instances.json"));
    ASSERT_TRUE(std::filesystem::exists(note));
    // The note names its kind on the first line and then holds the snapshot's record, with the 4
    // cores that the database could not take.
    EXPECT_THAT(read_file(note), AllOf(StartsWith("restore\n"), HasSubstr("\"num_cores\":4")));

    // The directory is empty, so a plain remove clears it and the path is free for a file again.
    std::filesystem::remove(database_file());
    daemon->persist_instances();
    // The restored record outlived the failed write: the next write brings the 4 cores into the
    // database without a second restore.
    EXPECT_EQ(persisted("keeper").at("num_cores").as_int64(), 4);
    EXPECT_FALSE(std::filesystem::exists(note));
}

TEST_F(SnapshotsTest, aFailedRestoreKeepsTheSafetySnapshot)
{
    start_with({{"keeper", State::stopped}});
    EXPECT_CALL(instance("keeper"), take_snapshot);
    // The safety snapshot is the client's way back once a restore has failed, so the error must
    // not lead to its removal.
    EXPECT_CALL(instance("keeper"), delete_snapshot).Times(0);
    EXPECT_CALL(instance("keeper"), restore_snapshot)
        .WillOnce(Throw(std::runtime_error{"cannot revert the disk"}));
    RestoreCall call;
    kv::RestoreRequest answer;
    // Answering false asks for the copy; with true there would be no safety snapshot to keep.
    answer.set_destructive(false);
    call.stream.queue_request(answer);
    const auto status = restore(call, "keeper", "snap1", false);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "cannot revert the disk");
}

// A clone is a new instance of its own: its own name, record, counter and addresses, while
// its source counts one more clone.
TEST_F(SnapshotsTest, aCloneGetsItsOwnNameRecordAndAddresses)
{
    start_with({{"primary", State::stopped}, {"other", State::off}});
    auto& source = daemon->instance_specs["primary"];
    // Two clones are already counted, so the next default name ends in 3.
    source.clone_count = 2;
    source.extra_interfaces = {{"eth1", "52:54:00:aa:bb:01", true}, {"eth2", "", false}};
    // The interface was put into the record behind the daemon's back, so its address has to be
    // marked as taken by hand. Otherwise the comparison below would not notice a clone that reuses
    // it.
    daemon->allocated_macs.insert("52:54:00:aa:bb:01");
    // Strings inside the metadata carry the source's address and name as well, and the clone must
    // not keep either.
    source.metadata = boost::json::object{
        {"arguments", boost::json::array{"mac=52:54:00:00:00:01", "/d/instances/primary/disk"}}};
    const auto taken_before = daemon->allocated_macs;

    // The wide expectations come first and the exact ones after them, because gmock tries the
    // newest first: primary-clone3 meets the exact pair, and the two later clones fall back to
    // these. In the reverse order these would take every call and leave the exact ones unmet.
    EXPECT_CALL(vault(), clone).Times(AnyNumber());
    EXPECT_CALL(factory(), clone_instance).Times(AnyNumber());
    EXPECT_CALL(vault(), clone("primary", "primary-clone3"));
    EXPECT_CALL(factory(), clone_instance(_, _, "primary", "primary-clone3", _, _, _));

    CloneCall call;
    const auto status = clone(call, "primary");
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(call.replies().size(), 1u);
    EXPECT_EQ(call.replies()[0].reply_message(), "Cloned from primary to primary-clone3.\n");

    EXPECT_EQ(daemon->instance_specs.at("primary").clone_count, 3);
    const auto& copy = daemon->instance_specs.at("primary-clone3");
    EXPECT_EQ(copy.clone_count, 0);
    // Covers the default and the extra interfaces: each address must be new compared with the copy
    // of the set made before the clone, and must now be marked as taken.
    for (const auto& mac : kv::collect_instance_mac_addresses(copy))
    {
        EXPECT_FALSE(taken_before.contains(mac)) << mac;
        EXPECT_TRUE(daemon->allocated_macs.contains(mac)) << mac;
    }
    ASSERT_EQ(copy.extra_interfaces.size(), 2u);
    EXPECT_NE(copy.extra_interfaces[0].mac_address, copy.default_mac_address);
    EXPECT_EQ(copy.extra_interfaces[1].mac_address, "") << "no address stays no address";
    EXPECT_EQ(copy.metadata.at("arguments").as_array().at(0).as_string(),
              "mac=" + copy.default_mac_address);
    EXPECT_EQ(copy.metadata.at("arguments").as_array().at(1).as_string(),
              "/d/instances/primary-clone3/disk");

    EXPECT_TRUE(daemon->operative_instances.contains("primary-clone3"));
    EXPECT_THAT(daemon->preparing_instances, IsEmpty());
    EXPECT_EQ(persisted("primary").at("clone_count").as_int64(), 3);
    EXPECT_EQ(persisted("primary-clone3").at("mac_addr").as_string(), copy.default_mac_address);

    // A named clone counts too, and the next default name follows the counter.
    ASSERT_TRUE(clone("primary", "spare").ok());
    EXPECT_EQ(daemon->instance_specs.at("primary").clone_count, 4);
    ASSERT_TRUE(clone("primary", std::nullopt).ok());
    // The named clone took the count from 3 to 4, so the next default name is built from 5 and no
    // primary-clone4 appears.
    EXPECT_TRUE(daemon->operative_instances.contains("primary-clone5"));
}

TEST_F(SnapshotsTest, aCloneDestinationMustBeFree)
{
    // The source's own name is valid, but the suffix adds 7 characters to its 57, and 64 is one
    // more than a name may have. The derived name is thus checked like a given one.
    const std::string long_source(57, 'p'); // its first clone's name is 64 characters long
    start_with({{"primary", State::stopped},
                {"old", State::stopped, true},
                {"primary-clone1"},
                {long_source, State::stopped}});
    // Stands for an instance that another request is still making: it has no record yet, but its
    // name is already reserved.
    daemon->preparing_instances.insert("coming");
    EXPECT_CALL(factory(), clone_instance).Times(0);
    EXPECT_CALL(vault(), clone).Times(0);

    struct Case
    {
        std::optional<std::string> destination;
        std::string message;
    };
    // A deleted instance still holds its name, and the source cannot be its own destination.
    // Without a destination the counter of 0 leads to primary-clone1, which exists: the clone is
    // refused instead of moving on to the next number.
    const std::vector<Case> cases{
        {"x_y", "Invalid destination instance name: x_y"},
        {"", "Invalid destination instance name: "},
        {"../etc", "Invalid destination instance name: ../etc"},
        {"old", "instance \"old\" already exists"},
        {"primary", "instance \"primary\" already exists"},
        {std::nullopt, "instance \"primary-clone1\" already exists"},
        {"coming", "instance \"coming\" is being prepared"},
        {std::string(64, 'x'), "Invalid destination instance name: " + std::string(64, 'x')}};
    for (const auto& each : cases)
    {
        const auto status = clone("primary", each.destination);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << each.message;
        EXPECT_EQ(status.error_message(), each.message);
    }
    const auto default_name = clone(long_source, std::nullopt);
    EXPECT_EQ(default_name.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(default_name.error_message(),
              "Invalid destination instance name: " + long_source + "-clone1");
    // Refused requests use up no number, and they neither leave a reservation of their own nor
    // release the one held by the other request.
    EXPECT_EQ(daemon->instance_specs.at("primary").clone_count, 0);
    EXPECT_THAT(daemon->preparing_instances, ElementsAre("coming"));
}

// A clone that fails part of the way takes back all it made, so that trying again works.
TEST_F(SnapshotsTest, aFailedCloneLeavesNothingBehind)
{
    start_with({{"primary", State::stopped}});
    const auto taken_before = daemon->allocated_macs;
    // Copies, not references, so that they show the state from before the attempt. The records
    // include the source's clone counter, which must go back too.
    const auto specs_before = daemon->instance_specs;

    // Fails after the clone's name, record and addresses could have been set aside, so the checks
    // below cover the undoing of each. Once it has thrown, the expectation retires and no longer
    // catches calls.
    EXPECT_CALL(factory(), clone_instance)
        .WillOnce(Throw(std::runtime_error{"cannot copy the disk"}))
        .RetiresOnSaturation();
    EXPECT_CALL(vault(), remove("primary-clone1"));
    EXPECT_CALL(factory(), remove_resources_for("primary-clone1"));

    const auto failed = clone("primary", std::nullopt);
    EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(failed.error_message(), "cannot copy the disk");
    EXPECT_EQ(daemon->allocated_macs, taken_before);
    EXPECT_EQ(daemon->instance_specs, specs_before);
    EXPECT_FALSE(daemon->operative_instances.contains("primary-clone1"));
    EXPECT_THAT(daemon->preparing_instances, IsEmpty());

    // Confirms that the factory was told to clean up before the second attempt starts, then leaves
    // it with its default action, which makes a working clone.
    Mock::VerifyAndClearExpectations(&factory());
    EXPECT_TRUE(clone("primary", std::nullopt).ok());
    // The second attempt gets the same name as the first, which works only if the counter, the
    // reservation and the record were all taken back.
    EXPECT_TRUE(daemon->operative_instances.contains("primary-clone1"));
}
} // namespace
