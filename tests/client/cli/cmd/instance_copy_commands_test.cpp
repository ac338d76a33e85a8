// snapshot, restore, clone and authenticate, through the whole client.
#include "client_run_fixture.h"

using namespace kestrovia;
using namespace kestrovia::test;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

namespace
{
// With confirm set, the reply is a question, and the client has to send a second request before
// the restore goes on.
RestoreReply restore_reply(const std::string& message, bool confirm = false)
{
    RestoreReply reply;
    reply.set_reply_message(message);
    reply.set_confirm_destructive(confirm);
    return reply;
}

// Each command has its own list of received requests, so a test can check what was sent and also
// that nothing was.
class InstanceCopyCommandsTest : public ClientRunTest
{
protected:
    // A restore that asks whether to keep the current state and waits for the answer (or for the
    // end of the client's side).
    void ask_before_restoring()
    {
        // The handler reads, asks, and reads again on one stream. Both requests are recorded, so a
        // test finds the original request at index 0 and the answer at index 1.
        service.on_restore = [this](auto* stream)
        {
            RestoreRequest request;
            stream->Read(&request);
            restore_requests.add(request);
            stream->Write(restore_reply("Preparing", true));
            // Read returns false once the client has finished writing. Without this branch a
            // client that can't answer would look like a successful restore.
            if (!stream->Read(&request))
                return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, "no answer"};
            restore_requests.add(request);
            stream->Write(log_reply<RestoreReply>("[daemon] restoring\n"));
            return grpc::Status::OK;
        };
    }

    Requests<SnapshotRequest> snapshot_requests;
    Requests<RestoreRequest> restore_requests;
    Requests<CloneRequest> clone_requests;
    Requests<AuthenticateRequest> authenticate_requests;
};

TEST_F(InstanceCopyCommandsTest, SnapshotPrintsTheNameTheDaemonGave)
{
    SnapshotReply done;
    done.set_snapshot("snapshot3");
    // The log line and the result come as separate replies: the first belongs on the error stream,
    // and the second supplies the name for the final message.
    service.on_snapshot =
        answer(snapshot_requests, {log_reply<SnapshotReply>("[daemon] capturing\n"), done});

    EXPECT_EQ(run({"-v", "snapshot", "vm1"}), 0);
    EXPECT_THAT(out(), EndsWith("Snapshot taken: vm1.snapshot3\n"));
    EXPECT_THAT(err(), HasSubstr("[daemon] capturing\n"));
    const auto sent = snapshot_requests.last();
    EXPECT_EQ(sent.instance(), "vm1");
    // No name was given, so the field is sent empty and the daemon picks one; the printed
    // snapshot3 can come from the reply alone.
    EXPECT_EQ(sent.snapshot(), "");
    EXPECT_EQ(sent.comment(), "");
    EXPECT_EQ(sent.verbosity_level(), 1);
}

TEST_F(InstanceCopyCommandsTest, SnapshotNamesAndCommentsUnderEveryOptionName)
{
    service.on_snapshot = answer(snapshot_requests);
    // All three spellings must fill the same field, and the comment with a space and a comma has
    // to arrive as one value.
    for (const auto* comment_option : {"--comment", "-c", "-m"})
    {
        SCOPED_TRACE(comment_option);
        EXPECT_EQ(run({"snapshot", "vm1", "-n", "before-upgrade", comment_option, "a b, c"}), 0);
        EXPECT_EQ(snapshot_requests.last().snapshot(), "before-upgrade");
        EXPECT_EQ(snapshot_requests.last().comment(), "a b, c");
    }
    EXPECT_EQ(run({"snapshot", "vm1", "--name", "s1"}), 0);
    EXPECT_EQ(snapshot_requests.last().snapshot(), "s1");
}

TEST_F(InstanceCopyCommandsTest, CommandLinesThatNameNoOneThingAreRefusedUnsent)
{
    // The handlers would accept any request, so a command line that slipped through would end with
    // 0 and be recorded instead of failing for some other reason.
    service.on_snapshot = answer(snapshot_requests);
    service.on_restore = answer(restore_requests);
    service.on_clone = answer(clone_requests);
    service.on_authenticate = answer(authenticate_requests);

    struct Case
    {
        QStringList words;
        std::string message;
    };
    const std::string invalid_format =
        "Invalid format. Please specify the instance to restore and snapshot to use in the form "
        "<instance>.<snapshot>.\n";
    // A restore target needs exactly two parts, both non-empty: vm1 has one, vm1.s1.x has three,
    // and .s1 and vm1. each have an empty one.
    const std::vector<Case> cases{
        {{"snapshot"}, "Need the name of an instance to snapshot.\n"},
        {{"snapshot", "a", "b"}, "Too many arguments supplied\n"},
        {{"restore"}, "Need the name of an instance and snapshot to restore.\n"},
        {{"restore", "a.b", "c.d"}, "Too many arguments supplied.\n"},
        {{"restore", "vm1"}, invalid_format},
        {{"restore", "vm1.s1.x"}, invalid_format},
        {{"restore", ".s1"}, invalid_format},
        {{"restore", "vm1."}, invalid_format},
        {{"clone"}, "Please provide the name of the source instance.\n"},
        {{"clone", "a", "b"}, "Too many arguments.\n"},
        {{"auth", "one", "two"}, "Too many arguments given\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        // Input is supplied so that a refusal can't be put down to a prompt that found nothing to
        // read. The code 1 marks a command line error, while a failure reported by the daemon
        // gives 2.
        EXPECT_EQ(run(c.words, "typed\n"), 1);
        EXPECT_EQ(err(), c.message);
        EXPECT_EQ(out(), "");
    }
    // Sizes can't be negative, so a sum of zero proves that each of the four lists is empty.
    EXPECT_EQ(snapshot_requests.size() + restore_requests.size() + clone_requests.size() +
                  authenticate_requests.size(),
              0u);
}

TEST_F(InstanceCopyCommandsTest, DaemonRefusalsAreTheStandardFailureReport)
{
    // The same status serves two commands, which shows that the prefix of the report comes from
    // the command and the rest from the daemon.
    const grpc::Status refused{grpc::StatusCode::FAILED_PRECONDITION, "instance is running"};
    service.on_snapshot = answer(snapshot_requests, {}, refused);
    service.on_restore = answer(restore_requests, {}, refused);
    service.on_authenticate = answer(
        authenticate_requests, {},
        {grpc::StatusCode::INVALID_ARGUMENT, "Passphrase is not correct. Please try again."});

    EXPECT_EQ(run({"snapshot", "vm1"}), 2);
    EXPECT_EQ(err(), "snapshot failed: instance is running\n");
    EXPECT_EQ(run({"restore", "vm1.s1"}), 2);
    EXPECT_EQ(err(), "restore failed: instance is running\n");
    EXPECT_EQ(run({"authenticate", "wrong"}), 2);
    EXPECT_EQ(err(), "authenticate failed: Passphrase is not correct. Please try again.\n");
}

TEST_F(InstanceCopyCommandsTest, RestoreWithoutQuestionsPrintsTheNamesOfTheCommandLine)
{
    RestoreReply progress = restore_reply("Restoring snapshot");
    // One reply carries a message and a log line together. Both must be handled: the message goes
    // to the output and the log line to the error stream.
    progress.set_log_line("[daemon] restoring\n");
    service.on_restore = answer(restore_requests, {progress, restore_reply("")});

    // With --destructive the decision is made in advance, so the one request carries the flag and
    // no question follows.
    EXPECT_EQ(run({"restore", "--destructive", "vm1.s1"}), 0);
    EXPECT_THAT(out(), HasSubstr("Restoring snapshot"));
    // The replies hold neither name, so vm1.s1 has to come from the command line.
    EXPECT_THAT(out(), EndsWith("Snapshot restored: vm1.s1\n"));
    EXPECT_THAT(err(), HasSubstr("[daemon] restoring\n"));
    const auto sent = restore_requests.all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].instance(), "vm1");
    EXPECT_EQ(sent[0].snapshot(), "s1");
    EXPECT_TRUE(sent[0].destructive());
}

TEST_F(InstanceCopyCommandsTest, RestoreAsksWhetherToKeepTheCurrentState)
{
    // Marks the terminal as one with a person to ask. Without it the client refuses to put the
    // question, as the test of the unanswered restore shows.
    term.live = true;
    struct Case
    {
        std::string typed;
        bool destructive;
        int questions;
    };
    // The flag is the reverse of the answer: yes keeps the state, so destructive stays false. An
    // empty line counts as yes and letter case is ignored. For "maybe" then "no", the first is
    // rejected, a second prompt follows and the flag becomes true.
    for (const auto& c :
         {Case{"\n", false, 1}, Case{"YES\n", false, 1}, Case{"y\n", false, 1},
          Case{"No\n", true, 1}, Case{"n\n", true, 1}, Case{"maybe\nno\n", true, 2}})
    {
        SCOPED_TRACE(c.typed);
        // The list outlives each run, so without this the sizes and indexes below would include
        // requests of earlier cases.
        restore_requests.clear();
        ask_before_restoring();

        EXPECT_EQ(run({"restore", "vm1.s1"}, c.typed), 0);
        const auto sent = restore_requests.all();
        ASSERT_EQ(sent.size(), 2u);
        // The first request must not be destructive, since the user hasn't been asked yet.
        EXPECT_FALSE(sent[0].destructive());
        EXPECT_EQ(sent[1].destructive(), c.destructive);
        // The answer carries the decision alone; the instance and snapshot were named by the first
        // request on the same stream.
        EXPECT_EQ(sent[1].instance(), "");
        EXPECT_EQ(sent[1].snapshot(), "");
        EXPECT_THAT(out(), HasSubstr("Do you want to take a snapshot of vm1 before discarding its "
                                     "current state? (Yes/no): "));
        // The second prompt has wording of its own, so its presence must agree with whether the
        // case expects two questions.
        EXPECT_EQ(out().find("Please answer Yes/no: ") != std::string::npos, c.questions == 2);
        EXPECT_THAT(out(), EndsWith("Snapshot restored: vm1.s1\n"));
    }
}

TEST_F(InstanceCopyCommandsTest, RestoreWithNobodyToAskEndsItsSideOfTheCall)
{
    ask_before_restoring();

    // The terminal isn't live here, so the typed yes must go unused: input from a pipe isn't taken
    // as consent.
    EXPECT_EQ(run({"restore", "vm1.s1"}, "yes\n"), 2);
    EXPECT_THAT(err(), HasSubstr("Unable to query client for confirmation. Use '--destructive' to "
                                 "automatically discard current machine state.\n"));
    // This text comes from the handler's failed Read, which proves that the client closed its side
    // of the stream and didn't leave the daemon waiting.
    EXPECT_THAT(err(), EndsWith("restore failed: no answer\n"));
    EXPECT_THAT(out(), Not(HasSubstr("(Yes/no)")));
    EXPECT_EQ(restore_requests.size(), 1u);
}

TEST_F(InstanceCopyCommandsTest, ClonePrintsTheDaemonsMessageUnchanged)
{
    CloneReply done;
    // The message brings its own newline. The exact ending checked below would not match if the
    // client added another.
    done.set_reply_message("Cloned from vm1 to vm1-clone1.\n");
    service.on_clone = answer(clone_requests, {log_reply<CloneReply>("[daemon] copying\n"), done});

    EXPECT_EQ(run({"clone", "vm1"}), 0);
    EXPECT_THAT(out(), HasSubstr("Cloning vm1"));
    EXPECT_THAT(out(), EndsWith("Cloned from vm1 to vm1-clone1.\n"));
    EXPECT_THAT(err(), HasSubstr("[daemon] copying\n"));
    EXPECT_EQ(clone_requests.last().source_name(), "vm1");
    // The field has presence, so a name that wasn't given can be told from an empty one. An unset
    // field leaves the choice to the daemon.
    EXPECT_FALSE(clone_requests.last().has_destination_name());
}

TEST_F(InstanceCopyCommandsTest, CloneSendsTheNameAsGivenEvenEmpty)
{
    service.on_clone = answer(clone_requests);
    for (const QStringList& words :
         {QStringList{"clone", "vm1", "-n", "copy1"},
          QStringList{"clone", "vm1", "--name", "copy1"}, QStringList{"clone", "vm1", "--name="}})
    {
        SCOPED_TRACE(words.join(' ').toStdString());
        EXPECT_EQ(run(words), 0);
        ASSERT_TRUE(clone_requests.last().has_destination_name());
        // The form --name= is the sole case of three words, so it expects an empty name, and the
        // two others expect copy1.
        EXPECT_EQ(clone_requests.last().destination_name(), words.size() == 3 ? "" : "copy1");
    }
}

TEST_F(InstanceCopyCommandsTest, CloneFailuresCarryTheDaemonsLastMessage)
{
    CloneReply last;
    last.set_reply_message("Stop vm1 first\n");
    // The daemon sends a message and then fails the call. The client has to keep that message and
    // print it after the status text.
    service.on_clone =
        answer(clone_requests, {last}, {grpc::StatusCode::FAILED_PRECONDITION, "vm1 is running"});

    EXPECT_EQ(run({"clone", "vm1"}), 2);
    EXPECT_EQ(err(), "clone failed: vm1 is running\nStop vm1 first\n");
}

TEST_F(InstanceCopyCommandsTest, AuthenticateSendsThePassphraseAndSaysNothing)
{
    service.on_authenticate =
        answer(authenticate_requests, {log_reply<AuthenticateReply>("[daemon] checked\n")});

    EXPECT_EQ(run({"-v", "auth", "given-secret"}), 0);
    // Success prints nothing on the output; the daemon's log line still reaches the error stream.
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "[daemon] checked\n");
    EXPECT_EQ(authenticate_requests.last().passphrase(), "given-secret");
    EXPECT_EQ(authenticate_requests.last().verbosity_level(), 1);

    EXPECT_EQ(run({"authenticate"}, "typed-secret\n"), 0);
    // The user's own Enter isn't shown while echo is off, so the line break after the prompt has
    // to come from the client.
    EXPECT_EQ(out(), "Please enter passphrase: \n");
    // Echo is switched off once and then back on; a missing second change would leave the user's
    // terminal silent after the command.
    EXPECT_THAT(term.echo_changes, ElementsAre(false, true));
    EXPECT_EQ(authenticate_requests.last().passphrase(), "typed-secret");
    // Both streams are searched, so a passphrase repeated in a prompt, a log or an error would be
    // caught.
    EXPECT_THAT(out() + err(), Not(HasSubstr("typed-secret")));
}

TEST_F(InstanceCopyCommandsTest, AuthenticateWithoutAPassphraseSendsNothing)
{
    service.on_authenticate = answer(authenticate_requests);

    // Three kinds of empty are kept apart. An empty typed line is refused, and input that ends
    // before a line is a read failure; neither sends a request.
    EXPECT_EQ(run({"authenticate"}, "\n"), 1);
    EXPECT_EQ(err(), "No passphrase given\n");
    EXPECT_EQ(run({"authenticate"}), 1);
    EXPECT_EQ(err(), "Failed to read value\n");
    EXPECT_EQ(authenticate_requests.size(), 0u);

    // An empty passphrase given as an argument is a deliberate value: it is sent as it stands and
    // the prompt is skipped.
    EXPECT_EQ(run({"authenticate", ""}), 0);
    EXPECT_EQ(authenticate_requests.last().passphrase(), "");
}
} // namespace
