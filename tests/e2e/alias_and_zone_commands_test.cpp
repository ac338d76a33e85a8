// The kestrovia program's alias and zone commands as a user runs them, against a fake daemon
// whose ssh_info hands out a real OpenSSH server on 127.0.0.1: alias scripts written on disk, run
// as programs of their own and removed again; names that would leave the scripts folder or need
// quoting refused; zones switched off and on and listed in every format.
#include "e2e/client_process.h"
#include "support/file_text.h"
#include "support/sshd_server.h"
#include "support/sshd_ssh_info.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace testing;

namespace kestrovia::test
{
namespace
{
// Runs the client, and the scripts it writes, as separate processes and compares exit codes,
// output and files on disk with what a user should see. The alias fixture answers ssh_info with
// its own SSH server, so a script's command travels from script to client to sshd and back while
// both ends share one file system. The zone fixture keeps a map that its two handlers read and
// change, so a later client process sees what an earlier one set. Handlers are installed in the
// constructors, before a test starts its first client.
class AliasCommandsProcessTest : public ClientProcessTest
{
protected:
    AliasCommandsProcessTest()
    {
        service.on_ssh_info = answer_with(sshd);
        // Every instance exists and has no mounts: exec runs in the login folder.
        service.on_info = answer_info_without_mounts();
    }

    ProgramRun kestrovia(const QStringList& arguments) { return run(KESTROVIA_CLIENT, arguments); }

    // Gives the names of all entries in the scripts folder, links and pipes included, and an empty
    // list when the folder has not been made.
    std::vector<std::string> scripts() const
    {
        std::vector<std::string> names;
        // directory_iterator throws on a missing folder, and the folder may not exist before the
        // first alias is defined.
        if (fs::exists(scripts_folder))
            for (const auto& entry : fs::directory_iterator{scripts_folder})
                names.push_back(entry.path().filename().string());
        // Directory order is unspecified, and ElementsAre compares by position.
        std::sort(names.begin(), names.end());
        return names;
    }

    SshdServer sshd;
    const fs::path scripts_folder = dir / "data" / "kestrovia" / "bin";
};

TEST_F(AliasCommandsProcessTest, AnAliasScriptRunsTheCommandInTheInstanceUntilUnaliased)
{
    const auto defined = kestrovia({"alias", "t1:ls", "lsalias"});
    ASSERT_EQ(defined.exit_code, 0) << defined.err;
    // The first alias tells how to reach the scripts without the client's name.
    EXPECT_THAT(defined.out, HasSubstr("export PATH=\"$PATH\":"));
    EXPECT_THAT(defined.out, HasSubstr(scripts_folder.string()));
    // One alias gives two scripts, the plain name and the name with its context in front.
    ASSERT_THAT(scripts(), ElementsAre("default.lsalias", "lsalias"));

    // The struct keyword is needed because stat also names the function called below.
    struct stat script
    {
    };
    ASSERT_EQ(stat((scripts_folder / "lsalias").c_str(), &script), 0);
    // The mask drops the file type bits: a regular file's mode 0100755 becomes 0755, which
    // everyone may read and run.
    EXPECT_EQ(script.st_mode & 0777, 0755u) << std::oct << script.st_mode;

    // The instance's side: a folder on the OpenSSH server's machine.
    const auto remote = sshd.directory() / "listed";
    fs::create_directories(remote);
    write_text(remote / "first.txt", "1");
    write_text(remote / "second file.txt", "2");

    for (const auto* name : {"lsalias", "default.lsalias"})
    {
        SCOPED_TRACE(name);
        // The folder is the caller's argument and goes after the alias's own command, so the
        // instance runs ls on it. The output is no terminal, so ls prints one bare name per line,
        // without quotes around the space.
        const auto listed = run((scripts_folder / name).c_str(), {remote.c_str()});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_EQ(listed.out, "first.txt\nsecond file.txt\n");
    }
    // The remote status is the script's.
    EXPECT_NE(run((scripts_folder / "lsalias").c_str(), {(remote / "missing").c_str()}).exit_code,
              0);

    // Removing the plain name has to take the script with the context prefix along too.
    const auto removed = kestrovia({"unalias", "lsalias"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.err, "");
    EXPECT_THAT(scripts(), IsEmpty());
    EXPECT_THAT(kestrovia({"aliases", "--format", "csv"}).out, Not(HasSubstr("lsalias")));
}

TEST_F(AliasCommandsProcessTest, WordsOfTheAliasAndOfItsCallerReachTheInstanceAsTheyStand)
{
    // Files that a word run by a shell on either side would make.
    const auto by_command = dir / "made-by-the-alias-command";
    const auto by_argument = dir / "made-by-an-argument";

    ASSERT_EQ(kestrovia({"alias", "t1:printf", "pf"}).exit_code, 0);
    // The command itself holds a substitution, a semicolon and a pipe, which a shell would act on
    // if they reached it unquoted.
    ASSERT_EQ(kestrovia({"alias",
                         QString::fromStdString("t1:echo $(touch " + by_command.string() + ");|"),
                         "said"})
                  .exit_code,
              0);

    // Each word breaks a different careless way of quoting: quote characters, substitutions,
    // separators, patterns, words that look like options, a line break, and an empty word that
    // plain joining would lose.
    const std::vector<std::string> words{"a b",
                                         "it's",
                                         "\"quoted\"",
                                         "$(touch " + by_argument.string() + ")",
                                         "`touch " + by_argument.string() + "`",
                                         ";",
                                         "|",
                                         "&&",
                                         "*",
                                         "~",
                                         "$HOME",
                                         "-n",
                                         "--",
                                         "two\nlines",
                                         ""};
    // printf reuses its format for each remaining argument, so every word comes back in its own
    // brackets: "a b" gives [a b] and the empty word gives []. Had "a b" been split, it would
    // print [a] and [b] on two lines.
    QStringList arguments{"[%s]\\n"};
    std::string expected;
    for (const auto& word : words)
    {
        arguments.push_back(QString::fromStdString(word));
        expected += "[" + word + "]\n";
    }

    const auto printed = run((scripts_folder / "pf").c_str(), arguments);
    EXPECT_EQ(printed.exit_code, 0) << printed.err;
    EXPECT_EQ(printed.out, expected);

    // Typed through the client, after its separator, the same words arrive the same way.
    auto typed = arguments;
    // Prepending works backwards: the separator goes first and the alias second, which gives pf --
    // [%s]\n and then the words.
    typed.prepend("--");
    typed.prepend("pf");
    const auto through_client = kestrovia(typed);
    EXPECT_EQ(through_client.exit_code, 0) << through_client.err;
    EXPECT_EQ(through_client.out, expected);

    // The alias's own command runs its words, never a shell's reading of them.
    const auto said = run((scripts_folder / "said").c_str(), {"$(id)"});
    EXPECT_EQ(said.exit_code, 0) << said.err;
    EXPECT_EQ(said.out, "$(touch " + by_command.string() + ");| $(id)\n");

    // Checked last, after all three runs had their chance to create the files.
    EXPECT_FALSE(fs::exists(by_command));
    EXPECT_FALSE(fs::exists(by_argument));
}

TEST_F(AliasCommandsProcessTest, AliasesAreListedInEveryFormat)
{
    ASSERT_EQ(kestrovia({"alias", "t1:ls", "lsalias"}).exit_code, 0);
    // No alias name is given, so it comes from the last part of the command's path: /usr/bin/top
    // becomes top. The -n shows up in the listing as the working directory "default" instead of
    // "map".
    ASSERT_EQ(kestrovia({"alias", "-n", "t2:/usr/bin/top"}).exit_code, 0);

    const auto csv = kestrovia({"aliases", "--format", "csv"});
    EXPECT_EQ(csv.exit_code, 0) << csv.err;
    EXPECT_THAT(csv.out, StartsWith("Alias,Instance,Command,Working directory,Context\n"));
    EXPECT_THAT(csv.out, HasSubstr("lsalias,t1,ls,map,default"));
    EXPECT_THAT(csv.out, HasSubstr("top,t2,/usr/bin/top,default,default"));

    for (const auto* format : {"table", "json", "yaml"})
    {
        SCOPED_TRACE(format);
        const auto listed = kestrovia({"aliases", "--format", format});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_THAT(listed.out, AllOf(HasSubstr("lsalias"), HasSubstr("/usr/bin/top")));
        // A format option that was ignored would give the same text each time.
        EXPECT_NE(listed.out, csv.out);
    }
    // Listing needs no daemon.
    environment.insert("KESTROVIA_SERVER_ADDRESS",
                       QString::fromStdString("unix:" + (dir / "nobody.socket").string()));
    EXPECT_EQ(kestrovia({"aliases"}).exit_code, 0);
}

TEST_F(AliasCommandsProcessTest, NamesThatLeaveTheFolderOrNeedQuotingAreRefused)
{
    for (const auto* name : {"../x", "a;b", "$(touch pwned)", ".hidden", "a b"})
    {
        SCOPED_TRACE(name);
        const auto refused = kestrovia({"alias", "t1:ls", name});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.err, "Alias has to be a valid filename\n");
    }
    EXPECT_THAT(scripts(), IsEmpty());
    // From the folder data/kestrovia/bin, the name ../x would have landed here.
    EXPECT_FALSE(fs::exists(dir / "data" / "kestrovia" / "x"));
    // The header alone means that no definition was stored either.
    EXPECT_THAT(kestrovia({"aliases", "--format", "csv"}).out,
                "Alias,Instance,Command,Working directory,Context\n");
}

TEST_F(AliasCommandsProcessTest, AnEntryPlantedWhereAScriptGoesIsRefusedAndLeftAlone)
{
    fs::create_directories(scripts_folder);
    const auto precious = dir / "precious.txt";
    write_text(precious, "keep me\n");
    // The link leads to a regular file, so a check that follows links would accept it and the
    // script would overwrite the target. The refusal has to come from looking at the link itself.
    fs::create_symlink(precious, scripts_folder / "linked");
    // Nobody reads this pipe: writing into it would wait forever.
    ASSERT_EQ(mkfifo((scripts_folder / "piped").c_str(), 0600), 0);

    for (const auto* name : {"linked", "piped"})
    {
        SCOPED_TRACE(name);
        const auto refused = kestrovia({"alias", "t1:ls", name});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_THAT(refused.err, AllOf(StartsWith("Error when creating script for alias: "),
                                       HasSubstr((scripts_folder / name).string()),
                                       HasSubstr("not a regular file")));
    }
    EXPECT_EQ(read_text(precious), "keep me\n");
    // is_symlink does not follow the link, so this also fails if a script had replaced it.
    EXPECT_TRUE(fs::is_symlink(scripts_folder / "linked"));
    EXPECT_TRUE(fs::is_fifo(scripts_folder / "piped"));
    // No default.linked or default.piped is there: a refused alias leaves no half of its pair
    // behind.
    EXPECT_THAT(scripts(), ElementsAre("linked", "piped"));
    EXPECT_EQ(kestrovia({"aliases", "--format", "csv"}).out,
              "Alias,Instance,Command,Working directory,Context\n");
}

// A daemon side whose zones keep the availability the client last set.
class ZoneCommandsProcessTest : public ClientProcessTest
{
protected:
    ZoneCommandsProcessTest()
    {
        service.on_zones = [this](auto* stream)
        {
            ZonesRequest request;
            stream->Read(&request);
            ZonesReply reply;
            // gRPC runs handlers on its own threads, so both handlers take the lock before they
            // touch the map.
            const std::lock_guard lock{mutex};
            int index = 0;
            for (const auto& [name, available] : zones)
            {
                auto* zone = reply.add_zones();
                zone->set_name(name);
                zone->set_available(available);
                zone->set_subnet("10.97." + std::to_string(index++) + ".0/24");
            }
            stream->Write(reply);
            return grpc::Status::OK;
        };
        service.on_zones_state = [this](auto* stream)
        {
            ZonesStateRequest request;
            stream->Read(&request);
            const std::lock_guard lock{mutex};
            // Counts calls, not zones, so a request for two zones adds one.
            ++state_changes;
            // An empty list in the request stands for every zone. With zone1 and zone3 listed,
            // zone2 keeps its value; a name outside the map changes nothing and still gets OK, so
            // refusing unknown names is left to the client.
            for (auto& [name, available] : zones)
                if (request.zones().empty() ||
                    std::find(request.zones().begin(), request.zones().end(), name) !=
                        request.zones().end())
                    available = request.available();
            return grpc::Status::OK;
        };
    }

    ProgramRun kestrovia(const QStringList& arguments, const std::string& input = {})
    {
        return run(KESTROVIA_CLIENT, arguments, input);
    }

    std::mutex mutex;
    std::map<std::string, bool> zones{{"zone1", true}, {"zone2", true}, {"zone3", true}};
    int state_changes = 0;
};

TEST_F(ZoneCommandsProcessTest, ZonesAreSwitchedOffAndOnAndListedInEveryFormat)
{
    // Standard input is a pipe: nobody can confirm.
    const auto unconfirmed = kestrovia({"disable-zones", "zone1"}, "yes\n");
    EXPECT_EQ(unconfirmed.exit_code, 2);
    EXPECT_EQ(unconfirmed.err, "Unable to query client for confirmation. Use '--force' to "
                               "forcefully make unavailable all instances in the specified "
                               "zones.\n");
    EXPECT_EQ(state_changes, 0);

    // The bare 3 is short for zone3, as the message below shows.
    const auto disabled = kestrovia({"disable-zones", "--force", "zone1", "3"});
    EXPECT_EQ(disabled.exit_code, 0) << disabled.err;
    EXPECT_THAT(disabled.out, EndsWith("Zones disabled: zone1, zone3\n"));

    const auto csv = kestrovia({"zones", "--format", "csv"});
    EXPECT_EQ(csv.exit_code, 0) << csv.err;
    EXPECT_THAT(csv.out, HasSubstr("zone1,false,10.97.0.0/24"));
    EXPECT_THAT(csv.out, HasSubstr("zone2,true,10.97.1.0/24"));
    EXPECT_THAT(csv.out, HasSubstr("zone3,false,10.97.2.0/24"));
    for (const auto* format : {"table", "json", "yaml"})
    {
        SCOPED_TRACE(format);
        const auto listed = kestrovia({"zones", "--format", format});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_THAT(listed.out, AllOf(HasSubstr("zone1"), HasSubstr("zone2"), HasSubstr("zone3")));
        EXPECT_NE(listed.out, csv.out);
    }

    // Zone1 is refused along with zone4, so names are compared with their case.
    const auto unknown = kestrovia({"enable-zones", "zone4", "Zone1"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.err, "No AZs with names: zone4, Zone1\n");

    const auto enabled = kestrovia({"enable-zones", "--all"});
    EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
    EXPECT_THAT(enabled.out, EndsWith("All zones enabled\n"));
    EXPECT_THAT(kestrovia({"zones", "--format", "csv"}).out, Not(HasSubstr("false")));
    // Only the forced disable and the enable of all zones got through; the unconfirmed and the
    // unknown requests never reached the handler.
    EXPECT_EQ(state_changes, 2);
}
} // namespace
} // namespace kestrovia::test
