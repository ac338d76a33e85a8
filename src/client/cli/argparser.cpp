#include <kestrovia/client/cli/argparser.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <fmt/format.h>

#include <algorithm>

namespace kestrovia
{
namespace
{
const QStringList& help_option_names()
{
    static const QStringList names{QStringLiteral("?"), QStringLiteral("h"),
                                   QStringLiteral("help")};
    return names;
}

QString translated(const char* text)
{
    return QCoreApplication::translate("QCommandLineParser", text);
}

// The verbosity that the first verbosity argument asks for.
int verbosity_in(const QStringList& arguments)
{
    static const QRegularExpression many_vs{QStringLiteral("-vvvv+")};
    for (const auto& argument : arguments)
    {
        if (argument == QStringLiteral("-v") || argument == QStringLiteral("--verbose"))
            return 1;
        if (argument == QStringLiteral("-vv"))
            return 2;
        if (argument == QStringLiteral("-vvv"))
            return 3;
        if (many_vs.match(argument).hasMatch())
            return 4;
    }
    return 0;
}

// The generated help with the program's path shown as its base name.
QString tidied_help(const QCommandLineParser& parser)
{
    auto text = parser.helpText();
    text.replace(translated("Displays this help."), translated("Display this help"));

    const auto words = text.split(QLatin1Char(' '));
    if (words.size() > 1 && !words[1].isEmpty())
        text.replace(words[1], QFileInfo{words[1]}.baseName());
    return text;
}
} // namespace

ArgParser::ArgParser(const QStringList& arguments, const std::vector<cmd::Command::UPtr>& commands,
                     std::ostream& cout, std::ostream& cerr)
    : arguments{arguments}, commands{commands}, cout{cout}, cerr{cerr}
{
}

void ArgParser::setApplicationDescription(const QString& description)
{
    parser.setApplicationDescription(description);
}

ParseCode ArgParser::parse(const std::optional<AliasDict>& aliases)
{
    QCommandLineOption help_option{help_option_names(),
                                   QStringLiteral("Displays help on commandline options")};
    QCommandLineOption verbose_option{
        {QStringLiteral("v"), QStringLiteral("verbose")},
        QStringLiteral("Increase logging verbosity. Repeat the 'v' in the short option for more "
                       "detail. Maximum verbosity is obtained with 4 (or more) v's, i.e. -vvvv.")};
    QCommandLineOption version_option{{QStringLiteral("V"), QStringLiteral("version")},
                                      QStringLiteral("Show version details")};
    version_option.setFlags(QCommandLineOption::HiddenFromHelp);

    parser.addOption(help_option);
    parser.addOption(verbose_option);
    parser.addOption(version_option);
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("The command to execute"),
                                 QStringLiteral("<command>"));

    // Options of the command are not known yet: their errors are the second pass's to report.
    const bool parsed = parser.parse(arguments);

    if (parser.isSet(verbose_option))
        verbosity_level = verbosity_in(arguments);
    help_requested = parser.isSet(help_option);

    const auto positional = parser.positionalArguments();
    if (!positional.isEmpty() || parser.isSet(version_option))
    {
        const auto command_name =
            parser.isSet(version_option) ? QStringLiteral("version") : positional.first();

        chosen_command = findCommand(command_name);
        if (chosen_command)
            return ParseCode::Ok;

        if (help_requested)
        {
            cout << helpText().toStdString() << std::flush;
            return ParseCode::HelpRequested;
        }

        if (aliases)
        {
            if (auto alias = aliases->get_alias(command_name.toStdString()))
            {
                execute_alias = std::move(alias);
                return prepare_alias_execution(command_name);
            }
        }

        cout << "Error: Unknown command or alias '" << command_name.toStdString()
             << "' (try \"kestrovia help\" or \"kestrovia aliases\")\n";
        return ParseCode::CommandLineError;
    }

    if (!parsed)
        cerr << parser.errorText().toStdString() << "\n\n";
    cout << helpText().toStdString() << std::flush;
    if (help_requested)
        return ParseCode::HelpRequested;
    // An option that the program does not know is a wrong command line, not a missing command.
    return parsed ? ParseCode::CommandFail : ParseCode::CommandLineError;
}

ParseCode ArgParser::prepare_alias_execution(const QString& alias)
{
    chosen_command = findCommand(QStringLiteral("exec"));
    if (!chosen_command)
    {
        cout << "Error: Unknown command or alias '" << alias.toStdString()
             << "' (try \"kestrovia help\" or \"kestrovia aliases\")\n";
        return ParseCode::CommandLineError;
    }

    const auto at = arguments.indexOf(alias);
    arguments[at] = QStringLiteral("exec");
    arguments.insert(at + 1, QString::fromStdString(execute_alias->instance));
    arguments.insert(at + 2, QString::fromStdString(execute_alias->command));
    return ParseCode::Ok;
}

cmd::Command* ArgParser::chosenCommand() const
{
    return chosen_command;
}

cmd::Command* ArgParser::findCommand(const QString& command) const
{
    const auto name = command.toStdString();
    for (const auto& candidate : commands)
    {
        const auto names = candidate->aliases();
        if (std::find(names.begin(), names.end(), name) != names.end())
            return candidate.get();
    }
    return nullptr;
}

const std::vector<cmd::Command::UPtr>& ArgParser::getCommands() const
{
    return commands;
}

ParseCode ArgParser::commandParse(cmd::Command* command)
{
    if (!parser.parse(arguments))
    {
        cerr << parser.errorText().toStdString() << "\n";
        return ParseCode::CommandLineError;
    }
    if (!help_requested)
        return ParseCode::Ok;

    cout << helpText(command).toStdString() << std::flush;
    return ParseCode::HelpRequested;
}

ReturnCode ArgParser::returnCodeFrom(ParseCode parse_code) const
{
    switch (parse_code)
    {
    case ParseCode::CommandLineError:
        return ReturnCode::CommandLineError;
    case ParseCode::CommandFail:
        return ReturnCode::CommandFail;
    case ParseCode::Ok:
    case ParseCode::HelpRequested:
        break;
    }
    return ReturnCode::Ok;
}

QString ArgParser::helpText()
{
    parser.clearPositionalArguments();
    auto text = tidied_help(parser);

    const auto first_line_end = text.indexOf(QLatin1Char('\n'));
    text.insert(first_line_end < 0 ? text.size() : first_line_end, QStringLiteral(" <command>"));

    text += QStringLiteral("\n") + translated("Available commands:") + QStringLiteral("\n");

    std::size_t width = 0;
    for (const auto& command : commands)
        width = std::max(width, command->name().size());
    for (const auto& command : commands)
        text += QString::fromStdString(fmt::format("  {:<{}}  ", command->name(), width)) +
                command->short_help() + QStringLiteral("\n");
    return text;
}

QString ArgParser::helpText(cmd::Command* command)
{
    parser.setApplicationDescription(command->description());
    auto text = tidied_help(parser);

    const auto options = translated("[options]");
    text.replace(options + QStringLiteral(" <command>"),
                 QString::fromStdString(command->name()) + QStringLiteral(" ") + options);

    static const QRegularExpression command_row{
        QStringLiteral("  command\\s*The command to execute")};
    if (const auto row = command_row.match(text); row.hasMatch())
    {
        const auto line_end = text.indexOf(QLatin1Char('\n'), row.capturedStart());
        text.remove(row.capturedStart(),
                    (line_end < 0 ? text.size() : line_end + 1) - row.capturedStart());
    }

    const auto arguments_heading = translated("Arguments:") + QStringLiteral("\n");
    if (text.endsWith(arguments_heading))
        text.remove(QStringLiteral("\n") + arguments_heading);
    return text;
}

void ArgParser::forceGeneralHelp()
{
    cout << helpText().toStdString() << std::flush;
}

void ArgParser::forceCommandHelp()
{
    parser.clearPositionalArguments();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("The command to execute"),
                                 QStringLiteral("<command>"));
    help_requested = true;
}

int ArgParser::verbosityLevel() const
{
    return verbosity_level;
}

void ArgParser::setVerbosityLevel(int verbosity)
{
    if (static_cast<unsigned>(verbosity) > 4u)
    {
        cerr << "Verbosity level is incorrect. Must be between 0 and 4.\n";
        return;
    }
    verbosity_level = verbosity;
}

bool ArgParser::addOption(const QCommandLineOption& command_line_option)
{
    return parser.addOption(command_line_option);
}

bool ArgParser::addOptions(const QList<QCommandLineOption>& options)
{
    return parser.addOptions(options);
}

void ArgParser::addPositionalArgument(const QString& name, const QString& description,
                                      const QString& syntax)
{
    parser.addPositionalArgument(name, description, syntax);
}

bool ArgParser::isSet(const QString& option) const
{
    return parser.isSet(option);
}

bool ArgParser::isSet(const QCommandLineOption& option) const
{
    return parser.isSet(option);
}

QString ArgParser::value(const QString& option) const
{
    return parser.value(option);
}

QString ArgParser::value(const QCommandLineOption& option) const
{
    return parser.value(option);
}

QString ArgParser::valueOf(const QCommandLineOption& option) const
{
    return parser.value(option);
}

QStringList ArgParser::values(const QString& option) const
{
    return parser.values(option);
}

QStringList ArgParser::values(const QCommandLineOption& option) const
{
    return parser.values(option);
}

QStringList ArgParser::unknownOptionNames() const
{
    return parser.unknownOptionNames();
}

QStringList ArgParser::positionalArguments() const
{
    auto positional = parser.positionalArguments();
    if (!positional.isEmpty())
        positional.removeFirst();
    return positional;
}

bool ArgParser::containsArgument(const QString& argument) const
{
    return arguments.contains(argument);
}

const std::optional<AliasDefinition>& ArgParser::executeAlias() const
{
    return execute_alias;
}
} // namespace kestrovia
