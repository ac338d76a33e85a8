/*
 * Builds a search request from the command line, sends it to the daemon and prints the reply
 * through the formatter the user chose. parse_args fills two members, the request and
 * chosen_formatter, and run uses them only when it answers Ok. A non-Ok code, a help request
 * included, ends run before anything is sent.
 */
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/find.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/formatter/formatter.h>

#include <QCommandLineOption>

#include <algorithm>

namespace kestrovia
{
std::string cmd::Find::name() const
{
    return "find";
}

QString cmd::Find::short_help() const
{
    return QStringLiteral("Display available images to create instances from");
}

QString cmd::Find::description() const
{
    return QStringLiteral(
        "Lists available images matching <string> for creating instances "
        "from.\nWith no search string, lists all aliases for supported releases.");
}

ParseCode cmd::Find::parse_args(ArgParser* parser)
{
    // The request outlives one call, so fields set by an earlier parse would otherwise be sent
    // again.
    request.Clear();
    parser->addPositionalArgument(
        QStringLiteral("string"),
        QString::fromUtf8(
            "An optional value to search for in [<remote:>]<string> format, where <remote> can be "
            "either ‘release’ or ‘daily’. If <remote> is omitted, it will search ‘release‘ first, "
            "and if no matches are found, it will then search ‘daily‘. <string> can be a partial "
            "image hash or a release version, codename or alias."),
        QStringLiteral("[<remote:>][<string>]"));
    const QCommandLineOption unsupported{QStringLiteral("show-unsupported"),
                                         QStringLiteral("Show unsupported cloud images as well")};
    const QCommandLineOption format{
        QStringLiteral("format"),
        QStringLiteral("Output list in the requested format.\nValid formats are: table (default), "
                       "json, csv and yaml"),
        QStringLiteral("format"), QStringLiteral("table")};
    const QCommandLineOption force_update{
        QStringLiteral("force-update"),
        QStringLiteral("Force the image information to update from the network")};
    parser->addOptions({unsupported, format, force_update});

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    const auto positional = parser->positionalArguments();
    if (positional.size() > 1)
    {
        cerr << "Wrong number of arguments\n";
        return ParseCode::CommandLineError;
    }
    if (positional.size() == 1)
    {
        const auto text = positional.first().toStdString();
        // The colons decide the form: none means a bare search string, one splits off a remote,
        // and two or more are refused before either field is set.
        const auto colons = std::count(text.begin(), text.end(), ':');
        if (colons > 1)
        {
            cerr << "Invalid remote and search string supplied\n";
            return ParseCode::CommandLineError;
        }
        if (colons == 1)
        {
            // For "daily:22.04" the colon is at index 5, which gives the remote "daily" and the
            // search string "22.04". A trailing colon, as in "daily:", leaves the search string
            // empty.
            const auto colon = text.find(':');
            request.set_remote_name(text.substr(0, colon));
            request.set_search_string(text.substr(colon + 1));
        }
        else
        {
            request.set_search_string(text);
        }
    }

    request.set_allow_unsupported(parser->isSet(unsupported));
    request.set_force_manifest_network_download(parser->isSet(force_update));
    // This is the last check, and its code is the result of the whole parse. A format that is
    // refused here therefore stops run before the reply handler can use chosen_formatter.
    return handle_format_option(parser, &chosen_formatter, cerr);
}

ReturnCodeVariant cmd::Find::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    request.set_verbosity_level(parser->verbosityLevel());
    // Both handlers reach the formatter and the streams through this, so the command object must
    // live until dispatch has returned.
    return dispatch(
        &Rpc::StubInterface::find, request,
        [this](const FindReply& reply)
        {
            cout << chosen_formatter->format(reply);
            return ReturnCode::Ok;
        },
        [this](const grpc::Status& status)
        { return standard_failure_handler_for(name(), cerr, status); });
}
} // namespace kestrovia
