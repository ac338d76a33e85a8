/*
 * Requests the permanent removal of deleted instances, then drops the aliases that belonged to
 * them. The reply names the purged instances, so alias cleanup can only happen in the reply
 * handler, after the call has succeeded. The result of that cleanup is the result of the command.
 */
#include "purge_note.h"

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/delete.h>
#include <kestrovia/client/cli/cmd/purge.h>
#include <kestrovia/client/cli/common_cli.h>

namespace kestrovia
{
// Inside the braces `aliases` means the parameter, while the name before them is the member.
cmd::Purge::Purge(Rpc::StubInterface& stub, Terminal* term, const AliasDict& aliases)
    : Command{stub, term}, aliases{aliases}
{
}

std::string cmd::Purge::name() const
{
    return "purge";
}

QString cmd::Purge::short_help() const
{
    return QStringLiteral("Purge all deleted instances permanently");
}

QString cmd::Purge::description() const
{
    return QStringLiteral("Purge all deleted instances permanently, including all their data.");
}

ParseCode cmd::Purge::parse_args(ArgParser* parser)
{
    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;
    if (!parser->positionalArguments().isEmpty())
    {
        cerr << "This command takes no arguments\n";
        return ParseCode::CommandLineError;
    }
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Purge::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    PurgeRequest request;
    request.set_verbosity_level(parser->verbosityLevel());
    // Declared before dispatch because the reply handler captures it by reference.
    PurgeNote note{aliases, {}, cerr};
    return dispatch(
        &Rpc::StubInterface::purge, request,
        [this, &note](const PurgeReply& reply)
        {
            const auto code =
                remove_aliases_of_purged_instances(aliases, reply.purged_instances(), cerr);
            // settled is reached only when the call succeeded and the aliases were removed with
            // Ok. A failed call or a failed cleanup leaves note unsettled when run returns.
            if (code == ReturnCode::Ok)
                note.settled();
            return code;
        },
        [this](const grpc::Status& status)
        { return standard_failure_handler_for(name(), cerr, status); });
}
} // namespace kestrovia
