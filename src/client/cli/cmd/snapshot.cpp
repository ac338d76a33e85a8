/*
 * Asks the daemon to take a snapshot of one instance and prints the name it ended up with.
 * parse_args() accepts exactly one instance and the optional name and comment, and run() sends
 * them while a spinner turns. The spinner starts before the call, shows log lines in between, and
 * is stopped by whichever closing handler runs.
 */
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/animated_spinner.h>
#include <kestrovia/client/cli/cmd/snapshot.h>
#include <kestrovia/client/common/terminal.h>

#include <QCommandLineOption>
#include <fmt/format.h>

namespace kestrovia
{
std::string cmd::Snapshot::name() const
{
    return "snapshot";
}

QString cmd::Snapshot::short_help() const
{
    return QStringLiteral("Take a snapshot of an instance");
}

QString cmd::Snapshot::description() const
{
    return QStringLiteral("Take a snapshot of a stopped instance that can later be restored to "
                          "recover the current state.");
}

ParseCode cmd::Snapshot::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(QStringLiteral("instance"),
                                  QStringLiteral("The instance to take a snapshot of."));
    const QCommandLineOption name_option{
        {QStringLiteral("n"), QStringLiteral("name")},
        QStringLiteral("An optional name for the snapshot, subject to the same validity rules as "
                       "instance names (see `help launch`). Default: \"snapshotN\", where N is one "
                       "plus the number of snapshots that were ever taken for <instance>."),
        QStringLiteral("name")};
    // The two options are kept as variables because the values are later looked up through these
    // same objects, whichever spelling the user chose: --comment, -c or -m.
    const QCommandLineOption comment_option{
        {QStringLiteral("comment"), QStringLiteral("c"), QStringLiteral("m")},
        QStringLiteral("An optional free comment to associate with the snapshot. (Hint: quote the "
                       "text to avoid spaces being parsed by your shell)"),
        QStringLiteral("comment")};
    parser->addOptions({name_option, comment_option});

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    const auto arguments = parser->positionalArguments();
    // None and too many are told apart for the sake of the message; both end as a command line
    // error before the request is touched.
    if (arguments.isEmpty())
    {
        cerr << "Need the name of an instance to snapshot.\n";
        return ParseCode::CommandLineError;
    }
    if (arguments.size() > 1)
    {
        cerr << "Too many arguments supplied\n";
        return ParseCode::CommandLineError;
    }

    request.set_instance(arguments.front().toStdString());
    // An option that was not given yields an empty string, so the request does not distinguish a
    // missing comment or name from an empty one.
    request.set_comment(parser->value(comment_option).toStdString());
    request.set_snapshot(parser->value(name_option).toStdString());
    request.set_verbosity_level(parser->verbosityLevel());
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Snapshot::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    // Outlives the dispatch below, whose handlers hold a reference to it.
    AnimatedSpinner spinner{cout, term->output_is_live()};
    spinner.start("Taking snapshot");
    return dispatch(
        &Rpc::StubInterface::snapshot, request,
        [this, &spinner](const SnapshotReply& reply)
        {
            spinner.stop();
            // The instance comes from the request but the snapshot name from the reply, because
            // the request's name is empty when the user chose none.
            cout << fmt::format("Snapshot taken: {}.{}\n", request.instance(), reply.snapshot());
            return ReturnCode::Ok;
        },
        [this, &spinner](const grpc::Status& status)
        {
            // Stopped first, so that the error text does not land in the animated line.
            spinner.stop();
            return standard_failure_handler_for(name(), cerr, status);
        },
        [this, &spinner](const SnapshotReply& reply)
        {
            // Printed through the spinner, which is still running at this point; replies without a
            // log line show nothing.
            if (!reply.log_line().empty())
                spinner.print(cerr, reply.log_line());
        });
}
} // namespace kestrovia
