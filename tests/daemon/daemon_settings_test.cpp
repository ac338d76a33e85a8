/*
 * Checks the daemon's global settings through the real registry and the file behind it: defaults,
 * accepted and refused values, what reaches the disk, and how a changed file ends the main loop.
 * The fixture empties the storage and registers the handlers anew for each test. A test that needs
 * a restart, or another platform, repeats the reset and the registration. The two tests of the
 * file watch run the Qt event loop, with a timer as deadline, because the loop is what delivers
 * the change.
 */
#include "daemon_test_storage.h"
#include "mocks/mock_platform.h"
#include "settings_file_watch.h"
#include "support/capturing_logger.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"

#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/settings/specs/basic_setting_spec.h>

#include <QCoreApplication>
#include <QTimer>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
namespace kv = kestrovia;
using kestrovia::test::read_text;
namespace kt = kestrovia::test;
using testing::HasSubstr;
using testing::IsSupersetOf;
using testing::MatchesRegex;
using testing::Not;

namespace
{
struct DaemonSettings : testing::Test
{
    // The storage is cleared before the handlers are registered, so they cannot pick up a file
    // left by an earlier test, and the reset drops handlers registered earlier.
    DaemonSettings()
    {
        kt::clear_daemon_test_storage();
        kv::Singleton<kv::Settings>::reset();
        kv::daemon::register_global_settings_handlers();
    }
    ~DaemonSettings() override { kv::Singleton<kv::Settings>::reset(); }

    // Fetched anew on each use: tests reset the singleton midway, and a reference kept across that
    // would dangle.
    static kv::Settings& settings() { return kv::Settings::instance(); }

    // The value stored for `offered`, or the refusal's message.
    static std::string outcome(const QString& key, const QString& offered)
    {
        // Reading the value back shows its normalised form, so one table can list both outcomes:
        // "VBOX" gives "virtualbox", while "qemu" gives the refusal's text. Other exceptions are
        // not caught and fail the test.
        try
        {
            settings().set(key, offered);
            return settings().get(key).toStdString();
        }
        catch (const kv::InvalidSettingException& e)
        {
            return e.what();
        }
    }

    fs::path file = kt::daemon_test_storage() / "kestroviad.conf";
};
} // namespace

TEST_F(DaemonSettings, theFileLivesInTheStorageRoot)
{
    EXPECT_EQ(kv::daemon::daemon_settings_file_path().toStdString(), file.string());
    // A superset and not an exact match, because the platform may contribute keys of its own.
    EXPECT_THAT(settings().keys(),
                IsSupersetOf({"local.bridged-network", "local.privileged-mounts", "local.driver",
                              "local.passphrase", "local.image.mirror"}));
}

TEST_F(DaemonSettings, everyKeyReadsItsDefaultFromAnEmptyFile)
{
    std::ofstream{file};
    EXPECT_EQ(settings().get("local.bridged-network"), "");
    EXPECT_EQ(settings().get("local.privileged-mounts"), "false");
    EXPECT_EQ(settings().get("local.driver"), "hcs");
    EXPECT_EQ(settings().get("local.passphrase"), "");
    EXPECT_EQ(settings().get("local.image.mirror"), "");
}

TEST_F(DaemonSettings, driversAreNormalisedOrRefused)
{
    // Names match in any case, and aliases become the one stored name. The refusal quotes the
    // lowered text, so "QEMU" is reported as "qemu". Blanks are not trimmed, which is why "hcs "
    // is refused.
    const std::vector<std::pair<QString, std::string>> cases{
        {"Hyper-V", "hyperv"},
        {"VBOX", "virtualbox"},
        {"HCS", "hcs"},
        {"virtualbox", "virtualbox"},
        {"qemu", "Invalid setting 'local.driver=qemu': Invalid driver"},
        {"QEMU", "Invalid setting 'local.driver=qemu': Invalid driver"},
        {"hcs ", "Invalid setting 'local.driver=hcs ': Invalid driver"},
        {"", "Invalid setting 'local.driver=': Invalid driver"}};
    for (const auto& [offered, expected] : cases)
        EXPECT_EQ(outcome("local.driver", offered), expected) << offered.toStdString();
}

TEST_F(DaemonSettings, aMirrorMustBeHttps)
{
    // The tail shared by the refusals. It begins with the quote that closes the key=value part
    // each row puts in front.
    const std::string refusal = "': The hostname of mirror must contain protocol name: https";
    const std::vector<std::pair<QString, std::string>> cases{
        {"https://mirror.kestrovia.invalid/images", "https://mirror.kestrovia.invalid/images/"},
        {"https://mirror.kestrovia.invalid/", "https://mirror.kestrovia.invalid/"},
        {"http://mirror.kestrovia.invalid/",
         "Invalid setting 'local.image.mirror=http://mirror.kestrovia.invalid/" + refusal},
        {"HTTPS://mirror.kestrovia.invalid/",
         "Invalid setting 'local.image.mirror=HTTPS://mirror.kestrovia.invalid/" + refusal},
        {"mirror.kestrovia.invalid",
         "Invalid setting 'local.image.mirror=mirror.kestrovia.invalid" + refusal},
        {"", ""}};
    for (const auto& [offered, expected] : cases)
        EXPECT_EQ(outcome("local.image.mirror", offered), expected) << offered.toStdString();
}

TEST_F(DaemonSettings, aPassphraseIsStoredAsItsDigestOnly)
{
    settings().set("local.passphrase", "correct horse");
    const auto digest = settings().get("local.passphrase").toStdString();
    // 128 hexadecimal digits, that is 64 bytes.
    EXPECT_THAT(digest, MatchesRegex("[0-9a-f]{128}"));
    EXPECT_THAT(read_text(file), Not(HasSubstr("correct horse")));
    EXPECT_THAT(read_text(file), HasSubstr(digest));

    // The digest depends on the passphrase alone: the same word gives the same text again, and
    // another word gives a different one.
    settings().set("local.passphrase", "correct horse");
    EXPECT_EQ(settings().get("local.passphrase").toStdString(), digest);
    settings().set("local.passphrase", "another");
    EXPECT_NE(settings().get("local.passphrase").toStdString(), digest);
    // An empty passphrase is stored as empty and not as the digest of nothing, so "none set" stays
    // recognisable.
    settings().set("local.passphrase", "");
    EXPECT_EQ(settings().get("local.passphrase"), "");
}

TEST(PassphraseMatches, onlyTheSamePassphraseMatchesItsDigest)
{
    const auto digest = kv::daemon::interpret_passphrase("correct horse");
    EXPECT_TRUE(kv::daemon::passphrase_matches(digest, "correct horse"));
    EXPECT_FALSE(kv::daemon::passphrase_matches(digest, "correct horse "));
    EXPECT_FALSE(kv::daemon::passphrase_matches(digest, ""));
    // Half of the 128 digits: a stored value that is only the beginning of the right digest must
    // not match.
    EXPECT_FALSE(kv::daemon::passphrase_matches(digest.left(64), "correct horse"));
    // Without a stored passphrase nothing authenticates, not even an empty one.
    EXPECT_FALSE(kv::daemon::passphrase_matches("", ""));
}

TEST_F(DaemonSettings, valuesRoundTripThroughTheFile)
{
    settings().set("local.driver", "Hyper-V");
    settings().set("local.privileged-mounts", "on");
    settings().set("local.bridged-network", "Wi-Fi");
    EXPECT_THAT(read_text(file), HasSubstr("local.driver=hyperv"));

    // The next start reads what this one wrote.
    kv::Singleton<kv::Settings>::reset();
    // Registered on a new registry, so the values read below can only have come from the file.
    kv::daemon::register_global_settings_handlers();
    EXPECT_EQ(settings().get("local.driver"), "hyperv");
    EXPECT_TRUE(settings().get_as<bool>("local.privileged-mounts"));
    EXPECT_EQ(settings().get("local.bridged-network"), "Wi-Fi");
    EXPECT_EQ(
        outcome("local.privileged-mounts", "maybe"),
        R"(Invalid setting 'local.privileged-mounts=maybe': Invalid value, try "true" or "false")");
}

TEST_F(DaemonSettings, anInvalidDriverInTheFileReadsAsTheDefault)
{
    // Written after the handlers were registered. The bad value is dealt with when the key is
    // read, so the logger has to be in place before the get below.
    std::ofstream{file} << "[General]\nlocal.driver=qemu\n";
    kt::ScopedCapturingLogger logger;
    EXPECT_EQ(settings().get("local.driver"), "hcs");
    EXPECT_TRUE(logger->contains(kv::logging::Level::warning, "settings",
                                 "Invalid setting 'local.driver=qemu': Invalid driver. Resetting "
                                 "'local.driver'."));
    // Reading the key also removed the bad entry from the file.
    EXPECT_THAT(read_text(file), Not(HasSubstr("qemu")));
}

// A file that does not read at all would stop every start: it is kept aside, the defaults
// apply, and the next change makes a new file.
TEST_F(DaemonSettings, anUnreadableFileIsKeptAsideAndTheDefaultsApply)
{
    const std::string garbage = "\x01\xff garbage ]";
    // Binary mode, so that the copy kept aside can be compared byte for byte with what was
    // written.
    std::ofstream{file, std::ios::binary} << garbage;
    kt::ScopedCapturingLogger logger;
    // The logger already exists at this point, because the error is logged when the handlers are
    // registered or first read.
    kv::Singleton<kv::Settings>::reset();
    kv::daemon::register_global_settings_handlers();

    EXPECT_EQ(settings().get("local.driver"), "hcs");
    EXPECT_EQ(read_text(fs::path{file.string() + ".corrupt"}), garbage);
    EXPECT_TRUE(logger->contains(kv::logging::Level::error, "daemon",
                                 "Cannot read the settings file " + file.string()));
    settings().set("local.privileged-mounts", "true");
    EXPECT_THAT(read_text(file), HasSubstr("local.privileged-mounts=true"));
}

TEST_F(DaemonSettings, aChangeOfTheFileEndsTheMainLoopWith42)
{
    // With the file gone, the watch has to create it itself, and so decides its mode.
    fs::remove(file);
    kv::daemon::watch_daemon_settings_file();
    ASSERT_TRUE(fs::exists(file));
    struct stat info
    {
    };
    ::stat(file.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u); // it is to hold the passphrase digest

    // A zero timer fires only once the loop is running. The exit with 42 is therefore requested
    // inside exec(), as Qt ignores an exit asked for before that.
    QTimer::singleShot(0, [] { settings().set("local.bridged-network", "eth1"); });
    // A different code from 42, so a change that goes unnoticed fails the test and does not hang
    // it.
    QTimer::singleShot(60000, [] { QCoreApplication::exit(-1); }); // a generous deadline
    EXPECT_EQ(QCoreApplication::exec(), 42);

    // The rewritten file keeps its owner-only mode.
    ::stat(file.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// What restarts the daemon is a change of the settings, not any event of the file: rewriting the
// same settings or changing the file's mode reports nothing, and every later event reports the
// keys that differ from the first reading, also after the file was replaced by a new one.
TEST_F(DaemonSettings, theWatchReportsChangedSettingsOnly)
{
    // The file must be complete before the watch is built, since its first reading is what later
    // changes are measured against.
    std::ofstream{file} << "[General]\nlocal.driver=hcs\nlocal.bridged-network=eth0\n";
    std::vector<std::vector<std::string>> reports;
    std::size_t awaited = 1; // the loop ends at the first report of that many keys
    // The callback holds references to `reports` and `awaited`. Both are declared before the watch
    // and so outlive it.
    const kv::daemon::SettingsFileWatch watch{
        QString::fromStdString(file.string()),
        [&reports, &awaited](const std::vector<std::string>& keys)
        {
            reports.push_back(keys);
            if (keys.size() >= awaited)
                QCoreApplication::exit(0);
        }};
    EXPECT_TRUE(watch.changed_keys().empty());

    // The mode change and the identical rewrite come before the real change. If either were
    // reported, the first report would not be exactly the one key expected below.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::ofstream{file} << "[General]\nlocal.driver=hcs\nlocal.bridged-network=eth0\n";
    settings().set("local.privileged-mounts", "true");
    QTimer::singleShot(60000, [] { QCoreApplication::exit(-1); }); // a generous deadline
    ASSERT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(reports.front(), std::vector<std::string>{"local.privileged-mounts"});

    // Raised first, so that a late report of the earlier change, with its single key, cannot end
    // the loop. The comparison is still with the first reading, so the next full report names both
    // keys.
    awaited = 2;
    settings().set("local.bridged-network", "eth1");
    ASSERT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(reports.back(),
              (std::vector<std::string>{"local.bridged-network", "local.privileged-mounts"}));
    EXPECT_EQ(watch.changed_keys(), reports.back());
}

TEST_F(DaemonSettings, aPlatformSpecWinsOverTheBuiltInOne)
{
    kt::ReplacedSingleton<kv::platform::Platform, kt::MockPlatform> platform;
    ON_CALL(*platform, extra_daemon_settings())
        .WillByDefault(
            []
            {
                kv::SettingSpec::Set specs;
                specs.insert(std::make_unique<kv::BasicSettingSpec>("local.driver", "native"));
                specs.insert(std::make_unique<kv::BasicSettingSpec>("local.platform-only", "x"));
                return specs;
            });
    // The fixture registered its handlers before the mock was in place, so this has to be done
    // again for the mock's specs to be asked for.
    kv::Singleton<kv::Settings>::reset();
    kv::daemon::register_global_settings_handlers();

    EXPECT_EQ(settings().get("local.driver"), "native");
    // The built-in spec would refuse this name. Its acceptance shows that the platform's spec
    // replaced the built-in one, checks included, and not just its default.
    EXPECT_EQ(outcome("local.driver", "anything"), "anything");
    EXPECT_EQ(settings().get("local.platform-only"), "x");
    EXPECT_EQ(settings().get("local.privileged-mounts"), "false");
}
