/*
 * Checks how the client takes its configuration from its surroundings: the daemon address from an
 * environment variable, the primary name from a settings file, and its certificate, key and TLS
 * options from data folders. ScopedEnv objects point the variables at test values or at a
 * temporary folder, and have to be in place before the client code that reads them runs. The
 * certificate and key are made on first use and read back by later providers; tls_options combines
 * them with the root certificate from the storage folder.
 */
#include "mocks/mock_file_ops.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/cert/cert_provider.h>
#include <kestrovia/client/common/client_settings.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/settings/settings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace kestrovia;
using testing::_;
using testing::AnyNumber;
using testing::EndsWith;
using testing::HasSubstr;

namespace fs = std::filesystem;

namespace
{
TEST(ClientSettings, TheDaemonAddressComesFromTheEnvironmentOrIsTheDefault)
{
    {
        const test::ScopedEnv unset{"KESTROVIA_SERVER_ADDRESS", std::nullopt};
        EXPECT_EQ(client::server_address(), "localhost:25051");
    }
    {
        // A variable that is set but holds nothing counts as unset.
        const test::ScopedEnv empty{"KESTROVIA_SERVER_ADDRESS", QByteArray{}};
        EXPECT_EQ(client::server_address(), "localhost:25051");
    }
    for (const auto* good : {"unix:/run/kestrovia.socket", "192.168.1.5:1234"})
    {
        const test::ScopedEnv set{"KESTROVIA_SERVER_ADDRESS", QByteArray{good}};
        EXPECT_EQ(client::server_address(), good);
    }

    struct Case
    {
        const char* address;
        std::string message;
    };
    // The message depends on how far parsing gets: "somehost" has no port at all, "somehost:port"
    // has one that is no number, and a bare "unix" lacks its socket path.
    for (const auto& [address, message] :
         {Case{"somehost", "missing port number in address 'somehost'"},
          Case{"unix", "missing socket file in address 'unix'"},
          Case{"somehost:port", "invalid port number in address 'somehost:port'"}})
    {
        const test::ScopedEnv set{"KESTROVIA_SERVER_ADDRESS", QByteArray{address}};
        try
        {
            client::server_address();
            ADD_FAILURE() << "accepted " << address;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(ClientSettings, ThePrimaryNameIsEmptyOrAHostName)
{
    for (const auto* good : {"", "a", "a1", "my-primary"})
        EXPECT_EQ(client::validate_primary_name(good), good);

    // In turn: a leading digit, a trailing hyphen, an underscore, a space and a leading hyphen.
    for (const auto* bad : {"1abc", "abc-", "a_b", "a b", "-a"})
    {
        try
        {
            client::validate_primary_name(bad);
            ADD_FAILURE() << "accepted " << bad;
        }
        catch (const InvalidSettingException& e)
        {
            EXPECT_EQ(e.what(), "Invalid setting 'client.primary-name=" + std::string{bad} +
                                    "': Invalid hostname");
        }
    }
}

TEST(ClientSettings, ThePrimaryNamePersistsInTheClientsSettingsFile)
{
    test::TempDir dir;
    const test::ScopedEnv config{"XDG_CONFIG_HOME", QByteArray{dir.path().c_str()}};
    const auto file = dir / "kestrovia" / "kestrovia.conf";
    EXPECT_EQ(client::settings_file_path().toStdString(), file.string());

    client::register_settings_handlers();
    auto& settings = Settings::instance();
    EXPECT_EQ(settings.get("client.primary-name"), "primary");
    // Reading a default must not create the file; only the set call below does.
    EXPECT_FALSE(fs::exists(file));

    settings.set("client.primary-name", "");
    EXPECT_EQ(settings.get("client.primary-name"), "");
    EXPECT_THROW(settings.set("client.primary-name", "no_good"), InvalidSettingException);
    // The rejected value has not replaced the empty name stored before it.
    EXPECT_EQ(settings.get("client.primary-name"), "");
    EXPECT_THAT(test::read_text(file), HasSubstr("primary-name="));
    // Drops the settings object set up for this temporary folder, so that later tests do not
    // inherit it.
    Singleton<Settings>::reset();
}

// dir is declared first because the initialisers of the other members use its path.
class ClientIdentity : public testing::Test
{
protected:
    test::TempDir dir;
    const test::ScopedEnv data{"XDG_DATA_HOME", QByteArray{(dir / "data").c_str()}};
    const test::ScopedEnv storage{"KESTROVIA_STORAGE", QByteArray{(dir / "storage").c_str()}};
    const fs::path cert_dir = dir / "data" / "kestrovia-client-certificate";
};

TEST_F(ClientIdentity, IsMadeOnFirstUseWithAKeyOnlyItsOwnerCanReadAndReusedAfter)
{
    test::ReplacedSingleton<FileOps, test::MockFileOps> file_ops;
    // gmock tries the newest expectation first, so creating the key file meets the stricter one
    // below and other opens fall back to this one. The stricter one allows exactly one call, so
    // the second provider must not create the key again.
    EXPECT_CALL(*file_ops, open_fd(_, _, _)).Times(AnyNumber());
    // The key file is the owner's alone from the moment it exists.
    EXPECT_CALL(*file_ops,
                open_fd(cert_dir / "kestrovia_cert_key.pem",
                        testing::Truly([](int flags) { return (flags & O_CREAT) != 0; }), 0600));

    const auto provider = client::make_cert_provider();
    ASSERT_TRUE(fs::exists(cert_dir / "kestrovia_cert.pem"));
    const auto key_mode = fs::status(cert_dir / "kestrovia_cert_key.pem").permissions();
    // Masks out the owner's bits: no group or other permission may remain.
    EXPECT_EQ(key_mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_EQ(provider->certificate_pem(), test::read_text(cert_dir / "kestrovia_cert.pem"));

    const auto again = client::make_cert_provider();
    EXPECT_EQ(again->certificate_pem(), provider->certificate_pem());
    // A newly generated key would differ, so equality proves that the stored one was read.
    EXPECT_EQ(again->private_key_pem(), provider->private_key_pem());
}

TEST_F(ClientIdentity, TrustsTheDaemonsRootCertificateAndPresentsItsOwn)
{
    const auto provider = client::make_cert_provider();
    EXPECT_THROW(client::tls_options(*provider), FileOpenFailedException);

    fs::create_directories(dir / "storage" / "data");
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read. It is no real certificate: tls_options passes the file's content on unparsed.
    std::ofstream{dir / "storage" / "data" / "kestrovia_root_cert.pem"} << "ROOT PEM";
    const auto options = client::tls_options(*provider);
    EXPECT_EQ(options.pem_root_certs, "ROOT PEM");
    EXPECT_EQ(options.pem_cert_chain, provider->certificate_pem());
    EXPECT_EQ(options.pem_private_key, provider->private_key_pem());
}
} // namespace
