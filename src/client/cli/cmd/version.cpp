#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/version.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/formatter/formatter.h>
#include <kestrovia/version.h>

namespace kestrovia
{
std::string cmd::Version::name() const
{
    return "version";
}

QString cmd::Version::short_help() const
{
    return QStringLiteral("Show version details");
}

QString cmd::Version::description() const
{
    return QStringLiteral("Display version information about the kestrovia command\nand daemon.");
}

ParseCode cmd::Version::parse_args(ArgParser* parser)
{
    return parse_format_only(
        parser, this,
        QStringLiteral("Output version information in the requested format.\nValid "
                       "formats are: table (default), json, csv and yaml"),
        &chosen_formatter, cerr);
}

ReturnCodeVariant cmd::Version::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    VersionRequest request;
    request.set_verbosity_level(parser->verbosityLevel());
    return dispatch(
        &Rpc::StubInterface::version, request,
        [this](const VersionReply& reply)
        {
            cout << chosen_formatter->format(reply, version_string);
            return ReturnCode::Ok;
        },
        // The client's version is shown whatever became of the call.
        [this](const grpc::Status&)
        {
            cout << chosen_formatter->format(VersionReply{}, version_string);
            return ReturnCode::Ok;
        });
}
} // namespace kestrovia
