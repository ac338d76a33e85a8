/*
 * Exercises AliasDict, which reads a JSON file of alias contexts when constructed and writes it
 * back when a changed dictionary is destroyed. The tests therefore put dictionaries in inner
 * scopes and look at the file, or load it anew, after the closing brace. The fixture supplies a
 * fake terminal that collects save errors, a temporary folder for the file and a captured log for
 * parse errors. Between them the tests cover two file layouts, damaged files kept under a .corrupt
 * name, the merging of changes from several dictionaries, and name lookup across contexts.
 */
#include "mocks/fake_terminal.h"
#include "support/capturing_logger.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <kestrovia/client/common/alias_dict.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

using namespace kestrovia;
using kestrovia::test::FakeTerminal;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

namespace fs = std::filesystem;

namespace
{
class AliasDictTest : public testing::Test
{
protected:
    // The result is built directly in the caller's variable, so there is no temporary whose
    // destructor could save as well. Each call reads the file again and sees what earlier
    // dictionaries saved.
    AliasDict load() { return AliasDict{&term, file}; }

    FakeTerminal term;
    test::TempDir dir;
    // Initialised from dir, so it has to be declared after it.
    fs::path file = dir / "kestrovia_aliases.json";
    test::ScopedCapturingLogger logger;
};

// A save writes each alias over several lines, unlike this text, so a test that compares the file
// with it notices even a rewrite that changes no content.
constexpr auto two_contexts = R"({
    "active-context": "default",
    "contexts": {
        "default": {
            "ll": {"instance": "primary", "command": "ls -l", "working-directory": "map"}
        },
        "other": {
            "top": {"instance": "i2", "command": "top"},
            "up": {"instance": "i2", "command": "uptime", "working-directory": ""},
            "df": {"instance": "i2", "command": "df", "working-directory": null},
            "gone": {}
        }
    }
})";

TEST_F(AliasDictTest, AFileThatHoldsNothingGivesTheEmptyDefaultContextSilently)
{
    // All three are valid JSON without any data. A file of zero length is a different case and
    // counts as broken in a later test.
    for (const auto* text : {"null", "{}", " { } \n"})
    {
        test::write_text(file, text);
        const auto dict = load();
        EXPECT_EQ(dict.active_context_name(), "default");
        ASSERT_EQ(dict.size(), 1u);
        EXPECT_TRUE(dict.get_context().empty());
        EXPECT_TRUE(dict.empty());
    }
    EXPECT_TRUE(logger->snapshot().empty());

    fs::remove(file);
    // The temporary dictionary is destroyed at the end of this statement, so the next check also
    // shows that an unchanged dictionary does not create the file.
    EXPECT_EQ(load().active_context_name(), "default");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(AliasDictTest, ReadsTheCurrentLayout)
{
    test::write_text(file, two_contexts);
    const auto dict = load();

    EXPECT_EQ(dict.active_context_name(), "default");
    EXPECT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict.get_alias("ll"), (AliasDefinition{"primary", "ls -l", "map"}));
    // A missing, empty or null working directory reads as "default".
    EXPECT_EQ(dict.get_alias("top"), (AliasDefinition{"i2", "top", "default"}));
    // "default" is the active context, so "up" and "df" are found in "other" only because their
    // names are unique.
    EXPECT_EQ(dict.get_alias("up")->working_directory, "default");
    EXPECT_EQ(dict.get_alias("df")->working_directory, "default");
    // An alias stored as an empty object is no alias.
    EXPECT_FALSE(dict.find_alias("gone"));
    EXPECT_FALSE(dict.empty());
    EXPECT_TRUE(logger->snapshot().empty());
}

TEST_F(AliasDictTest, ALegacyFileIsReadAsTheDefaultContextAndKeptUntilAChange)
{
    // The legacy layout has the alias names at the top level, with no contexts and no active one.
    const std::string legacy = R"({"ll": {"instance": "primary", "command": "ls -l"}})";
    test::write_text(file, legacy);
    {
        const auto dict = load();
        EXPECT_EQ(dict.get_alias("ll"), (AliasDefinition{"primary", "ls -l", "default"}));
    }
    EXPECT_EQ(test::read_text(file), legacy);

    {
        auto dict = load();
        dict.add_alias("la", {"primary", "ls -a", "default"});
    }
    // The first change converts the whole file: the old alias moves into "default" with its
    // working directory spelled out, and the aliases are written in name order, so "la" comes
    // before the older "ll".
    EXPECT_EQ(test::read_text(file), R"({
    "active-context": "default",
    "contexts": {
        "default": {
            "la": {
                "instance": "primary",
                "command": "ls -a",
                "working-directory": "default"
            },
            "ll": {
                "instance": "primary",
                "command": "ls -l",
                "working-directory": "default"
            }
        }
    }
}
)");
}

TEST_F(AliasDictTest, OneBadEntryKeepsTheOthersAndTheFileUntilAChange)
{
    // A bad working directory, a command that is no text and an alias that is no object, in
    // both layouts.
    const std::string current = R"({
    "active-context": "default",
    "contexts": {
        "default": {
            "ll": {"instance": "primary", "command": "ls -l"},
            "bad": {"instance": "primary", "command": "x", "working-directory": "MAP"}
        },
        "other": {"top": {"instance": "i2", "command": 5}, "up": {"instance": "i2", "command": "uptime"}}
    }
})";
    const std::string legacy =
        R"({"ll": {"instance": "primary", "command": "ls -l"}, "bad": {"instance": "i", "command": "x", "working-directory": "elsewhere"}, "no": 3})";

    for (const auto& text : {current, legacy})
    {
        // A logger for each pass, so that the second layout cannot pass on messages logged for the
        // first.
        test::ScopedCapturingLogger log;
        test::write_text(file, text);
        // The += extends the file name itself, giving kestrovia_aliases.json.corrupt. The copy
        // left by the previous pass is removed so that the check below sees only this pass's copy.
        fs::remove(fs::path{file} += ".corrupt");
        // The time is compared as well as the text, because a rewrite with the same bytes would
        // otherwise go unnoticed.
        const auto before = fs::last_write_time(file);
        {
            const auto dict = load();
            EXPECT_TRUE(dict.get_alias("ll"));
            EXPECT_FALSE(dict.find_alias("bad"));
        }
        EXPECT_TRUE(log->contains(logging::Level::error, "aliases", "Error parsing file"));
        EXPECT_TRUE(log->contains(logging::Level::error, "aliases", "\"bad\""));
        EXPECT_EQ(test::read_text(file), text);
        EXPECT_EQ(fs::last_write_time(file), before);

        {
            auto dict = load();
            dict.add_alias("new", {"primary", "date", "default"});
        }
        const auto saved = AliasDict{&term, file};
        EXPECT_TRUE(saved.get_alias("ll"));
        EXPECT_TRUE(saved.get_alias("new"));
        // What could not be read is not lost: the replaced file is kept beside the new one.
        EXPECT_EQ(test::read_text(fs::path{file} += ".corrupt"), text);
        // Only the current layout's text contains "up". There it has to survive although "top", in
        // the same context, is bad.
        EXPECT_EQ(saved.get_alias("up").has_value(), text == current);
    }
}

TEST_F(AliasDictTest, ABrokenFileGivesAnEmptyDictionaryAndIsKeptAsideWhenReplaced)
{
    // These range from no JSON at all, through JSON that is no object, to objects with an active
    // context of the wrong type or without contexts.
    for (const std::string text :
         {"", "{\"active-context\": ", "[1, 2]", "\"text\"",
          R"({"active-context": 3, "contexts": {}})", R"({"active-context": "default"})"})
    {
        test::ScopedCapturingLogger log;
        test::write_text(file, text);
        {
            const auto dict = load();
            EXPECT_EQ(dict.active_context_name(), "default");
            EXPECT_TRUE(dict.empty());
        }
        EXPECT_TRUE(log->contains(logging::Level::error, "aliases",
                                  "Error parsing file '" + file.string() + "'"))
            << text;
        // Loading alone neither moves nor rewrites the broken file; that waits for a save.
        EXPECT_EQ(test::read_text(file), text);

        {
            auto dict = load();
            dict.add_alias("ll", {"primary", "ls -l", "default"});
        }
        // Nothing removes this copy between passes, so each save has to replace the one kept by
        // the pass before.
        EXPECT_EQ(test::read_text(fs::path{file} += ".corrupt"), text);
        const AliasDict saved{&term, file};
        EXPECT_TRUE(saved.get_alias("ll"));
    }
}

TEST_F(AliasDictTest, ACopyThatReplacedTheFileIsNotKeptAsideAgainByALaterCopy)
{
    test::write_text(file, "{broken");
    {
        // Locals are destroyed in reverse order: second saves and sets the broken file aside, then
        // first saves over a good file. Were first to set the file aside again, second's output
        // would replace "{broken" as the kept copy.
        const auto dict = load();
        auto first = dict;
        auto second = dict;
        first.add_alias("a", {"i", "a", "default"});
        second.add_alias("b", {"i", "b", "default"});
    }
    EXPECT_EQ(test::read_text(fs::path{file} += ".corrupt"), "{broken");
}

TEST_F(AliasDictTest, SavesOnlyAChangedCopy)
{
    test::write_text(file, two_contexts);
    {
        auto dict = load();
        auto copy = dict;
        // Making the active context active again is no change.
        copy.set_active_context("default");
        // A taken name is refused even with a different definition, and the refusal does not mark
        // the copy as changed.
        EXPECT_FALSE(copy.add_alias("ll", {"other", "cmd", "default"}));
        EXPECT_FALSE(copy.remove_alias("nothing"));
        EXPECT_FALSE(copy.remove_context("nothing"));
    }
    EXPECT_EQ(test::read_text(file), two_contexts);

    {
        auto dict = load();
        // Switching the active context is a change worth saving even when no alias was touched.
        dict.set_active_context("other");
    }
    EXPECT_EQ(load().active_context_name(), "other");
}

// Each run of the client changes its own copy: a script that defines aliases at once, a purge
// beside a launch. No run's change may undo another's.
TEST_F(AliasDictTest, CopiesLoadedBeforeEachOthersSavesKeepAllTheirChanges)
{
    test::write_text(file, two_contexts);
    {
        // Both start from the same file, and second is destroyed and saved first. The later save
        // by first still has "top" and the active context "default" in memory, so it must apply
        // only its own changes to what it finds: "default" ends with "a" and "b", "other" with
        // "up" and "df", and "other" stays active.
        auto first = load();
        auto second = load();
        first.add_alias("a", {"i", "a", "map"});
        second.add_alias("b", {"i", "b", "map"});
        // Comes after adding "b", which so lands in "default", and before removing "top", because
        // remove_alias works on the active context.
        second.set_active_context("other");
        second.remove_alias("top");
        first.remove_aliases_for_instance("primary");
    }
    const auto saved = load();
    EXPECT_EQ(saved.active_context_name(), "other");
    for (const auto* kept : {"a", "b", "up", "df"})
        EXPECT_TRUE(saved.find_alias(kept)) << kept;
    for (const auto* removed : {"top", "ll"})
        EXPECT_FALSE(saved.find_alias(removed)) << removed;

    // A run that only passes through a context (a launch that names one for its aliases) leaves
    // the active context to a run that chose one.
    {
        // Destroyed in the reverse order: the chooser saves first.
        auto passer = load();
        auto chooser = load();
        // The block above left "other" active, so the passer starts and ends there and has no net
        // switch to save, although it saves last. The alias "s" stays in "side".
        passer.set_active_context("side");
        passer.add_alias("s", {"i", "s", "map"});
        passer.set_active_context("other");
        chooser.set_active_context("chosen");
    }
    const auto chosen = load();
    EXPECT_EQ(chosen.active_context_name(), "chosen");
    EXPECT_TRUE(chosen.find_alias("s"));

    // Runs that save at the same moment take turns.
    constexpr int runs = 8;
    std::latch start{runs};
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i)
        threads.emplace_back(
            [&, i]
            {
                // Every thread loads and changes its copy before the latch opens, so none can have
                // seen another's alias. The destructors run after it, which makes the eight saves
                // compete for the file.
                auto dict = load();
                dict.add_alias("t" + std::to_string(i), {"i", "t", "map"});
                start.arrive_and_wait();
            });
    for (auto& thread : threads)
        thread.join();
    const auto after = load();
    for (int i = 0; i < runs; ++i)
        EXPECT_TRUE(after.find_alias("t" + std::to_string(i))) << i;
    EXPECT_TRUE(after.find_alias("a"));
}

TEST_F(AliasDictTest, SavingDropsEmptyContextsButTheActiveOne)
{
    {
        // No file exists yet. By the end of the scope "default", "empty-a" and "empty-b" all hold
        // nothing, and only the active "empty-b" is written.
        AliasDict dict{&term, file};
        dict.set_active_context("empty-a");
        dict.set_active_context("empty-b");
        dict.add_alias("x", {"i", "x", "map"});
        dict.remove_alias("x");
    }
    EXPECT_EQ(test::read_text(file), R"({
    "active-context": "empty-b",
    "contexts": {
        "empty-b": {
        }
    }
}
)");
}

TEST_F(AliasDictTest, AFailedSaveIsReportedAndKeepsTheOldFile)
{
    // A regular file stands where a folder is needed, which makes the save fail for every user,
    // root included.
    test::write_text(dir / "not-a-folder", "");
    {
        AliasDict dict{&term, dir / "not-a-folder" / "aliases.json"};
        dict.add_alias("ll", {"primary", "ls -l", "default"});
    }
    EXPECT_THAT(term.err(), HasSubstr("Error saving aliases dictionary: "));
    EXPECT_EQ(term.err().back(), '\n');

    test::write_text(file, two_contexts);
    // A terminal of its own keeps the first error out of the exact comparison below.
    FakeTerminal other;
    {
        AliasDict dict{&other, file};
        // The bad working directory is accepted here and rejected only when the dictionary is
        // saved, by which time the old file must still be whole.
        dict.add_alias("bad", {"primary", "x", "sideways"});
    }
    EXPECT_EQ(other.err(),
              "Error saving aliases dictionary: invalid working_directory string \"sideways\"\n");
    EXPECT_EQ(test::read_text(file), two_contexts);
}

TEST_F(AliasDictTest, ResolvesBareNamesThroughTheActiveContextThenAUniqueOneThenContextDotAlias)
{
    AliasDict dict{&term, "default", {}};
    // Switching to an unknown context creates it, and add_alias fills the active one. The result
    // is "one" with "only", "twice" and "a.b", "two" with "twice", and an empty active "default".
    dict.set_active_context("one");
    dict.add_alias("only", {"i1", "only", "default"});
    dict.add_alias("twice", {"i1", "twice", "default"});
    dict.add_alias("a.b", {"i1", "dotted", "default"});
    dict.set_active_context("two");
    dict.add_alias("twice", {"i2", "twice", "default"});
    dict.set_active_context("default");

    EXPECT_EQ(dict.get_alias("only")->instance, "i1");
    // Two contexts hold "twice" and the active one does not, so the bare name is ambiguous and
    // gives nothing, while find_alias still reports that it exists.
    EXPECT_FALSE(dict.get_alias("twice"));
    EXPECT_FALSE(dict.is_alias_unique("twice"));
    EXPECT_TRUE(dict.find_alias("twice"));
    EXPECT_EQ(dict.get_alias("two.twice")->instance, "i2");
    // The context is "one" and the rest, "a.b", is the alias name, dot included.
    EXPECT_EQ(dict.get_alias("one.a.b")->command, "dotted");
    EXPECT_FALSE(dict.get_alias("three.twice"));
    EXPECT_FALSE(dict.get_alias(""));

    // Unalias finds only what the active context holds, or the dotted form.
    EXPECT_FALSE(dict.get_context_and_alias("only"));
    EXPECT_EQ(dict.get_context_and_alias("one.only"),
              (std::pair<std::string, std::string>{"one", "only"}));
    dict.set_active_context("two");
    // The active context is asked before uniqueness counts, so the name that was ambiguous above
    // now resolves.
    EXPECT_EQ(dict.get_alias("twice")->instance, "i2");
    EXPECT_EQ(dict.get_context_and_alias("twice"),
              (std::pair<std::string, std::string>{"two", "twice"}));
}

TEST_F(AliasDictTest, AnActiveContextThatTheFileLacksLoadsSilentlyAndIsMadeOnTheFirstAlias)
{
    test::write_text(
        file,
        R"({"active-context": "gone", "contexts": {"default": {"ll": {"instance": "p", "command": "ls"}}}})");
    auto dict = load();
    EXPECT_TRUE(logger->snapshot().empty());

    // The inner handler checks the message and rethrows, so that EXPECT_THROW can still check the
    // type.
    EXPECT_THROW(
        {
            try
            {
                dict.get_context();
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "active context \"gone\" does not exist in dictionary");
                throw;
            }
        },
        std::runtime_error);
    // The active context holds nothing to find, but the general lookup on the next line goes on to
    // the unique "ll" in "default".
    EXPECT_FALSE(dict.get_alias_from_current_context("ll"));
    EXPECT_EQ(dict.get_alias("ll")->command, "ls");
    // Neither a question to unalias nor an emptiness test fails on it.
    EXPECT_FALSE(dict.get_context_and_alias("ll"));
    EXPECT_TRUE(dict.get_context_and_alias("default.ll"));
    EXPECT_FALSE(dict.empty());

    EXPECT_TRUE(dict.add_alias("new", {"p", "date", "default"}));
    // The missing context now exists with the new alias alone; "ll" stays in "default".
    EXPECT_EQ(dict.get_context().size(), 1u);
}

TEST_F(AliasDictTest, RemovingTheActiveContextMakesDefaultActive)
{
    AliasDict dict{&term, "work", file};
    dict.add_alias("x", {"i", "x", "default"});

    EXPECT_TRUE(dict.remove_context("work"));
    EXPECT_EQ(dict.active_context_name(), "default");
    // get_context throws for a missing context, so this also shows that "default" exists although
    // the dictionary was started with "work".
    EXPECT_TRUE(dict.get_context().empty());
}

TEST_F(AliasDictTest, RemovingAnInstancesAliasesKeepsTheActiveContext)
{
    AliasDict dict{&term, "default", file};
    dict.add_alias("d1", {"doomed", "a", "default"});
    dict.add_alias("k1", {"kept", "b", "default"});
    dict.set_active_context("side");
    dict.add_alias("d2", {"doomed", "c", "default"});
    dict.set_active_context("doomed");
    dict.add_alias("inside", {"kept", "d", "default"});
    dict.set_active_context("work");

    // Removes "d1" and "d2", which point at the instance, and also the whole context named
    // "doomed". Its alias "inside" belongs to another instance, so it disappears without being
    // listed in the result.
    const auto removed = dict.remove_aliases_for_instance("doomed");

    EXPECT_THAT(removed, UnorderedElementsAre(std::pair<std::string, std::string>{"default", "d1"},
                                              std::pair<std::string, std::string>{"side", "d2"}));
    EXPECT_EQ(dict.active_context_name(), "work");
    EXPECT_FALSE(dict.find_alias("inside"));
    EXPECT_TRUE(dict.find_alias("k1"));

    // The context named after the instance was the active one: "default" is active after.
    dict.set_active_context("kept");
    dict.remove_aliases_for_instance("kept");
    EXPECT_EQ(dict.active_context_name(), "default");
    EXPECT_FALSE(dict.find_alias("k1"));
}

TEST(AliasFile, LivesInTheUsersConfigurationFolder)
{
    // Only the last two parts and absoluteness are checked, so the test does not depend on whose
    // home folder it runs in.
    const auto path = default_aliases_path();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path.filename(), "kestrovia_aliases.json");
    EXPECT_EQ(path.parent_path().filename(), "kestrovia");
}
} // namespace
