#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/animated_spinner.h>
#include <kestrovia/client/cli/cmd/clone.h>
#include <kestrovia/client/common/terminal.h>

#include <QCommandLineOption>

namespace kestrovia
{
std::string cmd::Clone::name() const
{
    return "clone";
}

QString cmd::Clone::short_help() const
{
    return QStringLiteral("Clone an instance");
}

QString cmd::Clone::description() const
{
    return QStringLiteral("Create an independent copy of an existing (stopped) instance.");
}

ParseCode cmd::Clone::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(QStringLiteral("source_name"),
                                  QStringLiteral("The name of the source instance to be cloned"),
                                  QStringLiteral("<source_name>"));
    const QCommandLineOption destination{
        {QStringLiteral("n"), QStringLiteral("name")},
        QStringLiteral("An optional custom name for the cloned instance. The name must follow the "
                       "usual validity rules (see \"help launch\"). Default: "
                       "\"<source_name>-cloneN\", where N is the Nth cloned instance."),
        QStringLiteral("destination-name")};
    parser->addOption(destination);

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    const auto arguments = parser->positionalArguments();
    if (arguments.isEmpty())
    {
        cerr << "Please provide the name of the source instance.\n";
        return ParseCode::CommandLineError;
    }
    if (arguments.size() > 1)
    {
        cerr << "Too many arguments.\n";
        return ParseCode::CommandLineError;
    }

    request.set_source_name(arguments.front().toStdString());
    request.set_verbosity_level(parser->verbosityLevel());
    // The daemon judges the name; an empty one is sent as given.
    if (parser->isSet(destination))
        request.set_destination_name(parser->value(destination).toStdString());
    else
        request.clear_destination_name();
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Clone::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    AnimatedSpinner spinner{cout, term->output_is_live()};
    spinner.start("Cloning " + request.source_name());
    return dispatch(
        &Rpc::StubInterface::clone, request,
        [this, &spinner](const CloneReply& reply)
        {
            spinner.stop();
            cout << reply.reply_message();
            return ReturnCode::Ok;
        },
        [this, &spinner](const grpc::Status& status, const CloneReply& reply)
        {
            spinner.stop();
            return standard_failure_handler_for(name(), cerr, status, reply.reply_message());
        },
        log_line_writer(cerr));
}
} // namespace kestrovia
