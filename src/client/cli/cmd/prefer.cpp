/*
 * Switches the active alias context by changing and saving the alias dictionary, without
 * dispatching a request. parse_args makes sure there is exactly one argument, and run relies on
 * that when it takes the first one as the context name.
 */
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/prefer.h>

namespace kestrovia
{
cmd::Prefer::Prefer(Rpc::StubInterface& stub, Terminal* term, const AliasDict& dict)
    : Command{stub, term}, aliases{dict}
{
}

std::string cmd::Prefer::name() const
{
    return "prefer";
}

QString cmd::Prefer::short_help() const
{
    return QStringLiteral("Switch the current alias context");
}

QString cmd::Prefer::description() const
{
    return QStringLiteral(
        "Switch the current alias context. If it does not exist, create it before switching.");
}

ParseCode cmd::Prefer::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(QStringLiteral("name"),
                                  QStringLiteral("Name of the context to switch to"),
                                  QStringLiteral("<name>"));

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    // Too few and too many arguments get separate messages, but both end in CommandLineError.
    const auto count = parser->positionalArguments().size();
    if (count == 0)
    {
        cerr << "The prefer command needs an argument\n";
        return ParseCode::CommandLineError;
    }
    if (count > 1)
    {
        cerr << "Wrong number of arguments given\n";
        return ParseCode::CommandLineError;
    }
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Prefer::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    // front() needs a non-empty list, which the count check in parse_args guarantees by the time
    // this line is reached.
    aliases.set_active_context(parser->positionalArguments().front().toStdString());
    // The result of the save decides the exit code: if it fails, the command fails even though the
    // context was already set in memory.
    return aliases.save_changes() ? ReturnCode::Ok : ReturnCode::CommandFail;
}
} // namespace kestrovia
