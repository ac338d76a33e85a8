#include "support/recording_logger.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/process/process_factory.h>
#include <kestrovia/process/qemuimg_process_spec.h>
#include <kestrovia/process/sshfs_server_process_spec.h>

#include <QFileInfo>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace mpl = kestrovia::logging;
using kestrovia::QemuImgProcessSpec;
using kestrovia::SSHFSServerConfig;
using kestrovia::SSHFSServerProcessSpec;
using kestrovia::test::ScopedEnv;
using namespace testing;

namespace
{
QString test_binary_dir()
{
    return QString::fromStdString(
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
}

SSHFSServerConfig mount_config()
{
    SSHFSServerConfig config;
    config.host = "10.97.0.5";
    config.port = 2222;
    config.username = "orlena";
    config.instance = "primary";
    config.private_key = "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n";
    config.source_path = "/home/alice/src";
    config.target_path = "/home/orlena/src";
    config.uid_mappings = {{1000, 1000}, {0, 0}};
    config.gid_mappings = {{1001, 2001}};
    return config;
}

// Every rule of a profile that lets the confined program write, as "<path> <permissions>".
std::vector<std::string> writable_rules(const std::string& profile)
{
    std::vector<std::string> rules;
    std::istringstream lines{profile};
    for (std::string line; std::getline(lines, line);)
    {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] == '#' || !line.ends_with(','))
            continue;
        const auto rule = line.substr(start, line.size() - start - 1);
        const auto permissions = rule.substr(rule.rfind(' ') + 1);
        if (permissions.find_first_not_of("rwlkmix") == std::string::npos &&
            permissions.find('w') != std::string::npos)
            rules.push_back(rule);
    }
    return rules;
}
} // namespace

TEST(SSHFSServerProcessSpecTest, commandLineIsTheEightArgumentContract)
{
    kestrovia::test::LoggerCapture logs{mpl::Level::debug};
    const SSHFSServerProcessSpec spec{mount_config()};

    EXPECT_EQ(spec.program(), test_binary_dir() + "/sftp_mountd");
    EXPECT_THAT(spec.arguments(),
                ElementsAre("10.97.0.5", "2222", "orlena", "/home/alice/src", "/home/orlena/src",
                            "1000:1000,0:0,", "1001:2001,", "3"));
    EXPECT_EQ(spec.error_log_level(), mpl::Level::debug);
}

TEST(SSHFSServerProcessSpecTest, emptyMapsStillGiveEightArguments)
{
    auto config = mount_config();
    config.uid_mappings.clear();
    config.gid_mappings.clear();
    const auto arguments = SSHFSServerProcessSpec{config}.arguments();
    ASSERT_EQ(arguments.size(), 8);
    EXPECT_EQ(arguments[5], "");
    EXPECT_EQ(arguments[6], "");
}

TEST(SSHFSServerProcessSpecTest, logLevelIsReadAtEachCall)
{
    const SSHFSServerProcessSpec spec{mount_config()};
    mpl::set_logger(nullptr);
    EXPECT_EQ(spec.arguments().last(), "0");
    {
        kestrovia::test::LoggerCapture logs{mpl::Level::trace};
        EXPECT_EQ(spec.arguments().last(), "4");
    }
    {
        kestrovia::test::LoggerCapture logs{mpl::Level::warning};
        EXPECT_EQ(spec.arguments().last(), "1");
    }
}

TEST(SSHFSServerProcessSpecTest, keyTravelsOnlyInAMinimalEnvironment)
{
    ScopedEnv secret{"KESTROVIA_TEST_DAEMON_SECRET", "do-not-pass"};
    ScopedEnv inherited_key{"KEY", "the daemon's own"};
    const auto config = mount_config();
    const SSHFSServerProcessSpec spec{config};

    const auto env = spec.environment();
    EXPECT_EQ(env.value("KEY"), config.private_key);
    EXPECT_FALSE(env.contains("KESTROVIA_TEST_DAEMON_SECRET"));
    EXPECT_EQ(env.value("PATH"), qEnvironmentVariable("PATH"));
    for (const auto& argument : spec.arguments())
        EXPECT_FALSE(argument.contains("secret")) << argument.toStdString();

    kestrovia::test::LoggerCapture logs;
    auto process = kestrovia::ProcessFactory::instance().create_process(
        std::make_unique<SSHFSServerProcessSpec>(config));
    process->execute(30000);
    for (const auto& record : logs->snapshot())
        EXPECT_THAT(record.message, Not(HasSubstr("secret"))) << record.message;
}

// The daemon's proxy, and the password in its address, are its own: a child it runs (qemu-img,
// the emulator, smbd, dnsmasq) never uses a proxy. What else the daemon has passes on.
TEST(ProcessSpecTest, childrenGetTheDaemonsEnvironmentWithoutItsProxy)
{
    const ScopedEnv variables[]{{"http_proxy", "http://orlena:s3cret@127.0.0.1:3128"},
                                {"HTTP_PROXY", "http://orlena:s3cret@127.0.0.1:3128"},
                                {"https_proxy", "orlena:s3cret@127.0.0.1:3128"},
                                {"HTTPS_PROXY", "orlena:s3cret@127.0.0.1:3128"},
                                {"all_proxy", "socks5://orlena:s3cret@127.0.0.1:1080"},
                                {"no_proxy", "localhost"},
                                {"KESTROVIA_TEST_PASSED_ON", "present"}};
    auto process =
        kestrovia::ProcessFactory::instance().create_process(kestrovia::simple_process_spec("env"));
    const auto state = process->execute(30000);
    ASSERT_TRUE(state.completed_successfully()) << state.failure_message().toStdString();

    const auto output = process->read_all_standard_output().toStdString();
    EXPECT_THAT(output, HasSubstr("KESTROVIA_TEST_PASSED_ON=present"));
    EXPECT_THAT(output, HasSubstr("PATH="));
    EXPECT_THAT(output, Not(HasSubstr("s3cret")));
    EXPECT_THAT(output, Not(ContainsRegex("[Pp][Rr][Oo][Xx][Yy]=")));
}

TEST(SSHFSServerProcessSpecTest, identifierNamesInstanceAndSourceDigest)
{
    auto config = mount_config();
    const SSHFSServerProcessSpec spec{config};
    // The digest prefixes were computed independently (sha256 of the UTF-8 path).
    EXPECT_EQ(spec.identifier(), "primary.c2d82035");
    EXPECT_EQ(spec.apparmor_profile_name(), "kestrovia.primary.c2d82035.sftp_mountd");

    config.target_path = "/elsewhere";
    config.port = 22;
    EXPECT_EQ(SSHFSServerProcessSpec{config}.identifier(), "primary.c2d82035");

    config.source_path = "/home/alice/Src";
    EXPECT_EQ(SSHFSServerProcessSpec{config}.identifier(), "primary.2939b8df");
}

TEST(SSHFSServerProcessSpecTest, profileConfinesServerToTheSharedFolder)
{
    ScopedEnv outside{"TOLV_NAME", std::nullopt};
    auto config = mount_config();
    const auto profile = SSHFSServerProcessSpec{config}.apparmor_profile().toStdString();
    EXPECT_THAT(profile, StartsWith("#include <tunables/global>\nprofile "
                                    "kestrovia.primary."));
    EXPECT_THAT(profile, HasSubstr("signal (receive) peer=unconfined,"));
    EXPECT_THAT(writable_rules(profile),
                ElementsAre(R"("/home/alice/src/" rw)", R"("/home/alice/src/**" rwlk)"));

    // A hostile folder name stays inside its quotes and adds no rule of its own.
    config.source_path = "/srv/a\n/** rwlk,\n\"}";
    const auto hostile = SSHFSServerProcessSpec{config}.apparmor_profile().toStdString();
    EXPECT_THAT(writable_rules(hostile), ElementsAre(R"("/srv/a\012/\*\* rwlk,\012\"\}/" rw)",
                                                     R"("/srv/a\012/\*\* rwlk,\012\"\}/**" rwlk)"));
}

TEST(QemuImgProcessSpecTest, runsTheHostToolWithTheCallersArguments)
{
    const QemuImgProcessSpec spec{{"info", "--output=json", "/images/a b.img"}};
    EXPECT_THAT(spec.arguments(), ElementsAre("info", "--output=json", "/images/a b.img"));
    EXPECT_EQ(QFileInfo{spec.program()}.fileName(), "qemu-img");
    EXPECT_EQ(spec.error_log_level(), mpl::Level::warning);
    EXPECT_TRUE(spec.identifier().isNull());
    EXPECT_EQ(spec.apparmor_profile_name(), "kestrovia.qemu-img");

    auto process = kestrovia::ProcessFactory::instance().create_process(
        std::make_unique<QemuImgProcessSpec>(QStringList{"--version"}));
    ASSERT_TRUE(process->execute(30000).completed_successfully());
    EXPECT_THAT(process->read_all_standard_output().toStdString(), HasSubstr("qemu-img"));
}

TEST(QemuImgProcessSpecTest, profileOutsideThePackage)
{
    ScopedEnv outside{"TOLV_NAME", std::nullopt};
    const auto profile = QemuImgProcessSpec{{"convert"}, "/images/source.qcow2", {}}
                             .apparmor_profile()
                             .toStdString();

    EXPECT_THAT(profile, HasSubstr("capability dac_override,"));
    EXPECT_THAT(profile, HasSubstr("\n  \"/{usr/,}lib/@{multiarch}/{,**/}*.so*\" rm,\n"));
    EXPECT_THAT(profile, HasSubstr("signal (receive) peer=unconfined,"));
    EXPECT_THAT(profile, HasSubstr("\n  \"/images/source.qcow2\" rwk,\n"));
    EXPECT_THAT(profile, Not(HasSubstr("rwk,\n  \"")));
}

TEST(QemuImgProcessSpecTest, profileInsideThePackage)
{
    kestrovia::test::TempDir root;
    ScopedEnv name{"TOLV_NAME", "kestrovia"};
    ScopedEnv tolv{"TOLV", QByteArray::fromStdString(root.path().string())};
    const auto canonical = std::filesystem::canonical(root.path()).string();

    const auto profile =
        QemuImgProcessSpec{{"convert"}, "/a.img", "/b.vhdx"}.apparmor_profile().toStdString();

    EXPECT_THAT(profile, Not(HasSubstr("dac_override")));
    EXPECT_THAT(profile, HasSubstr("signal (receive) peer=tolv.kestrovia.kestroviad,"));
    EXPECT_THAT(profile, HasSubstr("\"" + canonical + "/{usr/,}lib/"));
    EXPECT_THAT(profile, HasSubstr("  \"/a.img\" rwk,\n  \"/b.vhdx\" rwk,\n"));
}
