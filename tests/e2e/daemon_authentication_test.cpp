// The real daemon with a passphrase set by the installing user: a new client is refused until it
// authenticates with that passphrase, is refused with the daemon's message for a wrong one, and
// neither the passphrase nor its digest reaches the daemon's log.
#include "support/daemon_fixture.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kestrovia::test
{
namespace
{
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DaemonAuthentication, aPassphraseLetsANewClientIn)
{
    DaemonFixture daemon;
    const auto first = daemon.run_client({"version"});
    ASSERT_EQ(first.exit_code, 0) << first.error;

    constexpr auto passphrase = "stormy petrel 42";
    const auto set = daemon.run_client({"set", "local.passphrase"},
                                       std::string{passphrase} + "\n" + passphrase + "\n");
    // The change restarts the daemon; the client returns once the restarted daemon answers.
    ASSERT_EQ(set.exit_code, 0) << set.error << set.output << daemon.log();

    TempDir other_home;
    const auto other = daemon.other_user_environment(other_home.path());
    const auto client = client_program().string();

    const auto refused = run_process({client, "list"}, other);
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_THAT(refused.error, HasSubstr("The user is not authenticated"));

    const auto wrong = run_process({client, "authenticate"}, other, "stormy petrel\n");
    EXPECT_NE(wrong.exit_code, 0);
    EXPECT_THAT(wrong.error, HasSubstr("Passphrase is not correct. Please try again."));
    EXPECT_NE(run_process({client, "list"}, other).exit_code, 0) << "still a stranger";

    const auto right = run_process({client, "authenticate"}, other, std::string{passphrase} + "\n");
    EXPECT_EQ(right.exit_code, 0) << right.error;
    const auto admitted = run_process({client, "list"}, other);
    EXPECT_EQ(admitted.exit_code, 0) << admitted.error;

    // The first user sees that a passphrase is set, and nobody sees more of it.
    const auto shown = daemon.run_client({"get", "local.passphrase"});
    EXPECT_EQ(shown.output, "true\n");
    const auto settings_file = read_text(daemon.storage() / "kestroviad.conf");
    EXPECT_THAT(settings_file, Not(HasSubstr(passphrase)));
    EXPECT_THAT(daemon.log(), Not(HasSubstr(passphrase)));
    const auto digest_at = settings_file.find("local.passphrase=");
    ASSERT_NE(digest_at, std::string::npos);
    const auto digest = settings_file.substr(digest_at + 17, 64);
    EXPECT_THAT(daemon.log(), Not(HasSubstr(digest)));
}

// A client whose identity files were damaged is a new client to the daemon: it is told to
// authenticate, not that no daemon runs, and once it has it is served again.
TEST(DaemonAuthentication, aClientWithADamagedIdentityAuthenticatesAgain)
{
    DaemonFixture daemon;
    ASSERT_EQ(daemon.run_client({"version"}).exit_code, 0);
    constexpr auto passphrase = "grey heron";
    ASSERT_EQ(daemon
                  .run_client({"set", "local.passphrase"},
                              std::string{passphrase} + "\n" + passphrase + "\n")
                  .exit_code,
              0)
        << daemon.log();

    const auto identity =
        daemon.client_home() / ".local" / "share" / "kestrovia-client-certificate";
    std::filesystem::permissions(identity / "kestrovia_cert_key.pem",
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write);
    write_text(identity / "kestrovia_cert_key.pem", "-----BEGIN PRIVATE KEY-----\ncut short");

    const auto refused = daemon.run_client({"list"});
    EXPECT_EQ(refused.exit_code, 2) << refused.error;
    EXPECT_THAT(refused.error, HasSubstr("The user is not authenticated"));
    EXPECT_TRUE(std::filesystem::exists(identity / "kestrovia_cert_key.pem.corrupt"));

    const auto authenticated = daemon.run_client({"authenticate"}, std::string{passphrase} + "\n");
    EXPECT_EQ(authenticated.exit_code, 0) << authenticated.error;
    const auto listed = daemon.run_client({"list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.error;
}
} // namespace
} // namespace kestrovia::test
