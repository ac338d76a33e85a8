// What the tests of shell, exec and transfer share: a fake daemon on a test server whose ssh_info
// hands out the details of a real OpenSSH server on 127.0.0.1, the real commands beside fakes of
// the start and launch commands they run, and a terminal over pipes for the SSH console.
#pragma once

#include "mocks/fake_command.h"
#include "mocks/fake_rpc_service.h"
#include "mocks/mock_settings.h"
#include "support/capturing_logger.h"
#include "support/pipe.h"
#include "support/replaced_singleton.h"
#include "support/rpc_test_server.h"
#include "support/sshd_server.h"
#include "support/sshd_ssh_info.h"

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/exec.h>
#include <kestrovia/client/cli/cmd/shell.h>
#include <kestrovia/client/cli/cmd/transfer.h>
#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/client/common/posix_terminal.h>

#include <QCommandLineOption>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kestrovia::test
{
// The descriptors the console reads and writes, held first so the terminal can be built on them.
struct TerminalPipes
{
    Pipe input;
    Pipe output;
    Pipe error;
};

// A POSIX terminal on pipes (never live, so no pseudo-terminal and no raw mode), whose streams
// for the commands' own texts are string streams.
class PipeTerminal : private TerminalPipes, public PosixTerminal
{
public:
    // What a user types, ended as if input were closed.
    explicit PipeTerminal(const std::string& typed = {})
        : PosixTerminal{input.read_end, output.write_end, error.write_end}
    {
        input.write_all(typed);
        input.close_write();
    }

    std::istream& cin() override { return in_stream; }
    std::ostream& cout() override { return out_stream; }
    std::ostream& cerr() override { return err_stream; }

    // What the instance wrote to the console's two descriptors.
    std::string console_output() { return output.drain(); }
    std::string console_errors() { return error.drain(); }
    std::string out() const { return out_stream.str(); }
    std::string err() const { return err_stream.str(); }

    std::istringstream in_stream;
    std::ostringstream out_stream;
    std::ostringstream err_stream;
};

inline std::vector<std::string> names_in(const SSHInfoRequest& request)
{
    return {request.instance_name().begin(), request.instance_name().end()};
}

class CommandTest : public testing::Test
{
protected:
    CommandTest()
    {
        ON_CALL(*settings, get(QString{"client.primary-name"}))
            .WillByDefault([this](auto&) { return primary_name; });
        // Every requested instance is the test's sshd, unless the test says otherwise.
        service.on_ssh_info = [this](auto* stream)
        {
            SSHInfoRequest request;
            stream->Read(&request);
            const auto verdict = record(request);
            if (!verdict.ok())
                return verdict;

            SSHInfoReply reply;
            reply.set_log_line("[daemon] looking up\n");
            if (!empty_ssh_info)
                for (const auto& name : request.instance_name())
                    (*reply.mutable_ssh_info())[name] = details_for(name);
            stream->Write(reply);
            return grpc::Status::OK;
        };
        service.on_info = [this](auto* stream)
        {
            InfoRequest request;
            stream->Read(&request);
            std::lock_guard lock{mutex};
            info_requests.push_back(request);
            if (!info_status.ok())
                return info_status;
            InfoReply reply;
            *reply.add_details()->mutable_mount_info() = mounts;
            stream->Write(reply);
            return grpc::Status::OK;
        };
    }

    // The sshd's details; an instance in `unreachable` gets a port nobody listens on.
    SSHInfo details_for(const std::string& instance) const
    {
        auto info = test::ssh_info_for(sshd);
        if (unreachable.count(instance))
            info.set_port(1);
        return info;
    }

    // Runs one command line through the client core's parser, over the real commands and the
    // fake start and launch.
    ReturnCodeVariant run(QStringList words, Terminal& term,
                          const std::optional<AliasDict>& aliases = std::nullopt)
    {
        commands.clear();
        commands.push_back(std::make_unique<cmd::Exec>(*stub, &term));
        commands.push_back(std::make_unique<cmd::Shell>(*stub, &term));
        commands.push_back(std::make_unique<cmd::Transfer>(*stub, &term));
        for (const auto* nested : {"launch", "start"})
            commands.push_back(
                std::make_unique<FakeCommand>(*stub, &term, nested,
                                              [this](ArgParser* parser, FakeCommand& command)
                                              { return nested_run(parser, command); }));
        std::sort(commands.begin(), commands.end(),
                  [](const auto& a, const auto& b) { return a->name() < b->name(); });

        words.prepend("kestrovia");
        parser = std::make_unique<ArgParser>(words, commands, term.cout(), term.cerr());
        if (const auto code = parser->parse(aliases); code != ParseCode::Ok)
            return parser->returnCodeFrom(code);
        return parser->chosenCommand()->run(parser.get());
    }

    std::vector<SSHInfoRequest> ssh_info_calls()
    {
        std::lock_guard lock{mutex};
        return ssh_info_requests;
    }
    std::vector<InfoRequest> info_calls()
    {
        std::lock_guard lock{mutex};
        return info_requests;
    }

    // How the daemon answers the next ssh_info calls, in turn; OK once they are used up.
    std::vector<grpc::Status> ssh_info_statuses;
    bool empty_ssh_info{false};
    std::set<std::string> unreachable;
    MountInfo mounts;
    grpc::Status info_status;

    // The nested command lines run (command word first, then their arguments and --timeout),
    // and what they end with.
    std::vector<QStringList> nested_lines;
    ReturnCodeVariant nested_result{ReturnCode::Ok};

    QString primary_name{"primary"};
    ReplacedSingleton<Settings, MockSettings> settings;
    SshdServer sshd;
    FakeRpcService service;
    RpcTestServer server{service};
    std::unique_ptr<Rpc::Stub> stub = server.stub();
    std::vector<cmd::Command::UPtr> commands;
    std::unique_ptr<ArgParser> parser;
    ScopedCapturingLogger log;

private:
    grpc::Status record(const SSHInfoRequest& request)
    {
        std::lock_guard lock{mutex};
        ssh_info_requests.push_back(request);
        if (ssh_info_requests.size() > ssh_info_statuses.size())
            return grpc::Status::OK;
        return ssh_info_statuses[ssh_info_requests.size() - 1];
    }

    ReturnCodeVariant nested_run(ArgParser* nested, FakeCommand& command)
    {
        nested->addPositionalArgument("name", "Name");
        const QCommandLineOption name_option{"name", "Name", "name"};
        const QCommandLineOption timeout_option{"timeout", "Timeout", "timeout"};
        nested->addOptions({name_option, timeout_option});
        EXPECT_EQ(nested->commandParse(&command), ParseCode::Ok);

        QStringList line{QString::fromStdString(command.name())};
        line << nested->positionalArguments();
        if (nested->isSet(name_option))
            line << "--name" << nested->value(name_option);
        if (nested->isSet(timeout_option))
            line << "--timeout" << nested->value(timeout_option);
        nested_lines.push_back(line);
        return nested_result;
    }

    std::mutex mutex;
    std::vector<SSHInfoRequest> ssh_info_requests;
    std::vector<InfoRequest> info_requests;
};
} // namespace kestrovia::test
