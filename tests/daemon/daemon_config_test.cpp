#include "daemon_test_storage.h"
#include "mocks/mock_platform.h"
#include "mocks/mock_standard_paths.h"
#include "mocks/mock_vm_factory.h"
#include "mocks/mock_vm_image_vault.h"
#include "support/capturing_logger.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/image_host/custom_vm_image_host.h>
#include <kestrovia/image_host/orlena_vm_image_host.h>
#include <kestrovia/image_vault/default_vm_image_vault.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/shared/base_availability_zone_manager.h>
#include <kestrovia/platform/backends/shared/stub_availability_zone_manager.h>
#include <kestrovia/platform/update/default_update_prompt.h>
#include <kestrovia/settings/settings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <tuple>

namespace fs = std::filesystem;
namespace kv = kestrovia;
namespace kt = kestrovia::test;
using kestrovia::test::file_mode;
using testing::HasSubstr;
using testing::Return;

namespace
{
struct NamedGenerator : kv::NameGenerator
{
    std::string make_name() override { return "given"; }
};

struct DaemonConfigTest : testing::Test
{
    DaemonConfigTest()
    {
        kt::clear_daemon_test_storage();
        // As at start-up: the configuration reads the daemon's settings.
        kv::Singleton<kv::Settings>::reset();
        kv::daemon::register_global_settings_handlers();
    }
    ~DaemonConfigTest() override { kv::Singleton<kv::Settings>::reset(); }

    // A builder that logs into `lines` rather than the system log.
    kv::DaemonConfigBuilder builder()
    {
        kv::DaemonConfigBuilder result;
        auto logger = std::make_unique<kt::CapturingLogger>();
        lines = logger.get();
        result.logger = std::move(logger);
        // The backend's own factory needs the compute service; the vault is made over this one.
        auto factory = std::make_unique<testing::NiceMock<kt::MockVMFactory>>();
        ON_CALL(*factory, create_image_vault)
            .WillByDefault(
                [](std::vector<kv::VMImageHost*> hosts, kv::URLDownloader* downloader,
                   const fs::path& cache, const fs::path& data, int days)
                {
                    return std::make_unique<kv::DefaultVMImageVault>(std::move(hosts), downloader,
                                                                     cache, data, days);
                });
        result.factory = std::move(factory);
        return result;
    }

    kt::CapturingLogger* lines = nullptr;
    const fs::path& root = kt::daemon_test_storage();
};
} // namespace

TEST_F(DaemonConfigTest, defaultsFillAStorageRoot)
{
    const auto config = builder().build();

    EXPECT_EQ(config->cache_directory.toStdString(), (root / "cache").string());
    EXPECT_EQ(config->data_directory.toStdString(), (root / "data").string());
    EXPECT_EQ(config->server_address, "localhost:25051");
    EXPECT_EQ(config->ssh_username, "orlena");
    EXPECT_EQ(config->image_refresh_timer, std::chrono::hours{6});
    ASSERT_EQ(config->image_hosts.size(), 2u);
    EXPECT_NE(dynamic_cast<kv::CustomVMImageHost*>(config->image_hosts[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<kv::OrlenaVMImageHost*>(config->image_hosts[1].get()), nullptr);
    EXPECT_TRUE(config->url_downloader && config->name_generator && config->ssh_key_provider &&
                config->cert_provider && config->client_cert_store && config->logger);
    EXPECT_NE(dynamic_cast<kv::BaseAvailabilityZoneManager*>(config->az_manager.get()), nullptr);
    EXPECT_TRUE(fs::exists(root / "data" / "az-manager.json"));
    EXPECT_TRUE(config->client_cert_store->is_empty());
    EXPECT_THAT(config->cert_provider->certificate_pem(), HasSubstr("BEGIN CERTIFICATE"));

    for (const auto* dir : {"cache", "data", "data/certificates", "data/authenticated-certs"})
        EXPECT_TRUE(fs::is_directory(root / dir)) << dir;
    EXPECT_TRUE(fs::exists(root / "data" / "certificates" / "localhost.pem"));

    // Everything is the daemon's own, but a client can reach the root certificate.
    EXPECT_EQ(file_mode(root), 0711u);
    EXPECT_EQ(file_mode(root / "cache"), 0700u);
    EXPECT_EQ(file_mode(root / "data") & 0011, 0011u);
    EXPECT_EQ(file_mode(root / "data" / "certificates"), 0711u);
    EXPECT_EQ(file_mode(root / "data" / "kestrovia_root_cert.pem"), 0744u);
}

// The update prompt is the platform's, and the backend's factory makes the vault, over the
// configuration's hosts and downloader, in the backend's directories below the cache and data
// directories.
TEST_F(DaemonConfigTest, thePlatformMakesThePromptAndTheFactoryTheVault)
{
    auto given = builder();
    auto& factory = static_cast<kt::MockVMFactory&>(*given.factory);
    ON_CALL(factory, get_backend_directory_name).WillByDefault(Return(QString{"hcs"}));
    given.days_to_expire = 3;
    auto vault = std::make_unique<testing::NiceMock<kt::MockVMImageVault>>();
    const auto* made = vault.get();
    std::vector<kv::VMImageHost*> hosts;
    kv::URLDownloader* downloader = nullptr;
    EXPECT_CALL(factory, create_image_vault(testing::_, testing::_, root / "cache" / "hcs",
                                            root / "data" / "hcs", 3))
        .WillOnce(
            [&](std::vector<kv::VMImageHost*> given_hosts, kv::URLDownloader* given_downloader,
                const fs::path&, const fs::path&, int)
            {
                hosts = std::move(given_hosts);
                downloader = given_downloader;
                return std::move(vault);
            });

    const auto config = given.build();
    EXPECT_EQ(config->vault.get(), made);
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0], config->image_hosts[0].get());
    EXPECT_EQ(hosts[1], config->image_hosts[1].get());
    EXPECT_EQ(downloader, config->url_downloader.get());
    EXPECT_TRUE(fs::is_directory(root / "cache" / "hcs"));
    EXPECT_NE(dynamic_cast<kv::DefaultUpdatePrompt*>(config->update_prompt.get()), nullptr);
}

TEST_F(DaemonConfigTest, theProcessLoggerIsInstalledForTheConfigurationsLife)
{
    struct Logger : kt::CapturingLogger
    {
        explicit Logger(bool& destroyed) : destroyed{destroyed} {}
        ~Logger() override { destroyed = true; }
        bool& destroyed;
    };
    bool destroyed = false;
    {
        kv::DaemonConfigBuilder given;
        auto logger = std::make_unique<Logger>(destroyed);
        const auto* lines = logger.get();
        given.logger = std::move(logger);
        given.factory = std::make_unique<testing::NiceMock<kt::MockVMFactory>>();
        given.vault = std::make_unique<testing::NiceMock<kt::MockVMImageVault>>();
        const auto config = given.build();
        kv::logging::log_info("test", "while the daemon runs");
        EXPECT_TRUE(lines->contains(kv::logging::Level::info, "test", "while the daemon runs"));
    }
    // Uninstalled with the configuration, so nothing else keeps it alive.
    EXPECT_TRUE(destroyed);
}

TEST_F(DaemonConfigTest, givenMembersAreKept)
{
    auto given = builder();
    auto generator = std::make_unique<NamedGenerator>();
    const auto* generator_address = generator.get();
    given.name_generator = std::move(generator);
    given.ssh_username = "admin";
    given.server_address = "unix:" + (root / "kestrovia.sock").string();
    given.image_refresh_timer = std::chrono::hours{1};

    const auto config = given.build();
    EXPECT_EQ(config->name_generator.get(), generator_address);
    EXPECT_FALSE(given.name_generator);
    EXPECT_EQ(config->ssh_username, "admin");
    EXPECT_EQ(config->image_refresh_timer, std::chrono::hours{1});
    // A socket address names its certificate "localhost".
    EXPECT_TRUE(fs::exists(root / "data" / "certificates" / "localhost_key.pem"));
}

TEST_F(DaemonConfigTest, aDriverWithoutZonesGetsTheStubZone)
{
    kv::Settings::instance().set("local.driver", "hyperv");
    const auto config = builder().build();
    ASSERT_NE(dynamic_cast<kv::StubAvailabilityZoneManager*>(config->az_manager.get()), nullptr);
    EXPECT_EQ(config->az_manager->get_automatic_zone_name(), "zone1");
    EXPECT_FALSE(fs::exists(root / "data" / "az-manager.json"));
}

TEST_F(DaemonConfigTest, withoutAStorageRootTheStandardLocationsServe)
{
    kt::TempDir elsewhere;
    kt::ReplacedSingleton<kv::platform::Platform, kt::MockPlatform> platform;
    ON_CALL(*platform, daemon_data_home()).WillByDefault(Return(QString{}));
    ON_CALL(*platform, machine_data_directory()).WillByDefault(Return(elsewhere / "system"));
    kt::ReplacedSingleton<kv::StandardPaths, kt::MockStandardPaths> paths;
    ON_CALL(*paths, writable_location(QStandardPaths::CacheLocation))
        .WillByDefault(Return(QString::fromStdString((elsewhere / "cache").string())));
    ON_CALL(*paths, writable_location(QStandardPaths::AppDataLocation))
        .WillByDefault(Return(QString::fromStdString((elsewhere / "data").string())));

    const auto config = builder().build();
    EXPECT_EQ(config->cache_directory.toStdString(), (elsewhere / "cache").string());
    EXPECT_EQ(config->data_directory.toStdString(), (elsewhere / "data").string());
    EXPECT_EQ(file_mode(elsewhere / "data"), 0711u);
    EXPECT_EQ(file_mode(elsewhere / "system"), 0711u);
    EXPECT_TRUE(fs::exists(elsewhere / "system" / "kestrovia_root_cert.pem"));
    EXPECT_TRUE(fs::exists(elsewhere / "data" / "certificates" / "localhost.pem"));
}

TEST_F(DaemonConfigTest, aDirectoryThatCannotBeMadeStopsTheBuild)
{
    std::ofstream{root / "occupied"} << "a file";
    kt::ScopedEnv storage{"KESTROVIA_STORAGE",
                          QByteArray::fromStdString((root / "occupied" / "root").string())};
    try
    {
        builder().build();
        FAIL() << "built over a file";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string{e.what()}, "unable to create directory '" +
                                             (root / "occupied" / "root" / "data").string() + "'");
    }
    kv::logging::set_logger(nullptr);
}

TEST(ServerNameFromAddress, isTheHostOrLocalhostForASocket)
{
    for (const auto& [address, name] : std::vector<std::pair<std::string, std::string>>{
             {"localhost:25051", "localhost"},
             {"unix:/run/kestrovia/kestrovia.sock", "localhost"},
             {"unix:", "localhost"},
             {"daemon.kestrovia.invalid:50051", "daemon.kestrovia.invalid"},
             {"127.0.0.1:1", "127.0.0.1"}})
        EXPECT_EQ(kv::server_name_from_address(address), name) << address;
}

TEST(NetworkProxy, comesFromTheEnvironment)
{
    struct Case
    {
        std::optional<QByteArray> lower, upper;
        std::optional<std::tuple<QString, int, QString, QString>>
            proxy; // host, port, user, password
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "", std::nullopt},
        {"proxy.kestrovia.invalid:3128", std::nullopt,
         std::tuple{"proxy.kestrovia.invalid", 3128, "", ""}},
        {"", "http://u%40x:p%3Aw@upper.kestrovia.invalid:8080",
         std::tuple{"upper.kestrovia.invalid", 8080, "u@x", "p:w"}},
        {"http://lower.kestrovia.invalid:1", "http://upper.kestrovia.invalid:2",
         std::tuple{"lower.kestrovia.invalid", 1, "", ""}},
        {"http://noport.kestrovia.invalid", std::nullopt,
         std::tuple{"noport.kestrovia.invalid", 80, "", ""}},
    };
    for (const auto& test_case : cases)
    {
        kt::ScopedEnv lower{"http_proxy", test_case.lower};
        kt::ScopedEnv upper{"HTTP_PROXY", test_case.upper};
        const auto proxy = kv::make_network_proxy();
        if (!test_case.proxy)
        {
            EXPECT_FALSE(proxy);
            continue;
        }
        ASSERT_TRUE(proxy);
        const auto& [host, port, user, password] = *test_case.proxy;
        EXPECT_EQ(proxy->type(), QNetworkProxy::HttpProxy);
        EXPECT_EQ(proxy->hostName(), host);
        EXPECT_EQ(proxy->port(), port);
        EXPECT_EQ(proxy->user(), user);
        EXPECT_EQ(proxy->password(), password);
        EXPECT_EQ(QNetworkProxy::applicationProxy().hostName(), host);
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}
