#include "instance_commands.h"

#include <kestrovia/client/cli/cmd/start.h>
#include <kestrovia/rpc/status_details.h>
#include <kestrovia/utils/validation_exception.h>

#include <QCommandLineOption>
#include <fmt/format.h>

namespace kestrovia
{
std::string cmd::Start::name() const
{
    return "start";
}

QString cmd::Start::short_help() const
{
    return QStringLiteral("Start instances");
}

QString cmd::Start::description() const
{
    return QStringLiteral("Start the named instances. Exits with return code 0\nwhen the instances "
                          "start, or with an error code if\nany fail to start.");
}

ParseCode cmd::Start::parse_args(ArgParser* parser)
{
    request.Clear();
    add_instance_names_argument(
        parser, primary_name,
        QStringLiteral("Names of instances to start. If omitted, and without the --all option, "
                       "'%1' (the configured primary instance name) will be assumed. If '%1' does "
                       "not exist but is included in a successful start command (either implicitly "
                       "or explicitly), it is launched automatically (see `launch` for more info).")
            .arg(QString::fromStdString(primary_name)),
        QStringLiteral("Names of instances to start."));
    parser->addOption({QStringLiteral("all"), QStringLiteral("Start all instances")});
    add_timeout(parser);

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    if (const auto code = check_instance_names(parser, cerr, primary_name); code != ParseCode::Ok)
        return code;

    try
    {
        request.set_timeout(parse_timeout(parser));
    }
    catch (const ValidationException& e)
    {
        cerr << "error: " << e.what() << "\n";
        return ParseCode::CommandLineError;
    }

    *request.mutable_instance_names() = add_instance_names(parser, primary_name);
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Start::run(ArgParser* parser)
{
    // Before parsing: the help text of the names shows it.
    primary_name = cmd::primary_name();
    launched_primary = false;
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    AnimatedSpinner spinner{cout, term->output_is_live()};
    request.set_verbosity_level(parser->verbosityLevel());

    // The time-out covers the whole command, a launch of the primary instance included.
    std::unique_ptr<utils::Timer> timer;
    if (request.timeout() > 0)
    {
        timer = make_timer(request.timeout(), &spinner, cerr,
                           "Timed out waiting for instance to start.");
        timer->start();
    }

    ReturnCodeVariant result;
    do
    {
        spinner.start(instance_action_message(request.instance_names(), "Starting "));
        result = dispatch(
            &Rpc::StubInterface::start, request,
            [this, &spinner](const StartReply& reply)
            { return finish_with_update_notice(spinner, term, cout, reply); },
            [this, parser, &spinner](const grpc::Status& status)
            { return on_failure(parser, spinner, status); },
            progress_reply_handler<StartRequest, StartReply>(spinner, cerr, term));
    } while (result == ReturnCodeVariant{ReturnCode::Retry});

    if (timer)
        timer->stop();
    spinner.stop();
    return result;
}

ReturnCode cmd::Start::on_failure(ArgParser* parser, AnimatedSpinner& spinner,
                                  const grpc::Status& status)
{
    spinner.stop();

    std::string details;
    if (status.error_code() == grpc::StatusCode::ABORTED && !status.error_details().empty())
    {
        bool primary_missing = false;
        const auto error = start_error_of(status).value_or(StartError{});
        for (const auto& [instance, code] : error.instance_errors())
        {
            switch (code)
            {
            case StartError::INSTANCE_DELETED:
                details += fmt::format("Instance '{}' is deleted. Use 'recover' to recover it or "
                                       "'purge' to permanently delete it.\n",
                                       instance);
                break;
            case StartError::DOES_NOT_EXIST:
                if (instance == primary_name)
                    primary_missing = true;
                else
                    details += fmt::format("Instance '{}' does not exist.\n", instance);
                break;
            default:
                details += fmt::format("Instance '{}' failed in an unexpected way, check logs for "
                                       "more information.\n",
                                       instance);
                break;
            }
        }

        // Only a primary instance that exists as a name is launched, and only once: a start that
        // still misses it after its launch is reported, not answered with another launch.
        if (details.empty() && !primary_name.empty() && !launched_primary)
        {
            launched_primary = true;
            QStringList launch{QStringLiteral("kestrovia"), QStringLiteral("launch"),
                               QStringLiteral("--name"), QString::fromStdString(primary_name)};
            if (parser->isSet(QStringLiteral("timeout")))
                launch << QStringLiteral("--timeout") << parser->value(QStringLiteral("timeout"));
            return run_cmd_and_retry(launch, parser, cout, cerr);
        }
        if (details.empty() && primary_missing)
            details = fmt::format("Instance '{}' does not exist.\n", primary_name);
    }

    return standard_failure_handler_for(name(), cerr, status, details);
}
} // namespace kestrovia
