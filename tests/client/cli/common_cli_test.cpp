/*
 * Checks the helpers that command classes share for reading names, formats, snapshots, timeouts
 * and zones, and for running one command from another. In the fixture tests, words go through
 * parse(), which makes a new ArgParser, declares the shared options and returns a reference; the
 * helper under test then reads that parser. The parser belongs to the fixture and is replaced by
 * the next parse(), so a result of parse() must not be kept across calls. The timer test needs a
 * child process, because an expired timer ends the process. The zone tests need either a
 * hand-built reply or a local RPC server.
 */
#include "mocks/fake_command.h"
#include "mocks/fake_rpc_service.h"
#include "mocks/fake_terminal.h"
#include "support/qt_application.h"
#include "support/rpc_test_server.h"

#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/formatter/formatter.h>
#include <kestrovia/utils/validation_exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace kestrovia;
using kestrovia::test::FakeCommand;
using kestrovia::test::FakeRpcService;
using kestrovia::test::FakeTerminal;
using testing::ElementsAre;
using testing::HasSubstr;

namespace
{
class CommonCliTest : public testing::Test
{
protected:
    // The order matters: the re-run test below takes commands[1] as the launch command.
    CommonCliTest()
    {
        commands.push_back(std::make_unique<FakeCommand>(*stub, &term, "stop"));
        commands.push_back(std::make_unique<FakeCommand>(*stub, &term, "launch"));
    }

    // The first pass and, with the options the commands share, the second.
    ArgParser& parse(QStringList words)
    {
        // The parser expects the program name first, as in argv. words is a by-value copy, so the
        // list the caller goes on to print stays without it.
        words.prepend("kestrovia");
        // The previous parser is destroyed here, and references from an earlier parse() dangle
        // from now on.
        parser = std::make_unique<ArgParser>(words, commands, out, err);
        parser->parse();
        parser->addOption(QCommandLineOption{"all", "All instances."});
        // The default value lets a command line without --format still name a formatter, which is
        // what the first format check relies on.
        parser->addOption(QCommandLineOption{"format", "Output format.", "format", "table"});
        parser->addPositionalArgument("name", "Names", "<name>...");
        cmd::add_timeout(parser.get());
        // A failure here does not stop the test, so the parser is returned either way; the text in
        // err explains what was rejected.
        EXPECT_EQ(parser->commandParse(parser->chosenCommand()), ParseCode::Ok) << err.str();
        return *parser;
    }

    // Members are destroyed in reverse order: the parser goes before the streams and commands it
    // was given, and the commands before the stub and terminal they were given. Keep the
    // declarations in this order.
    FakeTerminal term;
    // A gRPC channel does not connect when it is created, so a path without a socket is enough to
    // get a stub.
    std::unique_ptr<Rpc::StubInterface> stub =
        Rpc::NewStub(grpc::CreateChannel("unix:/nonexistent", grpc::InsecureChannelCredentials()));
    std::vector<cmd::Command::UPtr> commands;
    std::ostringstream out;
    std::ostringstream err;
    std::unique_ptr<ArgParser> parser;
};

TEST_F(CommonCliTest, NamesAndAllExcludeEachOther)
{
    // One command line with the result and the exact message expected for it. allow_empty is
    // passed straight to the helper and decides whether a bare command is an error.
    struct Case
    {
        QStringList words;
        bool allow_empty;
        ParseCode code;
        std::string message;
    };
    // With --all, one name gives the message with "name" and two give "names". Without --all, no
    // name at all is an error unless allow_empty is true.
    for (const auto& [words, allow_empty, code, message] :
         {Case{{"stop", "a", "--all"},
               false,
               ParseCode::CommandLineError,
               "Cannot specify name when --all option set\n"},
          Case{{"stop", "a", "b", "--all"},
               false,
               ParseCode::CommandLineError,
               "Cannot specify names when --all option set\n"},
          Case{
              {"stop"}, false, ParseCode::CommandLineError, "Name argument or --all is required\n"},
          Case{{"stop"}, true, ParseCode::Ok, ""},
          Case{{"stop", "--all"}, false, ParseCode::Ok, ""},
          Case{{"stop", "a", "b"}, false, ParseCode::Ok, ""}})
    {
        // A new stream for each case keeps the text of an earlier case out of the exact
        // comparison.
        std::ostringstream messages;
        EXPECT_EQ(cmd::check_for_name_and_all_option_conflict(&parse(words), messages, allow_empty),
                  code)
            << words.join(' ').toStdString();
        EXPECT_EQ(messages.str(), message);
    }
}

// Given names win over the default, the default stands in for missing names, and --all suppresses
// it. The resulting empty list is what instance_action_message() reads as "all instances", so a
// default added despite --all would narrow the request to one instance.
TEST_F(CommonCliTest, InstanceNamesFallBackToTheDefaultOnlyWithoutAll)
{
    const auto names_of = [](const InstanceNames& names) {
        return std::vector<std::string>{names.instance_name().begin(), names.instance_name().end()};
    };

    EXPECT_THAT(names_of(cmd::add_instance_names(&parse({"stop", "a", "b"}), "primary")),
                ElementsAre("a", "b"));
    EXPECT_THAT(names_of(cmd::add_instance_names(&parse({"stop"}), "primary")),
                ElementsAre("primary"));
    EXPECT_TRUE(names_of(cmd::add_instance_names(&parse({"stop", "--all"}), "primary")).empty());
    // Without a default argument, missing names leave the list empty even though --all was not
    // given.
    EXPECT_TRUE(names_of(cmd::add_instance_names(&parse({"stop"}))).empty());

    // The message depends on the count: none gives "all instances", one gives the name itself, two
    // give "requested instances".
    InstanceNames names;
    EXPECT_EQ(cmd::instance_action_message(names, "Stopping "), "Stopping all instances");
    names.add_instance_name("primary");
    EXPECT_EQ(cmd::instance_action_message(names, "Stopping "), "Stopping primary");
    names.add_instance_name("other");
    EXPECT_EQ(cmd::instance_action_message(names, "Stopping "), "Stopping requested instances");
}

TEST_F(CommonCliTest, TheFormatOptionNamesAFormatterExactly)
{
    Formatter* chosen = nullptr;
    EXPECT_EQ(cmd::handle_format_option(&parse({"stop"}), &chosen, err), ParseCode::Ok);
    // This compares pointers, so formatter_for() has to return the same object each time it is
    // asked for the same name.
    EXPECT_EQ(chosen, formatter_for("table"));
    EXPECT_EQ(cmd::handle_format_option(&parse({"stop", "--format", "json"}), &chosen, err),
              ParseCode::Ok);
    EXPECT_EQ(chosen, formatter_for("json"));
    // Two null pointers would also compare equal above; this rules that out for json.
    ASSERT_NE(chosen, nullptr);

    // Names match case-sensitively, so JSON is an error although json is accepted.
    EXPECT_EQ(cmd::handle_format_option(&parse({"stop", "--format", "JSON"}), &chosen, err),
              ParseCode::CommandLineError);
    // err is shared by the whole test, so the exact match also shows that the two successful calls
    // wrote nothing to it.
    EXPECT_EQ(err.str(), "Invalid format type given.\n");
}

// Only the first dot separates: "a.b.c" is instance a with snapshot b.c. A trailing dot, as in
// "a.", still sets the snapshot field, with nothing in it, which differs from "a", where the field
// is absent. ".s" is passed through with an empty instance name rather than rejected.
TEST_F(CommonCliTest, SnapshotsFollowTheFirstDot)
{
    const auto pairs =
        cmd::parse_instance_snapshot_pairs(&parse({"stop", "a", "a.b.c", "a.", ".s"}));
    // Fatal on purpose, because the lines below index up to pairs[3].
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0].instance_name(), "a");
    EXPECT_FALSE(pairs[0].has_snapshot_name());
    EXPECT_EQ(pairs[1].instance_name(), "a");
    EXPECT_EQ(pairs[1].snapshot_name(), "b.c");
    EXPECT_EQ(pairs[2].instance_name(), "a");
    EXPECT_TRUE(pairs[2].has_snapshot_name());
    EXPECT_EQ(pairs[2].snapshot_name(), "");
    EXPECT_EQ(pairs[3].instance_name(), "");
    EXPECT_EQ(pairs[3].snapshot_name(), "s");
}

TEST_F(CommonCliTest, TimeoutIsAPositiveWholeNumberOfSeconds)
{
    // -1 means that no timeout was given. It cannot clash with a real value, since accepted ones
    // are at least 1.
    EXPECT_EQ(cmd::parse_timeout(&parse({"launch"})), -1);
    EXPECT_EQ(cmd::parse_timeout(&parse({"launch", "--timeout", "30"})), 30);
    EXPECT_EQ(cmd::parse_timeout(&parse({"launch", "--timeout", " 30 "})), 30);
    // Zero and -5 are whole but not positive, 1.5 is not whole, and 99999999999 is larger than a
    // 32-bit int can hold (2147483647).
    for (const auto* bad : {"0", "-5", "abc", "1.5", "99999999999", ""})
    {
        // The message is checked as well as the type, hence the explicit try; ADD_FAILURE is
        // reached only if nothing was thrown.
        try
        {
            cmd::parse_timeout(&parse({"launch", "--timeout", bad}));
            ADD_FAILURE() << "accepted " << bad;
        }
        catch (const ValidationException& e)
        {
            EXPECT_STREQ(e.what(), "--timeout value has to be a positive integer");
        }
    }
}

TEST_F(CommonCliTest, TimeoutOptionsDescribeTheirLimits)
{
    // The help as one line of words.
    const auto help_with = [&](void (*add)(ArgParser*))
    {
        // A separate parser for each call, because both add functions declare the same --timeout
        // option. simplified() then folds line breaks and padding into single spaces, so the
        // wrapping of the help text does not matter.
        ArgParser help_parser{{"kestrovia", "launch"}, commands, out, err};
        help_parser.parse();
        add(&help_parser);
        return help_parser.helpText(help_parser.chosenCommand()).simplified().toStdString();
    };

    const std::string description = "--timeout <timeout> Maximum time, in seconds, to wait for "
                                    "the command to complete. Note that some background "
                                    "operations may continue beyond that.";
    EXPECT_THAT(help_with(cmd::add_timeout),
                HasSubstr(description + " By default, instance startup and initialization is "
                                        "limited to 5 minutes each."));
    EXPECT_THAT(help_with(cmd::add_plain_timeout), HasSubstr(description));
    // The shared description is also the start of the longer text, so the check above would pass
    // for either function; this one tells them apart.
    EXPECT_THAT(help_with(cmd::add_plain_timeout), testing::Not(HasSubstr("minutes each")));
}

TEST(CommonCliTimer, AnExpiredTimerStopsTheSpinnerAndEndsTheProcessWithTimeout)
{
    // This style runs the death test in a newly started copy of the test binary, instead of
    // continuing in a fork of a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // make_timer() accepts this local type, so it needs no particular spinner class, only a stop()
    // to call. The marker goes to stderr because that is the stream a death test matches.
    struct Spinner
    {
        void stop() { std::cerr << "[spinner stopped]"; }
    };
    // The timer is due after one second. The long sleep keeps the child alive until then; if the
    // timer failed to end it, the statement would finish normally and the test would fail. The
    // pattern also fixes the order: the spinner stops before the message is printed.
    EXPECT_EXIT(
        {
            Spinner spinner;
            auto timer = cmd::make_timer(1, &spinner, std::cerr, "Timed out waiting.");
            timer->start();
            std::this_thread::sleep_for(std::chrono::seconds{60});
        },
        testing::ExitedWithCode(5), "\\[spinner stopped\\]Timed out waiting.\n");

    // A stopped timer never fires.
    auto timer = cmd::make_timer(1, nullptr, std::cerr, "never");
    timer->start();
    timer->stop();
    // Sleeping past the one-second limit is the whole check: a timer that still fired would end
    // the test process itself. No spinner is passed here.
    std::this_thread::sleep_for(std::chrono::milliseconds{1500});
}

// Positions count from 1, so "2" is b, while "0" and "4" fall outside the three zones. Names match
// case-sensitively, and a number too long for 64 bits is simply not found. When nothing matches,
// the text is left as it was given.
TEST(CommonCliZones, APositionOrAnExactNameResolves)
{
    ZonesReply reply;
    for (const auto* name : {"a", "b", "c"})
        reply.add_zones()->set_name(name);

    struct Case
    {
        std::string given;
        bool found;
        std::string resolved;
    };
    for (auto [given, found, resolved] :
         {Case{"2", true, "b"}, Case{"b", true, "b"}, Case{"0", false, "0"}, Case{"4", false, "4"},
          Case{"B", false, "B"}, Case{"99999999999999999999999", false, "99999999999999999999999"}})
    {
        // resolve_zone() rewrites its argument in place, so it gets a copy and given stays intact
        // for the failure message.
        auto name = given;
        EXPECT_EQ(cmd::resolve_zone(name, reply), found) << given;
        EXPECT_EQ(name, resolved);
    }
}

TEST(CommonCliZones, NormalisingAsksTheDaemon)
{
    FakeRpcService service;
    test::RpcTestServer server{service};
    const auto stub = server.stub();
    std::ostringstream err;

    service.on_zones = [](grpc::ServerReaderWriter<ZonesReply, ZonesRequest>* stream)
    {
        ZonesReply reply;
        // The log line marks each request: "asked" appears twice in err below, once for each call.
        reply.set_log_line("asked\n");
        for (const auto* name : {"zone1", "zone2"})
            reply.add_zones()->set_name(name);
        stream->Write(reply);
        return grpc::Status::OK;
    };
    std::string zone = "2";
    EXPECT_EQ(cmd::normalize_zone_name(*stub, zone, err), ReturnCode::Ok);
    EXPECT_EQ(zone, "zone2");
    // There are two zones, so position 3 does not resolve. The daemon answered without an error,
    // and the failure comes from the lookup in its reply.
    zone = "3";
    EXPECT_EQ(cmd::normalize_zone_name(*stub, zone, err), ReturnCode::CommandFail);
    EXPECT_EQ(err.str(), "asked\nasked\nNo AZ with name: 3\n");

    err.str("");
    // Now the request itself fails. The status message is shown after the operation's name, but
    // the status details ("hidden") are not.
    service.on_zones = FakeRpcService::replies<ZonesReply, ZonesRequest>(
        {}, {grpc::StatusCode::INTERNAL, "zones broke", "hidden"});
    EXPECT_EQ(cmd::normalize_zone_name(*stub, zone, err), ReturnCode::CommandFail);
    EXPECT_EQ(err.str(), "normalize-zone-name failed: zones broke\n");
}

TEST(CommonCliText, CommonSettingsKeys)
{
    EXPECT_EQ(cmd::describe_common_settings_keys().toStdString(),
              "Some common settings keys are:\n  - client.primary-name\n  - local.driver\n  - "
              "local.privileged-mounts\n\nUse `kestrovia get --keys` to obtain the full list of "
              "available settings at any given time.");
}

TEST_F(CommonCliTest, ReRunsAnotherCommandLineWithTheSameCommandsAndVerbosity)
{
    // The cast holds because the fixture creates nothing but FakeCommand objects. commands keeps
    // ownership.
    auto* launch = static_cast<FakeCommand*>(commands[1].get());
    int seen_verbosity = -1;
    QStringList seen_names;
    // The command declares its own argument and runs its own second pass on the parser it is
    // handed. The lambda writes to locals by reference, so they must outlive the run_cmd calls
    // below.
    launch->run_function = [&](ArgParser* rerun, FakeCommand&) -> ReturnCodeVariant
    {
        seen_verbosity = rerun->verbosityLevel();
        rerun->addPositionalArgument("name", "Name");
        rerun->commandParse(launch);
        seen_names = rerun->positionalArguments();
        // Both branches are wrapped in the variant, because the conditional operator needs a
        // common type.
        return seen_names.first() == "fails" ? ReturnCodeVariant{ReturnCode::CommandFail}
                                             : ReturnCodeVariant{VMReturnCode{7}};
    };

    // The -vv stands only on this command line. That the re-run sees level 2 shows it is taken
    // over from the current parser. parse() must not be called again while current is in use.
    auto& current = parse({"-vv", "stop", "x"});
    EXPECT_EQ(cmd::run_cmd({"kestrovia", "launch", "primary"}, &current, out, err),
              ReturnCodeVariant{VMReturnCode{7}});
    EXPECT_EQ(seen_verbosity, 2);
    EXPECT_EQ(seen_names, QStringList{"primary"});

    // The same command that returned 7 above now yields Retry, while a ReturnCode::CommandFail
    // from it comes back unchanged.
    EXPECT_EQ(cmd::run_cmd_and_retry({"kestrovia", "launch", "primary"}, &current, out, err),
              ReturnCode::Retry);
    EXPECT_EQ(cmd::run_cmd_and_retry({"kestrovia", "launch", "fails"}, &current, out, err),
              ReturnCode::CommandFail);

    // A command this program lacks is the parser's error, never a retry.
    EXPECT_EQ(cmd::run_cmd_and_retry({"kestrovia", "recover", "x"}, &current, out, err),
              ReturnCode::CommandLineError);
    EXPECT_THAT(out.str(), HasSubstr("Error: Unknown command or alias 'recover'"));
}
} // namespace
