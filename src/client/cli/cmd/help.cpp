/*
 * Shows the help of another command by running that command with the parser switched to help.
 * parse_args stores the command name, and run looks it up in the parser before it forces the help.
 */
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/help.h>

namespace kestrovia
{
std::string cmd::Help::name() const
{
    return "help";
}

QString cmd::Help::short_help() const
{
    return QStringLiteral("Display help about a command");
}

QString cmd::Help::description() const
{
    return QStringLiteral("Displays help for the given command.");
}

ParseCode cmd::Help::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(QStringLiteral("command"),
                                  QStringLiteral("Name of command to display help for"),
                                  QStringLiteral("<command>"));

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    const auto positional = parser->positionalArguments();
    // Without a name the general help is asked for. HelpRequested makes run return through
    // returnCodeFrom, so no lookup is made with an empty name.
    if (positional.isEmpty())
    {
        parser->forceGeneralHelp();
        return ParseCode::HelpRequested;
    }
    if (positional.size() > 1)
    {
        cerr << "Too many arguments given\n";
        return ParseCode::CommandLineError;
    }

    command_name = positional.first().toStdString();
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Help::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    auto* command = parser->findCommand(QString::fromStdString(command_name));
    if (!command)
    {
        cerr << "Error: Unknown Command: '" << command_name << "'\n";
        return ReturnCode::CommandLineError;
    }

    // The command declares its arguments and asks the parser, which prints its help.
    parser->forceCommandHelp();
    // The help switch must be set before this call, or the command would be carried out for real.
    // Its result is dropped, and showing help counts as success.
    command->run(parser);
    return ReturnCode::Ok;
}
} // namespace kestrovia
