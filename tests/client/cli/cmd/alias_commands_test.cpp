// alias, aliases, unalias and prefer, with the alias file and the alias scripts they leave.
#include "client_run_fixture.h"
#include "mocks/mock_file_ops.h"
#include "mocks/mock_platform.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"

#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/file_ops.h>

#include <stdexcept>

using namespace kestrovia;
using namespace kestrovia::test;
using testing::_;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

namespace fs = std::filesystem;

namespace
{
// Runs command lines through the inherited run(), which gives the exit code as a number, and then
// looks at what they leave: the alias file, the script files and the requests the daemon received.
// out() and err() hold the output of the latest run only, so each check belongs to the run just
// before it. Aliases and the active context carry over from one run to the next through the file.
class AliasCommandsTest : public ClientRunTest
{
protected:
    // By default the daemon accepts each instance it is asked about and the request is kept; tests
    // that need a refusal replace on_info.
    AliasCommandsTest() { service.on_info = answer(info_requests); }

    // The dictionary as the alias file now holds it.
    AliasDict saved() { return AliasDict{&term, alias_file()}; }

    // The lookup sees only the active context, so the wanted one is made active first. The result
    // is empty when that context has no such alias.
    std::optional<AliasDefinition> saved_alias(const std::string& context, const std::string& alias)
    {
        auto dict = saved();
        dict.set_active_context(context);
        auto found = dict.get_alias_from_current_context(alias);
        return found;
    }

    bool script_exists(const std::string& name) const
    {
        return fs::exists(scripts_folder() / name);
    }

    // The path of the running test binary, read through Linux's /proc. The scripts are expected to
    // call the program that created them, which here is the test itself.
    static std::string this_program() { return fs::read_symlink("/proc/self/exe").string(); }

    Requests<InfoRequest> info_requests;
    // The folder is never on the test's search path unless a test puts it there.
    const ScopedEnv path{"PATH", QByteArray{"/usr/bin:/bin"}};
};

TEST_F(AliasCommandsTest, AnAliasIsRecordedWithItsScriptsAfterTheInstanceIsChecked)
{
    // The definition splits at the colon into instance "t1" and command "ls"; the last word is the
    // alias name.
    EXPECT_EQ(run({"alias", "t1:ls", "lsalias"}), 0);

    ASSERT_EQ(info_requests.size(), 1u);
    const auto info = info_requests.last();
    ASSERT_EQ(info.instance_snapshot_pairs_size(), 1);
    EXPECT_EQ(info.instance_snapshot_pairs(0).instance_name(), "t1");
    EXPECT_FALSE(info.instance_snapshot_pairs(0).has_snapshot_name());
    EXPECT_TRUE(info.no_runtime_information());
    EXPECT_EQ(info.verbosity_level(), 0);

    // The third field is the working directory setting: "map" unless -n is given, which makes it
    // "default".
    EXPECT_EQ(saved_alias("default", "lsalias"), (AliasDefinition{"t1", "ls", "map"}));
    // Each alias gets a long script named context.alias and, if the short name is free, a short
    // one. Each script's content depends on its own name.
    for (const auto* script : {"default.lsalias", "lsalias"})
    {
        SCOPED_TRACE(script);
        ASSERT_TRUE(script_exists(script));
        EXPECT_EQ(read_text(scripts_folder() / script),
                  platform::alias_script_content(this_program(), script));
        // Everyone may read and execute the script, but only the owner may write it; without the
        // execute bits it could not be started as a command.
        EXPECT_EQ(file_mode(scripts_folder() / script), 0755u);
    }
}

TEST_F(AliasCommandsTest, OnlyTheFirstAliasExplainsTheSearchPath)
{
    const auto hint = platform::Platform::instance().alias_path_message();
    EXPECT_THAT(hint, HasSubstr(scripts_folder().string()));

    EXPECT_EQ(run({"alias", "t1:df"}), 0);
    EXPECT_EQ(out(), hint);
    EXPECT_EQ(run({"alias", "t1:pwd"}), 0);
    // The folder is still missing from PATH at this point, so the silence comes from an alias
    // existing already and not from the search path.
    EXPECT_EQ(out(), "");
}

TEST_F(AliasCommandsTest, NoSearchPathHintWhenTheFolderIsOnIt)
{
    fs::create_directories(scripts_folder());
    // Replaces the fixture's PATH until the end of this test. This is the first alias, so without
    // the folder on the path the hint would be printed.
    const ScopedEnv on_path{"PATH", QByteArray{("/usr/bin:" + scripts_folder().string()).c_str()}};

    EXPECT_EQ(run({"alias", "t1:df"}), 0);
    EXPECT_EQ(out(), "");
}

TEST_F(AliasCommandsTest, NamesAndWorkingDirectoriesFollowTheDefinition)
{
    // Without a name the alias takes the last part of the program's path, here "top".
    EXPECT_EQ(run({"alias", "t1:/usr/bin/top"}), 0);
    EXPECT_EQ(run({"alias", "-n", "t1:ls", "ll"}), 0);
    // Only the first colon separates: the instance is "t1", and "df:extra" is both command and
    // name.
    EXPECT_EQ(run({"alias", "t1:df:extra"}), 0);
    // A command of several words is named after its program.
    EXPECT_EQ(run({"alias", "t1:/bin/cat -n /etc/hostname"}), 0);
    // The name comes from the first word, "git", while the command keeps its leading and double
    // spaces exactly as typed.
    EXPECT_EQ(run({"alias", "t1: git  status"}), 0);

    EXPECT_EQ(saved_alias("default", "cat"),
              (AliasDefinition{"t1", "/bin/cat -n /etc/hostname", "map"}));
    EXPECT_EQ(saved_alias("default", "git"), (AliasDefinition{"t1", " git  status", "map"}));
    EXPECT_EQ(saved_alias("default", "top"), (AliasDefinition{"t1", "/usr/bin/top", "map"}));
    EXPECT_EQ(saved_alias("default", "ll"), (AliasDefinition{"t1", "ls", "default"}));
    EXPECT_EQ(saved_alias("default", "df:extra"), (AliasDefinition{"t1", "df:extra", "map"}));
}

TEST_F(AliasCommandsTest, BadDefinitionsAndNamesAreRefusedBeforeTheDaemonIsAsked)
{
    struct Case
    {
        QStringList words;
        std::string message;
    };
    // Names derived from the command obey the same rule as given ones: "t1:echo;reboot" would be
    // named "echo;reboot", and "t1:/usr/bin/" leaves no file name after its last slash.
    const std::vector<Case> cases{
        {{"alias"}, "Wrong number of arguments given\n"},
        {{"alias", "t1:ls", "a", "b"}, "Wrong number of arguments given\n"},
        {{"alias", "t1:"}, "No command given\n"},
        {{"alias", "t1"}, "No command given\n"},
        {{"alias", ":ls"}, "No instance name given\n"},
        {{"alias", "t1:ls", "x/y"}, "Alias has to be a valid filename\n"},
        {{"alias", "t1:ls", "../x"}, "Alias has to be a valid filename\n"},
        {{"alias", "t1:ls", "a;b"}, "Alias has to be a valid filename\n"},
        {{"alias", "t1:ls", "$(touch pwned)"}, "Alias has to be a valid filename\n"},
        {{"alias", "t1:ls", ".."}, "Alias has to be a valid filename\n"},
        {{"alias", "t1:ls", "a b"}, "Alias has to be a valid filename\n"},
        {{"alias", "t1:echo;reboot"}, "Alias has to be a valid filename\n"},
        {{"alias", "t1:/usr/bin/"}, "Alias has to be a valid filename\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        EXPECT_EQ(run(c.words), 1);
        EXPECT_EQ(err(), c.message);
    }
    // None of the cases got as far as asking about the instance, not even those whose instance
    // part is well formed.
    EXPECT_EQ(info_requests.size(), 0u);
    EXPECT_FALSE(fs::exists(alias_file()));
    // The folder itself may exist as long as it is empty. The existence test comes first because
    // is_empty throws on a missing path.
    EXPECT_FALSE(fs::exists(scripts_folder()) && !fs::is_empty(scripts_folder()));
}

TEST_F(AliasCommandsTest, TheInstanceMustExistAndTheDaemonBeReachable)
{
    service.on_info =
        answer(info_requests, {}, {grpc::StatusCode::NOT_FOUND, "instance \"t9\" does not exist"});
    // With no name given the alias would be called "ls", which is also a command name. The
    // instance error is still the one reported, so the daemon is asked before that clash is looked
    // for.
    EXPECT_EQ(run({"alias", "t9:ls"}), 1);
    EXPECT_EQ(err(), "Instance 't9' does not exist\n");

    // This status gives the same message as NOT_FOUND. The daemon's own text, "no", does not
    // appear: the client words the message from the instance name.
    service.on_info = answer(info_requests, {}, {grpc::StatusCode::INVALID_ARGUMENT, "no"});
    EXPECT_EQ(run({"alias", "t9:ls"}), 1);
    EXPECT_EQ(err(), "Instance 't9' does not exist\n");

    // Comes last, since no later run in this test could reach the daemon. A failed connection must
    // not be reported as a missing instance.
    server.shutdown();
    EXPECT_EQ(run({"alias", "t1:ls"}), 1);
    EXPECT_EQ(err(), "Error retrieving list of instances\n");
    EXPECT_FALSE(fs::exists(alias_file()));
}

TEST_F(AliasCommandsTest, NamesTakenInTheContextOrByACommandAreRefused)
{
    ASSERT_EQ(run({"alias", "t1:ls", "lsalias"}), 0);
    EXPECT_EQ(run({"alias", "t2:ls", "lsalias"}), 1);
    EXPECT_EQ(err(), "Alias 'lsalias' already exists in current context\n");
    // The refused attempt named t2; the stored alias must still point to t1.
    EXPECT_EQ(saved_alias("default", "lsalias")->instance, "t1");

    // Long and short command words are refused alike, which is why the other tests name their "ls"
    // aliases "ll" or "lsalias".
    for (const auto* word :
         {"list", "ls", "shell", "sh", "connect", "exec", "alias", "get", "auth"})
    {
        SCOPED_TRACE(word);
        EXPECT_EQ(run({"alias", "t1:ls", word}), 1);
        EXPECT_EQ(err(), fmt::format("Alias name '{}' clashes with a command name\n", word));
    }
}

TEST_F(AliasCommandsTest, AnAliasOfAnotherContextKeepsItsShortScript)
{
    ASSERT_EQ(run({"alias", "t1:ls", "ll"}), 0);
    // Kept to show later that the second alias called "ll" does not touch the short script.
    const auto short_script = read_text(scripts_folder() / "ll");
    ASSERT_EQ(run({"prefer", "work"}), 0);

    // The same name is allowed here because clashes are looked for within one context only. The
    // new alias gets "work.ll" but not the short name, which is taken.
    EXPECT_EQ(run({"alias", "t2:ls", "ll"}), 0);
    EXPECT_EQ(saved_alias("work", "ll")->instance, "t2");
    EXPECT_TRUE(script_exists("work.ll"));
    EXPECT_TRUE(script_exists("default.ll"));
    EXPECT_EQ(read_text(scripts_folder() / "ll"), short_script);
    EXPECT_EQ(saved().active_context_name(), "work");
}

TEST_F(AliasCommandsTest, AScriptThatCannotBeWrittenTakesTheAliasBack)
{
    // Stands in for the platform until the end of the test. The long script's call goes through
    // and the short one's throws, so the command fails halfway and has to undo what it has done.
    const ReplacedSingleton<platform::Platform, MockPlatform> platform;
    EXPECT_CALL(*platform, create_alias_script("default.ll", _));
    EXPECT_CALL(*platform, create_alias_script("ll", _))
        .WillOnce(testing::Throw(std::runtime_error{"disk full"}));

    EXPECT_EQ(run({"alias", "t1:ls", "ll"}), 1);
    EXPECT_EQ(err(), "Error when creating script for alias: disk full\n");
    EXPECT_FALSE(script_exists("default.ll"));
    EXPECT_FALSE(script_exists("ll"));
    // Either outcome is accepted, no file or a file without the alias; the existence test keeps a
    // missing file from being loaded.
    EXPECT_FALSE(fs::exists(alias_file()) && saved_alias("default", "ll"));
}

TEST_F(AliasCommandsTest, AliasesListsEveryContextWithoutTheDaemon)
{
    ASSERT_EQ(run({"alias", "t1:ls", "ll"}), 0);
    ASSERT_EQ(run({"prefer", "work"}), 0);
    ASSERT_EQ(run({"alias", "t2:top"}), 0);
    // From here on only the alias file can supply the answer.
    server.shutdown();

    EXPECT_EQ(run({"aliases", "--format", "csv"}), 0);
    // The star marks the active context, "work", and the rows of all contexts appear whichever one
    // is active.
    EXPECT_EQ(out(), "Alias,Instance,Command,Working directory,Context\n"
                     "ll,t1,ls,map,default\n"
                     "top,t2,top,map,work*\n");

    for (const auto* format : {"table", "json", "yaml"})
    {
        SCOPED_TRACE(format);
        EXPECT_EQ(run({"aliases", "--format", format}), 0);
        EXPECT_THAT(out(), AllOf(HasSubstr("ll"), HasSubstr("top"), HasSubstr("work")));
    }
    EXPECT_EQ(run({"aliases"}), 0);
    EXPECT_THAT(out(), HasSubstr("Alias"));

    EXPECT_EQ(run({"aliases", "extra"}), 1);
    EXPECT_EQ(err(), "This command takes no arguments\n");
    EXPECT_EQ(out(), "");
    // Format names are case-sensitive: "csv" worked above, "CSV" is refused.
    EXPECT_EQ(run({"aliases", "--format", "CSV"}), 1);
    EXPECT_EQ(err(), "Invalid format type given.\n");
}

TEST_F(AliasCommandsTest, UnaliasRemovesTheAliasAndItsScripts)
{
    ASSERT_EQ(run({"alias", "t1:ls", "lsalias"}), 0);

    EXPECT_EQ(run({"unalias", "lsalias"}), 0);
    EXPECT_EQ(err(), "");
    EXPECT_FALSE(saved_alias("default", "lsalias"));
    EXPECT_FALSE(script_exists("default.lsalias"));
    EXPECT_FALSE(script_exists("lsalias"));
}

TEST_F(AliasCommandsTest, TheShortScriptGoesWithTheLastAliasOfItsName)
{
    ASSERT_EQ(run({"alias", "t1:ls", "ll"}), 0);
    ASSERT_EQ(run({"prefer", "work"}), 0);
    ASSERT_EQ(run({"alias", "t2:ls", "ll"}), 0);

    // The bare name means the alias of the active context, "work". The one in "default" still uses
    // the short name, so only "work.ll" goes.
    EXPECT_EQ(run({"unalias", "ll"}), 0);
    EXPECT_FALSE(script_exists("work.ll"));
    EXPECT_TRUE(script_exists("ll"));

    // Another context's alias needs its context named; the active context stays.
    EXPECT_EQ(run({"unalias", "ll"}), 1);
    EXPECT_EQ(err(), "Nonexistent alias: ll.\n");
    // With the context in front the last alias called "ll" goes, and the short script with it.
    EXPECT_EQ(run({"unalias", "default.ll"}), 0);
    EXPECT_FALSE(script_exists("default.ll"));
    EXPECT_FALSE(script_exists("ll"));
    // "work" has no alias left by now, yet it stays the active context.
    EXPECT_EQ(saved().active_context_name(), "work");
}

TEST_F(AliasCommandsTest, UnknownNamesRemoveNothing)
{
    ASSERT_EQ(run({"alias", "t1:ls", "ll"}), 0);

    // All names are checked before the first removal: "ll" exists, but it stays because "x" and
    // "y" do not. The message lists only the unknown ones.
    EXPECT_EQ(run({"unalias", "x", "ll", "y"}), 1);
    EXPECT_EQ(err(), "Nonexistent aliases: x, y.\n");
    EXPECT_TRUE(saved_alias("default", "ll"));
    EXPECT_TRUE(script_exists("ll"));

    // Combining --all with names is refused outright, and the wording follows the count: "name"
    // for one, "names" for two.
    EXPECT_EQ(run({"unalias", "ll", "--all"}), 1);
    EXPECT_EQ(err(), "Cannot specify name when --all option set\n");
    EXPECT_EQ(run({"unalias", "ll", "x", "--all"}), 1);
    EXPECT_EQ(err(), "Cannot specify names when --all option set\n");
    EXPECT_EQ(run({"unalias"}), 1);
    EXPECT_EQ(err(), "Name argument or --all is required\n");
    EXPECT_TRUE(saved_alias("default", "ll"));
}

TEST_F(AliasCommandsTest, MissingScriptsAreWarnedAboutAndTheAliasesStillGo)
{
    ASSERT_EQ(run({"alias", "t1:ls", "ll"}), 0);
    ASSERT_EQ(run({"alias", "t1:top"}), 0);
    fs::remove(scripts_folder() / "default.top");

    // The repeated name passes the check, as "ll" still exists at that time. The first pass
    // deletes its scripts, the second finds "default.ll" gone and warns; "default.top" was deleted
    // by hand above. Neither warning changes the exit code.
    EXPECT_EQ(run({"unalias", "ll", "ll", "top"}), 0);
    EXPECT_EQ(err(), "Warning: 'error removing alias script' when removing alias script for "
                     "default.ll\n"
                     "Warning: 'error removing alias script' when removing alias script for "
                     "default.top\n");
    EXPECT_FALSE(saved_alias("default", "ll"));
    EXPECT_FALSE(saved_alias("default", "top"));
    // A failed long script leaves the short one alone.
    EXPECT_TRUE(script_exists("top"));
}

TEST_F(AliasCommandsTest, UnaliasAllEmptiesTheActiveContextOnly)
{
    ASSERT_EQ(run({"alias", "t1:ls", "ll"}), 0);
    ASSERT_EQ(run({"prefer", "work"}), 0);
    // The new context has no aliases, and emptying it still succeeds; "ll" in "default" is not
    // touched.
    EXPECT_EQ(run({"unalias", "--all"}), 0);

    ASSERT_EQ(run({"alias", "t2:top"}), 0);
    ASSERT_EQ(run({"alias", "t2:df"}), 0);
    EXPECT_EQ(run({"unalias", "--all"}), 0);
    EXPECT_FALSE(saved_alias("work", "top"));
    EXPECT_FALSE(saved_alias("work", "df"));
    EXPECT_FALSE(script_exists("df"));
    EXPECT_TRUE(saved_alias("default", "ll"));
    EXPECT_TRUE(script_exists("ll"));
}

TEST_F(AliasCommandsTest, PreferSwitchesContextsAndEmptyOnesDoNotStay)
{
    // "default" is active from the start, so nothing changes and no alias file is written.
    EXPECT_EQ(run({"prefer", "default"}), 0);
    EXPECT_FALSE(fs::exists(alias_file()));

    // A context name may contain a dot, although a dot also separates context and alias in names
    // such as "default.ll".
    EXPECT_EQ(run({"prefer", "my.work"}), 0);
    EXPECT_EQ(saved().active_context_name(), "my.work");
    EXPECT_EQ(run({"prefer", "default"}), 0);
    const auto dict = saved();
    EXPECT_EQ(dict.active_context_name(), "default");
    // size() counts contexts. "my.work" was left without an alias, so it is gone after the switch
    // and only "default" remains.
    EXPECT_EQ(dict.size(), 1u);

    EXPECT_EQ(run({"prefer"}), 1);
    EXPECT_EQ(err(), "The prefer command needs an argument\n");
    EXPECT_EQ(run({"prefer", "a", "b"}), 1);
    EXPECT_EQ(err(), "Wrong number of arguments given\n");
}
// The change is what alias, unalias and prefer are for: one that cannot be saved fails the
// command, reported once, and the file keeps what it held.
TEST_F(AliasCommandsTest, AChangeThatCannotBeSavedFailsItsCommand)
{
    ASSERT_EQ(run({"alias", "t1:ls", "ll"}), 0);
    const auto before = read_text(alias_file());

    // Replaced only after the first alias is saved, so there is a file whose content must survive
    // the failing writes.
    const ReplacedSingleton<FileOps, MockFileOps> file_ops;
    // testing::A names the parameter type to choose between overloads. WillRepeatedly accepts any
    // number of attempts; that the failure is reported once is shown by the exact error text
    // below.
    EXPECT_CALL(*file_ops, write_transactionally(testing::A<const fs::path&>(), _))
        .WillRepeatedly(testing::Throw(std::runtime_error{"disk full"}));
    const std::vector<QStringList> changes{
        {"alias", "t1:ls", "other"}, {"unalias", "ll"}, {"prefer", "work"}};
    for (const auto& words : changes)
    {
        SCOPED_TRACE(words.join(' ').toStdString());
        // A failed save ends with 2, while the refused arguments in the tests above end with 1.
        EXPECT_EQ(run(words), 2);
        EXPECT_EQ(err(), "Error saving aliases dictionary: disk full\n");
        EXPECT_EQ(read_text(alias_file()), before);
    }
}
} // namespace
