/*
 * Runs the exec command through the whole client and checks what the remote command printed, what
 * the client reported and which calls the daemon received. The fixture's members script the
 * daemon: mounts, info_status and ssh_info_statuses shape its replies, while nested_result sets
 * how a nested start ends. After a run, info_calls, ssh_info_calls and nested_lines tell what was
 * asked, and they add up over the runs of one test. Most remote commands are real shell lines, so
 * a quoting mistake would show up as changed output or as text on the error stream. One plain test
 * calls cmd::instance_path_of directly, with no client run.
 */
#include "command_test.h"
#include "mocks/fake_terminal.h"
#include "support/temp_dir.h"

#include <kestrovia/utils/alias_definition.h>

#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace testing;

namespace kestrovia::test
{
namespace
{
grpc::Status status_of(grpc::StatusCode code, const std::string& message)
{
    return {code, message};
}

// Runs the test's part in a folder of its choosing, and goes back afterwards.
class CurrentDirectory
{
public:
    // The old folder is saved in the initializer list, before the body changes it. A folder that
    // can't be entered makes fs::current_path throw, and the test then fails at this point.
    explicit CurrentDirectory(const fs::path& directory) : previous{fs::current_path()}
    {
        fs::current_path(directory);
    }
    // Locals are destroyed in reverse order, so an object declared after a TempDir takes the
    // process out of that folder before the TempDir itself is destroyed.
    ~CurrentDirectory() { fs::current_path(previous); }

private:
    fs::path previous;
};

// Keeps the pairs in the order given. The order matters to callers, since the first mount that
// holds a folder decides its mapping. An empty list gives a MountInfo without paths.
MountInfo mount_info(std::vector<std::pair<std::string, std::string>> source_and_target)
{
    MountInfo info;
    for (const auto& [source, target] : source_and_target)
    {
        auto& paths = *info.add_mount_paths();
        paths.set_source_path(source);
        paths.set_target_path(target);
    }
    return info;
}

using ExecTest = CommandTest;

TEST_F(ExecTest, BothStreamsOfTheRemoteCommandArriveAndItsExitStatusIsTheClients)
{
    PipeTerminal term;
    // The remote shell writes one word to each stream and exits with 7, so swapped streams or a
    // lost status would each fail a separate check below.
    const auto result =
        run({"exec", "vm", "--", "sh", "-c", "echo out; echo err >&2; exit 7"}, term);

    // VMReturnCode and ReturnCode are separate alternatives of the variant: a remote 7 is not
    // equal to a client code of the same number.
    EXPECT_EQ(result, ReturnCodeVariant{VMReturnCode{7}}) << term.err();
    EXPECT_EQ(term.console_output(), "out\n");
    EXPECT_EQ(term.console_errors(), "err\n");
    // The daemon's log lines reach the error stream unchanged.
    EXPECT_EQ(term.err(), "[daemon] looking up\n");
    ASSERT_EQ(ssh_info_calls().size(), 1u);
    EXPECT_THAT(names_in(ssh_info_calls()[0]), ElementsAre("vm"));
}

TEST_F(ExecTest, TheUsersInputReachesTheRemoteCommand)
{
    // Two lines of input and then its end: wc prints its count only once its input closes, so the
    // expected 2 also shows that the end of input was passed on.
    PipeTerminal term{"one\ntwo\n"};
    EXPECT_EQ(run({"exec", "vm", "--", "wc", "-l"}, term), ReturnCodeVariant{VMReturnCode{0}});
    EXPECT_EQ(term.console_output(), "2\n");
}

// Folders whose names a shell would take apart if they were not quoted.
const std::vector<std::string> hostile_names{"with space",
                                             "semi;echo INJECTED >&2",
                                             "$(echo INJECTED >&2)",
                                             "`echo INJECTED >&2`",
                                             "quotes'\"and\\backslash",
                                             "line\nfeed",
                                             "dash -n",
                                             "&& echo INJECTED >&2 #"};

TEST_F(ExecTest, AWorkingDirectoryRunsNothingButTheCommandWhateverItsName)
{
    TempDir dir;
    // Each name that injects a command would write INJECTED to the error stream, which is why the
    // check for an empty error stream matters as much as the printed folder.
    for (const auto& hostile : hostile_names)
    {
        const auto folder = dir / hostile;
        fs::create_directories(folder);
        // The first command is a single word. The second has a script and an argument with a
        // semicolon, a space and a dollar sign, so the words are tested for quoting along with the
        // folder.
        for (const QStringList& command :
             {QStringList{"pwd"}, QStringList{"sh", "-c", "pwd; echo \"$1\"", "sh", "a;b $x"}})
        {
            SCOPED_TRACE(hostile + " / " + command.join(' ').toStdString());
            PipeTerminal term;
            auto words =
                QStringList{"exec", "vm", "-d", QString::fromStdString(folder.string()), "--"};
            words << command;
            EXPECT_EQ(run(words, term), ReturnCodeVariant{VMReturnCode{0}}) << term.err();

            // In the longer command the word after the script becomes $0 and "a;b $x" becomes $1,
            // so echo adds that text as a second line. For plain pwd the folder's line is all
            // there is.
            const auto expected =
                folder.string() + "\n" + (command.size() > 1 ? std::string{"a;b $x\n"} : "");
            EXPECT_EQ(term.console_output(), expected);
            EXPECT_EQ(term.console_errors(), "");
        }
    }
    // An explicit folder is taken as it is: the daemon is not asked for mounts.
    EXPECT_THAT(info_calls(), IsEmpty());
}

// A relative folder is found from the login folder, also one whose name begins with a dash,
// which cd would otherwise take for its options ("-P" alone would run the command at home).
TEST_F(ExecTest, ARelativeFolderThatBeginsWithADashIsThatFolder)
{
    // The folder has to be created in the real login folder, because a relative -d value is
    // resolved there by the remote side and not against the test's current folder.
    const auto* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const fs::path login{user->pw_dir};
    // No "V" in the name: the first pass reads a dash-led value as short options, and a "-V"
    // among them asks for the version whatever command the line names.
    const auto name = "-Pkestrovia-dash-folder-" + std::to_string(::getpid());
    // The process id in the name keeps test processes running at the same time from using one
    // folder. If the folder is there already, create_directory returns false and the assertion
    // stops the test before the cleanup below is set up.
    const auto folder = login / name;
    ASSERT_TRUE(fs::create_directory(folder));
    // A shared_ptr made with a deleter runs it even for a null pointer, so this acts as a scope
    // guard: the folder is removed on each way out of the test, including a failed assertion.
    const auto made = std::shared_ptr<void>(nullptr, [&](void*) { fs::remove(folder); });
    for (const QStringList& command : {QStringList{"pwd"}, QStringList{"sudo", "pwd"}})
    {
        // Without sudo just this form is left out; the plain pwd form has been checked by then.
        if (command.front() == "sudo" && access("/usr/bin/sudo", X_OK) != 0)
            continue;
        SCOPED_TRACE(command.join(' ').toStdString());
        PipeTerminal term;
        auto words = QStringList{"exec", "vm", "-d", QString::fromStdString(name), "--"};
        words << command;
        EXPECT_EQ(run(words, term), ReturnCodeVariant{VMReturnCode{0}}) << term.err();
        // The expected path has its symbolic links resolved, so a login folder reached through a
        // link is compared by its real location.
        EXPECT_EQ(term.console_output(), fs::canonical(folder).string() + "\n");
    }
}

TEST_F(ExecTest, TheSudoFormQuotesTheFolderTheUserAndTheWordsForTheInnerShellToo)
{
    // GTEST_SKIP returns from the test body, so none of the folders below are created.
    if (access("/usr/bin/sudo", X_OK) != 0)
        GTEST_SKIP() << "sudo is not installed";

    TempDir dir;
    for (const auto& hostile : hostile_names)
    {
        SCOPED_TRACE(hostile);
        const auto folder = dir / hostile;
        fs::create_directories(folder);
        PipeTerminal term;
        // The sudo form passes through two shells, so each special character must survive being
        // parsed twice. The script prints the folder, the user and its argument on lines of their
        // own, one for each value that needs the quoting.
        EXPECT_EQ(run({"exec", "vm", "-d", QString::fromStdString(folder.string()), "--", "sudo",
                       "sh", "-c", "pwd; id -un; echo \"$1\"", "sh", "x;y $(z)"},
                      term),
                  ReturnCodeVariant{VMReturnCode{0}})
            << term.err();
        // The user printed has to be the one the SSH server logs in, though the command goes
        // through sudo. The text $(z) must come out literally; had a shell expanded it, the line
        // would differ and an error would appear.
        EXPECT_EQ(term.console_output(), folder.string() + "\n" + sshd.user() + "\nx;y $(z)\n");
        EXPECT_EQ(term.console_errors(), "");
    }
}

TEST_F(ExecTest, TheCurrentFolderInsideAMountRunsTheCommandInItsInstanceSidePath)
{
    // Both sides are on this machine: the "instance" folder is the mount's target.
    TempDir dir;
    // The host folder has a plain name, while the guest folder and the subfolder carry shell code.
    // The mapped path is joined from both, so its mount part and its remainder are each tested for
    // quoting.
    const auto host = dir / "host";
    const auto guest = dir / "guest; echo INJECTED >&2";
    const auto sub = "sub $(echo INJECTED >&2)";
    fs::create_directories(host / sub);
    fs::create_directories(guest / sub);
    // The first mount doesn't hold the current folder and has to be passed over before the second
    // one matches.
    mounts = mount_info({{"/elsewhere", "/nowhere"}, {host.string(), guest.string()}});

    PipeTerminal term;
    {
        // The client reads the current folder during run, so the change must last for that call;
        // the inner block ends it before the results are checked.
        const CurrentDirectory in{host / sub};
        EXPECT_EQ(run({"exec", "vm", "-v", "--", "pwd"}, term), ReturnCodeVariant{VMReturnCode{0}})
            << term.err();
    }
    EXPECT_EQ(term.console_output(), (guest / sub).string() + "\n");
    EXPECT_EQ(term.console_errors(), "");

    ASSERT_EQ(info_calls().size(), 1u);
    const auto info = info_calls()[0];
    // The mapping needs just the mounts of one instance, so the request names that instance
    // without a snapshot and declines the runtime information.
    ASSERT_EQ(info.instance_snapshot_pairs_size(), 1);
    EXPECT_EQ(info.instance_snapshot_pairs(0).instance_name(), "vm");
    EXPECT_FALSE(info.instance_snapshot_pairs(0).has_snapshot_name());
    EXPECT_TRUE(info.no_runtime_information());
    // A single -v has to reach both requests, the one for the mounts and the one for the SSH
    // details.
    EXPECT_EQ(info.verbosity_level(), 1);
    EXPECT_EQ(ssh_info_calls().at(0).verbosity_level(), 1);
}

TEST_F(ExecTest, WhetherTheFolderIsMappedIsTheOptionsOrTheAliasesChoice)
{
    TempDir dir;
    // The test's folder is mapped to /tmp, which exists on any usual Unix system, so a mapped run
    // prints exactly /tmp and can be told from one in the login folder.
    mounts = mount_info({{dir.path().string(), "/tmp"}});
    const CurrentDirectory in{dir.path()};

    FakeTerminal alias_term;
    const auto alias = [&alias_term](const std::string& mode)
    {
        // Each call builds a fresh dictionary holding one alias, "here", so the cases differ in
        // the mapping mode alone. The captured alias_term must outlive the dictionaries, hence its
        // place before them.
        AliasDict aliases{&alias_term, "default", {}};
        aliases.add_alias("here", AliasDefinition{"vm", "pwd", mode});
        return aliases;
    };
    struct Case
    {
        QStringList words;
        std::optional<AliasDict> aliases;
        std::string output;
    };
    // The word "login" stands for a run that isn't mapped. It is a marker for the loop below, not
    // text that pwd is expected to print.
    const std::vector<Case> cases{
        {{"exec", "vm", "--", "pwd"}, std::nullopt, "/tmp\n"},
        {{"exec", "vm", "-n", "--", "pwd"}, std::nullopt, "login"},
        {{"here"}, alias("map"), "/tmp\n"},
        {{"here"}, alias("default"), "login"},
        // The alias's mode holds over the option.
        {{"here", "-n"}, alias("map"), "/tmp\n"},
    };
    for (const auto& [words, aliases, output] : cases)
    {
        SCOPED_TRACE(words.join(' ').toStdString());
        // The list of calls grows over the cases, so each one is judged by the difference: no new
        // call when the folder isn't mapped, exactly one when it is.
        const auto calls_before = info_calls().size();
        PipeTerminal term;
        EXPECT_EQ(run(words, term, aliases), ReturnCodeVariant{VMReturnCode{0}}) << term.err();
        const auto printed = term.console_output();
        if (output == "login")
        {
            EXPECT_NE(printed, "/tmp\n");
            EXPECT_EQ(info_calls().size(), calls_before);
        }
        else
        {
            EXPECT_EQ(printed, output);
            EXPECT_EQ(info_calls().size(), calls_before + 1);
        }
    }
}

TEST_F(ExecTest, AnAliasOfSeveralWordsRunsThemAsWordsWithTheUsersArgumentsAfter)
{
    FakeTerminal alias_term;
    AliasDict aliases{&alias_term, "default", {}};
    // The double space must not produce an empty word. Split, the alias gives printf, a format and
    // "a"; the user's two arguments follow, and the three %s yield a|b c|d;e. The bars also show
    // that no shell took them for pipes.
    aliases.add_alias("greet", AliasDefinition{"vm", "printf  %s|%s|%s\\n a", "default"});
    aliases.add_alias("one", AliasDefinition{"vm", "echo", "default"});
    struct Case
    {
        QStringList words;
        std::string output;
    };
    // In the second case the client stops reading options at --, so -n goes to echo and suppresses
    // the newline. The two spaces in "x  y" survive because the word isn't split again.
    const std::vector<Case> cases{
        {{"greet", "b c", "d;e"}, "a|b c|d;e\n"},
        // A word the user gives stays one word, whatever it holds.
        {{"one", "--", "-n", "x  y"}, "x  y"},
    };
    for (const auto& [words, output] : cases)
    {
        SCOPED_TRACE(words.join(' ').toStdString());
        PipeTerminal term;
        EXPECT_EQ(run(words, term, aliases), ReturnCodeVariant{VMReturnCode{0}}) << term.err();
        EXPECT_EQ(term.console_output(), output);
        EXPECT_EQ(term.console_errors(), "");
    }
}

TEST(InstancePathOf, FindsTheMountHoldingTheFolderComponentByComponent)
{
    struct Case
    {
        std::string host;
        std::vector<std::pair<std::string, std::string>> mounts;
        std::optional<std::string> expected;
    };
    // When the folder is the mount's source itself, nothing is left to append and the result ends
    // in a slash, as in /home/guest/me/. Sources are normalized first: /home/x/../me/. becomes
    // /home/me, so /home/me/a maps to /m/a.
    const std::vector<Case> cases{
        {"/home/me/proj", {{"/home/me", "/home/guest/me"}}, "/home/guest/me/proj"},
        {"/home/me", {{"/home/me", "/home/guest/me"}}, "/home/guest/me/"},
        {"/home/me/a/b", {{"/home/me/", "/m"}}, "/m/a/b"},
        {"/home/me/a", {{"/home/x/../me/.", "/m"}}, "/m/a"},
        {"/home/me/proj", {{"/srv", "/srv"}}, std::nullopt},
        {"/home/me/proj", {}, std::nullopt},
        // Exact components: no letter-case folding, no partial names.
        {"/home/Me/proj", {{"/home/me", "/m"}}, std::nullopt},
        {"/home/mega", {{"/home/me", "/m"}}, std::nullopt},
        // The first mount that holds the folder decides.
        {"/home/me/proj", {{"/home/me", "/a"}, {"/home/me/proj", "/b"}}, "/a/proj"},
        {"/home/me/proj", {{"/srv", "/s"}, {"/home/me/proj", "/b"}}, "/b/"},
    };
    for (const auto& [host, mounts, expected] : cases)
    {
        SCOPED_TRACE(host);
        // An empty optional means that no mount holds the folder, which is different from an empty
        // path.
        EXPECT_EQ(cmd::instance_path_of(host, mount_info(mounts)), expected);
    }

    // A relative source is taken from the current folder.
    TempDir dir;
    const CurrentDirectory in{dir.path()};
    EXPECT_EQ(cmd::instance_path_of(dir / "x", mount_info({{".", "/m"}})), "/m/x");
}

TEST_F(ExecTest, CommandLineErrorsAreReportedBeforeAnyCall)
{
    FakeTerminal alias_term;
    AliasDict aliases{&alias_term, "default", {}};
    aliases.add_alias("ll", AliasDefinition{"vm", "ls", "default"});
    const std::string inner_hint = "\nOptions to the inner command should come after \"--\", like "
                                   "this:\nkestrovia exec <instance> -- <command> <arguments>\n";
    const std::string alias_hint = "\nOptions to the alias should come after \"--\", like "
                                   "this:\nkestrovia <alias> -- <arguments>\n";
    struct Case
    {
        QStringList words;
        std::string error;
        // False compares the whole error text. True pins just its beginning and its end, leaving
        // the text in between open.
        bool ends_with{false};
    };
    // The hint about -- is expected where an unknown option follows the command or alias without a
    // -- on the line. The -z case has one, and gets the bare message.
    const std::vector<Case> cases{
        {{"exec", "vm", "ls", "-l"}, inner_hint, true},
        {{"exec", "-z", "vm", "--", "ls"}, "Unknown option 'z'.\n"},
        {{"ll", "-l"}, alias_hint, true},
        {{"exec", "vm", "-d", "/x", "-n", "--", "ls"},
         "Options --working-directory and --no-map-working-directory clash\n"},
        {{"exec", "vm"}, "Wrong number of arguments\n"},
        {{"exec"}, "Wrong number of arguments\n"},
    };
    for (const auto& [words, error, ends_with] : cases)
    {
        SCOPED_TRACE(words.join(' ').toStdString());
        PipeTerminal term;
        EXPECT_EQ(run(words, term, aliases), ReturnCodeVariant{ReturnCode::CommandLineError});
        if (ends_with)
        {
            // The option letter is fixed here because both cases that set ends_with use -l.
            EXPECT_THAT(term.err(), StartsWith("Unknown option 'l'.\n"));
            EXPECT_THAT(term.err(), EndsWith(error));
        }
        else
        {
            EXPECT_EQ(term.err(), error);
        }
    }
    // Checked once after the loop: the lists add up, so a call made by any of the cases would show
    // here.
    EXPECT_THAT(ssh_info_calls(), IsEmpty());
    EXPECT_THAT(info_calls(), IsEmpty());

    PipeTerminal term;
    // Help counts as success and goes to the output stream, unlike the errors above.
    EXPECT_EQ(run({"exec", "--help"}, term), ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_THAT(term.out(), HasSubstr("--no-map-working-directory"));
}

TEST_F(ExecTest, AStoppedInstanceIsStartedInThisProcessAndAskedForAgain)
{
    // ABORTED is what the daemon answers for an instance that isn't running. It is the status that
    // makes the client start the instance, while NOT_FOUND leads to no start in the failure test
    // below.
    ssh_info_statuses = {status_of(grpc::StatusCode::ABORTED, "instance \"vm\" is not running")};
    PipeTerminal term;

    EXPECT_EQ(run({"exec", "vm", "-n", "--", "sh", "-c", "exit 3"}, term),
              ReturnCodeVariant{VMReturnCode{3}});
    EXPECT_THAT(nested_lines, ElementsAre(QStringList{"start", "vm"}));
    // One call that was refused and one after the start. The remote exit status 3 shows that the
    // second one led to a real session.
    EXPECT_EQ(ssh_info_calls().size(), 2u);

    // A start that fails ends the command with its code.
    nested_lines.clear();
    ssh_info_statuses.push_back(status_of(grpc::StatusCode::ABORTED, "not running"));
    ssh_info_statuses.push_back(status_of(grpc::StatusCode::ABORTED, "not running"));
    // The nested start now reports failure, and its code becomes the result of exec.
    nested_result = ReturnCode::CommandFail;
    EXPECT_EQ(run({"exec", "vm", "-n", "--", "true"}, term),
              ReturnCodeVariant{ReturnCode::CommandFail});
    EXPECT_THAT(nested_lines, ElementsAre(QStringList{"start", "vm"}));
    // The count includes the two calls of the first run, so the second run made one call and
    // didn't ask again after the failed start.
    EXPECT_EQ(ssh_info_calls().size(), 3u);
}

TEST_F(ExecTest, ARemoteExitStatusOfFourIsNotARetry)
{
    PipeTerminal term;
    EXPECT_EQ(run({"exec", "vm", "-n", "--", "sh", "-c", "exit 4"}, term),
              ReturnCodeVariant{VMReturnCode{4}});
    // The single call shows that a status chosen by the remote command isn't mistaken for the
    // client's own signal to start the instance and try again.
    EXPECT_EQ(ssh_info_calls().size(), 1u);
}

TEST_F(ExecTest, FailuresOfTheCallsAndOfTheSessionAreReported)
{
    {
        // An unknown instance fails the mapping's call and then the SSH call: each says so when
        // it fails.
        const auto missing =
            status_of(grpc::StatusCode::NOT_FOUND, "instance \"vm\" does not exist");
        info_status = missing;
        ssh_info_statuses = {missing};
        PipeTerminal term;
        EXPECT_EQ(run({"exec", "vm", "--", "true"}, term),
                  ReturnCodeVariant{ReturnCode::CommandFail});
        // The same line is expected twice, once for each failed call; the first failure doesn't
        // end the command.
        EXPECT_EQ(term.err(), "exec failed: instance \"vm\" does not exist\n"
                              "exec failed: instance \"vm\" does not exist\n");
        EXPECT_THAT(nested_lines, IsEmpty());
    }
    {
        // Only the mapping failed: it is reported at once, before the SSH call's first line, and
        // the command runs where the login puts it.
        info_status = status_of(grpc::StatusCode::INTERNAL, "no mounts today");
        // With no scripted failure left the SSH call succeeds, so the mapping's error is the sole
        // one in this block.
        ssh_info_statuses.clear();
        PipeTerminal term;
        EXPECT_EQ(run({"exec", "vm", "--", "sh", "-c", "exit 3"}, term),
                  ReturnCodeVariant{VMReturnCode{3}});
        EXPECT_EQ(term.err(), "exec failed: no mounts today\n[daemon] looking up\n");
        // The blocks share the fixture's members, so the failure is taken back before the next
        // one.
        info_status = grpc::Status::OK;
    }
    {
        unreachable = {"vm"};
        PipeTerminal term;
        // The daemon answers normally and the session itself fails. That gives 255 as a
        // VMReturnCode, the status ssh itself uses for its own errors, and not a CommandFail.
        EXPECT_EQ(run({"exec", "vm", "-n", "--", "true"}, term),
                  ReturnCodeVariant{VMReturnCode{255}});
        EXPECT_THAT(term.err(), MatchesRegex("\\[daemon\\] looking up\nexec failed: .+\n"));
    }
    {
        // The instance is still listed as unreachable here, so Ok with no output shows that a
        // reply without SSH details leads to no session at all.
        empty_ssh_info = true;
        PipeTerminal term;
        EXPECT_EQ(run({"exec", "vm", "-n", "--", "true"}, term), ReturnCodeVariant{ReturnCode::Ok});
        EXPECT_EQ(term.console_output(), "");
    }
}
} // namespace
} // namespace kestrovia::test
