#include "mocks/mock_file_ops.h"
#include "mocks/mock_platform.h"
#include "mocks/mock_utils.h"
#include "support/process_watch.h"
#include "support/recording_logger.h"
#include "support/replaced_singleton.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/utils.h>

#include <QStorageInfo>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <thread>

namespace fs = std::filesystem;
namespace mpl = kestrovia::logging;
using kestrovia::Utils;
using ScratchDir = kestrovia::test::TempDir;
using kestrovia::test::gone_within;
using namespace testing;
using namespace std::chrono_literals;

namespace
{
const Utils& utilities()
{
    return Utils::instance();
}

QString text(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

std::string read(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

int pid_in(const fs::path& file)
{
    // The child writes it right away; allow for a slow start under load.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end)
    {
        std::ifstream in{file};
        int pid = 0;
        if (in >> pid && pid > 0)
            return pid;
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}
} // namespace

TEST(PassphraseHash, matchesIndependentScryptVectors)
{
    // From Python: hashlib.scrypt(p, salt=b'', n=16384, r=8, p=1, dklen=64).hex()
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", "d72c87d0f077c7766f2985dfab30e8955c373a13a1e93d315203939f542ff86e"
             "73ee37c31f4c4b571f4719fa8e3589f12db8dcb57ea9f56764bb7d58f64cf705"},
        {"passphrase", "f28cb995d91eed8064674766f28e468aae8065b2cf02af556c857dd77de2d247"
                       "6f3830fd02147f3e35037a1812df0d0d0934fa677be585269fee5358d5c70758"},
        {"correct horse battery staple",
         "6c03e543e89579d8a9ffec735259c1bf7438068e52183dee8fa74e9653f35bb7"
         "e6a9ce38c0769d266e1944e2f0287aded79679b64413c6f902b94b0d1d5759bb"}};
    for (const auto& [passphrase, hash] : vectors)
    {
        EXPECT_EQ(utilities().passphrase_hash(passphrase), hash) << passphrase;
        EXPECT_EQ(utilities().passphrase_hash(passphrase), hash) << "not deterministic";
    }
}

TEST(Identifiers, macAddressesAreLocalQemuPrefixedAndRandom)
{
    const std::regex form{"^52:54:00(:[0-9a-f]{2}){3}$"};
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i)
    {
        const auto mac = kestrovia::utils::generate_mac_address();
        EXPECT_TRUE(std::regex_match(mac, form)) << mac;
        seen.insert(mac);
    }
    EXPECT_GT(seen.size(), 190u);
}

TEST(Identifiers, uuidsByNameAreStableAndRandomOnesAreVersion4)
{
    // From Python: uuid.uuid3(uuid.UUID(int=0), name)
    EXPECT_EQ(utilities().generate_uuid("primary"), "f7f64bd7-202a-3f88-b6a9-b6e3b211a3e2");
    EXPECT_EQ(utilities().generate_uuid(""), "4ae71336-e44b-39bf-b9d2-752e234818a5");

    const std::regex v4{"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"};
    const auto first = utilities().generate_uuid();
    EXPECT_TRUE(std::regex_match(first, v4)) << first;
    EXPECT_NE(first, utilities().generate_uuid());

    std::string from_thread;
    std::thread{[&] { from_thread = kestrovia::utils::generate_uuid(); }}.join();
    EXPECT_TRUE(std::regex_match(from_thread, v4)) << from_thread;
}

TEST(Identifiers, randomBytes)
{
    EXPECT_TRUE(utilities().generate_random_bytes(0).empty());
    const auto key = utilities().generate_random_bytes(32);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_NE(key, std::vector<std::uint8_t>(32, 0));
    EXPECT_NE(key, utilities().generate_random_bytes(32));
}

TEST(Paths, joinComposeAndTidy)
{
    using kestrovia::utils::join_path;
    EXPECT_EQ(join_path("a", ""), "a");
    EXPECT_EQ(join_path("a", "b"), "a/b");
    EXPECT_EQ(join_path("a/", "b"), "a//b");

    EXPECT_EQ(utilities().compose_instances_dir("data", "", "vault/instances"),
              "data/vault/instances");
    EXPECT_EQ(utilities().compose_instances_dir("data", "hcs", "vault/instances"),
              "data/hcs/vault/instances");
    EXPECT_EQ(utilities().compose_instances_dir("data", "hcs", "/abs"), "/abs");

    for (const auto& [in, out] :
         std::vector<std::pair<std::string, std::string>>{{"/", "/"},
                                                          {"a/b/", "a/b"},
                                                          {"a/./b/../c", "a/c"},
                                                          {"/x//y///", "/x/y"},
                                                          {"../a", "../a"},
                                                          {"", ""}})
    {
        EXPECT_EQ(kestrovia::utils::tidy_path(in), fs::path{out}) << in;
        EXPECT_EQ(kestrovia::utils::normalised_path(in), out) << in;
        EXPECT_EQ(kestrovia::utils::normalised_path(QString::fromStdString(in)).toStdString(), out);
    }

    EXPECT_EQ(kestrovia::utils::containing_dir("x/y.txt").path(),
              QDir::current().absoluteFilePath("x"));
}

TEST(Files, fileContentsAreRawBytes)
{
    ScratchDir dir;
    std::ofstream{dir / "empty"};
    const std::string binary{"a\r\nb\0c\n", 7};
    std::ofstream{dir / "binary", std::ios::binary} << binary;

    EXPECT_EQ(utilities().file_contents(text(dir / "empty")), "");
    EXPECT_EQ(utilities().file_contents(text(dir / "binary")), binary);

    const auto missing = (dir / "missing").string();
    try
    {
        utilities().file_contents(QString::fromStdString(missing));
        ADD_FAILURE() << "no error for a missing file";
    }
    catch (const kestrovia::FileOpenFailedException& e)
    {
        EXPECT_EQ(std::string{e.what()},
                  "failed to open file '" + missing + "': No such file or directory(2)");
    }
}

TEST(Files, createFileFromContent)
{
    ScratchDir dir;
    const auto file = dir / "new" / "deeper" / "file";
    utilities().create_file_from_content(file.string(), "first", false);
    EXPECT_EQ(read(file), "first");

    EXPECT_THAT(
        [&] { utilities().create_file_from_content(file.string(), "second", false); },
        ThrowsMessage<std::runtime_error>(fmt::format("file '{}' already exists", file.string())));
    EXPECT_EQ(read(file), "first");

    utilities().create_file_from_content(file.string(), "", true);
    EXPECT_EQ(read(file), "");
}

TEST(Files, createFileFromContentReportsEachFacadeFailure)
{
    ScratchDir dir;
    const auto file = (dir / "file").string();
    kestrovia::test::ReplacedSingleton<kestrovia::FileOps, kestrovia::test::MockFileOps> file_ops;

    EXPECT_CALL(*file_ops, mkpath).WillOnce(Return(false)).WillRepeatedly(DoDefault());
    EXPECT_THAT([&] { utilities().create_file_from_content(file, "data", true); },
                ThrowsMessage<std::runtime_error>(
                    fmt::format("failed to create dir '{}'", dir.path().string())));

    EXPECT_CALL(*file_ops, open(A<QFileDevice&>(), _))
        .WillOnce(Return(false))
        .WillRepeatedly(DoDefault());
    EXPECT_THAT([&] { utilities().create_file_from_content(file, "data", true); },
                ThrowsMessage<std::runtime_error>(
                    StartsWith(fmt::format("failed to open file '{}' for writing: ", file))));

    EXPECT_CALL(*file_ops, write(A<QIODevice&>(), A<const char*>(), _))
        .WillOnce(Return(2))
        .WillRepeatedly(DoDefault());
    EXPECT_THAT([&] { utilities().create_file_from_content(file, "data", true); },
                ThrowsMessage<std::runtime_error>(
                    StartsWith(fmt::format("failed to write to file '{}': ", file))));

    EXPECT_CALL(*file_ops, flush).WillOnce(Return(false));
    EXPECT_THAT([&] { utilities().create_file_from_content(file, "data", true); },
                ThrowsMessage<std::runtime_error>(
                    StartsWith(fmt::format("failed to flush file '{}': ", file))));
}

TEST(Files, makeDirectoryCreatesAncestorsAndAppliesPermissions)
{
    ScratchDir dir;
    kestrovia::test::ReplacedSingleton<kestrovia::platform::Platform, kestrovia::test::MockPlatform>
        platform;

    EXPECT_CALL(*platform, set_permissions).Times(0);
    EXPECT_EQ(utilities().make_directory(QDir{text(dir.path())}, fs::perms::none),
              text(dir.path()));

    const auto nested = dir / "a" / "b";
    EXPECT_CALL(*platform, set_permissions(nested, static_cast<fs::perms>(0711), false))
        .WillOnce(DoDefault());
    EXPECT_EQ(
        utilities().make_directory(QDir{text(dir.path())}, "a/b", static_cast<fs::perms>(0711)),
        text(nested));
    struct stat info
    {
    };
    ASSERT_EQ(stat(nested.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0711u);

    std::ofstream{dir / "plain-file"};
    const auto impossible = dir / "plain-file" / "sub";
    EXPECT_THAT(
        [&] { utilities().make_directory(QDir{text(dir / "plain-file")}, "sub", fs::perms::none); },
        ThrowsMessage<std::runtime_error>(
            fmt::format("unable to create directory '{}'", impossible.string())));
}

TEST(Files, makeDirectoryWarnsWhenPermissionsCannotBeSet)
{
    ScratchDir dir;
    kestrovia::test::ReplacedSingleton<kestrovia::platform::Platform, kestrovia::test::MockPlatform>
        platform;
    EXPECT_CALL(*platform, set_permissions).WillOnce(Return(false));
    kestrovia::test::LoggerCapture logs;
    utilities().make_directory(QDir{text(dir.path())}, "private", fs::perms::owner_all);
    EXPECT_THAT(logs->messages(mpl::Level::warning), ElementsAre(HasSubstr("private")));
}

TEST(Files, writeConfigFileCreatesAnEmptyFileOnce)
{
    ScratchDir dir;
    const auto config = dir / "etc" / "kestrovia.conf";
    kestrovia::utils::write_config_file(text(config));
    EXPECT_TRUE(fs::exists(config));
    EXPECT_EQ(read(config), "");

    EXPECT_EQ(fs::status(config).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream{config} << "kept";
    kestrovia::utils::write_config_file(text(config));
    EXPECT_EQ(read(config), "kept");

    // A dangling link in its place is not followed: nothing comes to exist where it points.
    const auto linked = dir / "etc" / "linked.conf";
    fs::create_symlink(dir / "elsewhere.conf", linked);
    kestrovia::utils::write_config_file(text(linked));
    EXPECT_FALSE(fs::exists(dir / "elsewhere.conf"));

    kestrovia::test::ReplacedSingleton<Utils, kestrovia::test::MockUtils> mock;
    const auto in_a_file = dir / "etc" / "kestrovia.conf" / "x";
    EXPECT_CALL(*mock, make_directory(_, A<fs::perms>())).WillOnce(Return(QString{}));
    EXPECT_THAT([&] { kestrovia::utils::write_config_file(text(in_a_file)); },
                ThrowsMessage<std::runtime_error>(
                    fmt::format("Unable to create config file \"{}\"", in_a_file.string())));
}

TEST(HostCommands, statusAndOutput)
{
    EXPECT_TRUE(utilities().run_cmd_for_status("true", {}));
    EXPECT_FALSE(utilities().run_cmd_for_status("false", {}));
    EXPECT_FALSE(utilities().run_cmd_for_status("/nonexistent/program", {}));
    EXPECT_FALSE(utilities().run_cmd_for_status("sh", {"-c", "kill -9 $$"}));

    EXPECT_EQ(utilities().run_cmd_for_output("printf", {" \t out put \n\n"}), "out put");
    EXPECT_EQ(utilities().run_cmd_for_output("sh", {"-c", "echo err >&2; exit 3"}), "");
}

TEST(HostCommands, getNoProxy)
{
    const kestrovia::test::ScopedEnv proxy{"https_proxy", "http://orlena:s3cret@127.0.0.1:3128"};
    EXPECT_EQ(utilities().run_cmd_for_output("sh", {"-c", "echo \"[$https_proxy]\""}), "[]");
}

TEST(HostCommands, aCommandThatOutlivesItsTimeoutFailsAndIsGone)
{
    ScratchDir dir;
    const auto pids = dir / "pids";
    // The grandchild is in the command's process group and must go with it.
    const auto script = QString{"sleep 1000 & echo $! > %1; exec sleep 1000"}.arg(text(pids));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(utilities().run_cmd_for_status("sh", {"-c", script}, 300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    const auto grandchild = pid_in(pids);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone_within(grandchild, 30s));

    fs::remove(pids);
    const auto output = utilities().run_cmd_for_output(
        "sh", {"-c", QString{"echo early; sleep 1000 & echo $! > %1; wait"}.arg(text(pids))}, 1000);
    EXPECT_EQ(output, "early");
    const auto second = pid_in(pids);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(gone_within(second, 30s));
}

TEST(HostCommands, loggingAndThrowingRuns)
{
    using kestrovia::utils::run_cmd_logging_failure;
    using kestrovia::utils::run_cmd_or_throw;
    kestrovia::test::LoggerCapture logs;

    EXPECT_TRUE(
        run_cmd_logging_failure("sh", {"-c", "exit 0"}, "unused {}", "vm1", mpl::Level::warning));
    EXPECT_THAT(logs->messages(mpl::Level::debug), Contains("Running: sh, -c, exit 0"));

    EXPECT_FALSE(run_cmd_logging_failure("sh", {"-c", "echo to-out; echo to-err >&2; exit 2"},
                                         "Could not resize image: {}", "vm1", mpl::Level::warning));
    const auto warnings = logs->messages(mpl::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith("Could not resize image: to-out\nto-err"));
    EXPECT_THAT(logs->messages(mpl::Level::debug),
                Contains(StartsWith("sh failed - errorString: ")));

    EXPECT_FALSE(run_cmd_logging_failure("/nonexistent/program", {}, "Could not start: {}", "vm2",
                                         mpl::Level::error));
    EXPECT_THAT(logs->messages(mpl::Level::error),
                ElementsAre(AllOf(StartsWith("Could not start: exec"),
                                  EndsWith(": No such file or directory"))));
    for (const auto& record : logs->snapshot())
        EXPECT_THAT(record.category, AnyOf("vm1", "vm2"));

    EXPECT_NO_THROW(run_cmd_or_throw("true", {}, "unused {}", "vm3"));
    EXPECT_THAT(
        [] {
            run_cmd_or_throw("sh", {"-c", "echo nope; exit 1"}, "Failed: {}", "vm3");
        },
        ThrowsMessage<std::runtime_error>("Failed: nope\n"));
    EXPECT_FALSE(run_cmd_logging_failure("sleep", {"1000"}, "Timed out: {}", "vm4",
                                         mpl::Level::warning, 200));
}

TEST(HostFacts, kernelVersionAndFreeSpace)
{
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    const auto version = utilities().kernel_version();
    EXPECT_TRUE(std::regex_match(version, std::regex{R"(\d+\.\d+\.\d+)"})) << version;
    EXPECT_TRUE(std::string{name.release}.starts_with(version.substr(0, version.rfind('.'))));

    ScratchDir dir;
    const auto available = utilities().bytes_available_at(text(dir.path()));
    EXPECT_GT(available, 0);
    EXPECT_EQ(utilities().bytes_available_at("/nonexistent/volume/path"), -1);
}

TEST(InstanceStates, onlyRunningAndDelayedShutdownCountAsRunning)
{
    using State = kestrovia::VirtualMachine::State;
    for (int value = 0; value <= 9; ++value)
    {
        const auto state = static_cast<State>(value);
        EXPECT_EQ(utilities().is_running_state(state),
                  state == State::running || state == State::delayed_shutdown)
            << value;
    }
}

TEST(HostFacts, exitProcessEndsWithTheCode)
{
    EXPECT_EXIT(utilities().exit_process(7), ExitedWithCode(7), "");
}
