#include "instance_commands.h"

#include <kestrovia/client/cli/cmd/stop.h>

#include <QCommandLineOption>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace kestrovia
{
std::string cmd::Stop::name() const
{
    return "stop";
}

QString cmd::Stop::short_help() const
{
    return QStringLiteral("Stop running instances");
}

QString cmd::Stop::description() const
{
    return QStringLiteral("Stop the named instances. Exits with return code 0 \nif successful.");
}

ParseCode cmd::Stop::parse_args(ArgParser* parser)
{
    request.Clear();
    const auto primary_name = cmd::primary_name();
    add_instance_names_argument(
        parser, primary_name,
        QStringLiteral("Names of instances to stop. If omitted, and without the --all option, '%1' "
                       "will be assumed.")
            .arg(QString::fromStdString(primary_name)),
        QStringLiteral("Names of instances to stop."));

    const QCommandLineOption all{QStringLiteral("all"), QStringLiteral("Stop all instances")};
    const QCommandLineOption time{
        {QStringLiteral("t"), QStringLiteral("time")},
        QStringLiteral("Time from now, in minutes, to delay shutdown of the instance"),
        QStringLiteral("time"),
        QStringLiteral("0")};
    const QCommandLineOption cancel{{QStringLiteral("c"), QStringLiteral("cancel")},
                                    QStringLiteral("Cancel a pending delayed shutdown")};
    const QCommandLineOption force{
        QStringLiteral("force"),
        QStringLiteral("Force the instance to shut down immediately. Warning: This could "
                       "potentially corrupt a running instance, so use with caution.")};
    parser->addOptions({all, time, cancel, force});

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    if (const auto code = check_instance_names(parser, cerr, primary_name); code != ParseCode::Ok)
        return code;

    if (parser->isSet(time) && parser->isSet(cancel))
    {
        cerr << "Cannot set 'time' and 'cancel' options at the same time\n";
        return ParseCode::CommandLineError;
    }
    if (parser->isSet(force) && (parser->isSet(time) || parser->isSet(cancel)))
    {
        cerr << "Cannot set 'force' along with 'time' or 'cancel' options at the same time\n";
        return ParseCode::CommandLineError;
    }
    request.set_force_stop(parser->isSet(force));

    auto digits = parser->value(time).toStdString();
    if (digits.starts_with('+'))
        digits.erase(0, 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    {
        cerr << "Time must be in digit form\n";
        return ParseCode::CommandLineError;
    }

    // A delay beyond what the request can carry is refused: read as 0 it would shut the
    // instance down at once.
    int minutes = 0;
    if (!digits.empty())
    {
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), minutes);
        if (error != std::errc{})
        {
            cerr << fmt::format("Time must be at most {} minutes\n",
                                std::numeric_limits<int>::max());
            return ParseCode::CommandLineError;
        }
    }
    request.set_time_minutes(minutes);
    request.set_cancel_shutdown(parser->isSet(cancel));

    *request.mutable_instance_names() = add_instance_names(parser, primary_name);
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Stop::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    AnimatedSpinner spinner{cout, term->output_is_live()};
    spinner.start(instance_action_message(request.instance_names(), "Stopping "));
    request.set_verbosity_level(parser->verbosityLevel());

    return dispatch(
        &Rpc::StubInterface::stop, request, [](const StopReply&) { return ReturnCode::Ok; },
        [this, &spinner](const grpc::Status& status)
        {
            spinner.stop();
            const auto details = status.error_code() == grpc::StatusCode::FAILED_PRECONDITION
                                     ? "Use --force to power it off."
                                     : "";
            return standard_failure_handler_for(name(), cerr, status, details);
        },
        spinner_log_writer(spinner, cerr));
}
} // namespace kestrovia
