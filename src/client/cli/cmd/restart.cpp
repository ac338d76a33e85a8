/*
 * Asks the daemon to restart instances and shows a spinner while it waits. parse_args() fills the
 * request, including the time-out, and run() then starts the optional timer and the spinner before
 * the call. The handlers for success, failure and progress share that spinner, and the timer stops
 * once the call has returned.
 */
#include "instance_commands.h"

#include <kestrovia/client/cli/cmd/restart.h>
#include <kestrovia/utils/validation_exception.h>

namespace kestrovia
{
std::string cmd::Restart::name() const
{
    return "restart";
}

QString cmd::Restart::short_help() const
{
    return QStringLiteral("Restart instances");
}

QString cmd::Restart::description() const
{
    return QStringLiteral("Restart the named instances. Exits with return\ncode 0 when the "
                          "instances restart, or with an\nerror code if any fail to restart.");
}

ParseCode cmd::Restart::parse_args(ArgParser* parser)
{
    // Drops names and a time-out left by an earlier parse.
    request.Clear();
    // One value serves the help text, the check and the default, so that the instance promised in
    // the help is the one restarted.
    const auto primary_name = cmd::primary_name();
    add_instance_names_argument(parser, primary_name,
                                QStringLiteral("Names of instances to restart. If omitted, and "
                                               "without the --all option, '%1' will be assumed.")
                                    .arg(QString::fromStdString(primary_name)),
                                QStringLiteral("Names of instances to restart."));
    parser->addOption({QStringLiteral("all"), QStringLiteral("Restart all instances")});
    add_timeout(parser);

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    // Unlike start, the time-out is checked before the names.
    try
    {
        // A malformed time-out arrives as an exception; it is reported and ends the parse as a
        // command line error.
        request.set_timeout(parse_timeout(parser));
    }
    catch (const ValidationException& e)
    {
        cerr << "error: " << e.what() << "\n";
        return ParseCode::CommandLineError;
    }

    if (const auto code = check_instance_names(parser, cerr, primary_name); code != ParseCode::Ok)
        return code;

    *request.mutable_instance_names() = add_instance_names(parser, primary_name);
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Restart::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    AnimatedSpinner spinner{cout, term->output_is_live()};
    request.set_verbosity_level(parser->verbosityLevel());

    // Declared after the spinner, and so destroyed before it, because the timer gets a pointer to
    // the spinner. With a time-out of 0 there is no timer, and the client sets no limit of its
    // own.
    std::unique_ptr<utils::Timer> timer;
    if (request.timeout() > 0)
    {
        timer = make_timer(request.timeout(), &spinner, cerr,
                           "Timed out waiting for instance to restart.");
        timer->start();
    }

    spinner.start(instance_action_message(request.instance_names(), "Restarting "));
    const auto result = dispatch(
        &Rpc::StubInterface::restart, request,
        [this, &spinner](const RestartReply& reply)
        { return finish_with_update_notice(spinner, term, cout, reply); },
        [this, &spinner](const grpc::Status& status)
        {
            // Clears the animation before the error text goes out.
            spinner.stop();
            return standard_failure_handler_for(name(), cerr, status);
        },
        progress_reply_handler<RestartRequest, RestartReply>(spinner, cerr, term));

    // Reached after success and failure alike, so the time-out message cannot follow a finished
    // call.
    if (timer)
        timer->stop();
    return result;
}
} // namespace kestrovia
