/*
 * Opens an interactive shell on an instance, after creating or starting it where that is needed.
 * run() asks the daemon for the SSH details; on success it opens the session, and on certain
 * failures it runs a nested launch or start command and asks again. parse_args() settles which
 * instance is meant, with the configured primary name as the default. The timer covers the wait
 * for the details, not the session itself.
 */
#include "instance_session.h"

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/shell.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/cli/ssh_client.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/utils/timer.h>
#include <kestrovia/utils/validation_exception.h>

#include <memory>

namespace kestrovia::cmd
{
namespace
{
const QString timeout_option = QStringLiteral("timeout");
} // namespace

std::string Shell::name() const
{
    return "shell";
}

std::vector<std::string> Shell::aliases() const
{
    return {name(), "sh", "connect"};
}

QString Shell::short_help() const
{
    return QStringLiteral("Open a shell on an instance");
}

QString Shell::description() const
{
    return QStringLiteral("Open a shell prompt on the instance. If the instance is not running, "
                          "it will be started automatically.");
}

ParseCode Shell::parse_args(ArgParser* parser)
{
    // Without a primary name there is no default, so the help shows the argument as required.
    if (primary_name.isEmpty())
        parser->addPositionalArgument(QStringLiteral("name"),
                                      QStringLiteral("Name of instance to open a shell on."),
                                      QStringLiteral("<name>"));
    else
        parser->addPositionalArgument(
            QStringLiteral("name"),
            QStringLiteral("Name of the instance to open a shell on. If omitted, '%1' (the "
                           "configured primary instance name) will be assumed. If the instance is "
                           "not running, an attempt is made to start it (see `start` for more "
                           "info).")
                .arg(primary_name),
            QStringLiteral("[<name>]"));
    add_timeout(parser);

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    try
    {
        // Called only to have a bad value refused now; run() parses it again when it needs the
        // number.
        parse_timeout(parser);
    }
    catch (const ValidationException& e)
    {
        cerr << "error: " << e.what() << "\n";
        return ParseCode::CommandLineError;
    }

    const auto positional = parser->positionalArguments();
    if (positional.size() > 1)
    {
        cerr << "Too many arguments given\n";
        return ParseCode::CommandLineError;
    }

    // The name given wins over the primary one. The result is empty when no name was given and no
    // primary is configured, and that case is refused.
    const auto instance = positional.isEmpty() ? primary_name : positional.first();
    if (instance.isEmpty())
    {
        cerr << "The primary instance is disabled, please provide an instance name.\n";
        return ParseCode::CommandLineError;
    }

    request.add_instance_name(instance.toStdString());
    return ParseCode::Ok;
}

ReturnCodeVariant Shell::run(ArgParser* parser)
{
    // Read first: the help text of the name quotes it.
    primary_name = Settings::instance().get(QStringLiteral("client.primary-name"));

    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    std::unique_ptr<utils::Timer> timer;
    if (parser->isSet(timeout_option))
    {
        // This command has no spinner, hence the null pointer.
        timer = make_timer(parse_timeout(parser), nullptr, cerr,
                           "Timed out waiting for instance to start.");
        timer->start();
    }

    const auto instance_name = request.instance_name(0);
    request.set_verbosity_level(parser->verbosityLevel());

    const auto on_success = [this, &timer](const SSHInfoReply& reply) -> ReturnCodeVariant
    {
        // Stopped before the session opens; otherwise the time-out for starting could strike while
        // the user works in the shell.
        if (timer)
            timer->stop();
        // No details means no session to open, and this counts as success.
        if (reply.ssh_info().empty())
            return ReturnCode::Ok;
        // One instance was requested, so the first entry is the one to use.
        return run_in_instance(name(), reply.ssh_info().begin()->second, term,
                               [](SSHClient& client) { return client.open_shell(); });
    };

    // Picks the command that can repair the failure. A primary instance that is not found gets
    // "launch --name" with its name, and ABORTED gets "start" with the instance's name. Any other
    // status, including NOT_FOUND for a different name, is reported as an ordinary failure.
    const auto on_failure = [this, parser, &instance_name](const grpc::Status& status)
    {
        QStringList nested{QStringLiteral("kestrovia")};
        if (status.error_code() == grpc::StatusCode::NOT_FOUND &&
            instance_name == primary_name.toStdString())
            nested << QStringLiteral("launch") << QStringLiteral("--name") << primary_name;
        else if (status.error_code() == grpc::StatusCode::ABORTED)
            nested << QStringLiteral("start") << QString::fromStdString(instance_name);
        else
            return standard_failure_handler_for(name(), cerr, status);

        // The nested command gets the same limit as the user typed it: "shell --timeout 60" on an
        // instance answered with ABORTED leads to "start <name> --timeout 60".
        if (parser->isSet(timeout_option))
            nested << QStringLiteral("--timeout") << parser->value(timeout_option);
        return run_cmd_and_retry(nested, parser, cout, cerr);
    };

    // The request and both handlers are used again for each attempt, so they must stay valid until
    // this returns.
    return send_until_settled(
        [&] { return dispatch(&Rpc::StubInterface::ssh_info, request, on_success, on_failure); });
}
} // namespace kestrovia::cmd
