#include <kestrovia/client/cli/argparser.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace kestrovia
{
namespace
{
constexpr char16_t escaped_byte_base = 0xDC00;

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when none begins there.
std::size_t utf8_sequence(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    char32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, lowest = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, lowest = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, lowest = 0x10000;
    else
        return 0;
    if (text.size() < length)
        return 0;
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
    {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and what lies beyond Unicode are not UTF-8.
    if (code < lowest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

void append_utf8(std::string& bytes, char32_t code)
{
    if (code < 0x80)
        bytes += static_cast<char>(code);
    else if (code < 0x800)
    {
        bytes += static_cast<char>(0xC0 | (code >> 6));
        bytes += static_cast<char>(0x80 | (code & 0x3F));
    }
    else if (code < 0x10000)
    {
        bytes += static_cast<char>(0xE0 | (code >> 12));
        bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (code & 0x3F));
    }
    else
    {
        bytes += static_cast<char>(0xF0 | (code >> 18));
        bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (code & 0x3F));
    }
}

QString argument_text(std::string_view bytes)
{
    QString text;
    while (!bytes.empty())
    {
        if (const auto length = utf8_sequence(bytes))
        {
            text += QString::fromUtf8(bytes.data(), static_cast<qsizetype>(length));
            bytes.remove_prefix(length);
        }
        else
        {
            text += QChar(static_cast<char16_t>(escaped_byte_base +
                                                static_cast<unsigned char>(bytes.front())));
            bytes.remove_prefix(1);
        }
    }
    return text;
}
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

QStringList arguments_of(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << argument_text(argv[i]);
    return arguments;
}

std::string argument_bytes(const QString& argument)
{
    std::string bytes;
    const auto* units = argument.utf16();
    const auto size = static_cast<std::size_t>(argument.size());
    for (std::size_t i = 0; i < size; ++i)
    {
        const char16_t unit = units[i];
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(units[i + 1]))
        {
            append_utf8(bytes, QChar::surrogateToUcs4(unit, units[i + 1]));
            ++i;
        }
        else if (unit >= escaped_byte_base + 0x80 && unit <= escaped_byte_base + 0xFF)
            bytes += static_cast<char>(unit - escaped_byte_base);
        else if (QChar::isSurrogate(unit))
            append_utf8(bytes, QChar::ReplacementCharacter);
        else
            append_utf8(bytes, unit);
    }
    return bytes;
}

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

    // The first word is the program's own: an alias of the same name is a later word.
    const auto at = arguments.indexOf(alias, 1);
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
    // The first pass knew none of the command's options, so it read the value of one that starts
    // with a dash ("-d -Phome") as short options, an "h" among them; now that every option is
    // known, only a help option that is really there asks for help.
    help_requested = help_forced || parser.isSet(help_option_names().front());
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
    help_forced = true;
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
