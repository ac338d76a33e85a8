#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/zones.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/formatter/formatter.h>

namespace kestrovia
{
std::string cmd::Zones::name() const
{
    return "zones";
}

std::vector<std::string> cmd::Zones::aliases() const
{
    return {name()};
}

QString cmd::Zones::short_help() const
{
    return QStringLiteral("List all availability zones");
}

QString cmd::Zones::description() const
{
    return QStringLiteral("List all availability zones, along with their availability status.");
}

ParseCode cmd::Zones::parse_args(ArgParser* parser)
{
    return parse_format_only(
        parser, this,
        QStringLiteral("Output list in the requested format.\nValid formats are: table (default), "
                       "json, csv and yaml"),
        &chosen_formatter, cerr);
}

ReturnCodeVariant cmd::Zones::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    ZonesRequest request;
    request.set_verbosity_level(parser->verbosityLevel());
    return dispatch(
        &Rpc::StubInterface::zones, request,
        [this](const ZonesReply& reply)
        {
            cout << chosen_formatter->format(reply);
            return ReturnCode::Ok;
        },
        [this](const grpc::Status& status)
        { return standard_failure_handler_for(name(), cerr, status); });
}
} // namespace kestrovia
