#include "instance_commands.h"

#include <kestrovia/client/cli/cmd/suspend.h>

namespace kestrovia
{
std::string cmd::Suspend::name() const
{
    return "suspend";
}

QString cmd::Suspend::short_help() const
{
    return QStringLiteral("Suspend running instances");
}

QString cmd::Suspend::description() const
{
    return QStringLiteral(
        "Suspend the named instances, if running. Exits with\nreturn code 0 if successful.");
}

ParseCode cmd::Suspend::parse_args(ArgParser* parser)
{
    request.Clear();
    const auto primary_name = cmd::primary_name();
    add_instance_names_argument(parser, primary_name,
                                QStringLiteral("Names of instances to suspend. If omitted, and "
                                               "without the --all option, '%1' will be assumed.")
                                    .arg(QString::fromStdString(primary_name)),
                                QStringLiteral("Names of instances to suspend."));
    parser->addOption({QStringLiteral("all"), QStringLiteral("Suspend all instances")});

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;
    if (const auto code = check_instance_names(parser, cerr, primary_name); code != ParseCode::Ok)
        return code;

    *request.mutable_instance_names() = add_instance_names(parser, primary_name);
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Suspend::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    AnimatedSpinner spinner{cout, term->output_is_live()};
    spinner.start(instance_action_message(request.instance_names(), "Suspending "));
    request.set_verbosity_level(parser->verbosityLevel());

    return dispatch(
        &Rpc::StubInterface::suspend, request, [](const SuspendReply&) { return ReturnCode::Ok; },
        [this, &spinner](const grpc::Status& status)
        {
            spinner.stop();
            return standard_failure_handler_for(name(), cerr, status);
        },
        spinner_log_writer(spinner, cerr));
}
} // namespace kestrovia
