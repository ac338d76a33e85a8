#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/alias.h>
#include <kestrovia/client/cli/cmd/define_alias.h>
#include <kestrovia/platform/platform.h>

#include <QCommandLineOption>
#include <fmt/format.h>

#include <algorithm>

namespace kestrovia
{
cmd::Alias::Alias(Rpc::StubInterface& stub, Terminal* term, const AliasDict& dict)
    : Command{stub, term}, aliases{dict}
{
}

std::string cmd::Alias::name() const
{
    return "alias";
}

QString cmd::Alias::short_help() const
{
    return QStringLiteral("Create an alias");
}

QString cmd::Alias::description() const
{
    return QStringLiteral("Create an alias to be executed on a given instance.");
}

ParseCode cmd::Alias::check_instance(const std::string& instance)
{
    info_request.clear_instance_snapshot_pairs();
    info_request.add_instance_snapshot_pairs()->set_instance_name(instance);
    info_request.set_verbosity_level(0);
    info_request.set_no_runtime_information(true);

    const auto result = dispatch(
        &Rpc::StubInterface::info, info_request, [](const InfoReply&) { return ReturnCode::Ok; },
        [](const grpc::Status& status)
        {
            // The daemon answers an unknown instance with NOT_FOUND; an unreachable daemon keeps
            // UNAVAILABLE, so the two cannot be mistaken for each other.
            const auto code = status.error_code();
            return code == grpc::StatusCode::INVALID_ARGUMENT || code == grpc::StatusCode::NOT_FOUND
                       ? ReturnCode::CommandLineError
                       : ReturnCode::DaemonFail;
        });

    switch (std::get<ReturnCode>(result))
    {
    case ReturnCode::Ok:
        return ParseCode::Ok;
    case ReturnCode::CommandLineError:
        cerr << fmt::format("Instance '{}' does not exist\n", instance);
        return ParseCode::CommandLineError;
    default:
        cerr << "Error retrieving list of instances\n";
        return ParseCode::CommandLineError;
    }
}

ParseCode cmd::Alias::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(
        QStringLiteral("definition"),
        QStringLiteral("Alias definition in the form <instance>:<command>"),
        QStringLiteral("<definition>"));
    parser->addPositionalArgument(
        QStringLiteral("name"),
        QStringLiteral("Name given to the alias being defined, defaults to <command>"),
        QStringLiteral("[<name>]"));
    const QCommandLineOption no_map{
        {QStringLiteral("n"), QStringLiteral("no-map-working-directory")},
        QStringLiteral("Do not automatically map the host execution path to a mounted path")};
    parser->addOption(no_map);

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    const auto arguments = parser->positionalArguments();
    if (arguments.size() != 1 && arguments.size() != 2)
    {
        cerr << "Wrong number of arguments given\n";
        return ParseCode::CommandLineError;
    }

    const auto definition = arguments.front().toStdString();
    const auto colon = definition.find(':');
    if (colon == std::string::npos || colon == definition.size() - 1)
    {
        cerr << "No command given\n";
        return ParseCode::CommandLineError;
    }
    if (colon == 0)
    {
        cerr << "No instance name given\n";
        return ParseCode::CommandLineError;
    }

    const auto instance = definition.substr(0, colon);
    const auto command = definition.substr(colon + 1);

    if (arguments.size() == 1)
    {
        // Named after the program the command runs: the last part of its first word's path, so
        // that "/usr/bin/top -d 1" is "top".
        const auto blanks = " \t";
        const auto start = std::min(command.find_first_not_of(blanks), command.size());
        const auto program = command.substr(start, command.find_first_of(blanks, start) - start);
        const auto separator = program.find_last_of("/\\");
        alias_name = separator == std::string::npos ? program : program.substr(separator + 1);
    }
    else
    {
        alias_name = arguments[1].toStdString();
    }

    // The name becomes the name of a script, and a word in it: it must be a plain file name that
    // needs no quoting ("x/y", "../x" and "a;b" are refused).
    if (!platform::valid_alias_script_name(alias_name))
    {
        cerr << "Alias has to be a valid filename\n";
        return ParseCode::CommandLineError;
    }

    if (const auto code = check_instance(instance); code != ParseCode::Ok)
        return code;

    if (aliases.get_alias_from_current_context(alias_name))
    {
        cerr << fmt::format("Alias '{}' already exists in current context\n", alias_name);
        return ParseCode::CommandLineError;
    }

    if (parser->findCommand(QString::fromStdString(alias_name)))
    {
        cerr << fmt::format("Alias name '{}' clashes with a command name\n", alias_name);
        return ParseCode::CommandLineError;
    }

    alias_definition =
        AliasDefinition{instance, command, parser->isSet(no_map) ? "default" : "map"};
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Alias::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    if (const auto code = define_alias(aliases, alias_name, alias_definition, cout, cerr);
        code != ReturnCode::Ok)
        return code;
    return aliases.save_changes() ? ReturnCode::Ok : ReturnCode::CommandFail;
}
} // namespace kestrovia
