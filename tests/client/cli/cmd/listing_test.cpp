/*
 * Runs find, list, info, networks, version and help as whole command lines against a scripted
 * daemon, and checks the request sent, the text on both streams and the exit code. The fixture
 * installs handlers that append received requests to vectors, so a test can also show that a
 * refused command line sent nothing. A test that needs a particular reply or a failure replaces
 * the handler before it calls run. Text piles up on the terminal streams across the runs of one
 * test, so a stream has to be cleared before a later exact comparison.
 */
#include "scripted_daemon_test.h"

#include <kestrovia/version.h>

#include <fmt/format.h>

using namespace kestrovia;
using namespace kestrovia::test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace
{
// Shared by the list and networks tests. All four fields are filled, so a notice built from them
// would be easy to see in the output.
UpdateInfo an_update()
{
    UpdateInfo update;
    update.set_version("9.9");
    update.set_title("Kestrovia 9.9");
    update.set_description("Faster");
    update.set_url("https://kestrovia.invalid/9.9");
    return update;
}

class ListingTest : public ScriptedDaemonTest
{
protected:
    ListingTest()
    {
        // The handlers append to the vectors below and do not empty them, so a test that indexes
        // from zero after several runs must clear the vector itself. A test may install another
        // recording handler on the same vector, as the find and list tests do to add a reply.
        service.on_find = FakeRpcService::recording<FindReply, FindRequest>(finds);
        service.on_info = FakeRpcService::recording<InfoReply, InfoRequest>(infos);
        service.on_list = FakeRpcService::recording<ListReply, ListRequest>(lists);
    }

    std::vector<FindRequest> finds;
    std::vector<InfoRequest> infos;
    std::vector<ListRequest> lists;
};

// A colon separates the remote from the search text, and an argument without one is all search
// text. So "daily:" gives the remote "daily" with an empty search, ":abc" an empty remote, and
// "24.04" goes out as the search string.
TEST_F(ListingTest, FindSplitsItsArgumentIntoRemoteAndSearchText)
{
    struct Case
    {
        QStringList arguments;
        std::string remote;
        std::string search;
        bool unsupported;
        bool force;
    };
    for (const auto& [arguments, remote, search, unsupported, force] :
         {Case{{}, "", "", false, false}, Case{{"daily:"}, "daily", "", false, false},
          Case{{":abc"}, "", "abc", false, false}, Case{{"24.04"}, "", "24.04", false, false},
          Case{{"release:lts", "--show-unsupported", "--force-update"},
               "release",
               "lts",
               true,
               true}})
    {
        // Keeps index 0 pointing at the request of this case, and makes the size check below prove
        // that one run sends one request.
        finds.clear();
        EXPECT_EQ(run(QStringList{"find"} + arguments), 0) << err();
        ASSERT_EQ(finds.size(), 1u);
        EXPECT_EQ(finds[0].remote_name(), remote);
        EXPECT_EQ(finds[0].search_string(), search);
        EXPECT_EQ(finds[0].allow_unsupported(), unsupported);
        EXPECT_EQ(finds[0].force_manifest_network_download(), force);
    }

    struct Bad
    {
        QStringList arguments;
        std::string error;
    };
    // Two cases carry a bad argument and a bad format together and expect only the argument
    // message, which fixes the order of the checks. "CSV" is refused although "csv" works, so
    // format names are case-sensitive.
    for (const auto& [arguments, error] :
         {Bad{{"a:b:c"}, "Invalid remote and search string supplied\n"},
          Bad{{"a", "b", "--format", "nope"}, "Wrong number of arguments\n"},
          Bad{{"a:b:c", "--format", "nope"}, "Invalid remote and search string supplied\n"},
          Bad{{"--format", "CSV"}, "Invalid format type given.\n"}})
    {
        finds.clear();
        // Without this the second case would be compared with the first message and its own joined
        // together.
        term.error.str("");
        EXPECT_EQ(run(QStringList{"find"} + arguments), 1);
        EXPECT_EQ(err(), error);
        EXPECT_THAT(finds, IsEmpty());
    }
}

TEST_F(ListingTest, FindPrintsTheImagesInTheChosenFormatAndTheLogOnTheErrorStream)
{
    FindReply reply;
    // The first alias fills the Image column and the second goes to Aliases. The remote is left
    // unset, which gives the empty field in "24.04,,kestrel".
    auto* image = reply.add_images_info();
    image->set_os("Orlena");
    image->set_release("24.04 LTS");
    image->set_version("20240423");
    image->add_aliases("24.04");
    image->add_aliases("kestrel");
    reply.set_log_line("[daemon] looking\n");
    service.on_find = FakeRpcService::recording<FindReply, FindRequest>(finds, {reply});

    EXPECT_EQ(run({"find", "--format", "csv"}), 0);
    EXPECT_EQ(out(), "Image,Remote,Aliases,OS,Release,Version,Type\n"
                     "24.04,,kestrel,Orlena,24.04 LTS,20240423,Cloud Image\n");
    // The daemon's log line stays off the output stream, so the CSV above can be piped to another
    // program unmixed.
    EXPECT_EQ(err(), "[daemon] looking\n");
}

TEST_F(ListingTest, ListAndLsSendTheSameRequest)
{
    // The three runs add three requests in order, read back by index below. Addresses are
    // requested unless --no-ipv4 is given, and --snapshots alone leaves that flag on.
    EXPECT_EQ(run({"list"}), 0);
    EXPECT_EQ(run({"ls", "--no-ipv4"}), 0);
    EXPECT_EQ(run({"ls", "--snapshots"}), 0);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_TRUE(lists[0].request_ipv4());
    EXPECT_FALSE(lists[0].snapshots());
    EXPECT_FALSE(lists[1].request_ipv4());
    EXPECT_TRUE(lists[2].snapshots());
    EXPECT_TRUE(lists[2].request_ipv4());

    struct Bad
    {
        QStringList arguments;
        std::string error;
    };
    // The first case has a stray argument and a bad format, and the argument is reported. The
    // second refuses two options that are each accepted alone.
    for (const auto& [arguments, error] :
         {Bad{{"vm1", "--format", "nope"}, "This command takes no arguments\n"},
          Bad{{"--snapshots", "--no-ipv4"},
              "IP addresses are not applicable in conjunction with listing snapshots\n"},
          Bad{{"--format", "xml"}, "Invalid format type given.\n"}})
    {
        term.error.str("");
        EXPECT_EQ(run(QStringList{"list"} + arguments), 1);
        EXPECT_EQ(err(), error);
    }
    // Still the three requests from the start of the test, so none of the refused lines reached
    // the daemon.
    EXPECT_EQ(lists.size(), 3u);

    term.output.str("");
    EXPECT_EQ(run({"list", "--help"}), 0);
    EXPECT_THAT(out(), HasSubstr("--snapshots"));
    // The option is left out of the help text although the client accepts it, as the second run
    // above shows.
    EXPECT_THAT(out(), Not(HasSubstr("no-ipv4")));
}

TEST_F(ListingTest, ListShowsAnEmptyListAndAnUpdateOnlyToAPerson)
{
    ListReply reply;
    // Touching the mutable field marks the list as present while leaving it empty, which differs
    // from a reply with no list at all.
    reply.mutable_instance_list();
    *reply.mutable_update_info() = an_update();
    service.on_list = FakeRpcService::recording<ListReply, ListRequest>(lists, {reply});

    EXPECT_EQ(run({"list", "--format", "json"}), 0);
    // The whole output is compared, so the update carried by the reply must not appear while the
    // terminal is not live.
    EXPECT_EQ(out(), "{\n    \"list\": [\n    ]\n}\n");

    term.output.str("");
    // With the same reply, a live terminal gets the update as well. The output still has to start
    // with the CSV header, so the notice cannot come before the table.
    term.live = true;
    EXPECT_EQ(run({"list", "--format", "csv"}), 0);
    EXPECT_THAT(out(), StartsWith("Name,State,IPv4,Release,AllIPv4,Zone,Zone available\n"));
    EXPECT_THAT(out(), HasSubstr("Kestrovia 9.9\nFaster\n"));
}

TEST_F(ListingTest, InfoSendsInstanceAndSnapshotPairs)
{
    EXPECT_EQ(run({"info"}), 0);
    // A name is split at its first dot only: "vm1.base.2" means the instance "vm1" and the
    // snapshot "base.2".
    EXPECT_EQ(run({"info", "vm1.base.2", "vm2.", "vm3", "--no-runtime-information", "--snapshots"}),
              0);
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_THAT(infos[0].instance_snapshot_pairs(), IsEmpty());
    EXPECT_FALSE(infos[0].no_runtime_information());

    const auto& pairs = infos[1].instance_snapshot_pairs();
    ASSERT_EQ(pairs.size(), 3);
    EXPECT_EQ(pairs[0].instance_name(), "vm1");
    EXPECT_EQ(pairs[0].snapshot_name(), "base.2");
    // An unset snapshot name also reads as an empty string, so presence has to be tested
    // separately. "vm2." sends a name that is set but empty, while "vm3" leaves it unset.
    EXPECT_TRUE(pairs[1].has_snapshot_name());
    EXPECT_EQ(pairs[1].snapshot_name(), "");
    EXPECT_FALSE(pairs[2].has_snapshot_name());
    EXPECT_TRUE(infos[1].no_runtime_information());
    EXPECT_TRUE(infos[1].snapshots());

    term.output.str("");
    EXPECT_EQ(run({"info", "--help"}), 0);
    EXPECT_THAT(out(), Not(HasSubstr("no-runtime-information")));
}

TEST_F(ListingTest, InfoRefusesMixedArgumentsOnlyInCsvWithoutSnapshots)
{
    // "vm1" names an instance and "vm1.s1" a snapshot. The pair is refused for CSV alone; adding
    // --snapshots or choosing JSON makes the same arguments acceptable.
    EXPECT_EQ(run({"info", "vm1", "vm1.s1", "--format", "csv"}), 1);
    EXPECT_EQ(err(), "Mixed snapshot and instance arguments are not supported with CSV format\n");
    EXPECT_THAT(infos, IsEmpty());

    EXPECT_EQ(run({"info", "vm1", "vm1.s1", "--format", "csv", "--snapshots"}), 0);
    EXPECT_EQ(run({"info", "vm1", "vm1.s1", "--format", "json"}), 0);
    EXPECT_EQ(infos.size(), 2u);

    term.error.str("");
    EXPECT_EQ(run({"info", "vm1", "--format", "CSV"}), 1);
    EXPECT_EQ(err(), "Invalid format type given.\n");

    term.error.str("");
    // This handler does not record, so infos stays as it was. A failed call ends with exit code 2
    // and the command's name before the daemon's message, where a line refused by the client gives
    // 1.
    service.on_info = FakeRpcService::replies<InfoReply, InfoRequest>(
        {}, failure(grpc::StatusCode::NOT_FOUND, "instance \"nosuch\" does not exist"));
    EXPECT_EQ(run({"info", "nosuch"}), 2);
    EXPECT_EQ(err(), "info failed: instance \"nosuch\" does not exist\n");
}

TEST_F(ListingTest, NetworksTakesNoArgumentsAndShowsWhatTheDaemonFound)
{
    std::vector<NetworksRequest> requests;
    NetworksReply reply;
    auto* interface = reply.add_interfaces();
    interface->set_name("eth0");
    interface->set_type("ethernet");
    interface->set_description("Wired");
    *reply.mutable_update_info() = an_update();
    service.on_networks =
        FakeRpcService::recording<NetworksReply, NetworksRequest>(requests, {reply});

    // Both the argument and the format are wrong, and only the argument is reported.
    EXPECT_EQ(run({"networks", "eth0", "--format", "nope"}), 1);
    EXPECT_EQ(err(), "This command takes no arguments\n");
    EXPECT_THAT(requests, IsEmpty());

    EXPECT_EQ(run({"networks", "--format", "csv", "-v"}), 0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].verbosity_level(), 1);
    // An exact match, so the update in the reply is not shown on a terminal that is not live. In
    // this row the description is quoted and the other fields are not.
    EXPECT_EQ(out(), "Name,Type,Description\neth0,ethernet,\"Wired\"\n");
}

TEST_F(ListingTest, VersionShowsTheClientsVersionWhateverBecomesOfTheCall)
{
    VersionReply reply;
    reply.set_version("1.2.3");
    service.on_version = [&reply](Stream<VersionReply, VersionRequest>* stream)
    {
        VersionRequest request;
        stream->Read(&request);
        stream->Write(reply);
        return grpc::Status::OK;
    };
    // The client fills the first column from its own version string and the daemon's reply fills
    // the second. The last three stay empty because the reply carries no update.
    EXPECT_EQ(run({"version", "--format", "csv"}), 0);
    EXPECT_EQ(out(), fmt::format("Kestrovia,Kestroviad,Title,Description,URL\n{},1.2.3,,,\n",
                                 version_string));

    term.output.str("");
    // A failed call only blanks the daemon's column; the exit code stays 0.
    service.on_version = FakeRpcService::replies<VersionReply, VersionRequest>(
        {}, failure(grpc::StatusCode::INTERNAL, "broken"));
    EXPECT_EQ(run({"version", "--format", "csv"}), 0);
    EXPECT_EQ(out(),
              fmt::format("Kestrovia,Kestroviad,Title,Description,URL\n{},,,,\n", version_string));

    term.output.str("");
    // The server does not come back within this test, so the checks that need an answer come
    // first. The refusal at the end needs no daemon.
    server.shutdown();
    EXPECT_EQ(run({"version"}), 0);
    EXPECT_THAT(out(), HasSubstr(version_string));
    // The error stream has not been cleared in this test, so this also shows that the failed call
    // above printed nothing there.
    EXPECT_EQ(err(), "");

    EXPECT_EQ(run({"version", "now"}), 1);
    EXPECT_EQ(err(), "This command takes no arguments\n");
}

TEST_F(ListingTest, HelpShowsTheGeneralHelpOrOneCommands)
{
    EXPECT_EQ(run({"help"}), 0);
    EXPECT_THAT(out(), HasSubstr("Available commands:\n"));
    // The pattern allows any number of spaces after the command name, so a change of column width
    // does not break the test.
    EXPECT_THAT(out(), testing::ContainsRegex(
                           "\n  wait-ready +Wait for the Kestrovia daemon to be ready\n"));

    // Both words must lead to the same page, whose usage line says "list" even when "ls" was asked
    // for.
    for (const auto* word : {"list", "ls"})
    {
        term.output.str("");
        EXPECT_EQ(run({"help", word}), 0);
        EXPECT_THAT(out(), HasSubstr(" list [options]\nList all instances or snapshots which have "
                                     "been created.\n"));
    }

    term.output.str("");
    EXPECT_EQ(run({"help", "help"}), 0);
    EXPECT_THAT(out(),
                HasSubstr(" help [options] <command>\nDisplays help for the given command."));
    EXPECT_THAT(out(), HasSubstr("Name of command to display help for"));

    struct Bad
    {
        QStringList arguments;
        std::string error;
    };
    // "List" is unknown because command names are matched with their case.
    for (const auto& [arguments, error] : {Bad{{"List"}, "Error: Unknown Command: 'List'\n"},
                                           Bad{{"start", "stop"}, "Too many arguments given\n"},
                                           Bad{{"--bogus"}, "Unknown option 'bogus'.\n"}})
    {
        term.error.str("");
        EXPECT_EQ(run(QStringList{"help"} + arguments), 1);
        EXPECT_EQ(err(), error);
    }
    // Asking for help on list must not run it.
    EXPECT_THAT(lists, IsEmpty());
}
} // namespace
