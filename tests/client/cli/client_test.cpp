/*
 * Runs the command-line client in process against a test RPC server, with fake commands behind it.
 * The client asks make_commands for its commands; the fixture's version notes a raw pointer to
 * each fake by name, so that a test can give it another run_function, and the default one counts
 * its runs. Environment variables point configuration, data and storage into one temporary
 * directory, where the alias file and the client certificate are then read back. A new Client is
 * built for each command line, so pointers to its commands last no longer than that client, while
 * the counts stay.
 */
#include "mocks/fake_command.h"
#include "mocks/fake_rpc_service.h"
#include "mocks/fake_terminal.h"
#include "support/capturing_logger.h"
#include "support/file_text.h"
#include "support/qt_application.h"
#include "support/rpc_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/cert/cert_provider.h>
#include <kestrovia/client/cli/client.h>
#include <kestrovia/client/cli/remote_handler_exception.h>
#include <kestrovia/client/common/client_settings.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/settings/settings_handler.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace kestrovia;
using kestrovia::test::FakeCommand;
using kestrovia::test::FakeRpcService;
using kestrovia::test::FakeTerminal;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

namespace fs = std::filesystem;

namespace
{
// An alias-aware command: it keeps its own copy of the dictionary and adds one alias.
class AliasingCommand : public cmd::Command
{
public:
    AliasingCommand(Rpc::StubInterface& stub, Terminal* term, const AliasDict& dict)
        : Command{stub, term}, aliases{dict}
    {
    }
    ReturnCodeVariant run(ArgParser*) override
    {
        // Only the private copy changes here; the dictionary the client handed over never learns
        // of "added". The alias can therefore reach the file only if this copy is the one saved.
        aliases.add_alias("added", {"primary", "date", "default"});
        return ReturnCode::Ok;
    }
    std::string name() const override { return "add-alias"; }
    QString short_help() const override { return "Adds an alias"; }
    QString description() const override { return "Adds an alias."; }

private:
    AliasDict aliases;
};

// Serves one key while the client runs a command.
class OneKeyHandler : public SettingsHandler
{
public:
    std::set<QString> keys() const override { return {"local.remote-key"}; }
    QString get(const QString& key) const override
    {
        // Any other key is refused with an exception, so a lookup that strays here by mistake is
        // not answered with "remote".
        if (key != "local.remote-key")
            throw UnrecognizedSettingException{key.toStdString()};
        return "remote";
    }
    void set(const QString& key, const QString&) override
    {
        throw UnrecognizedSettingException{key.toStdString()};
    }
};

class ClientTest : public testing::Test
{
protected:
    ClientTest()
    {
        // An ofstream creates no directories and fails silently when the folder is missing, so the
        // folder is made first. The file holds the root certificate of the test server's own
        // authority, below the folder that KESTROVIA_STORAGE names.
        fs::create_directories(dir / "storage" / "data");
        std::ofstream{dir / "storage" / "data" / "kestrovia_root_cert.pem"}
            << server.authority().root_pem();

        // Tests that need other behaviour copy this function and wrap it, so it must stay callable
        // more than once.
        commands.make_commands =
            [this](Rpc::StubInterface& stub, Terminal* term, const AliasDict& aliases)
        {
            std::vector<cmd::Command::UPtr> made;
            // Not in order: the client sorts them.
            for (const auto* name : {"zebra", "stream", "exec", "fail", "aardvark"})
                made.push_back(std::make_unique<FakeCommand>(stub, term, name));
            made.push_back(std::make_unique<AliasingCommand>(stub, term, aliases));
            // Pointers left from an earlier client dangle by now, so they go before the new ones
            // are noted. The counts in ran are not reset: several runs in one test add up.
            fakes.clear();
            for (const auto& command : made)
                if (auto* fake = dynamic_cast<FakeCommand*>(command.get()))
                {
                    fakes[fake->name()] = fake;
                    fake->run_function = [this](ArgParser*, FakeCommand& self) -> ReturnCodeVariant
                    {
                        ++ran[self.name()];
                        return ReturnCode::Ok;
                    };
                }
            return made;
        };
    }
    // The logger is global and a client run may install one, so it is removed here to keep it out
    // of the next test.
    ~ClientTest() override { logging::set_logger(nullptr); }

    ReturnCodeVariant run(QStringList words)
    {
        // The client expects the program name as the first word, as in argv: run({"--help"})
        // passes {"kestrovia", "--help"}, and an empty list becomes the program name alone.
        words.prepend("kestrovia");
        ClientConfig config{server.address(), client::make_cert_provider(), &term};
        // The client and its commands are gone when this function returns. A test that wants to
        // change a fake must do it inside make_commands or build the client itself.
        Client client{config, commands};
        return client.run(words);
    }

    // Declared first because the members below build their paths from it; for the same reason it
    // is destroyed last.
    test::TempDir dir;
    const test::ScopedEnv config_home{"XDG_CONFIG_HOME", QByteArray{(dir / "config").c_str()}};
    const test::ScopedEnv data_home{"XDG_DATA_HOME", QByteArray{(dir / "data").c_str()}};
    const test::ScopedEnv storage{"KESTROVIA_STORAGE", QByteArray{(dir / "storage").c_str()}};
    const fs::path alias_file = dir / "config" / "kestrovia" / "kestrovia_aliases.json";

    // Declared before the server, which refers to it, so that it outlives the server.
    FakeRpcService service;
    // The daemon's own mode: a client certificate is asked for but checked by the daemon itself.
    test::RpcTestServer server{
        service,
        {.client_certificate_request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY}};
    FakeTerminal term;
    CommandSet commands;
    // The commands of the client being built; valid only while it lives.
    std::map<std::string, FakeCommand*> fakes;
    std::map<std::string, int> ran;
};

TEST_F(ClientTest, CallsTheDaemonOverTlsWithAnIdentityMadeOnFirstUse)
{
    service.on_list =
        FakeRpcService::replies<ListReply, ListRequest>({"first\n", "second\n"}, grpc::Status::OK);
    // The reply callback prints nothing, and the failure callback is not reached with an OK
    // status. The text expected on the error stream below must therefore be passed on by the call
    // while it streams.
    const auto stream = [](ArgParser*, FakeCommand& command) -> ReturnCodeVariant
    {
        return command.call(
            &Rpc::StubInterface::list, ListRequest{},
            [](const ListReply&) { return ReturnCode::Ok; },
            [&](const grpc::Status& status)
            { return cmd::standard_failure_handler_for("stream", command.errors(), status); });
    };
    const auto cert_file = dir / "data" / "kestrovia-client-certificate" / "kestrovia_cert.pem";
    // Without this check a certificate that was there beforehand would satisfy the test just as
    // well.
    ASSERT_FALSE(fs::exists(cert_file));

    {
        // Built by hand instead of through run(), because the fake is changed between construction
        // and run. This relies on the constructor calling make_commands: otherwise fakes["stream"]
        // would be a null pointer.
        ClientConfig config{server.address(), client::make_cert_provider(), &term};
        Client client{config, commands};
        fakes["stream"]->run_function = stream;
        EXPECT_EQ(client.run({"kestrovia", "stream"}), ReturnCodeVariant{ReturnCode::Ok});
    }

    EXPECT_EQ(term.err(), "first\nsecond\n");
    ASSERT_TRUE(fs::exists(cert_file));
    // The certificate the server saw is the very one on disk, so the new identity was both stored
    // and presented.
    EXPECT_EQ(service.caller_certificate, test::read_text(cert_file));
}

TEST_F(ClientTest, ACommandLineWithoutACommandOrWithAnUnknownOneRunsNothing)
{
    struct Case
    {
        QStringList words;
        ReturnCode code;
    };
    // No command at all counts as a failed command, while an unknown command and an unknown option
    // are both command-line errors; only a request for help succeeds.
    for (const auto& [words, code] :
         {Case{{}, ReturnCode::CommandFail}, Case{{"--help"}, ReturnCode::Ok},
          Case{{"nosuch"}, ReturnCode::CommandLineError},
          Case{{"--bogus"}, ReturnCode::CommandLineError}})
    {
        term.output.str("");
        EXPECT_EQ(run(words), ReturnCodeVariant{code}) << words.join(' ').toStdString();
        EXPECT_TRUE(ran.empty());
    }

    // The general help lists the commands in order of their names.
    run({"--help"});
    const auto help = term.out();
    // "zebra" is made first and "add-alias" last, so this order cannot come from the order of
    // making. The two leading spaces tie each match to the indented listing.
    EXPECT_LT(help.find("  aardvark"), help.find("  add-alias"));
    EXPECT_LT(help.find("  add-alias"), help.find("  exec"));
    EXPECT_LT(help.find("  stream"), help.find("  zebra"));
}

TEST_F(ClientTest, ACommandWordWinsOverAnAliasAndAnAliasRunsExec)
{
    {
        // The block ends the dictionary's life before the client starts, so that both aliases are
        // in the file by then.
        AliasDict dict{&term, alias_file};
        dict.add_alias("stream", {"primary", "ls", "default"});
        dict.add_alias("ll", {"primary", "ls -l", "default"});
    }

    run({"stream"});
    EXPECT_EQ(ran["stream"], 1);
    // Had the alias won, "stream" would have run exec with "ls". Indexing ran with a name that
    // never ran gives 0.
    EXPECT_EQ(ran["exec"], 0);

    QStringList exec_arguments;
    // The init-capture copies the present function before the assignment replaces it; calling
    // commands.make_commands from inside would recurse without end.
    commands.make_commands =
        [this, &exec_arguments, make = commands.make_commands](auto& stub, auto* t, auto& a)
    {
        // The wrapped function has to run first, since it fills fakes and sets the default
        // run_function that is replaced next.
        auto made = make(stub, t, a);
        fakes["exec"]->run_function = [&exec_arguments](ArgParser* parser,
                                                        FakeCommand& exec) -> ReturnCodeVariant
        {
            parser->addPositionalArgument("args", "args");
            parser->commandParse(&exec);
            exec_arguments = parser->positionalArguments();
            // An exit code from inside an instance is a different alternative of the variant than
            // ReturnCode, and must come through the client unchanged.
            return VMReturnCode{3};
        };
        return made;
    };
    EXPECT_EQ(run({"ll", "--", "-a"}), ReturnCodeVariant{VMReturnCode{3}});
    // The alias puts its instance and command in front: "ls -l" stays one word, the "--" is
    // consumed, and "-a" arrives as an argument instead of being read as an option.
    EXPECT_EQ(exec_arguments, (QStringList{"primary", "ls -l", "-a"}));
}

TEST_F(ClientTest, AFailedDaemonSideSettingIsTheCommandsFailure)
{
    struct Case
    {
        grpc::StatusCode code;
        ReturnCode result;
    };
    for (const auto& [code, result] : {Case{grpc::StatusCode::UNAVAILABLE, ReturnCode::DaemonFail},
                                       Case{grpc::StatusCode::INTERNAL, ReturnCode::CommandFail}})
    {
        term.error.str("");
        // Each round wraps the wrapper of the round before. In the second round the inner one
        // first installs the UNAVAILABLE throw, then the outer one overwrites it with INTERNAL, so
        // the latest code counts.
        commands.make_commands =
            [this, code, make = commands.make_commands](auto& s, auto* t, auto& a)
        {
            auto made = make(s, t, a);
            fakes["fail"]->run_function = [code](ArgParser*, FakeCommand&) -> ReturnCodeVariant {
                // The third argument holds the status details. The exact match on the error text
                // below shows that only the message is printed, after the command's name.
                throw RemoteHandlerException{grpc::Status{code, "no daemon here", "not shown"}};
            };
            return made;
        };
        EXPECT_EQ(run({"fail"}), ReturnCodeVariant{result});
        EXPECT_EQ(term.err(), "fail failed: no daemon here\n");
    }
}

TEST_F(ClientTest, AnInstalledLoggerStaysWhateverTheVerbosity)
{
    const auto capturing = std::make_shared<test::CapturingLogger>();
    logging::set_logger(capturing);
    run({"-vvvv", "stream"});
    // Compares the pointers: it must be the same logger object, not an equal one.
    EXPECT_EQ(logging::get_logger(), capturing);

    logging::set_logger(nullptr);
    // With no logger installed the client puts in its own, and two v's set its level to info.
    run({"-vv", "stream"});
    ASSERT_TRUE(logging::get_logger());
    EXPECT_EQ(logging::get_logger()->logging_level, logging::Level::info);
}

TEST_F(ClientTest, DaemonSideSettingsAreServedOnlyWhileTheCommandRuns)
{
    commands.make_remote_settings_handler =
        [](const QString& prefix, Rpc::StubInterface&, Terminal*, int verbosity)
    {
        EXPECT_EQ(prefix, "local.");
        EXPECT_EQ(verbosity, 1);
        return std::make_unique<OneKeyHandler>();
    };
    bool served_during_run = false;
    commands.make_commands = [&, make = commands.make_commands](auto& s, auto* t, auto& a)
    {
        auto made = make(s, t, a);
        fakes["stream"]->run_function = [&](ArgParser*, FakeCommand&) -> ReturnCodeVariant
        {
            served_during_run = Settings::instance().get("local.remote-key") == "remote";
            // Leaving by an exception shows that the handler is taken out during unwinding too,
            // not just after a normal return. The client lets this exception type through to the
            // caller.
            throw std::runtime_error{"the command broke"};
        };
        return made;
    };

    EXPECT_THROW(run({"-v", "stream"}), std::runtime_error);
    EXPECT_TRUE(served_during_run);
    EXPECT_THAT(Settings::instance().keys(), Not(Contains(QString{"local.remote-key"})));
    // Drops the settings singleton this test has used, so that later tests do not share its state.
    Singleton<Settings>::reset();
}

TEST_F(ClientTest, OnlyTheCopyOfTheCommandThatChangedTheAliasesWritesTheFile)
{
    {
        AliasDict dict{&term, alias_file};
        dict.add_alias("ll", {"primary", "ls -l", "default"});
    }
    const auto before = test::read_text(alias_file);
    const auto written = fs::last_write_time(alias_file);

    run({"stream"});
    // Equal text would also result from writing the same content again; the modification time
    // tells the two apart.
    EXPECT_EQ(test::read_text(alias_file), before);
    EXPECT_EQ(fs::last_write_time(alias_file), written);

    run({"add-alias"});
    // Read back from the file by a new dictionary: "ll" must still be there, so the changed copy
    // was saved with what it had loaded, not with its addition alone.
    const AliasDict after{&term, alias_file};
    EXPECT_TRUE(after.get_alias("ll"));
    EXPECT_TRUE(after.get_alias("added"));
}
} // namespace
