/*
 * Fetches the network interfaces of the host and prints them in the chosen format. parse_args sets
 * chosen_formatter, which the reply handler in run uses, so parsing has to succeed before the
 * request goes out. A failed call is reported by the shared failure handler, under the name of
 * this command.
 */
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/networks.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/formatter/formatter.h>
#include <kestrovia/client/common/terminal.h>
#include <kestrovia/client/common/update_notice.h>

namespace kestrovia
{
std::string cmd::Networks::name() const
{
    return "networks";
}

std::vector<std::string> cmd::Networks::aliases() const
{
    return {name()};
}

QString cmd::Networks::short_help() const
{
    return QStringLiteral("List available network interfaces");
}

QString cmd::Networks::description() const
{
    return QStringLiteral("List host network devices (physical interfaces, virtual switches, "
                          "bridges)\navailable to integrate with using the `--network` switch to "
                          "the `launch`\ncommand.");
}

ParseCode cmd::Networks::parse_args(ArgParser* parser)
{
    // The format is the only option set up here, so the shared helper does the whole parse and its
    // code is returned unchanged.
    return parse_format_only(
        parser, this,
        QStringLiteral("Output list in the requested format.\nValid formats are: "
                       "table (default), json, csv and yaml"),
        &chosen_formatter, cerr);
}

ReturnCodeVariant cmd::Networks::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    // Only the verbosity level comes from the command line, so a local request built afresh on
    // each run is enough.
    NetworksRequest request;
    request.set_verbosity_level(parser->verbosityLevel());
    return dispatch(
        &Rpc::StubInterface::networks, request,
        [this](const NetworksReply& reply)
        {
            cout << chosen_formatter->format(reply);
            // The notice is kept for live terminals, so redirected json, csv or yaml stays
            // parseable.
            if (term->is_live() && update_available(reply.update_info()))
                cout << update_notice(reply.update_info());
            return ReturnCode::Ok;
        },
        [this](const grpc::Status& status)
        { return standard_failure_handler_for(name(), cerr, status); });
}
} // namespace kestrovia
