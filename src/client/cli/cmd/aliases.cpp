#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/aliases.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/formatter/formatter.h>

namespace kestrovia
{
cmd::Aliases::Aliases(Rpc::StubInterface& stub, Terminal* term, const AliasDict& dict)
    : Command{stub, term}, aliases{dict}
{
}

std::string cmd::Aliases::name() const
{
    return "aliases";
}

QString cmd::Aliases::short_help() const
{
    return QStringLiteral("List available aliases");
}

QString cmd::Aliases::description() const
{
    return QStringLiteral("List available aliases");
}

ParseCode cmd::Aliases::parse_args(ArgParser* parser)
{
    return parse_format_only(
        parser, this,
        QStringLiteral("Output list in the requested format. Valid formats are: table (default), "
                       "json, csv and yaml. The output working directory states whether the alias "
                       "runs in the instance's default directory or the alias running directory "
                       "should try to be mapped to a mounted one.\n"),
        &chosen_formatter, cerr);
}

ReturnCodeVariant cmd::Aliases::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    cout << chosen_formatter->format(aliases);
    return ReturnCode::Ok;
}
} // namespace kestrovia
