// The kestrovia program with a few commands of the tests' own besides the real ones, so that the
// end-to-end tests drive the real client core (entry point, parser, dispatch, TLS identity,
// console) before every real command exists.
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/command_set.h>
#include <kestrovia/client/cli/ssh_client.h>
#include <kestrovia/client/common/terminal.h>
#include <kestrovia/platform/utils.h>

#include <QCommandLineOption>
#include <fmt/format.h>

#include <stdexcept>

using namespace kestrovia;

namespace
{
class TestCommand : public cmd::Command
{
public:
    using Command::Command;
    QString short_help() const override { return QStringLiteral("A command of the tests"); }
    QString description() const override { return QStringLiteral("A command of the tests."); }

protected:
    // The second pass; anything but success ends the command.
    std::optional<ReturnCode> parse(ArgParser* parser)
    {
        const auto code = parser->commandParse(this);
        if (code == ParseCode::Ok)
            return std::nullopt;
        return parser->returnCodeFrom(code);
    }
};

// Lists the instances the daemon names, streaming its log lines.
class Stream : public TestCommand
{
public:
    using TestCommand::TestCommand;
    std::string name() const override { return "stream"; }

    ReturnCodeVariant run(ArgParser* parser) override
    {
        if (const auto failed = parse(parser))
            return *failed;

        ListRequest request;
        request.set_verbosity_level(parser->verbosityLevel());
        return dispatch(
            &Rpc::StubInterface::list, request,
            [this](const ListReply& reply)
            {
                for (const auto& instance : reply.instance_list().instances())
                    cout << instance.name() << "\n";
                return ReturnCode::Ok;
            },
            [this](const grpc::Status& status)
            { return cmd::standard_failure_handler_for(name(), cerr, status); });
    }
};

// A shell or one command in an SSH server, through the terminal's console.
class Ssh : public TestCommand
{
public:
    using TestCommand::TestCommand;
    std::string name() const override { return "ssh"; }

    ReturnCodeVariant run(ArgParser* parser) override
    {
        const QCommandLineOption host{"host", "Host", "host"};
        const QCommandLineOption port{"port", "Port", "port"};
        const QCommandLineOption user{"user", "User", "user"};
        const QCommandLineOption key{"key-file", "Private key file", "file"};
        parser->addOptions({host, port, user, key});
        parser->addPositionalArgument("command", "Command", "[-- command...]");
        if (const auto failed = parse(parser))
            return *failed;

        std::vector<std::string> words;
        for (const auto& word : parser->positionalArguments())
            words.push_back(word.toStdString());

        SSHClient client{parser->value(host).toStdString(), parser->value(port).toInt(),
                         parser->value(user).toStdString(),
                         Utils::instance().file_contents(parser->value(key)),
                         [this](ssh_channel channel) { return term->create_console(channel); }};
        return VMReturnCode{words.empty() ? client.open_shell() : client.exec({words})};
    }
};

// Ends with the exit status it is given, as a program in an instance would.
class ExitStatus : public TestCommand
{
public:
    using TestCommand::TestCommand;
    std::string name() const override { return "exit-status"; }

    ReturnCodeVariant run(ArgParser* parser) override
    {
        parser->addPositionalArgument("status", "Status");
        if (const auto failed = parse(parser))
            return *failed;
        return VMReturnCode{parser->positionalArguments().value(0).toInt()};
    }
};

class Throw : public TestCommand
{
public:
    using TestCommand::TestCommand;
    std::string name() const override { return "throw"; }

    ReturnCodeVariant run(ArgParser*) override { throw std::runtime_error{"deliberate failure"}; }
};
} // namespace

int main(int argc, char* argv[])
{
    auto commands = cmd::all_commands();
    commands.make_commands = [real = commands.make_commands](
                                 Rpc::StubInterface& stub, Terminal* term, const AliasDict& aliases)
    {
        auto made = real(stub, term, aliases);
        made.push_back(std::make_unique<Stream>(stub, term));
        made.push_back(std::make_unique<Ssh>(stub, term));
        made.push_back(std::make_unique<ExitStatus>(stub, term));
        made.push_back(std::make_unique<Throw>(stub, term));
        return made;
    };
    return client::client_main(argc, argv, commands);
}
