// The terminal profile kept in line with the client setting, on a settings file of the test's
// own.
#include "mocks/mock_settings.h"
#include "mocks/mock_standard_paths.h"
#include "support/capturing_logger.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/winterm_profiles.h>
#include <kestrovia/settings/specs/settings_exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace kestrovia;
using namespace kestrovia::test;
using namespace testing;

namespace
{
constexpr auto guid = "{aaaa9e6d-1e09-4be6-b76c-82b4ba1885fb}";

Json::Value parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    Json::Value document;
    std::string errors;
    std::istringstream stream{text};
    EXPECT_TRUE(Json::parseFromStream(builder, stream, &document, &errors)) << errors;
    return document;
}

ino_t inode_of(const fs::path& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class WintermProfilesTest : public Test
{
protected:
    WintermProfilesTest()
    {
        ON_CALL(*paths, locate(QStandardPaths::GenericConfigLocation,
                               QString{platform::winterm_settings_file}, _))
            .WillByDefault(Return(QString::fromStdString(file.string())));
        ON_CALL(*settings, get(QString{platform::winterm_profiles_key}))
            .WillByDefault([this](const QString&) { return setting; });
    }

    // One run of the client's synchronisation; true when it replaced the file.
    bool sync()
    {
        const auto before = inode_of(file);
        platform::sync_winterm_profiles();
        return inode_of(file) != before;
    }

    // The profile the client keeps, or null.
    static Json::Value profile_in(const Json::Value& list)
    {
        for (const auto& profile : list)
            if (profile.isObject() && profile["guid"] == guid)
                return profile;
        return Json::Value{};
    }
    Json::Value profile_in_file() const { return profile_in(parse(read_text(file))["profiles"]); }

    kestrovia::test::TempDir dir;
    const fs::path file = dir / "settings.json";
    QString setting{"primary"};
    ReplacedSingleton<StandardPaths, MockStandardPaths> paths;
    ReplacedSingleton<Settings, MockSettings> settings;
    ScopedCapturingLogger log;
};

TEST_F(WintermProfilesTest, WithoutTheTerminalNothingHappensButADebugLine)
{
    ON_CALL(*paths, locate).WillByDefault(Return(QString{}));
    EXPECT_CALL(*settings, get).Times(0);

    platform::sync_winterm_profiles();

    const auto lines = log->snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::debug);
    EXPECT_EQ(lines[0].category, "winterm");
    EXPECT_EQ(lines[0].message, "Could not find Windows Terminal's settings; location: \"\"; "
                                "reason: File not found.");
}

TEST_F(WintermProfilesTest, TheProfileIsAddedOnceWithItsColours)
{
    write_text(file, "// the user's own notes\n{\"defaultProfile\": \"{x}\", \"theme\": \"dark\","
                     " \"profiles\": [{\"guid\": \"{x}\", \"name\": \"Shell\"}]}\n");

    EXPECT_TRUE(sync());
    const auto text = read_text(file);
    const auto document = parse(text);
    EXPECT_EQ(document["theme"], "dark");
    EXPECT_EQ(document["profiles"].size(), 2u);
    EXPECT_EQ(document["profiles"][0]["name"], "Shell");
    EXPECT_FALSE(document["profiles"][0].isMember("cursorColor"));
    EXPECT_THAT(text, HasSubstr("// the user's own notes"));

    const auto profile = profile_in(document["profiles"]);
    EXPECT_EQ(profile["name"], "Kestrovia");
    EXPECT_EQ(profile["commandline"], "kestrovia shell");
    EXPECT_EQ(profile["background"], "#350425");
    EXPECT_EQ(profile["cursorShape"], "filledBox");
    EXPECT_EQ(profile["fontFace"], "Orlena Mono");
    EXPECT_EQ(profile["historySize"], 50000);
    EXPECT_THAT(profile["icon"].asString(), EndsWith("kestrovia_wt.ico"));
    EXPECT_EQ(profile["cursorColor"], "#FDFDFD");
    EXPECT_EQ(profile["foreground"], "#FDFDFD");
    EXPECT_FALSE(profile.isMember("hidden"));
    // Each comment on the line of its value.
    for (const auto* comment : {"// work around white showing as pale-green", "// match cursor"})
    {
        const auto at = text.find(comment);
        ASSERT_NE(at, std::string::npos) << comment;
        const auto line_start = text.rfind('\n', at);
        EXPECT_THAT(text.substr(line_start, at - line_start), HasSubstr("#FDFDFD"));
    }

    EXPECT_FALSE(sync());
    EXPECT_EQ(read_text(file), text);
}

TEST_F(WintermProfilesTest, TheSettingHidesAndShowsAProfileThatIsThere)
{
    write_text(file, fmt::format("{{\"profiles\": {{\"defaults\": {{}}, \"list\": [{{\"guid\": "
                                 "\"{}\", \"name\": \"Mine\"}}]}}}}",
                                 guid));

    setting = "none";
    EXPECT_TRUE(sync());
    auto document = parse(read_text(file));
    auto profile = profile_in(document["profiles"]["list"]);
    EXPECT_EQ(profile["hidden"], true);
    // The user's own choices stay; only missing colours are filled in.
    EXPECT_EQ(profile["name"], "Mine");
    EXPECT_EQ(profile["cursorColor"], "#FDFDFD");
    EXPECT_TRUE(document["profiles"].isMember("defaults"));

    setting = "primary";
    EXPECT_TRUE(sync());
    EXPECT_EQ(profile_in(parse(read_text(file))["profiles"]["list"])["hidden"], false);
    EXPECT_FALSE(sync());
}

TEST_F(WintermProfilesTest, NothingIsWrittenWhenNothingChanges)
{
    struct Case
    {
        std::string name;
        std::string setting;
        std::string text;
    };
    const std::vector<Case> cases{
        {"none and no profile", "none", "{\"profiles\": [{\"guid\": \"{x}\"}]}"},
        {"a profile without hidden and with a cursor colour", "primary",
         fmt::format("{{\"profiles\": [{{\"guid\": \"{}\", \"cursorColor\": \"#000000\"}}]}}",
                     guid)},
        {"a hidden profile and none", "none",
         fmt::format("{{\"profiles\": [{{\"guid\": \"{}\", \"hidden\": true, \"cursorColor\": "
                     "\"#000000\"}}]}}",
                     guid)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        write_text(file, c.text);
        setting = QString::fromStdString(c.setting);
        EXPECT_FALSE(sync());
        EXPECT_EQ(read_text(file), c.text);
    }
}

TEST_F(WintermProfilesTest, ProfilesAsAnObjectWithoutAListAreTheListItself)
{
    write_text(file, fmt::format("{{\"profiles\": {{\"mine\": {{\"guid\": \"{}\"}}}}}}", guid));
    setting = "none";
    EXPECT_TRUE(sync());
    EXPECT_EQ(parse(read_text(file))["profiles"]["mine"]["hidden"], true);

    // Nothing can be appended there: the file stays as it is.
    write_text(file, "{\"profiles\": {\"other\": {}}}");
    setting = "primary";
    EXPECT_FALSE(sync());
    EXPECT_TRUE(log->contains(logging::Level::error, "winterm",
                              "Could not find profiles in Windows Terminal's settings"));
}

TEST_F(WintermProfilesTest, ABrokenFileIsLeftAloneAndReported)
{
    struct Case
    {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases{
        {"{\"profiles\": [", "Could not parse Windows Terminal's configuration; location: \"" +
                                 file.string() + "\"; reason: "},
        {"{\"theme\": \"dark\"}", "Could not find profiles in Windows Terminal's settings; "
                                  "location: \"" +
                                      file.string() +
                                      "\"; reason: No \"profiles\" node under JSON root."},
        {"[1, 2]", "Could not find profiles in Windows Terminal's settings"},
    };
    for (const auto& c : cases)
    {
        for (const auto& [value, level] :
             {std::pair{"primary", logging::Level::error}, std::pair{"none", logging::Level::info}})
        {
            SCOPED_TRACE(c.text + " with " + value);
            const ScopedCapturingLogger lines;
            write_text(file, c.text);
            setting = value;
            EXPECT_FALSE(sync());
            EXPECT_EQ(read_text(file), c.text);
            const auto logged = lines->snapshot();
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].level, level);
            EXPECT_THAT(logged[0].message, StartsWith(c.message));
        }
    }
}

TEST_F(WintermProfilesTest, AnUnreadableFileIsReportedWithTheSystemsReason)
{
    // Located, but gone by the time it is read.
    EXPECT_FALSE(sync());
    EXPECT_TRUE(log->contains(logging::Level::error, "winterm",
                              "Could not read Windows Terminal's configuration; location: \"" +
                                  file.string() +
                                  "\"; reason: No such file or directory (error "
                                  "code: 2)."));
}

TEST_F(WintermProfilesTest, AFailedWriteLeavesNoTemporaryFileBehind)
{
    const Json::Value document{Json::objectValue};
    EXPECT_THAT(
        [&] { platform::write_winterm_settings((dir / "missing" / "s.json").string(), document); },
        ThrowsMessage<platform::GreaterWintermSyncException>(StartsWith(
            "Could not create temporary configuration file for Windows Terminal; location: "
            "\"" +
            (dir / "missing" / "s.json").string() + ".XXXXXX\"; reason: ")));

    // The settings "file" is a folder that holds something: the rename cannot replace it.
    fs::create_directories(file / "inside");
    EXPECT_THAT([&] { platform::write_winterm_settings(file.string(), document); },
                ThrowsMessage<platform::GreaterWintermSyncException>(
                    StartsWith("Could not update Windows Terminal's configuration")));
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator{dir.path()})
        left.push_back(entry.path());
    EXPECT_THAT(left, ElementsAre(file));
}

TEST_F(WintermProfilesTest, TheSettingAcceptsItsTwoValuesInAnyCase)
{
    const QString key{platform::winterm_profiles_key};
    EXPECT_EQ(platform::interpret_setting(key, "Primary"), "primary");
    EXPECT_EQ(platform::interpret_setting(key, "NONE"), "none");
    EXPECT_THAT([&] { platform::interpret_setting(key, "all"); },
                ThrowsMessage<InvalidSettingException>(
                    StrEq("Invalid setting 'client.apps.windows-terminal.profiles=all': Unknown "
                          "value. Try one of these: none, primary.")));
    EXPECT_THAT(
        [&] { platform::interpret_setting("client.other", "none"); },
        ThrowsMessage<InvalidSettingException>(HasSubstr("Setting unavailable on Windows")));

    const auto specs = platform::Platform::instance().extra_client_settings();
    ASSERT_EQ(specs.size(), 1u);
    const auto& spec = **specs.begin();
    EXPECT_EQ(spec.key(), key);
    EXPECT_EQ(spec.default_value(), "primary");
    EXPECT_EQ(spec.accept("Primary"), "primary");
}
} // namespace
