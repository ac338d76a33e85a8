// Whole client command lines, run as the program runs them (the client core with the program's
// real commands and its remote settings handler) against a fake daemon on a test server, with a
// terminal over string streams and the user's files in a temporary folder.
#pragma once

#include "mocks/fake_command.h"
#include "mocks/fake_rpc_service.h"
#include "mocks/fake_terminal.h"
#include "support/capturing_logger.h"
#include "support/rpc_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/cert/cert_provider.h>
#include <kestrovia/client/cli/client.h>
#include <kestrovia/client/cli/cmd/command_set.h>
#include <kestrovia/client/common/client_settings.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/settings/settings_handler.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kestrovia::test
{
// What the fake daemon was sent: every request of every call, in order.
template <typename Request>
class Requests
{
public:
    void add(const Request& request)
    {
        std::lock_guard lock{mutex};
        requests.push_back(request);
    }
    std::vector<Request> all() const
    {
        std::lock_guard lock{mutex};
        return requests;
    }
    std::size_t size() const { return all().size(); }
    void clear()
    {
        std::lock_guard lock{mutex};
        requests.clear();
    }
    Request last() const
    {
        const auto sent = all();
        return sent.empty() ? Request{} : sent.back();
    }

private:
    mutable std::mutex mutex;
    std::vector<Request> requests;
};

// The reply type of each request type the tests send.
template <typename Request>
struct ReplyFor;
#define KESTROVIA_REPLY_FOR(name)                                                                  \
    template <>                                                                                    \
    struct ReplyFor<name##Request>                                                                 \
    {                                                                                              \
        using type = name##Reply;                                                                  \
    }
KESTROVIA_REPLY_FOR(Info);
KESTROVIA_REPLY_FOR(Keys);
KESTROVIA_REPLY_FOR(Get);
KESTROVIA_REPLY_FOR(Set);
KESTROVIA_REPLY_FOR(Authenticate);
KESTROVIA_REPLY_FOR(Snapshot);
KESTROVIA_REPLY_FOR(Restore);
KESTROVIA_REPLY_FOR(Clone);
KESTROVIA_REPLY_FOR(Zones);
KESTROVIA_REPLY_FOR(ZonesState);
KESTROVIA_REPLY_FOR(List);
KESTROVIA_REPLY_FOR(Delete);
KESTROVIA_REPLY_FOR(Purge);
#undef KESTROVIA_REPLY_FOR

// A daemon method that records the first request, sends the replies and ends with the status.
template <typename Request, typename Reply = typename ReplyFor<Request>::type>
FakeRpcService::Handler<Reply, Request> answer(Requests<Request>& requests,
                                               std::vector<Reply> replies = {Reply{}},
                                               grpc::Status status = grpc::Status::OK)
{
    return [&requests, replies, status](grpc::ServerReaderWriter<Reply, Request>* stream)
    {
        Request request;
        if (stream->Read(&request))
            requests.add(request);
        for (const auto& reply : replies)
            stream->Write(reply);
        return status;
    };
}

template <typename Reply>
Reply log_reply(const std::string& line)
{
    Reply reply;
    reply.set_log_line(line);
    return reply;
}

// Client-side keys held in memory, for the registry to offer beside the daemon's.
class ClientKeys : public SettingsHandler
{
public:
    explicit ClientKeys(std::map<QString, QString>& values) : values{values} {}

    std::set<QString> keys() const override
    {
        std::set<QString> keys;
        for (const auto& [key, value] : values)
            keys.insert(key);
        return keys;
    }
    QString get(const QString& key) const override
    {
        if (!values.count(key))
            throw UnrecognizedSettingException{key.toStdString()};
        return values.at(key);
    }
    void set(const QString& key, const QString& value) override
    {
        if (!values.count(key))
            throw UnrecognizedSettingException{key.toStdString()};
        if (value == "refused")
            throw InvalidSettingException{key.toStdString(), value.toStdString(), "not this"};
        values[key] = value;
    }

private:
    std::map<QString, QString>& values;
};

class ClientRunTest : public testing::Test
{
protected:
    ClientRunTest()
    {
        std::filesystem::create_directories(dir / "storage" / "data");
        std::ofstream{dir / "storage" / "data" / "kestrovia_root_cert.pem"}
            << server.authority().root_pem();
        Settings::instance().register_handler(std::make_unique<ClientKeys>(client_values));
    }
    ~ClientRunTest() override { Singleton<Settings>::reset(); }

    // One command line, program word left out, with what the user types (input then ends).
    int run(QStringList words, const std::string& typed = {})
    {
        term.input.clear();
        term.input.str(typed);
        term.output.str({});
        term.error.str({});
        words.prepend("kestrovia");

        CommandSet commands = cmd::all_commands();
        const auto make = commands.make_commands;
        commands.make_commands =
            [this, make](Rpc::StubInterface& stub, Terminal* term, const AliasDict& aliases)
        {
            auto made = make(stub, term, aliases);
            add_missing_commands(made, stub, term);
            return made;
        };

        ClientConfig config{server.address(), client::make_cert_provider(), &term};
        Client client{config, commands};
        return exit_code(client.run(words));
    }

    std::string out() const { return term.out(); }
    std::string err() const { return term.err(); }
    std::filesystem::path scripts_folder() const { return dir / "data" / "kestrovia" / "bin"; }
    std::filesystem::path alias_file() const
    {
        return dir / "config" / "kestrovia" / "kestrovia_aliases.json";
    }

    TempDir dir;
    const ScopedEnv config_home{"XDG_CONFIG_HOME", QByteArray{(dir / "config").c_str()}};
    const ScopedEnv data_home{"XDG_DATA_HOME", QByteArray{(dir / "data").c_str()}};
    const ScopedEnv storage{"KESTROVIA_STORAGE", QByteArray{(dir / "storage").c_str()}};
    const ScopedCapturingLogger log;

    FakeRpcService service;
    // The daemon's own mode: a client certificate is asked for but checked by the daemon itself.
    RpcTestServer server{
        service,
        {.client_certificate_request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY}};
    FakeTerminal term{{}, false};
    std::map<QString, QString> client_values{{"client.primary-name", "primary"}};

private:
    // Stand-ins for the commands whose words an alias must not take, where the program does not
    // have them (yet).
    static void add_missing_commands(std::vector<cmd::Command::UPtr>& made,
                                     Rpc::StubInterface& stub, Terminal* term)
    {
        const std::map<std::string, std::vector<std::string>> wanted{
            {"exec", {}}, {"list", {"ls"}}, {"shell", {"sh", "connect"}}};
        for (const auto& [name, extra] : wanted)
        {
            const bool present =
                std::any_of(made.begin(), made.end(),
                            [&](const auto& command) { return command->name() == name; });
            if (!present)
                made.push_back(
                    std::make_unique<FakeCommand>(stub, term, name, FakeCommand::Run{}, extra));
        }
    }
};
} // namespace kestrovia::test
