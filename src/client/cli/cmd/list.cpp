/*
 * Asks the service for its instances or snapshots and prints the reply through a formatter picked
 * on the command line. run calls parse_args first, which fills the two members the rest depends
 * on: request, which dispatch sends, and chosen_formatter, which the reply handler prints with.
 * Nothing is sent unless parsing returns Ok, and a failed call goes to the shared failure handler.
 */
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/list.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/formatter/formatter.h>
#include <kestrovia/client/common/terminal.h>
#include <kestrovia/client/common/update_notice.h>

#include <QCommandLineOption>

namespace kestrovia
{
std::string cmd::List::name() const
{
    return "list";
}

std::vector<std::string> cmd::List::aliases() const
{
    return {name(), "ls"};
}

QString cmd::List::short_help() const
{
    return QStringLiteral("List all available instances or snapshots");
}

QString cmd::List::description() const
{
    return QStringLiteral("List all instances or snapshots which have been created.");
}

ParseCode cmd::List::parse_args(ArgParser* parser)
{
    // request is a member, so values left by an earlier parse on the same object have to be wiped
    // first.
    request.Clear();
    const QCommandLineOption snapshots{QStringLiteral("snapshots"),
                                       QStringLiteral("List all available snapshots")};
    const QCommandLineOption format{
        QStringLiteral("format"),
        QStringLiteral("Output list in the requested format.\nValid formats are: table (default), "
                       "json, csv and yaml"),
        QStringLiteral("format"), QStringLiteral("table")};
    QCommandLineOption no_ipv4{
        QStringLiteral("no-ipv4"),
        QStringLiteral("Do not query the instances for the IPv4's they are using")};
    // The option still parses as usual; it is just left out of the help text.
    no_ipv4.setFlags(QCommandLineOption::HiddenFromHelp);
    parser->addOptions({snapshots, format, no_ipv4});

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    if (!parser->positionalArguments().isEmpty())
    {
        cerr << "This command takes no arguments\n";
        return ParseCode::CommandLineError;
    }
    if (parser->isSet(snapshots) && parser->isSet(no_ipv4))
    {
        cerr << "IP addresses are not applicable in conjunction with listing snapshots\n";
        return ParseCode::CommandLineError;
    }

    request.set_snapshots(parser->isSet(snapshots));
    // The flag is stored inverted: plain `list` sends true and `list --no-ipv4` sends false.
    request.set_request_ipv4(!parser->isSet(no_ipv4));
    // The outcome of the format check becomes the result of the whole parse, so a refused format
    // stops run before dispatch.
    return handle_format_option(parser, &chosen_formatter, cerr);
}

ReturnCodeVariant cmd::List::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    request.set_verbosity_level(parser->verbosityLevel());
    return dispatch(
        &Rpc::StubInterface::list, request,
        [this](const ListReply& reply)
        {
            cout << chosen_formatter->format(reply);
            // Output that does not go to a live terminal gets no notice, so a script reading it
            // sees just the formatted list.
            if (term->is_live() && update_available(reply.update_info()))
                cout << update_notice(reply.update_info());
            return ReturnCode::Ok;
        },
        [this](const grpc::Status& status)
        { return standard_failure_handler_for(name(), cerr, status); });
}
} // namespace kestrovia
