/*
 * Turns the command line into a RecoverRequest and sends it to the daemon; run() calls
 * parse_args() first and contacts nobody when that fails.
 */
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/recover.h>
#include <kestrovia/client/cli/common_cli.h>

namespace kestrovia
{
std::string cmd::Recover::name() const
{
    return "recover";
}

QString cmd::Recover::short_help() const
{
    return QStringLiteral("Recover deleted instances");
}

QString cmd::Recover::description() const
{
    return QStringLiteral("Recover deleted instances so they can be used again.");
}

ParseCode cmd::Recover::parse_args(ArgParser* parser)
{
    // The request is a member, so names from an earlier parse would otherwise stay in it.
    request.Clear();
    parser->addPositionalArgument(QStringLiteral("name"),
                                  QStringLiteral("Names of instances to recover"),
                                  QStringLiteral("<name> [<name> ...]"));
    parser->addOption({QStringLiteral("all"), QStringLiteral("Recover all deleted instances")});

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;
    // The conflict between names and --all is checked before the names are copied, so a refused
    // command line leaves the request without names.
    if (const auto code = check_for_name_and_all_option_conflict(parser, cerr);
        code != ParseCode::Ok)
        return code;

    *request.mutable_instance_names() = add_instance_names(parser);
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Recover::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    request.set_verbosity_level(parser->verbosityLevel());
    // A successful reply has nothing to show; a failed status is reported on cerr under the
    // command's name.
    return dispatch(
        &Rpc::StubInterface::recover, request, [](const RecoverReply&) { return ReturnCode::Ok; },
        [this](const grpc::Status& status)
        { return standard_failure_handler_for(name(), cerr, status); });
}
} // namespace kestrovia
