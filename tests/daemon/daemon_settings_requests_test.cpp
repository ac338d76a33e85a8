/*
 * Sends get, set, keys and authenticate requests straight to the daemon's handlers and checks the
 * statuses, replies, log lines and instance records that result. Global keys are answered by a
 * plain table registered in the settings registry, while keys such as local.keeper.cpus are
 * answered by the instance settings of the daemon itself. A test starts the daemon, sets up the
 * networks or failures it needs, and then sends requests through the fixture's helpers, which fill
 * a call, run the handler and hand back its status. The bridging tests also look at the daemon's
 * specs, its allocated MAC addresses and the database, because a refused change has to leave all
 * of them as they were.
 */
#include "bridge_exceptions.h"
#include "handler_test_fixture.h"

#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/settings/instance_settings_handler.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace testing;
using State = kv::VirtualMachine::State;
using Level = kv::logging::Level;
using GetCall = kt::HandlerCall<kv::GetRequest, kv::GetReply>;
using SetCall = kt::HandlerCall<kv::SetRequest, kv::SetReply>;
using KeysCall = kt::HandlerCall<kv::KeysRequest, kv::KeysReply>;
using AuthenticateCall = kt::HandlerCall<kv::AuthenticateRequest, kv::AuthenticateReply>;

namespace
{
// Settings kept in a table: what the daemon's own settings file would hold. A key set to a value
// listed in `failures` throws what it says.
class TableSettingsHandler : public kv::SettingsHandler
{
public:
    std::set<QString> keys() const override
    {
        std::set<QString> result;
        for (const auto& [key, value] : values)
            result.insert(key);
        return result;
    }

    // An unknown key throws instead of reading as empty, because empty is a real value here:
    // local.passphrase starts out as "" and has to be told apart from a key that does not exist.
    QString get(const QString& key) const override
    {
        const auto found = values.find(key);
        if (found == values.end())
            throw kv::UnrecognizedSettingException{key.toStdString()};
        return found->second;
    }

    // The order of the steps is the contract: the key must exist, then a listed failure is thrown,
    // and only then is anything written. A refused set therefore leaves the old value in the
    // table.
    void set(const QString& key, const QString& value) override
    {
        if (!values.contains(key))
            throw kv::UnrecognizedSettingException{key.toStdString()};
        // The lookup is by value alone, so a listed value fails for whichever key it is set on. An
        // entry that returned instead of throwing would fall through to the store.
        if (const auto failure = failures.find(value); failure != failures.end())
            failure->second();
        // Only the passphrase is converted on its way in, so the table holds its digest and not
        // the word. Other values are stored exactly as they arrive, which lets a test see what the
        // daemon itself did to them first.
        values[key] = key == QString::fromLatin1(kv::daemon::passphrase_key)
                          ? kv::daemon::interpret_passphrase(value)
                          : value;
    }

    // The driver has to start as "hcs" for the test that watches the daemon leave it. The empty
    // network and the empty passphrase both stand for "not set".
    std::map<QString, QString> values{{"local.driver", "hcs"},
                                      {"local.privileged-mounts", "true"},
                                      {"local.bridged-network", ""},
                                      {"local.passphrase", ""},
                                      {"client.gui.hotkey", "Ctrl+Alt+U"}};
    std::map<QString, std::function<void()>> failures;
};

struct SettingsRequestsTest : kt::HandlerTest
{
    // The registry takes ownership of the table, so the raw pointer is taken before the move. In
    // the default action, the qualified Settings::get reaches the base class directly; an
    // unqualified call would land in the mock again and recurse.
    SettingsRequestsTest()
    {
        auto owned = std::make_unique<TableSettingsHandler>();
        table = owned.get();
        registered = settings->register_handler(std::move(owned));
        // Reads go through the registry, as the real one answers them.
        ON_CALL(*settings, get(_))
            .WillByDefault([this](const QString& key) { return settings->Settings::get(key); });
    }
    // The daemon is destroyed while the table is still registered, so nothing it does on its way
    // down finds the global keys gone.
    ~SettingsRequestsTest() override
    {
        daemon.reset();
        settings->unregister_handler(registered);
    }

    // Returns the status and puts the last reply's value in `value`. The text "<no reply>" tells a
    // stream that was never written to from a reply holding an empty string, which is what an
    // unset passphrase gives.
    grpc::Status get(const std::string& key, std::string& value)
    {
        GetCall call;
        call.request.set_key(key);
        daemon->get(&call.request, &call.stream, &call.context);
        const auto status = call.status();
        value = call.replies().empty() ? "<no reply>" : call.replies().back().value();
        return status;
    }

    // The caller owns the call, so it can queue the client's answers in the stream beforehand and
    // read the replies afterwards. `authorized` is consent that travels with the first request,
    // before the daemon has asked for it.
    grpc::Status set(SetCall& call, const std::string& key, const std::string& value,
                     bool authorized = false)
    {
        call.request.set_key(key);
        call.request.set_val(value);
        call.request.set_authorized(authorized);
        daemon->set(&call.request, &call.stream, &call.context);
        return call.status();
    }

    // For tests that look only at the status: the call is dropped on return, its replies with it,
    // and no consent is sent.
    grpc::Status set(const std::string& key, const std::string& value)
    {
        SetCall call;
        return set(call, key, value);
    }

    // Also expects that no reply was written, so each attempt made through here checks that the
    // outcome is told by the status alone, on success as on refusal.
    grpc::Status authenticate(const std::string& passphrase)
    {
        AuthenticateCall call;
        call.request.set_passphrase(passphrase);
        daemon->authenticate(&call.request, &call.stream, &call.context);
        const auto status = call.status();
        EXPECT_THAT(call.replies(), IsEmpty());
        return status;
    }

    // The host networks the backend lists: eth1 needs the user's consent to be bridged, and the
    // switch br-eth1 already links it.
    void offer_networks(const std::string& bridged, bool needs_authorization = true)
    {
        // Written into the table directly and not through a set request, so a test can name a
        // network that is absent from the list below, or none at all.
        table->values["local.bridged-network"] = QString::fromStdString(bridged);
        ON_CALL(factory(), networks)
            .WillByDefault(Return(std::vector<kv::NetworkInterfaceInfo>{
                {"eth1", "Ethernet", "wired", {"192.168.7.0/24"}, needs_authorization},
                {"br-eth1", "switch", "bridge", {"eth1"}, false},
                {"wlan0", "WiFi", "wireless", {}, false}}));
    }

    // Owned by the registry once the constructor has run; kept here so that tests can read and
    // change the stored values behind the daemon's back.
    TableSettingsHandler* table{nullptr};
    kv::SettingsHandler* registered{nullptr};
};

TEST_F(SettingsRequestsTest, getAnswersWhatTheRegistryHolds)
{
    start_with({{"keeper"}});

    std::string value;
    EXPECT_TRUE(get("client.gui.hotkey", value).ok());
    EXPECT_EQ(value, "Ctrl+Alt+U");
    EXPECT_TRUE(
        log->contains(Level::debug, "daemon", "Returning setting client.gui.hotkey=Ctrl+Alt+U"));

    // An instance's property comes from the daemon's own instance settings.
    EXPECT_TRUE(get("local.keeper.cpus", value).ok());
    EXPECT_EQ(value, "1");

    // A key that no handler knows is the caller's mistake, hence INVALID_ARGUMENT, and "<no
    // reply>" shows that nothing was sent before the failure.
    const auto unknown = get("local.nothing-here", value);
    EXPECT_EQ(unknown.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(unknown.error_message(), "Unrecognized settings key: 'local.nothing-here'");
    EXPECT_EQ(unknown.error_details(), "");
    EXPECT_EQ(value, "<no reply>");

    // Any other failure of a handler is the daemon's own.
    const auto failing = get("local.ghost.cpus", value);
    // No instance is called "ghost", but the key has the shape of an instance property. It
    // therefore fails for another reason than being unrecognized, and the client gets INTERNAL
    // with the name in the message.
    EXPECT_EQ(failing.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_THAT(failing.error_message(), HasSubstr("ghost"));
}

// The digest of the passphrase is as good as the passphrase to whoever can try words against it:
// it reaches no log line and no client, which learns only whether one is set.
TEST_F(SettingsRequestsTest, thePassphraseNeverLeavesTheDaemon)
{
    start_with({});
    std::string value;
    EXPECT_TRUE(get("local.passphrase", value).ok());
    EXPECT_EQ(value, "") << "no passphrase set";

    SetCall call;
    EXPECT_TRUE(set(call, "local.passphrase", "hunter2").ok());
    // Computed with the function the table applies when storing, so this is the exact text to
    // search for in the replies and the log.
    const auto digest = kv::daemon::interpret_passphrase("hunter2").toStdString();
    EXPECT_EQ(table->values["local.passphrase"].toStdString(), digest);

    // The client has to see some text, to learn that a passphrase is set, but that text must not
    // contain the digest.
    EXPECT_TRUE(get("local.passphrase", value).ok());
    EXPECT_FALSE(value.empty()) << "a passphrase is set";
    EXPECT_EQ(value.find(digest), std::string::npos);

    // The snapshot is taken after the set and both reads, so it covers what each of them logged,
    // for the plain word as well as for the digest.
    for (const auto& line : log->snapshot())
    {
        EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(digest), std::string::npos) << line.message;
    }
    // The attempt and its success are still logged under the key: hiding the value must not hide
    // that the setting was changed.
    EXPECT_TRUE(log->contains(Level::trace, "daemon", "Trying to set local.passphrase="));
    EXPECT_TRUE(log->contains(Level::debug, "daemon", "Succeeded setting local.passphrase="));
    for (const auto& reply : call.replies())
        EXPECT_EQ(reply.reply_message().find("hunter2"), std::string::npos);
}

TEST_F(SettingsRequestsTest, keysListsEveryKeyInOrder)
{
    // The instances are given in reverse order, so a sorted answer cannot simply be the order in
    // which they were passed in.
    start_with({{"b-instance"}, {"a-instance"}});
    KeysCall call;
    daemon->keys(&call.request, &call.stream, &call.context);
    ASSERT_TRUE(call.status().ok());
    const auto replies = call.replies();
    ASSERT_EQ(replies.size(), 1u);
    const auto& keys = replies[0].settings_keys();
    const std::vector<std::string> listed{keys.begin(), keys.end()};

    // The list mixes keys from the table with keys from the instances, so the order has to hold
    // across both handlers and not just within each one.
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << testing::PrintToString(listed);
    EXPECT_THAT(listed, Contains("client.gui.hotkey"));
    EXPECT_THAT(listed, Contains("local.a-instance.bridged"));
    EXPECT_THAT(listed, Contains("local.b-instance.memory"));
    EXPECT_TRUE(log->contains(Level::debug, "daemon",
                              fmt::format("Returning {} settings keys", listed.size())));
}

TEST_F(SettingsRequestsTest, keysOfAnEmptyRegistryAreNone)
{
    start_with({});
    // Cleared only after the start, so the daemon still finds its global keys while it comes up.
    // With no instances either, nothing is left to list, yet one reply is expected, holding an
    // empty list.
    table->values.clear();
    KeysCall call;
    daemon->keys(&call.request, &call.stream, &call.context);
    ASSERT_TRUE(call.status().ok());
    ASSERT_EQ(call.replies().size(), 1u);
    EXPECT_THAT(call.replies()[0].settings_keys(), IsEmpty());
    EXPECT_TRUE(log->contains(Level::debug, "daemon", "Returning 0 settings keys"));
}

TEST_F(SettingsRequestsTest, authenticateNeedsTheRightPassphrase)
{
    // The test goes through three states: no passphrase, one set, and one taken away again. The
    // code tells them apart: FAILED_PRECONDITION means no attempt can succeed, INVALID_ARGUMENT
    // means this attempt was wrong.
    start_with({});

    // With none set, no passphrase at all is right, the empty one included.
    for (const auto& attempt : {"", "anything"})
    {
        const auto status = authenticate(attempt);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
        EXPECT_EQ(status.error_message(),
                  "Incorrect passphrase. No passphrase is set.\n\nTo authenticate, first ask an "
                  "authenticated user to set a passphrase and share it with you, provided they "
                  "trust you. To set a passphrase, use the command 'kestrovia set "
                  "local.passphrase'. Note that only the user who installs Kestrovia is "
                  "automatically authenticated.");
    }

    ASSERT_TRUE(set("local.passphrase", "correct horse").ok());
    // Near misses: nothing, a prefix, another case and a trailing blank. Each must fail, so the
    // offered text may be neither trimmed nor case-folded before it is compared.
    for (const auto& wrong : {"", "correct", "Correct horse", "correct horse "})
    {
        const auto status = authenticate(wrong);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << wrong;
        EXPECT_EQ(status.error_message(), "Passphrase is not correct. Please try again.");
    }
    EXPECT_TRUE(authenticate("correct horse").ok());

    // Emptying the setting takes the passphrase away again.
    ASSERT_TRUE(set("local.passphrase", "").ok());
    // The passphrase that was accepted a moment ago now gets the code for "none set", so the old
    // digest no longer counts.
    EXPECT_EQ(authenticate("correct horse").error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

TEST_F(SettingsRequestsTest, setStoresTheValueAndReportsHowAHandlerRefused)
{
    start_with({});
    ASSERT_TRUE(set("client.gui.hotkey", "Ctrl+K").ok());
    EXPECT_EQ(table->values["client.gui.hotkey"], "Ctrl+K");
    EXPECT_TRUE(log->contains(Level::trace, "daemon", "Trying to set client.gui.hotkey=Ctrl+K"));
    EXPECT_TRUE(
        log->contains(Level::debug, "daemon", "Succeeded setting client.gui.hotkey=Ctrl+K"));

    // `value` has two jobs: it is the text sent in the request and the key under which `failure`
    // is put into the table, so setting it triggers that row's exception.
    struct Case
    {
        std::string value;
        std::function<void()> failure;
        grpc::StatusCode code;
        std::string message;
    };
    // Each exception type maps to a code: an invalid value or a failed bridge gives
    // INVALID_ARGUMENT, an instance in the wrong state gives FAILED_PRECONDITION, and anything
    // else gives INTERNAL with the exception's own text.
    const std::vector<Case> cases{
        {"invalid",
         [] {
             throw kv::InvalidSettingException{"client.gui.hotkey", "invalid", "bad"};
         },
         grpc::StatusCode::INVALID_ARGUMENT, "Invalid setting 'client.gui.hotkey=invalid': bad"},
        {"running",
         [] {
             throw kv::InstanceStateSettingsException{"Cannot update", "keeper", "running"};
         },
         grpc::StatusCode::FAILED_PRECONDITION, "Cannot update; instance: keeper; reason: running"},
        {"bridge",
         [] {
             throw kv::BridgeFailureException{"Cannot update", "keeper", "eth1"};
         },
         grpc::StatusCode::INVALID_ARGUMENT,
         "Cannot update; instance: keeper; reason: Failure to bridge eth1"},
        {"other", [] { throw std::runtime_error{"disk full"}; }, grpc::StatusCode::INTERNAL,
         "disk full"},
    };
    for (const auto& each : cases)
    {
        table->failures[QString::fromStdString(each.value)] = each.failure;
        const auto status = set("client.gui.hotkey", each.value);
        EXPECT_EQ(status.error_code(), each.code) << each.value;
        EXPECT_EQ(status.error_message(), each.message);
        EXPECT_EQ(status.error_details(), "");
        EXPECT_EQ(table->values["client.gui.hotkey"], "Ctrl+K") << "nothing stored";
    }

    const auto unknown = set("local.no-such-key", "1");
    EXPECT_EQ(unknown.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(unknown.error_message(), "Unrecognized settings key: 'local.no-such-key'");
}

TEST_F(SettingsRequestsTest, aDriverIsStoredByItsOneNameAndNotChangedUnderAnotherChange)
{
    start_with({});
    // The table stores driver names as they come, so the "hyperv" found in it was produced by the
    // daemon before it passed the value on.
    ASSERT_TRUE(set("local.driver", "Hyper-V").ok());
    EXPECT_EQ(table->values["local.driver"], "hyperv");
    // Leaving "hcs" keeps the flag until the daemon restarts on the new driver.
    EXPECT_TRUE(daemon->migration_in_progress.load());
    // Cleared by hand, since a flag left standing would have the driver changes below refused as a
    // migration in progress, for the wrong reason.
    daemon->migration_in_progress = false;

    const auto invalid = set("local.driver", "quartz");
    EXPECT_EQ(invalid.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(invalid.error_message(), "Invalid setting 'local.driver=quartz': Invalid driver");

    // A launch is preparing an instance: the driver under it stays.
    table->values["local.driver"] = "hcs";
    // Entered directly into the daemon's own set, which gives the state of a launch under way
    // without having to run one.
    daemon->preparing_instances.insert("newcomer");
    const auto preparing = set("local.driver", "virtualbox");
    EXPECT_EQ(preparing.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(preparing.error_message(),
              "Cannot change driver while an instance is being prepared");
    EXPECT_EQ(table->values["local.driver"], "hcs");
    // A refused change must not leave the flag up, or later driver changes would be turned away
    // although nothing is migrating.
    EXPECT_FALSE(daemon->migration_in_progress.load());
    daemon->preparing_instances.clear();

    // Another call is migrating: its flag is not ours to drop.
    daemon->migration_in_progress = true;
    const auto migrating = set("local.driver", "virtualbox");
    EXPECT_EQ(migrating.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(migrating.error_message(),
              "Cannot change settings while a Hyper-V instance migration is in progress. Please "
              "wait for the migration to finish and try again.");
    // The counterpart of the check above: the flag was already up when this call arrived, so the
    // refusal has to leave it up.
    EXPECT_TRUE(daemon->migration_in_progress.load());
    EXPECT_TRUE(set("client.gui.hotkey", "F1").ok()) << "other keys are no driver change";
    daemon->migration_in_progress = false;
}

// Bridging a network that needs the user's consent asks the client once; the answer decides.
TEST_F(SettingsRequestsTest, bridgingAnInstanceAsksForConsentFirst)
{
    // `pre_authorized` is sent in the first request, `answer` is what the client replies when
    // asked, and `bridged` is the outcome expected from the two.
    struct Case
    {
        std::string description;
        bool pre_authorized;
        std::optional<bool> answer; // none: the client closes the stream
        bool bridged;
    };
    const std::vector<Case> cases{{"consent given", false, true, true},
                                  {"consent refused", false, false, false},
                                  {"no answer", false, std::nullopt, false},
                                  {"asked beforehand", true, std::nullopt, true}};
    // One instance per case, each starting unbridged.
    std::vector<Instance> instances;
    // Names run from keeper0 to keeper3, so the instance at an index belongs to the case at the
    // same index. A shared instance would be bridged already after the first case.
    for (std::size_t index = 0; index < cases.size(); ++index)
        instances.push_back({fmt::format("keeper{}", index)});
    start_with(instances);
    offer_networks("eth1");

    for (std::size_t index = 0; index < cases.size(); ++index)
    {
        const auto& each = cases[index];
        const auto& name = instances[index].name;
        SCOPED_TRACE(each.description);
        // A copy, not a reference: it is compared with the daemon's set after the call has had its
        // chance to change it.
        const auto macs_before = daemon->allocated_macs;

        SetCall call;
        // The answer must be in the stream before the request is made, because set() returns only
        // when the handler is done. With nothing queued, the handler's read finds no message.
        if (each.answer)
        {
            kv::SetRequest answer;
            answer.set_authorized(*each.answer);
            call.stream.queue_request(answer);
        }
        const auto status =
            set(call, fmt::format("local.{}.bridged", name), "true", each.pre_authorized);

        // Consent sent along means no question at all. Otherwise exactly one reply is expected,
        // flagged as needing authorization and naming the network, whichever way the client then
        // answers.
        const auto replies = call.replies();
        if (each.pre_authorized)
            EXPECT_THAT(replies, IsEmpty());
        else
        {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_TRUE(replies[0].needs_authorization());
            EXPECT_EQ(replies[0].reply_message(), "eth1");
        }

        const auto& interfaces = daemon->instance_specs.at(name).extra_interfaces;
        if (each.bridged)
        {
            EXPECT_TRUE(status.ok()) << status.error_message();
            ASSERT_EQ(interfaces.size(), 1u);
            EXPECT_EQ(interfaces[0].id, "eth1");
            EXPECT_TRUE(interfaces[0].auto_mode);
            // Absent before the call and present after it: the address was newly reserved for this
            // interface and not taken from one in use.
            EXPECT_FALSE(macs_before.contains(interfaces[0].mac_address));
            EXPECT_TRUE(daemon->allocated_macs.contains(interfaces[0].mac_address));
            EXPECT_EQ(persisted(name).at("extra_interfaces").as_array().size(), 1u);
        }
        else
        {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
            EXPECT_EQ(status.error_message(),
                      fmt::format("Cannot update instance settings; instance: {}; reason: Need "
                                  "user authorization to bridge eth1",
                                  name));
            EXPECT_THAT(interfaces, IsEmpty());
            // Without consent, no address may stay reserved, or each refused attempt would use one
            // up.
            EXPECT_EQ(daemon->allocated_macs, macs_before);
            EXPECT_TRUE(
                log->contains(Level::debug, "daemon", "User did not authorize, cancelling"));
        }
        EXPECT_THAT(daemon->bridge_authorizations, IsEmpty()) << "consent lasts one call";
    }
}

TEST_F(SettingsRequestsTest, aNetworkThatNeedsNoConsentIsBridgedAtOnce)
{
    start_with({{"keeper"}});
    offer_networks("eth1", false);
    // Plays a backend that puts the instance on the switch above the network: the interface just
    // added goes in as "eth1" and comes out as "br-eth1". The expectations below demand the new
    // id, so the instance must be handed the interface after preparation, not before.
    ON_CALL(factory(), prepare_networking)
        .WillByDefault([](std::vector<kv::NetworkInterface>& interfaces)
                       { interfaces.back().id = "br-eth1"; });
    EXPECT_CALL(
        instance("keeper"),
        add_network_interface(0, "52:54:00:00:00:01", Field(&kv::NetworkInterface::id, "br-eth1")));
    // The closing step of a successful change. The tests where bridging fails expect
    // take_back_network_interface in its place.
    EXPECT_CALL(instance("keeper"),
                keep_network_interface(Field(&kv::NetworkInterface::id, "br-eth1")));

    SetCall call;
    EXPECT_TRUE(set(call, "local.keeper.bridged", "true").ok());
    EXPECT_THAT(call.replies(), IsEmpty());
    // The setting says "eth1" and the interface says "br-eth1". They count as the same network
    // because the offered list has br-eth1 linking eth1.
    EXPECT_TRUE(daemon->settings_requests->is_bridged("keeper"));
    EXPECT_TRUE(log->contains(Level::trace, "daemon",
                              "Done preparation, new interface id is now \"br-eth1\""));

    std::string value;
    EXPECT_TRUE(get("local.keeper.bridged", value).ok());
    EXPECT_EQ(value, "true");
}

TEST_F(SettingsRequestsTest, anInstanceOnTheBridgeOfTheNetworkIsBridgedAlready)
{
    // The database is written by hand so that the instance already has an extra interface when the
    // daemon loads it.
    write_database(R"({"keeper": )" + record("52:54:00:00:00:01", 1, false, "52:54:00:00:00:02") +
                   "}");
    start_daemon();
    // Still needed for the bridged-network setting it writes. Its list of networks is replaced
    // just below, as gMock uses the newest matching ON_CALL.
    offer_networks("eth1");
    // The record's interface is on "br0": make that the switch over eth1.
    ON_CALL(factory(), networks)
        .WillByDefault(Return(
            std::vector<kv::NetworkInterfaceInfo>{{"eth1", "Ethernet", "wired", {}, true},
                                                  {"br0", "switch", "bridge", {"eth1"}, false}}));
    EXPECT_TRUE(daemon->settings_requests->is_bridged("keeper"));
    EXPECT_CALL(instance("keeper"), add_network_interface).Times(0);

    // Called directly and not through a set request, so it is this method's own check that is
    // seen: a second bridging logs a warning and returns, without throwing and without touching
    // the instance.
    daemon->settings_requests->add_bridged_interface("keeper");
    EXPECT_TRUE(log->contains(Level::warning, "daemon", "keeper is already bridged"));
    EXPECT_EQ(daemon->instance_specs.at("keeper").extra_interfaces.size(), 1u);
}

TEST_F(SettingsRequestsTest, aBridgeThatFailsLeavesTheInstanceAsItWas)
{
    start_with({{"keeper"}});
    offer_networks("eth1", false);
    const auto macs_before = daemon->allocated_macs;

    // What the instance changed before it failed goes back with the record.
    EXPECT_CALL(instance("keeper"), add_network_interface)
        .WillOnce(Throw(std::runtime_error{"the compute system refused"}));
    // The interface must be taken back even though adding it threw, since the instance may have
    // changed something before it failed.
    EXPECT_CALL(instance("keeper"),
                take_back_network_interface(Field(&kv::NetworkInterface::id, "eth1")));
    EXPECT_CALL(instance("keeper"), keep_network_interface).Times(0);
    const auto failed = set("local.keeper.bridged", "true");
    EXPECT_EQ(failed.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    // The client is told which network could not be bridged; the text of the instance's own
    // exception is not part of the status.
    EXPECT_EQ(failed.error_message(),
              "Cannot update instance settings; instance: keeper; reason: Failure to bridge eth1");
    EXPECT_THAT(daemon->instance_specs.at("keeper").extra_interfaces, IsEmpty());
    EXPECT_EQ(daemon->allocated_macs, macs_before);
    EXPECT_TRUE(log->contains(Level::debug, "daemon",
                              "Failure adding interface to instance, rolling back"));

    // The backend could not prepare the network: nothing was added either.
    EXPECT_CALL(factory(), prepare_networking).WillOnce(Throw(std::runtime_error{"no tap"}));
    // Preparation comes before the instance is touched, so its error goes out with its own text.
    // The expectations above allow one add and one take-back, both used up by the first attempt,
    // so another call of either would fail the test.
    EXPECT_EQ(set("local.keeper.bridged", "true").error_message(), "no tap");
    EXPECT_THAT(daemon->instance_specs.at("keeper").extra_interfaces, IsEmpty());
    EXPECT_EQ(daemon->allocated_macs, macs_before);
}

// The instance records cannot be written (here a folder stands where the database is): the new
// interface is taken back from the instance and from what is shown, and the database keeps the
// instance unbridged.
TEST_F(SettingsRequestsTest, aBridgeWhoseRecordCannotBeWrittenIsNotInForce)
{
    start_with({{"keeper"}});
    offer_networks("eth1", false);
    const auto database = read_file(database_file());
    std::filesystem::remove(database_file());
    // The folder inside makes the obstacle a directory that is not empty, so a file can neither be
    // opened at that path nor renamed over it.
    std::filesystem::create_directories(database_file() / "in the way");
    // Adding to the instance succeeds here, so the take-back below is caused by the failed write
    // alone.
    EXPECT_CALL(instance("keeper"), add_network_interface);
    EXPECT_CALL(instance("keeper"),
                take_back_network_interface(Field(&kv::NetworkInterface::id, "eth1")));

    const auto failed = set("local.keeper.bridged", "true");
    // INTERNAL, unlike the INVALID_ARGUMENT for an instance that refuses: this time the daemon
    // could not keep its own records.
    EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL) << failed.error_message();
    std::string value;
    EXPECT_TRUE(get("local.keeper.bridged", value).ok());
    EXPECT_EQ(value, "false");
    EXPECT_THAT(daemon->instance_specs.at("keeper").extra_interfaces, IsEmpty());

    std::filesystem::remove_all(database_file());
    // The stream is a temporary, closed at the end of this statement, so the old text is on disk
    // before persist_instances writes the daemon's current records. An empty list afterwards shows
    // that the daemon held no leftover interface in memory.
    std::ofstream{database_file()} << database;
    daemon->persist_instances();
    EXPECT_THAT(persisted("keeper").at("extra_interfaces").as_array(), IsEmpty());
}

TEST_F(SettingsRequestsTest, bridgingWhereTheBackendCannotConnectNetworksIsRefusedWithTheReason)
{
    start_with({{"keeper"}});
    // eth1 needs consent here, so the empty reply list further down proves that support is checked
    // before the client is asked.
    offer_networks("eth1");
    ON_CALL(factory(), check_extra_interfaces_supported)
        .WillByDefault(Throw(std::runtime_error{"not in this network mode"}));
    EXPECT_CALL(instance("keeper"), add_network_interface).Times(0);
    SetCall call;
    EXPECT_EQ(set(call, "local.keeper.bridged", "true").error_message(),
              "not in this network mode");
    EXPECT_THAT(call.replies(), IsEmpty()) << "no consent is asked for what cannot be done";
    EXPECT_THAT(daemon->instance_specs.at("keeper").extra_interfaces, IsEmpty());
}

TEST_F(SettingsRequestsTest, bridgingNeedsAKnownBridgedNetwork)
{
    start_with({{"keeper"}});
    // An empty name means that no bridged network was chosen. Further down, "eth9" is chosen but
    // is not among the offered eth1, br-eth1 and wlan0; each case has its own message.
    offer_networks("");
    const auto unset = set("local.keeper.bridged", "true");
    EXPECT_EQ(unset.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(unset.error_message(),
              "You have to `kestrovia set local.bridged-network=<name>` to use the \"bridged\" "
              "shortcut.");

    offer_networks("eth9");
    const auto unknown = set("local.keeper.bridged", "true");
    EXPECT_EQ(unknown.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(
        unknown.error_message(),
        "Invalid network 'eth9' set as bridged interface, use `kestrovia set "
        "local.bridged-network=<name>` to correct. See `kestrovia networks` for valid names.");
    EXPECT_THAT(daemon->instance_specs.at("keeper").extra_interfaces, IsEmpty());
    // A direct call, so the exception arrives as it is and is not turned into a status.
    EXPECT_THROW(daemon->settings_requests->is_bridged("nobody"), std::out_of_range);
}
} // namespace
