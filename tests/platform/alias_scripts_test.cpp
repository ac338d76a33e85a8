// The alias scripts folder, the scripts themselves and what running one does.
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/alias_definition.h>
#include <kestrovia/utils/shell_escape.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <sys/wait.h>

namespace fs = std::filesystem;
using kestrovia::AliasDefinition;
using kestrovia::platform::Platform;
using kestrovia::test::ScopedEnv;
using namespace testing;

namespace
{
// What a shell command line writes on its standard output; the exit status goes to `status`.
std::string output_of(const std::string& command_line, int& status)
{
    std::string output;
    FILE* pipe = ::popen(command_line.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[256];
    while (const auto count = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, count);
    const auto end = ::pclose(pipe);
    status = WIFEXITED(end) ? WEXITSTATUS(end) : -1;
    return output;
}

class AliasScriptsTest : public Test
{
protected:
    fs::path folder() const { return dir / "data" / "kestrovia" / "bin"; }

    const Platform& platform = Platform::instance();
    kestrovia::test::TempDir dir;
    const ScopedEnv data_home{"XDG_DATA_HOME", QByteArray{(dir / "data").c_str()}};
    const AliasDefinition definition{"t1", "ls", "map"};
};

TEST_F(AliasScriptsTest, TheFolderIsMadeWithItsParentsOnFirstUse)
{
    ASSERT_FALSE(fs::exists(dir / "data"));
    EXPECT_EQ(platform.get_alias_scripts_folder().absolutePath().toStdString(), folder().string());
    EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(AliasScriptsTest, AnUncreatableFolderIsReported)
{
    kestrovia::test::write_text(dir / "data", "a file where the folder should be");
    EXPECT_THAT(
        [&] { platform.get_alias_scripts_folder(); },
        ThrowsMessage<std::runtime_error>(StrEq("error creating \"" + folder().string() + "\"\n")));
}

TEST_F(AliasScriptsTest, AScriptIsExecutableAndReplacedByANewOne)
{
    fs::create_directories(folder());
    kestrovia::test::write_text(folder() / "ll", "#!/bin/sh\necho stale\n");

    platform.create_alias_script("ll", definition);
    platform.create_alias_script("default.ll", definition);

    const auto program = fs::read_symlink("/proc/self/exe").string();
    for (const auto* name : {"ll", "default.ll"})
    {
        SCOPED_TRACE(name);
        EXPECT_EQ(kestrovia::test::read_text(folder() / name),
                  kestrovia::platform::alias_script_content(program, name));
        EXPECT_EQ(kestrovia::test::file_mode(folder() / name), 0755u);
    }
}

TEST_F(AliasScriptsTest, RunningAScriptRunsTheProgramWithTheAliasAndEveryArgument)
{
    // A program whose path needs quoting, which shows the words it was given, one per line.
    const auto program = dir / "the client's copy";
    kestrovia::test::write_text(program,
                                "#!/bin/sh\nfor word in \"$@\"; do echo \"[$word]\"; done\n");
    fs::permissions(program, fs::perms::owner_all);
    const auto script = dir / "script";
    kestrovia::test::write_text(
        script, kestrovia::platform::alias_script_content(program.string(), "t.ls"));

    int status = -1;
    const auto output = output_of("/bin/sh " + kestrovia::utils::shell_escape(script.string()) +
                                      " -l 'two words' '$HOME' ''",
                                  status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "[t.ls]\n[--]\n[-l]\n[two words]\n[$HOME]\n[]\n");
}

TEST_F(AliasScriptsTest, NamesThatCouldLeaveTheFolderOrRunCodeAreRefused)
{
    for (const std::string& name : std::vector<std::string>{"",
                                                            ".",
                                                            "..",
                                                            "../x",
                                                            "x/y",
                                                            "/abs",
                                                            ".hidden",
                                                            "-x",
                                                            "a;b",
                                                            "a b",
                                                            "$(id)",
                                                            "`id`",
                                                            "a'b",
                                                            "a\"b",
                                                            "a\\b",
                                                            "a|b",
                                                            "a&b",
                                                            "a>b",
                                                            "a*",
                                                            "ä",
                                                            std::string(256, 'a'),
                                                            std::string{"a\0b", 3},
                                                            "a\nb"})
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kestrovia::platform::valid_alias_script_name(name));
        EXPECT_THROW(platform.create_alias_script(name, definition), std::runtime_error);
        EXPECT_THAT([&] { platform.remove_alias_script(name); },
                    ThrowsMessage<std::runtime_error>(StrEq("error removing alias script")));
    }
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(folder()) && !fs::is_empty(folder()));

    for (const std::string& name :
         std::vector<std::string>{"ll", "default.ll", "g++", "python3.11", "my_tool-2", "x@host",
                                  "a:b", "k=v", "100%", std::string(255, 'a')})
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(kestrovia::platform::valid_alias_script_name(name));
    }
}

TEST_F(AliasScriptsTest, RemovingAScriptTwiceFailsTheSecondTime)
{
    platform.create_alias_script("ll", definition);
    platform.remove_alias_script("ll");
    EXPECT_FALSE(fs::exists(folder() / "ll"));
    EXPECT_THAT([&] { platform.remove_alias_script("ll"); },
                ThrowsMessage<std::runtime_error>(StrEq("error removing alias script")));
}

TEST_F(AliasScriptsTest, TheSearchPathHintNamesTheFolderInAFormTheShellTakes)
{
    const auto hint = platform.alias_path_message();
    EXPECT_EQ(hint, "You'll need to add the script alias folder to your path for aliases to work\n"
                    "without prefixing with `kestrovia`. For now, you can just do:\n\n"
                    "export PATH=\"$PATH\":" +
                        folder().string() + "\n");

    // Pasted into a shell, it puts the folder on the path.
    const auto line = hint.substr(hint.find("export"));
    int status = -1;
    const auto output = output_of(
        "/bin/sh -c " + kestrovia::utils::shell_escape(line + "printf %s \"$PATH\""), status);
    EXPECT_EQ(status, 0);
    EXPECT_THAT(output, EndsWith(":" + folder().string()));
}
} // namespace
