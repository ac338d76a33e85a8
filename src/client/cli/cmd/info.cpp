/*
 * Asks the daemon about instances and snapshots and prints the answer in the chosen format.
 * parse_args sorts out the options, moves the parsed instance and snapshot names into the request
 * and refuses one mixture that CSV output does not support. run sends the request once parsing
 * gave Ok, and its success handler formats the reply and may add an update notice.
 */
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/info.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/formatter/formatter.h>
#include <kestrovia/client/common/terminal.h>
#include <kestrovia/client/common/update_notice.h>

#include <QCommandLineOption>

namespace kestrovia
{
std::string cmd::Info::name() const
{
    return "info";
}

QString cmd::Info::short_help() const
{
    return QStringLiteral("Display information about instances or snapshots");
}

QString cmd::Info::description() const
{
    return short_help();
}

ParseCode cmd::Info::parse_args(ArgParser* parser)
{
    // The request is a member and the name pairs are appended to it below, so without this a
    // second run would also ask for the names of the first.
    request.Clear();
    parser->addPositionalArgument(
        QStringLiteral("instance/snapshot"),
        QStringLiteral("Names of instances or snapshots to display information about"),
        QStringLiteral("<instance>[.snapshot] [<instance>[.snapshot] ...]"));

    QCommandLineOption no_runtime_information{
        QStringLiteral("no-runtime-information"),
        QStringLiteral("Retrieve from the daemon only the information obtained without running "
                       "commands on the instance.")};
    // Left out of the help text, but still parsed like the others.
    no_runtime_information.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption snapshots{
        QStringLiteral("snapshots"),
        QStringLiteral("Display detailed information about the snapshots of specified instances. "
                       "This option has no effect on snapshot arguments. Omit instance/snapshot "
                       "arguments to obtain detailed information on all the snapshots of all "
                       "instances.")};
    const QCommandLineOption format{QStringLiteral("format"),
                                    QStringLiteral("Output info in the requested format.\nValid "
                                                   "formats are: table (default), json, csv and "
                                                   "yaml."),
                                    QStringLiteral("format"), QStringLiteral("table")};
    parser->addOptions({no_runtime_information, snapshots, format});

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;
    // The formatter is settled before the names are read, so a bad format ends the command first.
    if (const auto code = handle_format_option(parser, &chosen_formatter, cerr);
        code != ParseCode::Ok)
        return code;

    // These record which kinds of argument occurred, not how many. With no arguments both stay
    // false and the CSV check below passes.
    bool some_snapshot = false;
    bool some_instance = false;
    // The loop variable is a non-const reference so that each pair can be moved into the request.
    // Its kind is read first, because a moved-from pair can no longer be relied on to tell.
    for (auto& pair : parse_instance_snapshot_pairs(parser))
    {
        (pair.has_snapshot_name() ? some_snapshot : some_instance) = true;
        *request.add_instance_snapshot_pairs() = std::move(pair);
    }

    request.set_no_runtime_information(parser->isSet(no_runtime_information));
    request.set_snapshots(parser->isSet(snapshots));

    // With --format csv, "foo bar.snap1" sets both flags and is refused, while "foo bar" or
    // "foo.snap1 bar.snap1" sets one and passes. Adding --snapshots lets the mixture through.
    if (some_snapshot && some_instance && parser->value(format) == QStringLiteral("csv") &&
        !parser->isSet(snapshots))
    {
        cerr << "Mixed snapshot and instance arguments are not supported with CSV format\n";
        return ParseCode::CommandLineError;
    }
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Info::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    request.set_verbosity_level(parser->verbosityLevel());
    return dispatch(
        &Rpc::StubInterface::info, request,
        [this](const InfoReply& reply)
        {
            cout << chosen_formatter->format(reply);
            // The notice is tied to a live terminal, so JSON, CSV or YAML sent to a pipe or a file
            // is not followed by text that a reader of that format would choke on.
            if (term->is_live() && update_available(reply.update_info()))
                cout << update_notice(reply.update_info());
            return ReturnCode::Ok;
        },
        [this](const grpc::Status& status)
        { return standard_failure_handler_for(name(), cerr, status); });
}
} // namespace kestrovia
