// The client's command line, parsed in two passes over one Qt parser. The first pass knows only
// the global options: it finds the command word (or expands a user alias into an exec command
// line), counts the verbosity and answers general help. The chosen command then adds its own
// options and arguments and runs the second pass (commandParse), which checks the whole line and
// answers the command's help.
#pragma once

#include <kestrovia/client/cli/command.h>
#include <kestrovia/client/common/alias_dict.h>
#include <kestrovia/client/common/return_code.h>
#include <kestrovia/utils/alias_definition.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrovia
{
// The program's arguments as text, whatever bytes they hold: valid UTF-8 is decoded, and each
// byte outside it stands as a lone surrogate of its own (U+DC80 to U+DCFF), so that a path or
// a command word that is not UTF-8 reaches the instance and the host as it was typed.
QStringList arguments_of(int argc, char* argv[]);
// The bytes of an argument that arguments_of made: UTF-8, and each of its lone surrogates the
// byte it stands for.
std::string argument_bytes(const QString& argument);

enum class ParseCode
{
    Ok = 0,
    CommandLineError = 1,
    // No command word and no help option.
    CommandFail = 2,
    // Help was printed; nothing more is to be done.
    HelpRequested = 3
};

class ArgParser : private DisabledCopyMove
{
public:
    // The command list must be sorted by name and outlive the parser.
    ArgParser(const QStringList& arguments, const std::vector<cmd::Command::UPtr>& commands,
              std::ostream& cout, std::ostream& cerr);

    void setApplicationDescription(const QString& description);

    // The first pass. Without a dictionary no alias is looked up.
    ParseCode parse(const std::optional<AliasDict>& aliases = std::nullopt);
    cmd::Command* chosenCommand() const;
    cmd::Command* findCommand(const QString& command) const;
    const std::vector<cmd::Command::UPtr>& getCommands() const;

    // The second pass, once the command has added its options and arguments.
    ParseCode commandParse(cmd::Command* command);
    ReturnCode returnCodeFrom(ParseCode parse_code) const;

    QString helpText();
    QString helpText(cmd::Command* command);
    // Writes the general help to the output stream.
    void forceGeneralHelp();
    // Makes the next commandParse print the help of the command it parses for.
    void forceCommandHelp();

    int verbosityLevel() const;
    // A level outside 0 to 4 is refused with a message on the error stream.
    void setVerbosityLevel(int verbosity);

    bool addOption(const QCommandLineOption& command_line_option);
    bool addOptions(const QList<QCommandLineOption>& options);
    void addPositionalArgument(const QString& name, const QString& description,
                               const QString& syntax = QString());
    bool isSet(const QString& option) const;
    bool isSet(const QCommandLineOption& option) const;
    QString value(const QString& option) const;
    QString value(const QCommandLineOption& option) const;
    QString valueOf(const QCommandLineOption& option) const;
    QStringList values(const QString& option) const;
    QStringList values(const QCommandLineOption& option) const;
    QStringList unknownOptionNames() const;
    // The positional arguments after the command word.
    QStringList positionalArguments() const;
    // Whether the argument list holds exactly this argument.
    bool containsArgument(const QString& argument) const;
    // The alias the command word named, when it was one.
    const std::optional<AliasDefinition>& executeAlias() const;

private:
    ParseCode prepare_alias_execution(const QString& alias);

    QStringList arguments;
    const std::vector<cmd::Command::UPtr>& commands;
    cmd::Command* chosen_command{nullptr};
    std::optional<AliasDefinition> execute_alias;
    QCommandLineParser parser;
    bool help_requested{false};
    bool help_forced{false};
    int verbosity_level{0};
    std::ostream& cout;
    std::ostream& cerr;
};
} // namespace kestrovia
