/*
 * Drives the client's command line parser over a small set of fake commands and checks the parse
 * code, the chosen command and the text on its two output streams. Parsing takes two passes: the
 * first finds the command word, alias, verbosity and general help, and commandParse then judges
 * the chosen command's own options and arguments. Options and positional arguments are therefore
 * registered between the two calls. The last test is separate from the parser and checks that raw
 * argument bytes survive the trip through QString and back.
 */
#include "mocks/fake_command.h"
#include "mocks/fake_terminal.h"
#include "support/qt_application.h"

#include <kestrovia/client/cli/argparser.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

using namespace kestrovia;
using kestrovia::test::FakeCommand;
using kestrovia::test::FakeTerminal;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace
{
class ArgParserTest : public testing::Test
{
protected:
    ArgParserTest()
    {
        // The names are deliberately out of order. The general help is expected to list commands
        // alphabetically, and the sort below hands the parser a vector already in that order.
        for (const auto* name : {"list", "disable-zones", "exec", "help", "launch", "version"})
            commands.push_back(std::make_unique<FakeCommand>(*stub, &term, name));
        std::sort(commands.begin(), commands.end(),
                  [](const auto& a, const auto& b) { return a->name() < b->name(); });
    }

    // Each call builds a new parser, so options, chosen command, verbosity and alias never carry
    // over from an earlier parse. The streams do carry over, which is why tests that parse twice
    // empty out or err in between.
    ParseCode parse(QStringList words, const std::optional<AliasDict>& aliases = std::nullopt)
    {
        // The parser takes the first word as the program, as in argv, so the tests pass only what
        // follows it.
        words.prepend(program);
        parser = std::make_unique<ArgParser>(words, commands, out, err);
        parser->setApplicationDescription(QStringLiteral("The description."));
        return parser->parse(aliases);
    }

    // Call only after a parse, since parser is null until then. The "(none)" result turns a
    // missing command into a readable mismatch instead of a null dereference.
    std::string chosen() const
    {
        return parser->chosenCommand() ? parser->chosenCommand()->name() : "(none)";
    }

    // Needs a live QCoreApplication when the fixture is constructed; without one the argument list
    // is empty and first() has nothing to return.
    const QString program = QCoreApplication::arguments().first();
    // Initialised from program, so it must stay declared after it. baseName drops the folder and
    // everything from the first dot: "/tmp/client_tests.exe" would give "client_tests".
    const std::string program_name = QFileInfo{program}.baseName().toStdString();
    FakeTerminal term;
    // gRPC channels connect lazily, so creating one for a socket path that does not exist succeeds
    // and no server is needed.
    std::unique_ptr<Rpc::StubInterface> stub =
        Rpc::NewStub(grpc::CreateChannel("unix:/nonexistent", grpc::InsecureChannelCredentials()));
    // Declared after term and stub, which the commands are given by pointer and reference, so that
    // the commands are destroyed first. The parser refers to this vector and to both streams, and
    // comes last for the same reason.
    std::vector<cmd::Command::UPtr> commands;
    std::ostringstream out;
    std::ostringstream err;
    std::unique_ptr<ArgParser> parser;
};

// An empty command line gets the full help on out and nothing on err, yet still maps to a failing
// exit code. The whole text is compared, so adding a command to the fixture or a global option to
// the parser changes the expected string.
TEST_F(ArgParserTest, NothingToDoPrintsTheGeneralHelpAndIsACommandFailure)
{
    EXPECT_EQ(parse({}), ParseCode::CommandFail);
    EXPECT_EQ(parser->returnCodeFrom(ParseCode::CommandFail), ReturnCode::CommandFail);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str(),
              "Usage: " + program_name +
                  " [options] <command>\n"
                  "The description.\n\n"
                  "Options:\n"
                  "  -?, -h, --help  Displays help on commandline options\n"
                  "  -v, --verbose   Increase logging verbosity. Repeat the 'v' in the short\n"
                  "                  option for more detail. Maximum verbosity is obtained with 4\n"
                  "                  (or more) v's, i.e. -vvvv.\n\n"
                  "Available commands:\n"
                  "  disable-zones  Short help of disable-zones\n"
                  "  exec           Short help of exec\n"
                  "  help           Short help of help\n"
                  "  launch         Short help of launch\n"
                  "  list           Short help of list\n"
                  "  version        Short help of version\n");
}

TEST_F(ArgParserTest, HelpAloneIsAnsweredHereButAfterACommandWordItIsTheCommands)
{
    EXPECT_EQ(parse({"--help"}), ParseCode::HelpRequested);
    EXPECT_THAT(out.str(), HasSubstr("Available commands:"));
    EXPECT_EQ(parser->returnCodeFrom(ParseCode::HelpRequested), ReturnCode::Ok);

    out.str("");
    // With a command word present the first pass prints nothing and returns Ok; the help request
    // is left for commandParse to answer.
    EXPECT_EQ(parse({"launch", "-h"}), ParseCode::Ok);
    EXPECT_EQ(chosen(), "launch");
    EXPECT_EQ(out.str(), "");
}

TEST_F(ArgParserTest, TheVersionOptionChoosesTheVersionCommandAndIsNotListed)
{
    // The second case shows the option overriding a command word that is also present.
    for (const auto& words :
         {QStringList{"--version"}, QStringList{"list", "--version"}, QStringList{"-V"}})
    {
        EXPECT_EQ(parse(words), ParseCode::Ok) << words.join(' ').toStdString();
        EXPECT_EQ(chosen(), "version");
    }
    // out is not emptied in this test, so the check below covers the output of all four parses.
    parse({"-h"});
    EXPECT_THAT(out.str(), Not(HasSubstr("version details")));
}

TEST_F(ArgParserTest, CountsTheFirstVerbosityArgument)
{
    struct Case
    {
        QStringList words;
        int level;
    };
    // Six v's are capped at 4. In "-v -vvv" only the first argument counts, giving 1 rather than
    // 4, and "-vh" gives 0 because the bundle holds something other than v's.
    for (const auto& [words, level] :
         {Case{{"list"}, 0}, Case{{"-v", "list"}, 1}, Case{{"list", "--verbose"}, 1},
          Case{{"-vv", "list"}, 2}, Case{{"-vvv", "list"}, 3}, Case{{"-vvvvvv", "list"}, 4},
          Case{{"-v", "-vvv", "list"}, 1}, Case{{"-vh", "list"}, 0}})
    {
        parse(words);
        EXPECT_EQ(parser->verbosityLevel(), level) << words.join(' ').toStdString();
    }
}

TEST_F(ArgParserTest, AWordThatIsNoCommandIsAnErrorUnlessHelpWasAsked)
{
    EXPECT_EQ(parse({"frobnicate"}), ParseCode::CommandLineError);
    // This message goes to out, whereas the complaint about an unknown option goes to err.
    EXPECT_EQ(out.str(), "Error: Unknown command or alias 'frobnicate' (try \"kestrovia help\" or "
                         "\"kestrovia aliases\")\n");

    out.str("");
    EXPECT_EQ(parse({"frobnicate", "--help"}), ParseCode::HelpRequested);
    EXPECT_THAT(out.str(), StartsWith("Usage: "));
}

TEST_F(ArgParserTest, AnUnknownOptionWithoutACommandIsACommandLineError)
{
    EXPECT_EQ(parse({"--bogus"}), ParseCode::CommandLineError);
    EXPECT_EQ(err.str(), "Unknown option 'bogus'.\n\n");
    EXPECT_THAT(out.str(), StartsWith("Usage: " + program_name + " [options] <command>\n"));
    EXPECT_EQ(parser->returnCodeFrom(ParseCode::CommandLineError), ReturnCode::CommandLineError);

    // With a command word, the command's own pass judges its options.
    err.str("");
    EXPECT_EQ(parse({"list", "--bogus"}), ParseCode::Ok);
    // The first pass accepted "--bogus" because a command word was there; the same option is
    // rejected once the command's own pass runs.
    EXPECT_EQ(parser->commandParse(parser->chosenCommand()), ParseCode::CommandLineError);
    EXPECT_EQ(err.str(), "Unknown option 'bogus'.\n");
}

TEST_F(ArgParserTest, AnAliasBecomesAnExecCommandLineButACommandWordWins)
{
    AliasDict aliases{&term, "default", {}};
    aliases.add_alias("ll", {"primary", "ls -l", "map"});
    aliases.add_alias("list", {"primary", "ls", "default"});

    // "ll" expands to exec on "primary" with "ls -l", which stays a single word, and "-a" is
    // appended after it. The "--" keeps "-a" from being read as an option, and "-v" before the
    // alias still takes effect.
    EXPECT_EQ(parse({"-v", "ll", "--", "-a"}, aliases), ParseCode::Ok);
    EXPECT_EQ(chosen(), "exec");
    // Stops the test here if no alias was recorded, because the next line dereferences the result.
    ASSERT_TRUE(parser->executeAlias());
    EXPECT_EQ(parser->executeAlias()->working_directory, "map");
    parser->addPositionalArgument("rest", "rest");
    ASSERT_EQ(parser->commandParse(parser->chosenCommand()), ParseCode::Ok);
    EXPECT_EQ(parser->positionalArguments(), (QStringList{"primary", "ls -l", "-a"}));
    EXPECT_TRUE(parser->containsArgument("--"));
    EXPECT_TRUE(parser->isSet("verbose"));

    // An alias called "list" exists too, but the command is matched first, so no alias is
    // recorded.
    EXPECT_EQ(parse({"list"}, aliases), ParseCode::Ok);
    EXPECT_EQ(chosen(), "list");
    EXPECT_FALSE(parser->executeAlias());

    // Without a dictionary (a command re-running another line) no alias is looked up.
    EXPECT_EQ(parse({"ll"}), ParseCode::CommandLineError);
}

TEST_F(ArgParserTest, AnAliasNamedLikeTheProgramWordIsTakenAsTheCommandWord)
{
    // Typed from the search path, the program word is the client's bare name: an alias of that
    // name (the client inside the instance) is the command word, not the program word.
    AliasDict aliases{&term, "default", {}};
    aliases.add_alias("kestrovia", {"primary", "kestrovia", "default"});

    // Built directly because parse() would prepend the test binary's own path, and the case
    // depends on the program word being equal to the alias name. The "list" after "--" must end up
    // as an argument of exec, not as the client's own command.
    parser = std::make_unique<ArgParser>(QStringList{"kestrovia", "kestrovia", "--", "list"},
                                         commands, out, err);
    ASSERT_EQ(parser->parse(aliases), ParseCode::Ok);
    EXPECT_EQ(chosen(), "exec");
    parser->addPositionalArgument("rest", "rest");
    ASSERT_EQ(parser->commandParse(parser->chosenCommand()), ParseCode::Ok);
    EXPECT_EQ(parser->positionalArguments(), (QStringList{"primary", "kestrovia", "list"}));
}

TEST_F(ArgParserTest, FindsCommandsByAnyOfTheirNamesExactly)
{
    // Appended after the fixture's sort, so lookup has to work on a vector that is not in order.
    // The alternative name "rm" must lead to the command whose name() is "delete".
    commands.push_back(std::make_unique<FakeCommand>(*stub, &term, "delete", nullptr,
                                                     std::vector<std::string>{"rm"}));
    parse({"rm"});
    EXPECT_EQ(chosen(), "delete");
    // Matching is case-sensitive, and a miss gives null.
    EXPECT_EQ(parser->findCommand("LIST"), nullptr);
    EXPECT_EQ(parser->findCommand("list")->name(), "list");
}

TEST_F(ArgParserTest, CommandHelpNamesTheCommandAndItsArgumentsOnly)
{
    parse({"launch", "--help"});
    // Registered after the first pass and before commandParse, so that the help printed by the
    // second pass includes them. The last argument, "name", is what appears as <name> in the
    // option list.
    parser->addOption(QCommandLineOption{{"n", "name"}, "Name for the instance.", "name"});
    parser->addPositionalArgument("image", "Image to launch.", "[image]");
    EXPECT_EQ(parser->commandParse(parser->chosenCommand()), ParseCode::HelpRequested);

    const auto help = out.str();
    EXPECT_THAT(help, StartsWith("Usage: " + program_name +
                                 " launch [options] [image]\n"
                                 "Description of launch.\n"));
    EXPECT_THAT(help, HasSubstr("  -n, --name <name>  Name for the instance.\n"));
    EXPECT_THAT(help, HasSubstr("Arguments:\n  image"));
    EXPECT_THAT(help, Not(HasSubstr("The command to execute")));

    out.str("");
    // A fresh parser, so the image argument registered above is gone and no Arguments section may
    // appear.
    parse({"list", "--help"});
    parser->commandParse(parser->chosenCommand());
    EXPECT_THAT(out.str(), StartsWith("Usage: " + program_name + " list [options]\n"));
    EXPECT_THAT(out.str(), Not(HasSubstr("Arguments:")));
}

TEST_F(ArgParserTest, AnOptionsValueThatLooksLikeShortOptionsAsksForNoHelp)
{
    // "-Phome" holds an "h": unknown options in the first pass, the value of -d in the second.
    for (const QStringList& words : {QStringList{"exec", "vm", "-d", "-Phome", "--", "pwd"},
                                     QStringList{"exec", "vm", "-d-h"}})
    {
        SCOPED_TRACE(words.join(' ').toStdString());
        out.str("");
        parse(words);
        // Once -d is known to take a value, the second pass consumes "-Phome" as that value
        // instead of splitting it into single letters, one of which is h.
        parser->addOption(QCommandLineOption{{"d", "working-directory"}, "Folder.", "dir"});
        EXPECT_EQ(parser->commandParse(parser->chosenCommand()), ParseCode::Ok);
        EXPECT_EQ(out.str(), "");
    }
    // The parser left by the loop is that of the last case, where "-d-h" carries its value
    // attached.
    EXPECT_EQ(parser->value("d"), "-h");

    // A separate -h after the completed value still counts as a help request.
    parse({"exec", "vm", "-d", "-Phome", "-h"});
    parser->addOption(QCommandLineOption{{"d", "working-directory"}, "Folder.", "dir"});
    EXPECT_EQ(parser->commandParse(parser->chosenCommand()), ParseCode::HelpRequested);
}

TEST_F(ArgParserTest, TheHelpCommandCanForceAnotherCommandsHelp)
{
    parse({"help", "list"});
    parser->forceCommandHelp();
    // The command passed in need not be the chosen one: the line was "help list", yet the help
    // printed is that of list.
    EXPECT_EQ(parser->commandParse(parser->findCommand("list")), ParseCode::HelpRequested);
    EXPECT_THAT(out.str(), StartsWith("Usage: " + program_name + " list [options]"));

    out.str("");
    // Prints at once, with no further parse.
    parser->forceGeneralHelp();
    EXPECT_THAT(out.str(), HasSubstr("Available commands:"));
}

TEST_F(ArgParserTest, RefusesAVerbosityLevelOutOfRange)
{
    parse({"list"});
    parser->setVerbosityLevel(3);
    // The nearest values outside 0 to 4 on either side. Each is refused with its own message and
    // the level stays at 3, unlike a long run of v's, which is capped.
    for (int level : {5, -1})
        parser->setVerbosityLevel(level);
    EXPECT_EQ(parser->verbosityLevel(), 3);
    EXPECT_EQ(err.str(), "Verbosity level is incorrect. Must be between 0 and 4.\n"
                         "Verbosity level is incorrect. Must be between 0 and 4.\n");
}
} // namespace

namespace
{
// Every argument comes back as the bytes it was given, UTF-8 or not, and the UTF-8 ones read as
// the text they are, so that the parser and the messages see them as before.
TEST(ArgumentBytes, EveryArgumentRoundTripsAndUtf8ReadsAsItsText)
{
    const std::vector<std::string> valid{
        "", "plain -x", "caf\xc3\xa9", "\xe2\x82\xac 1", "\xf0\x9f\x90\xa6", "\xef\xbf\xbd"};
    const std::vector<std::string> invalid{
        "caf\xe9",           // a Latin-1 byte
        "\xff\xfe",          // never in UTF-8
        "a\xe2\x82",         // a sequence cut short at the end
        "\xe2\x82x",         // a sequence cut short before a letter
        "\xc0\xaf",          // an overlong '/'
        "\xed\xa0\x80",      // an encoded surrogate
        "\xf4\x90\x80\x80",  // beyond Unicode
        "\x80 lone",         // a continuation byte alone
        "\xed\xb2\x80\xff"}; // the bytes that stand for an escaped byte, and one more
    // Valid arguments come first, so an index below valid.size() tells the two kinds apart in the
    // loop: 0 to 5 are valid, 6 to 14 are not.
    std::vector<std::string> all = valid;
    all.insert(all.end(), invalid.begin(), invalid.end());
    // The pointers refer into the strings of all, which must not grow or change after this. No
    // null pointer ends the array, so the count alone bounds it.
    std::vector<char*> argv;
    for (auto& argument : all)
        argv.push_back(argument.data());

    const auto arguments = arguments_of(static_cast<int>(argv.size()), argv.data());
    // Must hold before the loop, which uses the same index in both lists.
    ASSERT_EQ(arguments.size(), static_cast<qsizetype>(all.size()));
    for (qsizetype i = 0; i < arguments.size(); ++i)
    {
        const auto& bytes = all[static_cast<std::size_t>(i)];
        EXPECT_EQ(argument_bytes(arguments[i]), bytes) << i;
        // Valid UTF-8 has to read as ordinary text. For the rest, plain toStdString gives other
        // bytes than were passed in, so only argument_bytes recovers them.
        if (static_cast<std::size_t>(i) < valid.size())
            EXPECT_EQ(arguments[i], QString::fromStdString(bytes)) << i;
        else
            EXPECT_NE(arguments[i].toStdString(), bytes) << i;
    }
    // Text that no argument made is written as UTF-8.
    EXPECT_EQ(argument_bytes(QStringLiteral("\u00e9t\u00e9")), "\xc3\xa9t\xc3\xa9");
}
} // namespace
