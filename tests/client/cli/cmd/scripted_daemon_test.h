// The commands of the kestrovia program run as the client runs them (parsed from a command line,
// calling the daemon over mutual TLS), against a fake daemon that the test scripts, on a terminal
// of string streams, with the client's settings served by a mock.
#pragma once

#include "mocks/fake_command.h"
#include "mocks/fake_rpc_service.h"
#include "mocks/fake_terminal.h"
#include "mocks/mock_settings.h"
#include "support/replaced_singleton.h"
#include "support/rpc_test_server.h"
#include "support/temp_dir.h"

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/command_set.h>
#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/rpc/status_details.h>

#include <QStringList>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrovia::test
{
class ScriptedDaemonTest : public testing::Test
{
protected:
    ScriptedDaemonTest()
    {
        set_primary_name("primary");
        set_setting("local.privileged-mounts", "true");
    }

    void set_primary_name(const std::string& name) { set_setting("client.primary-name", name); }
    void set_setting(const std::string& key, const std::string& value)
    {
        ON_CALL(*settings, get(QString::fromStdString(key)))
            .WillByDefault(testing::Return(QString::fromStdString(value)));
    }

    // A command of the test's own beside the real ones (for example a "mount" that the launch
    // tests watch); built with the others on the first run.
    void add_fake_command(const std::string& name, FakeCommand::Run run)
    {
        extra.emplace_back(name, std::move(run));
    }

    // Runs one command line (without the program word) and gives its exit code.
    int run(QStringList arguments)
    {
        if (commands.empty())
            build_commands();
        arguments.prepend(QStringLiteral("kestrovia"));
        ArgParser parser{arguments, commands, term.cout(), term.cerr()};
        if (const auto code = parser.parse(aliases); code != ParseCode::Ok)
            return exit_code(parser.returnCodeFrom(code));
        return exit_code(parser.chosenCommand()->run(&parser));
    }

    // The commands go, and with them the changed copies of the alias dictionary, which are
    // written to the alias file; then the file as the next client run reads it.
    AliasDict aliases_after_run()
    {
        commands.clear();
        return AliasDict{&term, alias_file};
    }

    std::string out() const { return term.out(); }
    std::string err() const { return term.err(); }

    TempDir dir;
    FakeRpcService service;
    RpcTestServer server{service};
    std::unique_ptr<Rpc::StubInterface> stub = server.stub();
    FakeTerminal term{"", false};
    std::filesystem::path alias_file = dir / "aliases.json";
    AliasDict aliases{&term, alias_file};
    ReplacedSingleton<Settings, MockSettings> settings;
    std::vector<cmd::Command::UPtr> commands;
    std::map<std::string, FakeCommand*> fakes;

private:
    void build_commands()
    {
        commands = cmd::all_commands().make_commands(*stub, &term, aliases);
        for (auto& [name, run] : extra)
        {
            // The fake takes the place of a real command of its name.
            std::erase_if(commands, [&name](const auto& real) { return real->name() == name; });
            auto command = std::make_unique<FakeCommand>(*stub, &term, name, run);
            fakes[name] = command.get();
            commands.push_back(std::move(command));
        }
        std::sort(commands.begin(), commands.end(),
                  [](const auto& a, const auto& b) { return a->name() < b->name(); });
    }

    std::vector<std::pair<std::string, FakeCommand::Run>> extra;
};

// A reply handler of the fake daemon, with the stream of the call in hand.
template <typename Reply, typename Request>
using Stream = grpc::ServerReaderWriter<Reply, Request>;

inline grpc::Status failure(grpc::StatusCode code, const std::string& message)
{
    return {code, message};
}
} // namespace kestrovia::test
