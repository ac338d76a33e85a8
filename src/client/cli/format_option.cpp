#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/formatter/formatter.h>

#include <QCommandLineOption>

namespace kestrovia
{
ParseCode cmd::handle_format_option(const ArgParser* parser, Formatter** chosen_formatter,
                                    std::ostream& cerr)
{
    *chosen_formatter = formatter_for(parser->value(QStringLiteral("format")).toStdString());
    if (*chosen_formatter)
        return ParseCode::Ok;

    cerr << "Invalid format type given.\n";
    return ParseCode::CommandLineError;
}

ParseCode cmd::parse_format_only(ArgParser* parser, Command* command, const QString& format_help,
                                 Formatter** chosen_formatter, std::ostream& cerr)
{
    parser->addOption(
        {QStringLiteral("format"), format_help, QStringLiteral("format"), QStringLiteral("table")});

    if (const auto code = parser->commandParse(command); code != ParseCode::Ok)
        return code;
    if (!parser->positionalArguments().isEmpty())
    {
        cerr << "This command takes no arguments\n";
        return ParseCode::CommandLineError;
    }
    return handle_format_option(parser, chosen_formatter, cerr);
}
} // namespace kestrovia
