// get, set and the remote settings handler behind them, through the whole client.
#include "client_run_fixture.h"

using namespace kestrovia;
using namespace kestrovia::test;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace
{
// The log line is empty unless given, so most callers set only the value.
GetReply value_reply(const std::string& value, const std::string& log_line = {})
{
    GetReply reply;
    reply.set_value(value);
    reply.set_log_line(log_line);
    return reply;
}

// Keys go in as given, unsorted and with duplicates, which lets a test show that the client does
// the sorting and merging.
KeysReply keys_reply(std::vector<std::string> keys)
{
    KeysReply reply;
    for (const auto& key : keys)
        reply.add_settings_keys(key);
    return reply;
}

// With needs_authorization set, the message is the name of the network the daemon wants to bridge,
// not a text to print, when the key is one that asks for consent.
SetReply set_reply(const std::string& message, bool needs_authorization = false)
{
    SetReply reply;
    reply.set_reply_message(message);
    reply.set_needs_authorization(needs_authorization);
    return reply;
}

class SettingsCommandsTest : public ClientRunTest
{
protected:
    // A set call that asks for the bridge and records the answer written on the same stream.
    void ask_for_authorization(const std::string& network)
    {
        // The network name is captured by value because the handler runs later, when this function
        // has returned and its parameter is gone.
        service.on_set = [this, network](auto* stream)
        {
            SetRequest request;
            stream->Read(&request);
            set_requests.add(request);
            stream->Write(set_reply(network, true));
            // Waits on the same stream for the client's answer and records it only if one came, so
            // two recorded requests prove that the client replied. Reading replaces the old
            // contents of the message, so an empty key in the second record is what the client
            // sent.
            if (stream->Read(&request))
                set_requests.add(request);
            return grpc::Status::OK;
        };
    }

    Requests<GetRequest> get_requests;
    Requests<SetRequest> set_requests;
    Requests<KeysRequest> keys_requests;
};

TEST_F(SettingsCommandsTest, GetReadsADaemonSideKeyThroughTheDaemon)
{
    service.on_get = answer(get_requests, {value_reply("hcs", "[daemon] reading\n")});

    // The value goes to the output stream and the daemon's log line to the error stream, so a
    // script reading the value gets nothing else. One -v before the command word becomes verbosity
    // level 1.
    EXPECT_EQ(run({"-v", "get", "local.driver"}), 0);
    EXPECT_EQ(out(), "hcs\n");
    EXPECT_EQ(err(), "[daemon] reading\n");
    ASSERT_EQ(get_requests.size(), 1u);
    EXPECT_EQ(get_requests.last().key(), "local.driver");
    EXPECT_EQ(get_requests.last().verbosity_level(), 1);
}

TEST_F(SettingsCommandsTest, GetShowsEmptyValuesAndNeverThePassphrase)
{
    struct Case
    {
        QStringList words;
        std::string value;
        std::string printed;
    };
    // For the passphrase the client prints only whether one is set, and --raw does not change
    // that. For other keys an empty value is shown as "<empty>", while --raw prints an empty line.
    const std::vector<Case> cases{
        {{"get", "local.passphrase"}, "5ecre7-digest", "true\n"},
        {{"get", "--raw", "local.passphrase"}, "5ecre7-digest", "true\n"},
        {{"get", "local.passphrase"}, "", "false\n"},
        {{"get", "--raw", "local.passphrase"}, "", "false\n"},
        {{"get", "local.bridged-network"}, "", "<empty>\n"},
        {{"get", "--raw", "local.bridged-network"}, "", "\n"},
        {{"get", "--raw", "local.driver"}, "hcs", "hcs\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        service.on_get = answer(get_requests, {value_reply(c.value)});
        EXPECT_EQ(run(c.words), 0);
        // The streams are compared whole without clearing between runs, so here they must hold the
        // text of the latest run alone.
        EXPECT_EQ(out(), c.printed);
        EXPECT_THAT(err(), Not(HasSubstr("5ecre7")));
    }
}

TEST_F(SettingsCommandsTest, KeysAreTheSortedUnionOfClientAndDaemonKeys)
{
    // The daemon's keys arrive unsorted and with "local.zeta" twice. The output has it once, in
    // order, next to the client's own key.
    service.on_keys =
        answer(keys_requests, {keys_reply({"local.zeta", "local.alpha", "local.zeta"})});

    EXPECT_EQ(run({"get", "--keys"}), 0);
    EXPECT_EQ(out(), "client.primary-name\nlocal.alpha\nlocal.zeta\n");

    // With --keys, an argument is looked up in the merged list: a known key is printed alone, an
    // unknown one is refused with exit code 1.
    EXPECT_EQ(run({"get", "--keys", "local.alpha"}), 0);
    EXPECT_EQ(out(), "local.alpha\n");

    EXPECT_EQ(run({"get", "--keys", "local.beta"}), 1);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "Unrecognized settings key: 'local.beta'\n");
    // One request for each of the three runs, so the list is fetched again every time, even when a
    // single key is looked up.
    EXPECT_EQ(keys_requests.size(), 3u);
}

TEST_F(SettingsCommandsTest, KeysWithoutAnyHandlerPrintOneEmptyLine)
{
    // After the reset the client side adds no key, and the daemon's list is empty too. Joining
    // nothing still ends in one line break and exit code 0.
    Singleton<Settings>::reset();
    service.on_keys = answer(keys_requests, {keys_reply({})});

    EXPECT_EQ(run({"get", "--keys"}), 0);
    EXPECT_EQ(out(), "\n");
}

TEST_F(SettingsCommandsTest, AnUnreachableDaemonFailsGetButNotTheListOfKeys)
{
    server.shutdown();

    // The list falls back to the client's own keys and the command still succeeds. The lost daemon
    // is reported in the log, so a caller that looks only at the exit code will not notice a
    // shortened list.
    EXPECT_EQ(run({"get", "--keys"}), 0);
    EXPECT_EQ(out(), "client.primary-name\n");
    EXPECT_TRUE(log->contains(logging::Level::error, "remote settings", "Could not reach daemon."));

    // An unreachable daemon keeps its own code, DaemonFail.
    EXPECT_EQ(run({"get", "local.driver"}), 3);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(err(), "get failed: cannot connect to the kestrovia socket\n");

    // A set fails with the same code 3 as a get, which tells an unreachable daemon apart from a
    // daemon that refused.
    EXPECT_EQ(run({"set", "local.driver=hcs"}), 3);
    EXPECT_EQ(err(), "set failed: cannot connect to the kestrovia socket\n");
}

TEST_F(SettingsCommandsTest, DaemonRefusalsAreReportedAsTheCommandsFailure)
{
    // These handlers send no reply and end the call with an error status. The daemon is reached
    // but refuses, so the exit code is 2.
    service.on_get = answer(get_requests, {}, {grpc::StatusCode::INVALID_ARGUMENT, "no such key"});
    service.on_keys = answer(keys_requests, {}, {grpc::StatusCode::INTERNAL, "keys broke"});
    service.on_set = answer(set_requests, {}, {grpc::StatusCode::INVALID_ARGUMENT, "bad value"});

    EXPECT_EQ(run({"get", "local.nothing"}), 2);
    EXPECT_EQ(err(), "get failed: no such key\n");
    // Only an unreachable daemon leaves the keys to the client.
    EXPECT_EQ(run({"get", "--keys"}), 2);
    EXPECT_EQ(err(), "get failed: keys broke\n");
    EXPECT_EQ(run({"set", "local.driver=x"}), 2);
    EXPECT_EQ(err(), "set failed: bad value\n");
}

TEST_F(SettingsCommandsTest, KeysOutsideTheDaemonPrefixNeverReachTheDaemon)
{
    // The handlers would answer if called, so a key sent to the daemon by mistake would be counted
    // below rather than fail for some other reason.
    service.on_get = answer(get_requests, {value_reply("daemon")});
    service.on_set = answer(set_requests);

    // The prefix includes the dot. "localdriver" and "local-x" start with "local" but not with
    // "local.", so the client refuses them itself with exit code 1.
    EXPECT_EQ(run({"get", "localdriver"}), 1);
    EXPECT_EQ(err(), "Unrecognized settings key: 'localdriver'\n");
    EXPECT_EQ(run({"set", "local-x=1"}), 1);
    EXPECT_EQ(err(), "Unrecognized settings key: 'local-x'\n");

    EXPECT_EQ(run({"get", "client.primary-name"}), 0);
    EXPECT_EQ(out(), "primary\n");
    EXPECT_EQ(run({"set", "client.primary-name=first"}), 0);
    EXPECT_EQ(client_values["client.primary-name"], "first");
    // A value turned down on the client side also gives 1, and the message names the key, the
    // value and the reason.
    EXPECT_EQ(run({"set", "client.primary-name=refused"}), 1);
    EXPECT_EQ(err(), "Invalid setting 'client.primary-name=refused': not this\n");

    EXPECT_EQ(get_requests.size(), 0u);
    EXPECT_EQ(set_requests.size(), 0u);
}

TEST_F(SettingsCommandsTest, BadCommandLinesAreRefusedBeforeAnySettingIsTouched)
{
    service.on_get = answer(get_requests);
    service.on_set = answer(set_requests);
    service.on_keys = answer(keys_requests);

    struct Case
    {
        QStringList words;
        std::string message;
    };
    // "get" needs either one key or --keys. "set" needs exactly one pair, and its key may not be
    // empty: both "=local.a" and "=" have nothing before the equals sign.
    const std::vector<Case> cases{
        {{"get", "local.a", "local.b"}, "Need at most one setting key.\n"},
        {{"get"},
         "Multiple settings not implemented yet. Please try again with one setting key or just "
         "the `--keys` option for now.\n"},
        {{"set"}, "Need exactly one key-value pair (in <key>=<value> form).\n"},
        {{"set", "local.a=1", "local.b=2"},
         "Need exactly one key-value pair (in <key>=<value> form).\n"},
        {{"set", "=local.a"}, "Bad key-value format.\n"},
        {{"set", "="}, "Bad key-value format.\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        EXPECT_EQ(run(c.words), 1);
        EXPECT_EQ(err(), c.message);
    }
    // The sizes cannot be negative, so a sum of zero means that none of the three calls was made.
    EXPECT_EQ(get_requests.size() + set_requests.size() + keys_requests.size(), 0u);
}

TEST_F(SettingsCommandsTest, SetSplitsAtTheFirstEqualsSign)
{
    service.on_set = answer(set_requests);

    // Only the first equals sign separates key from value, so the two inside the address stay in
    // the value. -vv is sent as level 2.
    EXPECT_EQ(run({"-vv", "set", "local.image.mirror=https://mirror.invalid/?a=1&b=2"}), 0);
    // An equals sign with nothing after it is a given, empty value. The client sends it as it is
    // and shows no prompt, though a line is waiting on the input.
    EXPECT_EQ(run({"set", "local.bridged-network="}, "never read\n"), 0);
    EXPECT_EQ(out(), "");

    const auto sent = set_requests.all();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].key(), "local.image.mirror");
    EXPECT_EQ(sent[0].val(), "https://mirror.invalid/?a=1&b=2");
    EXPECT_EQ(sent[0].verbosity_level(), 2);
    // An ordinary set does not claim consent in advance; the flag is for the answer to an
    // authorization request.
    EXPECT_FALSE(sent[0].authorized());
    EXPECT_EQ(sent[1].key(), "local.bridged-network");
    EXPECT_EQ(sent[1].val(), "");
}

TEST_F(SettingsCommandsTest, SetAsksForAValueThatWasNotGiven)
{
    service.on_set = answer(set_requests);

    // Without an equals sign the client prompts with the key and reads one line, whose line end is
    // not part of the value.
    EXPECT_EQ(run({"set", "local.driver"}, "hcs\n"), 0);
    EXPECT_EQ(out(), "local.driver: ");
    EXPECT_EQ(set_requests.last().val(), "hcs");

    // No input is left to read here, so the command fails with exit code 1 and sends nothing; the
    // count stays at the one request from the run above.
    EXPECT_EQ(run({"set", "local.driver"}), 1);
    EXPECT_EQ(err(), "Failed to read value\n");
    EXPECT_EQ(set_requests.size(), 1u);
}

TEST_F(SettingsCommandsTest, ANewPassphraseIsTypedTwiceWithoutEchoAndShownNowhere)
{
    service.on_set = answer(set_requests);

    EXPECT_EQ(run({"set", "local.passphrase"}, "s3cret-one\ns3cret-one\n"), 0);
    EXPECT_EQ(out(), "Please enter passphrase: \nPlease re-enter passphrase: \n");
    // Echo is switched off before and on again after each of the two prompts, so it is not left
    // off once the command ends.
    EXPECT_THAT(term.echo_changes, ElementsAre(false, true, false, true));
    EXPECT_EQ(set_requests.last().key(), "local.passphrase");
    EXPECT_EQ(set_requests.last().val(), "s3cret-one");

    // The two entries differ, so nothing is sent. The checks below cover both streams, since an
    // error text that quoted the input would reveal the passphrase.
    EXPECT_EQ(run({"set", "local.passphrase"}, "s3cret-one\ns3cret-two\n"), 1);
    EXPECT_EQ(err(), "Passphrases do not match\n");
    EXPECT_THAT(out() + err(), Not(HasSubstr("s3cret")));
    EXPECT_EQ(set_requests.size(), 1u);

    // Given on the command line it goes as given, unasked.
    EXPECT_EQ(run({"set", "local.passphrase=given"}), 0);
    EXPECT_EQ(out(), "");
    EXPECT_EQ(set_requests.last().val(), "given");
}

TEST_F(SettingsCommandsTest, SetShowsTheDaemonsLogLinesProgressAndMessages)
{
    // One reply carries both a log line and a migration phase, so the client has to handle both
    // parts of the same message.
    SetReply progress = log_reply<SetReply>("[daemon] moving instances\n");
    progress.mutable_hcs_migration_report()->set_phase("Migrating instances");
    SetReply summary;
    summary.mutable_hcs_migration_report()->set_summary("2 instances migrated");
    // The first message ends in a line break and the second does not, yet both take exactly one
    // line in the output, so the client adds a line end only where it is missing.
    service.on_set = answer(
        set_requests, {progress, summary, set_reply("Driver set\n"), set_reply("Restart needed")});

    EXPECT_EQ(run({"set", "local.driver=hcs"}), 0);
    EXPECT_EQ(out(), "2 instances migrated\nDriver set\nRestart needed\n");
    const auto log_at = err().find("[daemon] moving instances\n");
    const auto phase_at = err().find("Migrating instances");
    ASSERT_NE(log_at, std::string::npos);
    ASSERT_NE(phase_at, std::string::npos);
    // The log line must come before the phase text, although both arrive together. Both are on the
    // error stream, and the exact match above keeps them off the output.
    EXPECT_LT(log_at, phase_at);
    EXPECT_EQ(set_requests.size(), 1u);
}

TEST_F(SettingsCommandsTest, ABridgedNetworkIsCreatedOnlyWithTheUsersConsent)
{
    struct Case
    {
        bool live;
        std::string typed;
        bool authorized;
    };
    // Consent needs both a live terminal and a typed yes. A no, the end of the input and a
    // terminal that is not live all count as a refusal, even if "yes" is waiting on the input.
    for (const auto& c : {Case{true, "yes\n", true}, Case{true, "n\n", false},
                          Case{true, "", false}, Case{false, "yes\n", false}})
    {
        SCOPED_TRACE(c.typed + (c.live ? " live" : " not live"));
        // Drops the two requests of the previous case, so that index 1 is the answer of this one.
        set_requests.clear();
        term.live = c.live;
        ask_for_authorization("eth0");

        // The exit code is 0 even when the user declines, because the handler ends the call with
        // OK whatever the answer was.
        EXPECT_EQ(run({"set", "local.primary.bridged=true"}, c.typed), 0);
        const auto sent = set_requests.all();
        // An answer is sent in all four cases. The handler is waiting on the stream, so a refusal
        // has to be sent as well.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].authorized(), c.authorized);
        EXPECT_EQ(sent[1].key(), "");
        EXPECT_EQ(sent[1].val(), "");
        // The question is put only on a live terminal. Otherwise the client answers no without
        // printing anything.
        if (c.live)
            EXPECT_THAT(out(), HasSubstr("to connect to eth0"));
        else
            EXPECT_THAT(out(), IsEmpty());
    }
}

TEST_F(SettingsCommandsTest, OtherKeysShowTheAuthorizationRequestAsAMessage)
{
    term.live = true;
    // The same flag is set as in the bridge test, but for this key the client does not ask. It
    // prints the message as plain text, leaves the typed "yes" unused and sends no second request.
    service.on_set = answer(set_requests, {set_reply("eth0", true)});

    EXPECT_EQ(run({"set", "local.bridged-network=eth0"}, "yes\n"), 0);
    EXPECT_EQ(out(), "eth0\n");
    EXPECT_EQ(set_requests.size(), 1u);
}
} // namespace
