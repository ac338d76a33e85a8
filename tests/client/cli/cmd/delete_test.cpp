/*
 * Runs whole delete, recover and purge command lines against a scripted daemon and checks three
 * things: the exit code, the requests the daemon received and the exact text on the terminal.
 * Handlers assigned to the service either store requests in vectors or send fixed replies, and a
 * test swaps them between runs to change the daemon's behaviour. The terminal's streams and the
 * request vectors keep their contents from one run to the next, so a test that runs several
 * commands clears them or counts on from what is there. The second fixture adds a saved alias
 * dictionary and a mock platform, to follow what happens to aliases once the daemon reports purged
 * instances.
 */
#include "mocks/mock_file_ops.h"
#include "mocks/mock_platform.h"
#include "scripted_daemon_test.h"
#include "support/file_text.h"

#include <kestrovia/client/cli/cmd/delete.h>
#include <kestrovia/utils/file_ops.h>

#include <stdexcept>

using namespace kestrovia;
using namespace kestrovia::test;
using testing::_;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::InSequence;
using testing::IsEmpty;
using testing::Throw;

namespace fs = std::filesystem;

namespace
{
// A comparable copy of one requested pair. The optional keeps a snapshot name that was not sent
// apart from one sent empty: "x" gives no value, while "x." gives an empty string.
struct Pair
{
    std::string instance;
    std::optional<std::string> snapshot;
    friend bool operator==(const Pair&, const Pair&) = default;
};

// Asks has_snapshot_name() first, because reading an unset protobuf string gives an empty one and
// would hide that difference.
std::vector<Pair> pairs_of(const DeleteRequest& request)
{
    std::vector<Pair> pairs;
    for (const auto& pair : request.instance_snapshot_pairs())
        pairs.push_back({pair.instance_name(), pair.has_snapshot_name()
                                                   ? std::optional{pair.snapshot_name()}
                                                   : std::nullopt});
    return pairs;
}

// The prompt ends in a space with no line break, so a repeated prompt follows directly on the same
// output line.
const std::string question =
    "Snapshots can only be purged (after deletion, they cannot be recovered). Are you sure you "
    "want to continue? (yes/No): ";

class DeleteTest : public ScriptedDaemonTest
{
protected:
    DeleteTest()
    {
        // These are defaults that record and succeed; a test may assign another handler before its
        // next run.
        service.on_delet = FakeRpcService::recording<DeleteReply, DeleteRequest>(deletes);
        service.on_recover = FakeRpcService::recording<RecoverReply, RecoverRequest>(recovers);
    }

    // A daemon that asks for consent to purge snapshots, keeps the answer and ends as cancelled
    // when it is no.
    void ask_for_consent()
    {
        // Two reads on one stream: the first takes the command's request, the second the user's
        // answer. Both go into deletes, so after one run index 0 is the request and index 1 the
        // answer.
        service.on_delet = [this](Stream<DeleteReply, DeleteRequest>* stream)
        {
            DeleteRequest request;
            stream->Read(&request);
            deletes.push_back(request);
            DeleteReply ask;
            ask.set_confirm_snapshot_purging(true);
            stream->Write(ask);
            DeleteRequest answer;
            // Read returns false when the client finishes or drops the call without a second
            // message, so a client that cannot ask anybody does not leave the handler waiting.
            if (!stream->Read(&answer))
                return failure(grpc::StatusCode::CANCELLED, "no answer");
            deletes.push_back(answer);
            return answer.purge_snapshots() ? grpc::Status::OK
                                            : failure(grpc::StatusCode::CANCELLED, "Cancelled.");
        };
    }

    std::vector<DeleteRequest> deletes;
    std::vector<RecoverRequest> recovers;
};

TEST_F(DeleteTest, InstancesAndSnapshotsAreSentAsPairsInTheirOrder)
{
    // The first dot separates instance from snapshot and later dots belong to the snapshot, so
    // "x.y.z" becomes "x" and "y.z".
    EXPECT_EQ(run({"delete", "a", "b.s1", "c", "x.", "x.y.z"}), 0);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_THAT(pairs_of(deletes[0]), ElementsAre(Pair{"a", {}}, Pair{"b", "s1"}, Pair{"c", {}},
                                                  Pair{"x", ""}, Pair{"x", "y.z"}));
    EXPECT_FALSE(deletes[0].purge());

    EXPECT_EQ(run({"delete", "--purge", "a.s1"}), 0);
    EXPECT_EQ(run({"delete", "--all", "-p"}), 0);
    ASSERT_EQ(deletes.size(), 3u);
    EXPECT_TRUE(deletes[1].purge());
    EXPECT_TRUE(deletes[2].purge());
    // With --all the request names no instance at all; the empty list stands for all of them.
    EXPECT_THAT(pairs_of(deletes[2]), IsEmpty());
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "");
}

TEST_F(DeleteTest, NamesAndAllAreCheckedForDeleteAndRecover)
{
    // The arguments after the command word, and the whole error text expected for them.
    struct Case
    {
        QStringList arguments;
        std::string error;
    };
    // The last two cases differ only in the number of names, which switches the message from
    // "name" to "names".
    for (const auto& [arguments, error] :
         {Case{{}, "Name argument or --all is required\n"},
          Case{{"--all", "a"}, "Cannot specify name when --all option set\n"},
          Case{{"--all", "a", "b"}, "Cannot specify names when --all option set\n"}})
    {
        for (const auto* command : {"delete", "recover"})
        {
            term.error.str("");
            EXPECT_EQ(run(QStringList{command} + arguments), 1) << command;
            EXPECT_EQ(err(), error) << command;
        }
    }
    // Bad arguments end with code 1 before any call is made, so neither handler has recorded
    // anything.
    EXPECT_THAT(deletes, IsEmpty());
    EXPECT_THAT(recovers, IsEmpty());
}

TEST_F(DeleteTest, RecoverSendsTheNamesAsTyped)
{
    // Unlike delete, recover does not split at the dot: "a.b" arrives as one instance name.
    EXPECT_EQ(run({"recover", "a.b", "c"}), 0);
    EXPECT_EQ(run({"recover", "--all"}), 0);
    ASSERT_EQ(recovers.size(), 2u);
    EXPECT_THAT(recovers[0].instance_names().instance_name(), ElementsAre("a.b", "c"));
    EXPECT_THAT(recovers[1].instance_names().instance_name(), IsEmpty());
    EXPECT_EQ(out(), "");

    service.on_recover = FakeRpcService::replies<RecoverReply, RecoverRequest>(
        {"[daemon] looking\n"},
        failure(grpc::StatusCode::NOT_FOUND, "instance \"a\" does not exist"));
    // A failed call ends with 2, where bad arguments give 1. The daemon's log line is printed
    // ahead of the failure.
    EXPECT_EQ(run({"recover", "a"}), 2);
    EXPECT_EQ(err(), "[daemon] looking\nrecover failed: instance \"a\" does not exist\n");
}

TEST_F(DeleteTest, TheAnswerToTheSnapshotQuestionGoesBackOnTheSameCall)
{
    // One typed input with the consent sent back, the exit code and how many times the user is
    // prompted.
    struct Case
    {
        std::string input;
        bool purge;
        int code;
        int questions;
    };
    // The question needs a live terminal; the test after this one leaves this line out and gets an
    // exception instead.
    term.live = true;
    ask_for_consent();
    // Case does not matter and a blank line counts as no. Only an unrecognised word prompts again:
    // "maybe" and "yess" are turned down, then "y" is taken, which makes three prompts.
    for (const auto& [input, purge, code, questions] :
         {Case{"y\n", true, 0, 1}, Case{"Yes\n", true, 0, 1}, Case{"YES\n", true, 0, 1},
          Case{"n\n", false, 2, 1}, Case{"No\n", false, 2, 1}, Case{"\n", false, 2, 1},
          Case{"maybe\nyess\ny\n", true, 0, 3}})
    {
        // Emptied for each case, so that index 1 below is this run's answer.
        deletes.clear();
        term.output.str("");
        term.error.str("");
        // Setting new text does not reset a stream's end-of-file or fail flags, so they are
        // cleared first; otherwise the next case could read nothing.
        term.input.clear();
        term.input.str(input);

        EXPECT_EQ(run({"delete", "vm.s1"}), code) << input;
        ASSERT_EQ(deletes.size(), 2u) << input;
        EXPECT_EQ(deletes[1].purge_snapshots(), purge) << input;
        // The answer carries the consent alone and does not repeat the instances.
        EXPECT_THAT(pairs_of(deletes[1]), IsEmpty());

        std::string expected = question;
        // Starts at 1 because the full question is the first prompt: 3 prompts are the question
        // and two reminders.
        for (int i = 1; i < questions; ++i)
            expected += "Please answer yes/No: ";
        EXPECT_EQ(out(), expected) << input;
        EXPECT_EQ(err(), purge ? "" : "delete failed: Cancelled.\n");
    }
}

// Here run() throws instead of returning a code, so reaching the line after it is a failure.
TEST_F(DeleteTest, WithNobodyToAskTheCommandEndsSuggestingCommandLinesThatNeedNoConsent)
{
    ask_for_consent();
    try
    {
        run({"delete", "a", "b.s1", "c"});
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        // The names are sorted into two suggestions, each in typed order: "b.s1" goes with
        // --purge, while "a" and "c" go into a plain delete.
        EXPECT_EQ(std::string{e.what()},
                  "Snapshots can only be purged (after deletion, they cannot be recovered). Unable "
                  "to query client for confirmation. Please use the `--purge` flag if that is what "
                  "you want:\n\n\tkestrovia delete --purge b.s1 \n\nYou can use a separate command "
                  "to delete instances without purging them:\n\n\tkestrovia delete a c \n");
    }

    try
    {
        run({"delete", "a.s1"});
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        // With only snapshots there is nothing to separate, so the message ends after the hint
        // about the flag and suggests no command lines.
        EXPECT_EQ(std::string{e.what()},
                  "Snapshots can only be purged (after deletion, they cannot be recovered). Unable "
                  "to query client for confirmation. Please use the `--purge` flag if that is what "
                  "you want.\n");
    }
    EXPECT_EQ(out(), "");
}

TEST_F(DeleteTest, AFailedPreconditionSuggestsPurge)
{
    // The purge hint depends on the status code: FAILED_PRECONDITION adds it after the error, and
    // NOT_FOUND further down does not.
    service.on_delet = FakeRpcService::replies<DeleteReply, DeleteRequest>(
        {"[daemon] checking\n"},
        failure(grpc::StatusCode::FAILED_PRECONDITION, "instance vm is running"));
    EXPECT_EQ(run({"delete", "vm"}), 2);
    EXPECT_EQ(err(), "[daemon] checking\ndelete failed: instance vm is running\nUse --purge to "
                     "forcefully delete it.\n");

    term.error.str("");
    service.on_delet = FakeRpcService::replies<DeleteReply, DeleteRequest>(
        {}, failure(grpc::StatusCode::NOT_FOUND, "no such instance"));
    EXPECT_EQ(run({"delete", "vm"}), 2);
    EXPECT_EQ(err(), "delete failed: no such instance\n");
}

TEST_F(DeleteTest, PurgeTakesNoArgumentsAndReportsItsFailure)
{
    std::vector<PurgeRequest> purges;
    service.on_purge = FakeRpcService::recording<PurgeReply, PurgeRequest>(purges);
    EXPECT_EQ(run({"purge", "foo"}), 1);
    EXPECT_EQ(err(), "This command takes no arguments\n");
    EXPECT_THAT(purges, IsEmpty());

    // Each v raises the verbosity by one, so -vv is sent as 2.
    EXPECT_EQ(run({"purge", "-vv"}), 0);
    ASSERT_EQ(purges.size(), 1u);
    EXPECT_EQ(purges[0].verbosity_level(), 2);
    EXPECT_EQ(out(), "");

    term.error.str("");
    service.on_purge = FakeRpcService::replies<PurgeReply, PurgeRequest>(
        {"[daemon] one\n", "[daemon] two\n"},
        failure(grpc::StatusCode::INTERNAL, "could not remove the folder"));
    EXPECT_EQ(run({"purge"}), 2);
    EXPECT_EQ(err(), "[daemon] one\n[daemon] two\npurge failed: could not remove the folder\n");
}

// Starts each test with four aliases in two contexts. Instance "vm" has default.ll, work.ll and
// default.vmtop; instance "other" has work.top. The name "ll" exists in both contexts, so its two
// aliases share one plain script.
class AliasCleanUpTest : public ScriptedDaemonTest
{
protected:
    AliasCleanUpTest()
    {
        {
            // Saved as the user's file, so that the commands start from it unchanged.
            AliasDict stored{&term, alias_file};
            for (const auto& [context, alias, instance] :
                 {std::tuple{"default", "ll", "vm"}, std::tuple{"work", "ll", "vm"},
                  std::tuple{"work", "top", "other"}, std::tuple{"default", "vmtop", "vm"}})
            {
                // add_alias takes no context and uses the active one, so the context has to be set
                // before each alias.
                stored.set_active_context(context);
                stored.add_alias(alias, {instance, "cmd", "default"});
            }
            stored.set_active_context("default");
        }
        // Read back once the block above has ended, so the dictionary in memory matches the file.
        aliases = AliasDict{&term, alias_file};
    }

    ReplacedSingleton<platform::Platform, MockPlatform> platform;
};

TEST_F(AliasCleanUpTest, PurgedInstancesTakeTheirAliasesAndScriptsWithThem)
{
    // The dictionary's own order decides which "ll" goes first; either way the second pair's
    // plain script is gone already.
    std::vector<std::string> removed;
    // Acts like a folder of scripts: removing a name a second time fails, as it would for a file
    // already gone.
    ON_CALL(*platform, remove_alias_script(_))
        .WillByDefault(
            [&removed](const std::string& name)
            {
                if (std::find(removed.begin(), removed.end(), name) != removed.end())
                    throw std::runtime_error{"error removing alias script"};
                removed.push_back(name);
            });

    google::protobuf::RepeatedPtrField<std::string> purged;
    purged.Add("vm");
    std::ostringstream errors;
    cmd::remove_aliases_of_purged_instances(aliases, purged, errors);

    EXPECT_THAT(removed, testing::UnorderedElementsAre("default.ll", "work.ll", "ll",
                                                       "default.vmtop", "vmtop"));
    // The regex must match the whole text, so exactly one warning is allowed. If default.ll goes
    // first it takes "ll" along, and work.ll then fails on the plain script and is the one named.
    EXPECT_THAT(errors.str(),
                testing::MatchesRegex("Warning: 'error removing alias script' when removing alias "
                                      "script for (default|work)\\.ll\n"));
    // The aliases leave the dictionary even where removing a script failed; "top" stays because it
    // belongs to "other".
    EXPECT_FALSE(aliases.find_alias("ll"));
    EXPECT_FALSE(aliases.find_alias("vmtop"));
    EXPECT_TRUE(aliases.find_alias("top"));
}

TEST_F(AliasCleanUpTest, AMissingQualifiedScriptSkipsThePlainOne)
{
    google::protobuf::RepeatedPtrField<std::string> purged;
    purged.Add("other");
    {
        InSequence order;
        // A failure on the qualified name ends the work on that alias's scripts, so the plain
        // "top" must not be tried.
        EXPECT_CALL(*platform, remove_alias_script("work.top"))
            .WillOnce(Throw(std::runtime_error{"error removing alias script"}));
        EXPECT_CALL(*platform, remove_alias_script("top")).Times(0);
    }
    std::ostringstream errors;
    cmd::remove_aliases_of_purged_instances(aliases, purged, errors);
    EXPECT_EQ(errors.str(),
              "Warning: 'error removing alias script' when removing alias script for work.top\n");
}

TEST_F(AliasCleanUpTest, DeleteAndPurgeDropTheAliasesOfWhatTheDaemonPurged)
{
    ON_CALL(*platform, remove_alias_script(_)).WillByDefault([](const std::string&) {});
    std::vector<DeleteRequest> deletes;
    std::vector<PurgeRequest> purges;
    DeleteReply deleted;
    // The clean-up follows the instances listed in the daemon's reply.
    deleted.add_purged_instances("vm");
    service.on_delet = FakeRpcService::recording<DeleteReply, DeleteRequest>(deletes, {deleted});
    EXPECT_EQ(run({"delete", "--purge", "vm"}), 0);

    // Nothing purged: nothing changes.
    service.on_purge = FakeRpcService::replies<PurgeReply, PurgeRequest>({});
    EXPECT_EQ(run({"purge"}), 0);

    // Checked after both runs: the delete dropped "ll", and the purge with an empty reply left
    // "top" in place.
    auto saved = aliases_after_run();
    EXPECT_FALSE(saved.find_alias("ll"));
    EXPECT_TRUE(saved.find_alias("top"));

    PurgeReply purged;
    purged.add_purged_instances("other");
    service.on_purge = FakeRpcService::recording<PurgeReply, PurgeRequest>(purges, {purged});
    // Loads what the earlier runs saved, so the last purge starts from a dictionary that still has
    // "top".
    aliases = AliasDict{&term, alias_file};
    EXPECT_EQ(run({"purge"}), 0);
    EXPECT_FALSE(aliases_after_run().find_alias("top"));
    EXPECT_EQ(err(), "");
}

// The daemon purged the instances whatever comes of the alias file: a file that cannot take the
// change fails the command, reported once, and keeps the aliases it held.
TEST_F(AliasCleanUpTest, AliasesThatCannotBeSavedFailDeleteAndPurge)
{
    ON_CALL(*platform, remove_alias_script(_)).WillByDefault([](const std::string&) {});
    // Kept to show at the end that the failed saves left the file's text as it was.
    const auto before = read_text(alias_file);
    std::vector<DeleteRequest> deletes;
    std::vector<PurgeRequest> purges;
    DeleteReply deleted;
    deleted.add_purged_instances("vm");
    service.on_delet = FakeRpcService::recording<DeleteReply, DeleteRequest>(deletes, {deleted});
    PurgeReply purged;
    purged.add_purged_instances("other");
    service.on_purge = FakeRpcService::recording<PurgeReply, PurgeRequest>(purges, {purged});

    // Replaced only now, since the fixture's constructor had to save the aliases with the real
    // file operations.
    const ReplacedSingleton<FileOps, MockFileOps> file_ops;
    EXPECT_CALL(*file_ops, write_transactionally(testing::A<const fs::path&>(), _))
        .WillRepeatedly(Throw(std::runtime_error{"disk full"}));
    for (const auto& words : std::vector<QStringList>{{"delete", "--purge", "vm"}, {"purge"}})
    {
        SCOPED_TRACE(words.join(' ').toStdString());
        term.error.str("");
        // The daemon's call succeeds in both runs, so the 2 comes from the failed save alone.
        EXPECT_EQ(run(words), 2);
        EXPECT_EQ(err(), "Error saving aliases dictionary: disk full\n");
    }
    // Destroying the commands must not report the failure again: the error text still holds just
    // the one line from the purge run.
    commands.clear();
    EXPECT_EQ(err(), "Error saving aliases dictionary: disk full\n");
    EXPECT_EQ(read_text(alias_file), before);
}
} // namespace
