/*
 * Puts an instance back to a snapshot, with a question to the user when the daemon asks whether
 * the current state may be discarded. parse_args() splits the single argument into instance and
 * snapshot. run() then keeps a two-way stream open: replies bring log lines, progress texts and
 * possibly the question, whose answer goes back on the same stream. The spinner and the last
 * progress text are shared by the handlers and live in run() for as long as the call.
 */
#include "yes_no_question.h"

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/animated_spinner.h>
#include <kestrovia/client/cli/cmd/restore.h>
#include <kestrovia/client/common/terminal.h>

#include <QCommandLineOption>
#include <fmt/format.h>

namespace kestrovia
{
std::string cmd::Restore::name() const
{
    return "restore";
}

QString cmd::Restore::short_help() const
{
    return QStringLiteral("Restore an instance from a snapshot");
}

QString cmd::Restore::description() const
{
    return QStringLiteral(
        "Restore a stopped instance to the state of a previously taken snapshot.");
}

ParseCode cmd::Restore::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(
        QStringLiteral("instance.snapshot"),
        QStringLiteral("The instance to restore and snapshot to use, in <instance>.<snapshot> "
                       "format, where <instance> is the name of an instance, and <snapshot> is the "
                       "name of a snapshot"),
        QStringLiteral("<instance>.<snapshot>"));
    const QCommandLineOption destructive{
        {QStringLiteral("d"), QStringLiteral("destructive")},
        QStringLiteral("Discard the current state of the instance")};
    parser->addOption(destructive);

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    const auto arguments = parser->positionalArguments();
    if (arguments.isEmpty())
    {
        cerr << "Need the name of an instance and snapshot to restore.\n";
        return ParseCode::CommandLineError;
    }
    if (arguments.size() > 1)
    {
        cerr << "Too many arguments supplied.\n";
        return ParseCode::CommandLineError;
    }

    // "web.before" gives "web" and "before". "web", "web.", ".before" and "web.a.b" are refused:
    // there must be exactly two parts, neither of them empty.
    const auto parts = arguments.front().split(QLatin1Char('.'));
    if (parts.size() != 2 || parts[0].isEmpty() || parts[1].isEmpty())
    {
        cerr << "Invalid format. Please specify the instance to restore and snapshot to use in the "
                "form <instance>.<snapshot>.\n";
        return ParseCode::CommandLineError;
    }

    request.set_instance(parts[0].toStdString());
    request.set_snapshot(parts[1].toStdString());
    // Without the option this is false, which leaves the decision to the daemon's question during
    // the call.
    request.set_destructive(parser->isSet(destructive));
    request.set_verbosity_level(parser->verbosityLevel());
    return ParseCode::Ok;
}

// The question is about keeping the state, the result about destroying it, so the answer is
// inverted: yes to a snapshot returns false, no returns true. The caller sends the result as the
// destructive flag.
bool cmd::Restore::confirm_destruction()
{
    const bool keep_as_snapshot = ask_yes_no(
        term,
        fmt::format(
            "Do you want to take a snapshot of {} before discarding its current state? (Yes/no)",
            request.instance()),
        "Please answer Yes/no", true);
    return !keep_as_snapshot;
}

ReturnCodeVariant cmd::Restore::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    using Stream = grpc::ClientReaderWriterInterface<RestoreRequest, RestoreReply>;
    AnimatedSpinner spinner{cout, term->output_is_live()};
    // Remembers the latest progress text, because the question stops the spinner and the same text
    // has to come back after the answer.
    std::string progress;
    const auto on_reply = [this, &spinner, &progress](const RestoreReply& reply, Stream* stream)
    {
        if (!reply.log_line().empty())
            spinner.print(cerr, reply.log_line());

        // Handled before the question: when one reply carries both, the new text is already stored
        // for the restart of the spinner.
        if (!reply.reply_message().empty())
        {
            spinner.stop();
            progress = reply.reply_message();
            spinner.start(progress);
        }

        if (reply.confirm_destructive())
        {
            // The prompt needs a still line, so the spinner stops before the user is asked.
            spinner.stop();
            if (term->is_live())
            {
                // A fresh message that holds just the decision; the instance and snapshot went out
                // with the first request.
                RestoreRequest answer;
                answer.set_destructive(confirm_destruction());
                stream->Write(answer);
                if (!progress.empty())
                    spinner.start(progress);
            }
            else
            {
                spinner.print(cerr, "Unable to query client for confirmation. Use '--destructive' "
                                    "to automatically discard current machine state.\n");
                // Nobody can answer: the daemon sees the end of our side and ends the call.
                stream->WritesDone();
            }
        }
    };

    // The success text takes its names from the request, since the reply is not consulted. Both
    // closing handlers stop the spinner before they print.
    return dispatch(
        &Rpc::StubInterface::restore, request,
        [this, &spinner](const RestoreReply&)
        {
            spinner.stop();
            cout << fmt::format("Snapshot restored: {}.{}\n", request.instance(),
                                request.snapshot());
            return ReturnCode::Ok;
        },
        [this, &spinner](const grpc::Status& status)
        {
            spinner.stop();
            return standard_failure_handler_for(name(), cerr, status);
        },
        on_reply);
}
} // namespace kestrovia
