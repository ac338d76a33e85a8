// The kestrovia program's get, set and authenticate as a user runs them, with answers typed on a
// pipe, against a fake daemon that keeps its settings: a passphrase entered twice reaches the
// daemon and appears in no output, a value holding "=" arrives whole, a change refused by a
// restarting daemon is sent again, and an unreachable daemon fails a daemon-side key but still
// lists the client's own keys.
#include "e2e/client_process.h"

#include <gmock/gmock.h>

#include <map>
#include <mutex>

using namespace testing;

namespace kestrovia::test
{
namespace
{
constexpr auto passphrase = "correct horse battery";

// The fake daemon's state lives in this fixture: handlers installed by the constructor read and
// change it, and tests run the real program, then compare its output and exit code with what was
// stored.
class SettingsCommandsProcessTest : public ClientProcessTest
{
protected:
    SettingsCommandsProcessTest()
    {
        service.on_keys = [this](auto* stream)
        {
            KeysRequest request;
            stream->Read(&request);
            KeysReply reply;
            // Handlers run on the gRPC server's threads while the test body runs on its own, so
            // each takes the mutex before touching the fixture's state.
            const std::lock_guard lock{mutex};
            for (const auto& [key, value] : settings)
                reply.add_settings_keys(key);
            stream->Write(reply);
            return grpc::Status::OK;
        };
        service.on_get = [this](auto* stream)
        {
            GetRequest request;
            stream->Read(&request);
            const std::lock_guard lock{mutex};
            // A lookup with find, unlike operator[], leaves an unknown key absent, so it is
            // refused here and does not turn up in later key listings.
            const auto found = settings.find(request.key());
            if (found == settings.end())
                return grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                                    "Unrecognized settings key: '" + request.key() + "'"};
            GetReply reply;
            // The stored value goes out as it is, the passphrase included. The true or false that
            // a test sees for the passphrase is therefore made by the program, not by this fake.
            reply.set_value(found->second);
            stream->Write(reply);
            return grpc::Status::OK;
        };
        service.on_set = [this](auto* stream)
        {
            SetRequest request;
            stream->Read(&request);
            const std::lock_guard lock{mutex};
            // Counted before the refusal below, so refused calls are included in the total.
            ++sets_arrived;
            // A daemon that restarts for another client's change refuses calls unserved.
            if (sets_refused_while_restarting > 0)
            {
                --sets_refused_while_restarting;
                return grpc::Status{grpc::StatusCode::UNAVAILABLE,
                                    "The kestrovia daemon is shutting down"};
            }
            // Any key is accepted and created if absent; a refusal of a malformed key must
            // therefore come from the program itself.
            settings[request.key()] = request.val();
            return grpc::Status::OK;
        };
        service.on_authenticate = [this](auto* stream)
        {
            AuthenticateRequest request;
            stream->Read(&request);
            const std::lock_guard lock{mutex};
            if (request.passphrase() != settings["local.passphrase"])
                return grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                                    "Passphrase is not correct. Please try again."};
            ++authentications;
            return grpc::Status::OK;
        };
    }

    ProgramRun kestrovia(const QStringList& arguments, const std::string& input = {})
    {
        return run(KESTROVIA_CLIENT, arguments, input);
    }

    // Returns a copy made under the lock. Asking for an absent key adds it with an empty value,
    // after which the fake lists it and answers for it.
    std::string setting(const std::string& key)
    {
        const std::lock_guard lock{mutex};
        return settings[key];
    }

    std::mutex mutex;
    std::map<std::string, std::string> settings{{"local.passphrase", ""}, {"local.driver", "qemu"}};
    // Counts matching passphrases only; a wrong one returns before the increment.
    int authentications = 0;
    int sets_arrived = 0;
    // How many of the next set calls are refused. Each refusal takes one off and stores nothing;
    // at zero, calls are served again.
    int sets_refused_while_restarting = 0;
};

TEST_F(SettingsCommandsProcessTest,
       APassphraseTypedTwiceOnAPipeIsSetAndAuthenticatesButIsNeverShown)
{
    EXPECT_EQ(kestrovia({"get", "local.passphrase"}).out, "false\n");

    const auto mismatched =
        kestrovia({"set", "local.passphrase"}, std::string{passphrase} + "\nsomething else\n");
    EXPECT_EQ(mismatched.exit_code, 1);
    EXPECT_THAT(mismatched.err, HasSubstr("Passphrases do not match"));
    EXPECT_EQ(setting("local.passphrase"), "");

    // One line answers the first prompt and the other the repetition. The high verbosity makes the
    // later search for the passphrase cover the program's log output too.
    const auto typed = std::string{passphrase} + "\n" + passphrase + "\n";
    const auto set = kestrovia({"-vvvv", "set", "local.passphrase"}, typed);
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(setting("local.passphrase"), passphrase);

    const auto shown = kestrovia({"-vvvv", "get", "local.passphrase", "--raw"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_EQ(shown.out, "true\n");

    const auto wrong = kestrovia({"authenticate"}, "not it\n");
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_THAT(wrong.err, HasSubstr("authenticate failed: Passphrase is not correct."));
    // Exit code 1 and a text the fake never sends show that the program turns down an empty entry
    // itself; the daemon's refusal of a wrong passphrase gives 2.
    const auto empty = kestrovia({"auth"}, "\n");
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_THAT(empty.err, HasSubstr("No passphrase given\n"));

    const auto authenticated = kestrovia({"-vvvv", "authenticate"}, std::string{passphrase} + "\n");
    EXPECT_EQ(authenticated.exit_code, 0) << authenticated.err;
    EXPECT_EQ(authentications, 1);

    for (const auto* result : {&mismatched, &set, &shown, &wrong, &authenticated})
    {
        EXPECT_THAT(result->out, Not(HasSubstr(passphrase)));
        EXPECT_THAT(result->err, Not(HasSubstr(passphrase)));
    }
}

TEST_F(SettingsCommandsProcessTest, ValuesHoldingEqualsSignsArriveWhole)
{
    // Only the first equals sign separates key from value. Splitting at the last one would give
    // the key "local.driver=a=b=" and the value "c".
    const auto set = kestrovia({"set", "local.driver=a=b==c"});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(setting("local.driver"), "a=b==c");
    EXPECT_EQ(kestrovia({"get", "local.driver"}).out, "a=b==c\n");

    // An empty value is still a set key: the fake finds it and replies with an empty string, for
    // which the program prints a placeholder.
    EXPECT_EQ(kestrovia({"set", "local.driver="}).exit_code, 0);
    EXPECT_EQ(kestrovia({"get", "local.driver"}).out, "<empty>\n");

    const auto keyless = kestrovia({"set", "=value"});
    EXPECT_EQ(keyless.exit_code, 1);
    EXPECT_EQ(keyless.err, "Bad key-value format.\n");

    const auto unknown = kestrovia({"get", "local.nothing"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_THAT(unknown.err, HasSubstr("get failed: Unrecognized settings key: 'local.nothing'"));
}

// A change that reaches a daemon as it restarts for another change (another client's, made at the
// same time) is refused unserved; it is sent again once the daemon is back, and takes effect.
TEST_F(SettingsCommandsProcessTest, AChangeRefusedByARestartingDaemonIsSentAgain)
{
    // The counter goes from 2 to 1 to 0 over two refused calls and the third stores the value,
    // hence three arrivals below.
    sets_refused_while_restarting = 2;
    const auto set = kestrovia({"set", "local.driver=hcs"});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(setting("local.driver"), "hcs");
    // Taken only after setting() has returned, because that helper locks the same non-recursive
    // mutex and would block if this thread already held it.
    const std::lock_guard lock{mutex};
    EXPECT_EQ(sets_arrived, 3);
}

TEST_F(SettingsCommandsProcessTest, WithoutTheDaemonItsKeysFailButTheClientsAreListed)
{
    // Shows that the daemon's keys are listed while it is reachable, so their absence below comes
    // from the changed address.
    const auto with_daemon = kestrovia({"get", "--keys"});
    EXPECT_EQ(with_daemon.exit_code, 0) << with_daemon.err;
    EXPECT_THAT(with_daemon.out, HasSubstr("local.driver\n"));

    // Nothing listens on this socket path, so the runs that follow find no daemon. The listing
    // still succeeds with a warning, while reading a single daemon key fails.
    environment.insert("KESTROVIA_SERVER_ADDRESS",
                       QString::fromStdString("unix:" + (dir / "nobody.socket").string()));
    const auto keys = kestrovia({"get", "--keys"});
    EXPECT_EQ(keys.exit_code, 0) << keys.err;
    EXPECT_THAT(keys.out, Not(HasSubstr("local.")));
    EXPECT_THAT(keys.out, HasSubstr("client."));
    EXPECT_THAT(keys.err, HasSubstr("Could not reach daemon."));

    const auto value = kestrovia({"get", "local.driver"});
    EXPECT_NE(value.exit_code, 0);
    EXPECT_EQ(value.err, "get failed: cannot connect to the kestrovia socket\n");
}
} // namespace
} // namespace kestrovia::test
